// The team roster: its records, the team key, the exact signed bytes, and
// the checks a copy must pass. Pure values: no files, network or locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace team {

using util::Json;

inline constexpr size_t MAX_MEMBERS = 200;

// Lowercase hex, two digits per byte; reading takes either case.
std::string hex(std::string_view bytes);
std::optional<std::string> unhex(std::string_view text);
// 64 lowercase hex digits: the form of every machine and team id.
bool is_id(std::string_view id);

struct Key {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};  // libsodium's secret key: seed ‖ public key
  std::string team_id() const;
  static Key from_seed(const std::array<uint8_t, 32>& seed);
};
Key new_key();

struct Member {
  std::string id;
  std::string name;
  std::string dept;
  uint64_t added = 0;
  static constexpr std::string_view json_type = "record:team::Member";
  static Result<Member> from_json(const Json& v);
  bool operator==(const Member&) const = default;
};

struct Revoked {
  std::string id;
  uint64_t at = 0;
  std::string sig;
  static constexpr std::string_view json_type = "record:team::Revoked";
  static Result<Revoked> from_json(const Json& v);
  static Revoked make(const Key& key, std::string_view id, uint64_t at);
  bool verify(std::string_view team_id) const;
  bool operator==(const Revoked&) const = default;
};

struct Roster {
  std::string team;
  std::string name;
  uint64_t version = 0;
  std::vector<std::string> admins;
  std::vector<Member> members;
  std::vector<Revoked> revoked;
  std::string sig;
  static constexpr std::string_view json_type = "record:team::Roster";
  static Result<Roster> from_json(const Json& v);

  std::string body() const;  // the signed bytes
  void sign(const Key& key);
  bool verify() const;
  const Member* member(std::string_view id) const;  // active members only
  bool is_admin(std::string_view id) const;
  bool is_revoked(std::string_view id) const;
  size_t active_count() const;
  bool operator==(const Roster&) const = default;
};

Json to_json(const Member& m);
Json to_json(const Revoked& r);
Json to_json(const Roster& r);

// `a` wins over `b` by byte order, the longer string on a common prefix.
bool sig_greater(std::string_view a, std::string_view b);

}  // namespace team
