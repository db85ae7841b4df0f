// The team mesh node: this machine's identity, saved state, encrypted
// sessions with the team's other machines, discovery, pairing and the team.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/mdns.h"
#include "mesh/spake2.h"
#include "mesh/team.h"
#include "util/json.h"
#include "util/result.h"

namespace mesh {

using util::Json;

inline constexpr uint16_t DEFAULT_PORT = 47821;

// Whole Unix seconds of the system clock, 0 before 1970.
uint64_t now();

struct Profile {
  std::string name;
  std::string dept;
  static constexpr std::string_view json_type = "record:mesh::Profile";
  static Result<Profile> from_json(const Json& v);
  bool operator==(const Profile&) const = default;
};

struct Peer {
  std::string id;
  std::string name;
  std::string dept;
  uint64_t paired = 0;
  uint64_t lastSeen = 0;
  static constexpr std::string_view json_type = "record:mesh::Peer";
  static Result<Peer> from_json(const Json& v);
  bool operator==(const Peer&) const = default;
};

struct Request {
  std::string id;
  bool outgoing = false;
  std::string peer;
  std::string peerName;
  std::string peerDept;
  std::string text;
  std::string state;
  std::string note;
  uint64_t created = 0;
  uint64_t updated = 0;
  bool unsent = false;
  static constexpr std::string_view json_type = "record:mesh::Request";
  static Result<Request> from_json(const Json& v);
  bool operator==(const Request&) const = default;
};

struct Saved {
  bool enabled = false;
  Profile profile;
  std::vector<Peer> peers;
  std::vector<Request> requests;
  std::optional<team::Roster> team;
  static Result<Saved> from_json(const Json& v);
};

struct Link {
  uint64_t outOk = 0;
  uint64_t outFail = 0;
  std::string failKind;
  std::string error;
  uint64_t inOk = 0;
};

struct Nearby {
  std::string id;
  std::string addr;
};

struct PeerView {
  std::string id, name, dept;
  uint64_t paired = 0, lastSeen = 0;
  bool online = false, admin = false;
  std::string addr;
  Link link;
};

struct TeamView {
  std::string id, name;
  uint64_t version = 0;
  bool admin = false;
  uint64_t admins = 0, members = 0;
};

struct MeshStatus {
  bool enabled = false, running = false;
  std::string id;
  Profile profile;
  uint16_t port = 0;
  std::vector<PeerView> peers;
  std::vector<Nearby> nearby;
  std::optional<std::pair<std::string, uint64_t>> offer;
  std::optional<TeamView> team;
};

Json to_json(const Profile& p);
Json to_json(const Peer& p);
Json to_json(const Request& r);
Json to_json(const Saved& s);
Json to_json(const Link& l);
Json to_json(const Nearby& n);
Json to_json(const MeshStatus& s);

// Compact JSON of a request or reply, object keys in lexicographic order.
std::string wire_text(const Json& v);

// "blocked", "refused" or "error" for a failed call's message.
std::string fail_kind(std::string_view message);
// HMAC-SHA256 proof over parts, each followed by a NUL, as 64 hex digits.
std::string mac(const std::array<uint8_t, 32>& key, const std::vector<std::string>& parts);

// Title and body of the system notification for a mesh event, if it has one.
std::optional<std::pair<std::string, std::string>> notification(const std::string& event, const Json& payload,
                                                                bool vietnamese);

using EventSink = std::function<void(const std::string&, const Json&)>;

// What tests and the environment may change; the defaults are the product's.
struct Options {
  std::string bind = "0.0.0.0";
  uint16_t port = DEFAULT_PORT;
  std::function<uint64_t()> clock;                         // Unix seconds; empty: the system clock
  spake2::RandomFn random;                                 // empty: the system's secure generator
  std::function<std::unique_ptr<Discovery>()> discovery;  // empty: our mDNS with `mdns`
  MdnsOptions mdns;
  size_t max_connections = 64;   // connection threads at once
  size_t max_per_address = 8;    // of them from one address
  std::chrono::milliseconds io_limit{8000};
  std::chrono::milliseconds connect_limit{3000};
  std::chrono::milliseconds session_deadline{10000};  // a whole incoming session
  std::chrono::milliseconds delivery_pause{4000};
  size_t keep_requests = 500;  // closed requests beyond this many are dropped, oldest first
  // PARLAVO_MESH_BIND, PARLAVO_MESH_PORT, PARLAVO_MESH_INTERFACES (comma list),
  // PARLAVO_MESH_MDNS_PORT.
  static Options from_env();
};

struct Inner;
struct Deadline;

class Node {
 public:
  static Result<Node> open(const std::filesystem::path& folder, EventSink sink, Options options = Options::from_env());

  Status start();
  void stop();
  Status set_enabled(bool on);
  // The save's error when the profile could not be stored (it then stays as it was).
  Status set_profile(Profile p);
  Status save();
  void changed();
  MeshStatus status();

  std::string id() const;
  uint64_t clock() const;
  bool running() const;
  uint16_t port() const;
  Saved saved() const;  // a copy

  // Sessions.
  Result<int> connect(const std::string& id);  // an open socket, owned by the caller
  Result<Json> call(const std::string& id, Json request);
  std::optional<Peer> trusted(const std::string& id);
  Status serve(int fd);
  std::optional<Link> link(const std::string& id);

  // Discovery.
  void on_browse(const BrowseEvent& e);
  std::vector<std::string> nearby_ids();

  // Pairing.
  Result<std::pair<std::string, uint64_t>> offer_pairing();
  void cancel_pairing();
  Result<Peer> join(const std::string& peer, const std::string& code);
  Status serve_pairing(int fd, const Deadline& dl);
  Peer add_peer(const std::string& id, const std::string& name, const std::string& dept);
  Status remove_peer(const std::string& id);

  // Team.
  Result<team::Roster> create_team(const std::string& name);
  Result<team::Roster> edit_roster(const std::function<Status(team::Roster&)>& change);
  Status make_admin(const std::string& id);
  Status revoke(const std::string& id);
  Status leave_team();
  Status save_team_key(const team::Key& key);
  bool is_admin();
  void apply_roster(team::Roster r);
  void forget_team();
  void adopt(const team::Roster& r, const std::string& from);
  void sync_all(const std::vector<std::string>& extra);

  // Requests.
  Json handle(const Peer& sender, const Json& message);
  Result<Request> send_request(const std::string& peer, const std::string& text);
  Result<Request> answer(const std::string& id, const std::string& state, const std::string& note);
  std::vector<Request> requests();
  void deliver();
  // An admin without the key of its team asks the other admins nearby for it.
  void fetch_team_key();
  void probe();
  std::vector<std::string> requests_digest();

  explicit Node(std::shared_ptr<Inner> in) : in_(std::move(in)) {}
  std::shared_ptr<Inner> inner() const { return in_; }

 private:
  void emit(const std::string& name, const Json& payload);
  void refresh_peer(const std::string& id, const Json& message);
  void removed_by(const team::Revoked& record);
  // The held key when it is the key of the team held; `no_key` when there is none to be had.
  Result<team::Key> signing_key(const char* no_key);
  // Stores a key handed over for the team held; false when it is not that team's.
  bool take_team_key(const team::Key& key);
  // Installs a roster signed here from `base` (with a new team key), unless the held roster is no
  // longer `base`: then nothing is stored and the answer is false.
  Result<bool> install_signed(const team::Roster& base, const team::Roster& r, const team::Key* new_key);
  void deliver_to(const std::vector<Request>& pending);  // one machine's records, in order
  std::shared_ptr<Inner> in_;
};

}  // namespace mesh
