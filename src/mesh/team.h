// The team roster: its records, the team key, the exact signed bytes, and
// the checks a copy must pass. Pure values: no files, network or locks.
//
// Removals are monotone. A revocation signed by a key of the team holds on
// every copy of the roster that learns it, whichever copy wins: revocations
// travel with every roster and are merged by union (each checked against a
// key of the holder's lineage; one signed by a key the team has left puts
// out plain members only), only pairing the machine again lifts one, and an
// edit that signs a revoked machine back in, or a copy that makes one admin,
// is refused. Grants of admin on the key the team is on are merged the same
// way. Copies on one key are ordered by version, then signature; a key's
// successor beats it. Of two moves from one key no date counts: a move whose
// mover the other side removed (by any of its moves or by a record under a
// key of its own, all along its chain) loses; a move that names no mover
// loses to one that does, unless a named move of its own side removed that
// mover; when both or neither mover was removed, the mover that stood
// earlier in the admins list wins, then the greater signature. A removed
// admin keeps the old key and can sign anything with it, so this ordering
// limits what the old key signs without knowing which admin signed.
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

// Removing an admin moves the team to a fresh key, since the removed admin
// holds the old one. Kept in every roster from then on:
//  - every Move of the team, oldest first: the old key, the new key, the
//    removed admin, the admin that moved (`by`) with its place in the admins
//    list it moved from (`rank`), signed by the old key. A machine on any
//    earlier key checks the chain from its own key to the current one, so a
//    roster that moved on proves itself whoever relays it;
//  - the removed admin's Revoked record, signed by the old key, the only
//    team key that machine can check.
// Two moves from one key happen when the team was split and, on each side,
// an admin still holding that key removed another. No clock orders them
// (`replaces`): a move made by the admin the other move removes loses; when
// each removes the other's mover, or neither does, the mover that stood
// earlier in the admins list wins (the list only grows at its end, so the
// admin that made the other one admin stands before it), then the greater
// signature. Everything built on the losing move (later moves, members
// added, edits, keys handed over) loses with it.
// What a removed admin can sign: anything with the old key, which it keeps.
//  - Rosters on that key: they lose to every roster past it, whatever their
//    version.
//  - Revocations on that key: they can put a plain member out (an admin on
//    the team's key lets it back by pairing), never an admin (`clean`).
//  - A move of its own from that key: it loses to its removal, unless the
//    software was changed to claim another mover or rank; the old key alone
//    cannot tell which admin signed, only a key of each admin's own could.
// It can sign nothing with the new key, which it never gets.
struct Move {
  std::string from;
  std::string to;
  std::string id;
  uint64_t at = 0;
  std::string sig;
  std::string by;     // empty in moves made before movers were named
  uint64_t rank = 0;  // by's index in the admins list of the roster it moved from
  static constexpr std::string_view json_type = "record:team::Move";
  static Result<Move> from_json(const Json& v);
  static Move make(const Key& from, std::string_view to, std::string_view id, std::string_view by, uint64_t rank,
                   uint64_t at);
  bool verify() const;
  // `by` and `rank` agree with `base`, a roster on the key this move leaves
  // (the admins list only grows at its end along one key): as far as the
  // old key can tell who moved.
  bool fits(const struct Roster& base) const;
  bool operator==(const Move&) const = default;
};

inline constexpr size_t MAX_MOVES = 100;

// An admin's undoing of one revocation (`of` is its `sig`) when the machine
// pairs again; signed by the key the team is on, since a removed admin keeps
// the older ones.
struct Lift {
  std::string id;
  std::string of;
  std::string sig;
  static constexpr std::string_view json_type = "record:team::Lift";
  static Result<Lift> from_json(const Json& v);
  static Lift make(const Key& key, const Revoked& of);
  bool verify(std::string_view team_id) const;
  bool operator==(const Lift&) const = default;
};

// An admin's making another machine admin, signed by the key the team is on,
// so that it holds whichever copy of the roster wins on that key.
struct Grant {
  std::string id;
  std::string sig;
  static constexpr std::string_view json_type = "record:team::Grant";
  static Result<Grant> from_json(const Json& v);
  static Grant make(const Key& key, std::string_view id);
  bool verify(std::string_view team_id) const;
  bool operator==(const Grant&) const = default;
};

inline constexpr size_t MAX_CARRIED = 400;

struct Roster {
  std::string team;
  std::string name;
  uint64_t version = 0;
  std::vector<std::string> admins;
  std::vector<Member> members;
  std::vector<Revoked> revoked;
  std::string sig;
  std::vector<Move> moves;  // every move of the team, oldest first; `team` is the last one's `to`
  // Outside the signed bytes, so an older machine reads and checks the
  // roster as before: revocations and lifts learnt from other copies of the
  // team's roster, each signed on its own (see `merge`).
  std::vector<Revoked> carried;
  std::vector<Lift> lifted;
  std::vector<Grant> granted;  // admins made on this key, each checked against it
  static constexpr std::string_view json_type = "record:team::Roster";
  static Result<Roster> from_json(const Json& v);

  std::string body() const;  // the signed bytes
  void sign(const Key& key);
  bool verify() const;  // the moves are checked too: each signed by the key before it
  // The team's keys (as team ids) from its first to `team`.
  std::vector<std::string> lineage() const;
  const Member* member(std::string_view id) const;  // active members only
  bool is_admin(std::string_view id) const;  // listed or granted, and active
  bool is_admin_listed(std::string_view id) const;  // in the admins list or granted, whatever its standing
  std::vector<std::string> admin_ids() const;  // the active admins, in the list's order, then granted
  // The signed admins list names a machine a known revocation put out: such
  // a copy was signed by an admin that missed the removal, and handed the key on.
  bool hands_key_to_revoked() const;
  // Revoked by a signed or a carried record that no lift undid.
  bool is_revoked(std::string_view id) const;
  const Revoked* revocation(std::string_view id) const;
  size_t active_count() const;
  // Takes in what `other`, a copy of this team's roster, knows and this one
  // does not: its revocations (each checked against a key of this roster's
  // lineage), its lifts and grants (checked against this roster's key). True when
  // anything was new. Revocations only ever add up this way, so a removal
  // holds whichever copy wins later.
  bool merge(const Roster& other);
  // Drops carried records that do not check out; for a roster from outside.
  void clean();
  // Before an edit is signed: every machine the carried records revoke goes
  // from members and admins, and the records into the signed list; granted
  // admins still active join the admins list.
  void fold();
  bool operator==(const Roster&) const = default;
};

Json to_json(const Member& m);
Json to_json(const Revoked& r);
Json to_json(const Move& m);
Json to_json(const Lift& l);
Json to_json(const Grant& g);
Json to_json(const Roster& r);

// Whether a verified roster `r` replaces the verified `held` one; the same
// answer on every machine, so a team that met in any order holds one roster.
//  - One key: the higher version, then the greater signature.
//  - `r` moved on from held's key (held's team is in r's lineage): r.
//  - `r` is on a key held has moved on from: never; an admin that missed a
//    move signs nothing that brings the team back.
//  - Two moves from one key (a partition in which an admin removed on one
//    side removed another on the other, still holding the key both had): the
//    rule of Move, from the signed records alone, never their dates. The
//    removed admin's move loses on every machine that sees both, and with it
//    every change made on its side; its holder learns from the winner that
//    it is out. What a removed admin can still sign, and its limits: see Move.
//  - Rosters of unrelated teams (another first key): never.
// The keys of a team form a tree, and this is one total order on its
// rosters (along a key by version; a key's successors over it; of two moves
// from one key, everything after the winning one over everything after the
// other), so the roster a machine ends with does not depend on the order in
// which it met the others.
bool replaces(const Roster& r, const Roster& held);

// `a` and `b` are rosters of one team on two different moves from one key
// (neither's key is in the other's lineage).
bool split(const Roster& a, const Roster& b);

// Rosters of one team: their lineages start at the same key.
bool related(const Roster& a, const Roster& b);

// `a` wins over `b` by byte order, the longer string on a common prefix.
bool sig_greater(std::string_view a, std::string_view b);

}  // namespace team
