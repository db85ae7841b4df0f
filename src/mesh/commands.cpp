/*
 * Keeps the process's one mesh node and exposes it, together with the firewall helper, as
 * dispatcher commands. open_and_install() fills the node at startup; until then node() is empty
 * and commands that need the node answer with an error. Handlers fetch a copy through need(), act
 * on it and turn the result into JSON, while TRY and TRY_STATUS pass a failure straight back to
 * the caller. The mutex covers only the stored variable, not the work done on a copy.
 */
#include "mesh/commands.h"

#include <atomic>
#include <mutex>

#include "mesh/firewall.h"
#include "util/log.h"

namespace mesh::cmd {

namespace {
std::mutex node_mu;
std::optional<Node> the_node;
}  // namespace

// Returns a copy made under the lock, so callers can do slow work without blocking others.
std::optional<Node> node() {
  std::lock_guard l(node_mu);
  return the_node;
}

void install(Node n) {
  std::lock_guard l(node_mu);
  // A later call leaves the first node in place and reports nothing.
  if (!the_node) the_node = std::move(n);  // set at most once
}

// Only a failed open is returned as an error. The node is installed before it is started, so
// commands can reach it even when the mesh is off or starting fails.
Status open_and_install(const std::filesystem::path& folder, core::MeshEventSink sink) {
  auto n = Node::open(folder, std::move(sink));
  if (!n) return std::unexpected(n.error());
  install(*n);
  if (n->saved().enabled) {
    Node copy = *n;
    // Starting binds sockets; a failure is reported and the app runs on.
    if (auto s = copy.start(); !s) util::log("mesh", "{}", s.error());
  }
  return Ok();
}

std::vector<Peer> peers() {
  auto n = node();
  if (!n || !n->saved().enabled) return {};
  return n->saved().peers;
}

}  // namespace mesh::cmd

namespace mesh {

namespace {

using dispatch::Ctx;

constexpr const char* NO_MESH = "The mesh isn't available";

Result<Node> need() {
  auto n = cmd::node();
  if (!n) return Err(NO_MESH);
  return *n;
}

// The port the mesh listens on now, else the one it will ask for.
uint16_t port_in_use() {
  // A missing or stopped node, or a reported port of 0, falls back to the default, so the firewall
  // commands work without a node.
  auto n = cmd::node();
  if (n && n->running() && n->port()) return n->port();
  return DEFAULT_PORT;
}

Result<std::filesystem::path> mesh_dir(Ctx& c) {
  auto local = c.app.app_local_data_dir();
  if (!local) return std::unexpected(local.error());
  return *local / "mesh";
}

// Sent as a two-element array, the string first and the number second, so the receiver depends on
// this order.
Json offer_json(const std::pair<std::string, uint64_t>& o) { return Json::array({o.first, o.second}); }

}  // namespace

// Commands that change the node's settings or team answer with its full status afterwards, so the
// caller needs no second request. Those with nothing to report answer null.
void register_commands(dispatch::Dispatcher& d) {
  d.on("mesh_status", [](Ctx&) -> Result<Json> { return to_json(TRY(need()).status()); });
  d.on("mesh_set_enabled", [](Ctx&, bool on) -> Result<Json> {
    auto n = TRY(need());
    TRY_STATUS(n.set_enabled(on));
    return to_json(n.status());
  });
  d.on("mesh_set_profile", [](Ctx&, Profile p) -> Result<Json> {
    auto n = TRY(need());
    TRY_STATUS(n.set_profile(std::move(p)));
    return to_json(n.status());
  });
  // The inner TRY stops when there is no node, the outer one when the offer itself fails.
  d.on("mesh_pair_offer", [](Ctx&) -> Result<Json> { return offer_json(TRY(TRY(need()).offer_pairing())); });
  d.on("mesh_pair_cancel", [](Ctx&) -> Result<Json> {
    TRY(need()).cancel_pairing();
    return Json(nullptr);
  });
  d.on("mesh_pair_join", [](Ctx&, std::string peer, std::string code) -> Result<Json> {
    return to_json(TRY(TRY(need()).join(peer, code)));
  });
  d.on("mesh_probe", [](Ctx&) -> Result<Json> {
    TRY(need()).probe();
    return Json(nullptr);
  });
  d.on("mesh_remove_peer", [](Ctx&, std::string id) -> Result<Json> {
    TRY_STATUS(TRY(need()).remove_peer(id));
    return Json(nullptr);
  });
  d.on("mesh_send", [](Ctx&, std::string peer, std::string text) -> Result<Json> {
    return to_json(TRY(TRY(need()).send_request(peer, text)));
  });
  d.on("mesh_requests", [](Ctx&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& r : TRY(need()).requests()) out.push_back(to_json(r));
    return out;
  });
  d.on("mesh_answer", [](Ctx&, std::string id, std::string state, std::string note) -> Result<Json> {
    return to_json(TRY(TRY(need()).answer(id, state, note)));
  });
  d.on("mesh_team_create", [](Ctx&, std::string name) -> Result<Json> {
    auto n = TRY(need());
    (void)TRY(n.create_team(name));
    // The value returned by create_team() is dropped on purpose; only its error matters, and the
    // reply is the new status.
    return to_json(n.status());
  });
  d.on("mesh_team_leave", [](Ctx&) -> Result<Json> {
    auto n = TRY(need());
    TRY_STATUS(n.leave_team());
    return to_json(n.status());
  });
  // The folder isn't used for the answer, but failing to resolve it fails the command, just as in
  // firewall_open.
  d.on("firewall_status", [](Ctx& c) -> Result<Json> {
    (void)TRY(mesh_dir(c));
    return firewall::to_json(firewall::status(port_in_use()));
  });
  d.on("firewall_open", [](Ctx& c) -> Result<Json> {
    // open() needs the folder to leave its marker file there once the rule is in place.
    auto dir = TRY(mesh_dir(c));
    return firewall::to_json(TRY(firewall::open(dir, port_in_use())));
  });
  d.on("mesh_team_make_admin", [](Ctx&, std::string id) -> Result<Json> {
    auto n = TRY(need());
    TRY_STATUS(n.make_admin(id));
    return to_json(n.status());
  });
}

}  // namespace mesh
