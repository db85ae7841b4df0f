// The state the node's threads share; private to the mesh folder.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "mesh/mesh.h"
#include "mesh/noise.h"
#include "util/tasks.h"

namespace mesh {

struct NearbyEntry {
  std::vector<uint32_t> addresses;  // ascending, never empty
  uint16_t port = 0;
  std::string full_name;
  uint64_t seen = 0;
};

struct Offer {
  std::string code;
  uint64_t expires = 0;
  uint32_t fails = 0;     // failed attempts
  uint32_t pending = 0;   // attempts in flight; they count against the limit
};

// The node's own threads and the sockets their exchanges are using: stop()
// shuts the sockets down, which ends every wait on them at once, and joins
// the threads, so none of them outlives the node being turned off.
struct Threads {
  std::mutex mu;
  std::list<util::Worker> workers;  // ended ones are joined at the next start
  std::set<int> sockets;
  bool closing = false;  // while stop() runs: a socket taken then is shut down at once
};

// Lock order: save, team key, state, nearby, links; never across network
// I/O, signing or the event sink. Only save_mu is held while state.json is
// written: a slow disk must not hold up every session.
struct Inner {
  std::filesystem::path folder;
  noise::Key identity{};
  noise::Key pub{};
  std::string id;
  EventSink sink;
  Options opt;

  // Orders the writes of state.json, so a later snapshot is never
  // overwritten by an earlier one; taken before state_mu.
  std::mutex save_mu;
  mutable std::mutex state_mu;
  Saved saved;
  // Requests a delivery is carrying now, by (peer, id, outgoing), under
  // state_mu: another pass leaves them to it rather than send them twice.
  std::set<std::tuple<std::string, std::string, bool>> delivering;

  std::mutex port_mu;
  uint16_t port = 0;

  std::mutex nearby_mu;
  std::map<std::string, NearbyEntry> nearby;

  std::mutex link_mu;
  std::map<std::string, Link> links;

  std::mutex offer_mu;
  std::optional<Offer> offer;

  std::mutex key_mu;
  std::optional<team::Key> team_key;

  std::mutex mdns_mu;
  std::shared_ptr<Discovery> mdns;

  std::atomic<bool> running{false};
  std::mutex life_mu;  // start and stop, one at a time

  // Incoming connections being served, overall and per address.
  std::mutex conn_mu;
  size_t connections = 0;
  std::map<uint32_t, size_t> per_address;
  // When a dropped connection from each address was last logged.
  std::map<uint32_t, std::chrono::steady_clock::time_point> drop_logged;

  // Last, so that it goes first: its threads are joined before the rest.
  Threads threads;

  uint64_t now() const { return opt.clock ? opt.clock() : mesh::now(); }
  bool nearby_has(const std::string& id) {
    std::lock_guard l(nearby_mu);
    return nearby.count(id) > 0;
  }
};

// The first n characters (code points) of a text.
std::string cut_chars(std::string_view s, size_t n);
// Starts a named thread of the node (its body keeps the node alive); a
// thread that cannot start ends the process.
void spawn(Inner& in, const char* name, std::function<void()> body);

// A socket one exchange of the node uses, known to the node meanwhile so
// that stopping the node cuts it. Made after the socket's owner, so it goes
// before the socket is closed.
class Watched {
 public:
  Watched(Inner& in, int fd);
  ~Watched();
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  Inner& in_;
  int fd_;
};
// The first 12 characters of an id, for log lines.
std::string short_id(std::string_view id);

}  // namespace mesh
