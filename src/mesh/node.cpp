// The node: records, identity and saved state, start and stop, status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mesh/frames.h"
#include "mesh/inner.h"
#include "mesh/records.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace mesh {

using records::field;
using records::shape;

uint64_t now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string cut_chars(std::string_view s, size_t n) {
  auto u = util::decode_utf8(s);
  if (u.size() <= n) return std::string(s);
  return util::encode_utf8(std::u32string_view(u).substr(0, n));
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, 12)); }

void spawn(Inner& in, const char* name, std::function<void()> body) {
  std::lock_guard l(in.threads.mu);
  in.threads.workers.remove_if([](const util::Worker& w) { return !w.running(); });
  auto& w = in.threads.workers.emplace_back();
  if (auto st = w.start(name, [body = std::move(body)](std::stop_token) { body(); }); !st) {
    util::log("mesh", "cannot start a thread: {}", st.error());
    std::abort();
  }
}

Watched::Watched(Inner& in, int fd) : in_(in), fd_(fd) {
  std::lock_guard l(in_.threads.mu);
  in_.threads.sockets.insert(fd_);
  if (in_.threads.closing) ::shutdown(fd_, SHUT_RDWR);
}

Watched::~Watched() {
  std::lock_guard l(in_.threads.mu);
  in_.threads.sockets.erase(fd_);
}

namespace {

// Cuts every exchange of the node and joins its threads, those they start
// meanwhile too.
void end_threads(Inner& in) {
  {
    std::lock_guard l(in.threads.mu);
    in.threads.closing = true;
    for (int fd : in.threads.sockets) ::shutdown(fd, SHUT_RDWR);
  }
  for (;;) {
    std::list<util::Worker> ending;  // each is joined as the list goes
    {
      std::lock_guard l(in.threads.mu);
      ending.splice(ending.end(), in.threads.workers);
    }
    if (ending.empty()) break;
  }
  std::lock_guard l(in.threads.mu);
  in.threads.closing = false;
}

// Every node of the program: the end of the program stops each one still
// alive, so that no thread of a node runs on while statics are destroyed.
// Made at the first open, after the state the nodes' threads use.
struct Nodes {
  std::mutex mu;
  std::vector<std::weak_ptr<Inner>> all;
  ~Nodes() {
    std::vector<std::shared_ptr<Inner>> alive;
    {
      std::lock_guard l(mu);
      for (auto& w : all)
        if (auto in = w.lock()) alive.push_back(std::move(in));
    }
    for (auto& in : alive) Node(in).stop();
  }
};

void remember(const std::shared_ptr<Inner>& in) {
  static Nodes nodes;
  std::lock_guard l(nodes.mu);
  std::erase_if(nodes.all, [](const std::weak_ptr<Inner>& w) { return w.expired(); });
  nodes.all.push_back(in);
}

}  // namespace

// ---- records ----

Result<Profile> Profile::from_json(const Json& v) {
  TRY_STATUS(shape(v, "struct Profile"));
  Profile p;
  TRY_STATUS(field(v, 0, "name", p.name));
  TRY_STATUS(field(v, 1, "dept", p.dept));
  return p;
}

Result<Peer> Peer::from_json(const Json& v) {
  TRY_STATUS(shape(v, "struct Peer"));
  Peer p;
  TRY_STATUS(field(v, 0, "id", p.id));
  TRY_STATUS(field(v, 1, "name", p.name));
  TRY_STATUS(field(v, 2, "dept", p.dept));
  TRY_STATUS(field(v, 3, "paired", p.paired));
  TRY_STATUS(field(v, 4, "lastSeen", p.lastSeen));
  return p;
}

Result<Request> Request::from_json(const Json& v) {
  TRY_STATUS(shape(v, "struct Request"));
  Request r;
  TRY_STATUS(field(v, 0, "id", r.id));
  TRY_STATUS(field(v, 1, "outgoing", r.outgoing));
  TRY_STATUS(field(v, 2, "peer", r.peer));
  TRY_STATUS(field(v, 3, "peerName", r.peerName));
  TRY_STATUS(field(v, 4, "peerDept", r.peerDept));
  TRY_STATUS(field(v, 5, "text", r.text));
  TRY_STATUS(field(v, 6, "state", r.state));
  TRY_STATUS(field(v, 7, "note", r.note));
  TRY_STATUS(field(v, 8, "created", r.created));
  TRY_STATUS(field(v, 9, "updated", r.updated));
  TRY_STATUS(field(v, 10, "unsent", r.unsent));
  return r;
}

Result<Saved> Saved::from_json(const Json& v) {
  TRY_STATUS(shape(v, "struct Saved"));
  Saved s;
  TRY_STATUS(field(v, 0, "enabled", s.enabled));
  TRY_STATUS(field(v, 1, "profile", s.profile));
  TRY_STATUS(field(v, 2, "peers", s.peers));
  TRY_STATUS(field(v, 3, "requests", s.requests));
  TRY_STATUS(field(v, 4, "team", s.team));
  return s;
}

Json to_json(const Profile& p) { return Json{{"name", p.name}, {"dept", p.dept}}; }
Json to_json(const Peer& p) {
  return Json{{"id", p.id}, {"name", p.name}, {"dept", p.dept}, {"paired", p.paired}, {"lastSeen", p.lastSeen}};
}
Json to_json(const Request& r) {
  Json j;
  j["id"] = r.id;
  j["outgoing"] = r.outgoing;
  j["peer"] = r.peer;
  j["peerName"] = r.peerName;
  j["peerDept"] = r.peerDept;
  j["text"] = r.text;
  j["state"] = r.state;
  j["note"] = r.note;
  j["created"] = r.created;
  j["updated"] = r.updated;
  j["unsent"] = r.unsent;
  return j;
}
Json to_json(const Saved& s) {
  Json peers = Json::array(), requests = Json::array();
  for (const auto& p : s.peers) peers.push_back(to_json(p));
  for (const auto& r : s.requests) requests.push_back(to_json(r));
  Json j;
  j["enabled"] = s.enabled;
  j["profile"] = to_json(s.profile);
  j["peers"] = std::move(peers);
  j["requests"] = std::move(requests);
  j["team"] = s.team ? team::to_json(*s.team) : Json(nullptr);
  return j;
}
Json to_json(const Link& l) {
  return Json{{"outOk", l.outOk}, {"outFail", l.outFail}, {"failKind", l.failKind}, {"error", l.error}, {"inOk", l.inOk}};
}
Json to_json(const Nearby& n) { return Json{{"id", n.id}, {"addr", n.addr}}; }
Json to_json(const MeshStatus& s) {
  Json peers = Json::array(), nearby = Json::array();
  for (const auto& p : s.peers) {
    Json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["dept"] = p.dept;
    j["paired"] = p.paired;
    j["lastSeen"] = p.lastSeen;
    j["online"] = p.online;
    j["admin"] = p.admin;
    j["addr"] = p.addr;
    j["link"] = to_json(p.link);
    peers.push_back(std::move(j));
  }
  for (const auto& n : s.nearby) nearby.push_back(to_json(n));
  Json j;
  j["enabled"] = s.enabled;
  j["running"] = s.running;
  j["id"] = s.id;
  j["profile"] = to_json(s.profile);
  j["port"] = s.port;
  j["peers"] = std::move(peers);
  j["nearby"] = std::move(nearby);
  j["offer"] = s.offer ? Json::array({s.offer->first, s.offer->second}) : Json(nullptr);
  if (s.team) {
    Json t;
    t["id"] = s.team->id;
    t["name"] = s.team->name;
    t["version"] = s.team->version;
    t["admin"] = s.team->admin;
    t["admins"] = s.team->admins;
    t["members"] = s.team->members;
    j["team"] = std::move(t);
  } else {
    j["team"] = nullptr;
  }
  return j;
}

std::string fail_kind(std::string_view message) {
  std::string m = util::to_lower(message);
  if (m.find("timed out") != std::string::npos || m.find("timeout") != std::string::npos ||
      m.find("would block") != std::string::npos)
    return "blocked";
  if (m.find("refused") != std::string::npos) return "refused";
  return "error";
}

// ---- options ----

Options Options::from_env() {
  Options o;
  if (const char* b = std::getenv("PARLAVO_MESH_BIND"); b && *b) o.bind = b;
  if (const char* p = std::getenv("PARLAVO_MESH_PORT"); p && *p) o.port = static_cast<uint16_t>(std::atoi(p));
  if (const char* m = std::getenv("PARLAVO_MESH_MDNS_PORT"); m && *m) o.mdns.port = static_cast<uint16_t>(std::atoi(m));
  if (const char* i = std::getenv("PARLAVO_MESH_INTERFACES"); i && *i) {
    std::string all = i;
    size_t at = 0;
    while (at <= all.size()) {
      size_t comma = all.find(',', at);
      if (comma == std::string::npos) comma = all.size();
      if (comma > at) o.mdns.interfaces.push_back(all.substr(at, comma - at));
      at = comma + 1;
    }
  }
  return o;
}

// ---- open ----

namespace {

// The identity key: created 0600 and exclusively, flushed, then renamed into place.
Status write_key_file(const std::filesystem::path& path, std::string_view bytes) {
  return util::write_atomic(path, bytes, 0600);
}

std::optional<Saved> read_state(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto text = util::read_file(path);
  auto bad = [&](const std::string& why) -> std::optional<Saved> {
    auto moved = util::move_aside(path);
    util::log("mesh", "state.json unreadable ({}); {}", why,
              moved ? fmt::format("moved to {}", moved->filename().string()) : "left in place");
    return std::nullopt;
  };
  if (!text) return bad(text.error());
  auto json = util::parse_json(*text);
  if (!json) return bad(json.error());
  auto saved = Saved::from_json(*json);
  if (!saved) return bad(saved.error());
  return std::move(*saved);
}

}  // namespace

Result<Node> Node::open(const std::filesystem::path& folder, EventSink sink, Options options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(ec.message());
  TRY_STATUS(noise::check_protocol(noise::PROTOCOL));
  auto in = std::make_shared<Inner>();
  in->folder = folder;
  in->sink = std::move(sink);
  in->opt = std::move(options);

  auto key_path = folder / "identity.key";
  bool have = false;
  if (std::filesystem::exists(key_path, ec)) {
    auto bytes = util::read_file(key_path);
    // A key we cannot read is not replaced: that would silently change who this machine is.
    if (!bytes) return Err("identity.key: {}", bytes.error());
    if (bytes->size() == 32) {
      std::memcpy(in->identity.data(), bytes->data(), 32);
      have = true;
    } else {
      auto moved = util::move_aside(key_path);
      util::log("mesh", "identity.key is {} bytes, not 32; making a new identity{}", bytes->size(),
                moved ? fmt::format(" (old file kept as {})", moved->filename().string()) : "");
    }
  }
  if (!have) {
    in->identity = noise::generate_private();
    TRY_STATUS(write_key_file(key_path, std::string_view(reinterpret_cast<const char*>(in->identity.data()), 32)));
  }
  in->pub = noise::public_key(in->identity);
  in->id = team::hex({reinterpret_cast<const char*>(in->pub.data()), 32});

  if (auto s = read_state(folder / "state.json")) in->saved = std::move(*s);
  // A roster that does not verify is not ours to trust; drop it.
  if (in->saved.team && !in->saved.team->verify()) {
    util::log("mesh", "the saved team list does not verify; it is dropped");
    in->saved.team.reset();
  }

  if (auto seed = util::read_file(folder / "team.key"); seed && seed->size() == 32 && in->saved.team) {
    std::array<uint8_t, 32> s{};
    std::memcpy(s.data(), seed->data(), 32);
    auto key = team::Key::from_seed(s);
    if (key.team_id() == in->saved.team->team) in->team_key = key;
  }
  remember(in);
  return Node(std::move(in));
}

std::string Node::id() const { return in_->id; }
uint64_t Node::clock() const { return in_->now(); }
bool Node::running() const { return in_->running.load(); }
uint16_t Node::port() const {
  std::lock_guard l(in_->port_mu);
  return in_->port;
}
Saved Node::saved() const {
  std::lock_guard l(in_->state_mu);
  return in_->saved;
}

void Node::emit(const std::string& name, const Json& payload) {
  if (in_->sink) in_->sink(name, payload);
}

Status Node::save() {
  std::lock_guard l(in_->state_mu);
  std::string text;
  try {
    text = to_json(in_->saved).dump(2);
  } catch (const std::exception& e) {
    util::log("mesh", "save: {}", e.what());
    return Err(e.what());
  }
  auto w = util::write_atomic(in_->folder / "state.json", text, 0600);
  if (!w) util::log("mesh", "save: {}", w.error());
  return w;
}

void Node::changed() {
  Json payload;
  try {
    payload = to_json(status());
  } catch (...) {
    payload = nullptr;
  }
  emit("mesh-status", payload);
}

MeshStatus Node::status() {
  MeshStatus s;
  s.running = in_->running.load();
  s.id = in_->id;
  s.port = port();
  std::string key_team;  // the team id of the key held, if any
  {
    std::lock_guard l(in_->key_mu);
    if (in_->team_key) key_team = in_->team_key->team_id();
  }
  Saved saved = this->saved();
  std::map<std::string, NearbyEntry> nearby;
  {
    std::lock_guard l(in_->nearby_mu);
    nearby = in_->nearby;
  }
  std::map<std::string, Link> links;
  {
    std::lock_guard l(in_->link_mu);
    links = in_->links;
  }
  auto addr_of = [&](const std::string& id) -> std::string {
    auto it = nearby.find(id);
    if (it == nearby.end() || it->second.addresses.empty()) return {};
    return fmt::format("{}:{}", ipv4_text(it->second.addresses.front()), it->second.port);
  };
  s.enabled = saved.enabled;
  s.profile = saved.profile;
  for (const auto& p : saved.peers) {
    PeerView v{p.id, p.name, p.dept, p.paired, p.lastSeen, nearby.count(p.id) > 0,
               saved.team && saved.team->is_admin(p.id), addr_of(p.id), {}};
    if (auto it = links.find(p.id); it != links.end()) v.link = it->second;
    s.peers.push_back(std::move(v));
  }
  for (const auto& [id, e] : nearby) {
    bool paired = std::any_of(saved.peers.begin(), saved.peers.end(), [&](const Peer& p) { return p.id == id; });
    if (!paired) s.nearby.push_back({id, addr_of(id)});
  }
  {
    std::lock_guard l(in_->offer_mu);
    if (in_->offer && in_->now() < in_->offer->expires) s.offer = std::pair{in_->offer->code, in_->offer->expires};
  }
  if (saved.team) {
    const auto& r = *saved.team;
    s.team = TeamView{r.team, r.name, r.version, key_team == r.team, r.admin_ids().size(), r.active_count()};
  }
  return s;
}

// ---- start and stop ----

namespace {

// One incoming connection: capped overall and per address, then served.
void accept_loop(Node node, Fd listener) {
  auto in = node.inner();
  while (in->running.load()) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Waiting in poll wakes at once for a caller and still sees a stop within 20 ms.
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0 || !in->running.load()) continue;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    Fd conn(fd);
    uint32_t addr = ntohl(from.sin_addr.s_addr);
    {
      std::lock_guard l(in->conn_mu);
      if (in->connections >= in->opt.max_connections || in->per_address[addr] >= in->opt.max_per_address) {
        // A flood would fill the log: one line per address a minute.
        auto t = std::chrono::steady_clock::now();
        auto [it, first] = in->drop_logged.try_emplace(addr, t);
        if (first || t - it->second >= std::chrono::minutes(1)) {
          it->second = t;
          util::log("mesh", "incoming: too many connections, one from {} dropped", ipv4_text(addr));
        }
        if (in->drop_logged.size() > 1024)
          std::erase_if(in->drop_logged, [&](const auto& kv) { return t - kv.second >= std::chrono::minutes(1); });
        continue;  // closes it
      }
      ++in->connections;
      ++in->per_address[addr];
    }
    spawn(*in, "mesh-conn", [node, c = conn.release(), addr]() mutable {
      Fd owned(c);
      Watched watched(*node.inner(), owned.get());
      if (auto s = node.serve(owned.get()); !s) util::log("mesh", "incoming: {}", util::escape_control(s.error()));
      auto in = node.inner();
      std::lock_guard l(in->conn_mu);
      --in->connections;
      if (--in->per_address[addr] == 0) in->per_address.erase(addr);
    });
  }
}

void browse_loop(Node node, std::shared_ptr<Discovery> d) {
  while (auto e = d->next()) node.on_browse(*e);
}

void delivery_loop(Node node) {
  auto in = node.inner();
  while (in->running.load()) {
    node.fetch_team_key();
    node.deliver();
    auto until = std::chrono::steady_clock::now() + in->opt.delivery_pause;
    while (in->running.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Status Node::start() {
  std::lock_guard life(in_->life_mu);
  if (in_->running.exchange(true)) return Ok();
  auto fail = [&](std::string msg) -> Status {
    in_->running = false;  // a node that could not start is not running
    return Err(std::move(msg));
  };
  auto listener = listen_on(in_->opt.bind, in_->opt.port);
  if (!listener && in_->opt.port != 0) listener = listen_on(in_->opt.bind, 0);
  if (!listener) return fail(listener.error());
  if (auto s = set_blocking(listener->get(), false); !s) return fail(s.error());
  auto port = local_port(listener->get());
  if (!port) return fail(port.error());
  {
    std::lock_guard l(in_->port_mu);
    in_->port = *port;
  }
  spawn(*in_, "mesh-accept", [node = *this, l = listener->release()] { accept_loop(node, Fd(l)); });

  ServiceInfo svc;
  svc.instance = "parlavo-" + in_->id.substr(0, 16);
  svc.host = svc.instance + ".local.";
  svc.port = *port;
  svc.txt = {{"id", in_->id}, {"v", "2"}};
  std::shared_ptr<Discovery> d = in_->opt.discovery ? in_->opt.discovery() : make_mdns(in_->opt.mdns);
  if (auto s = d->start(svc); !s) {
    // The listener stays up; discovery is retried by turning the mesh off and on.
    return Err("mDNS: {}", s.error());
  }
  {
    std::lock_guard l(in_->mdns_mu);
    in_->mdns = d;
  }
  spawn(*in_, "mesh-browse", [node = *this, d] { browse_loop(node, d); });
  spawn(*in_, "mesh-deliver", [node = *this] { delivery_loop(node); });
  util::log_raw(fmt::format("[mesh] on: {} port {}", short_id(in_->id), *port));
  return Ok();
}

void Node::stop() {
  std::lock_guard life(in_->life_mu);
  bool was_running = in_->running.exchange(false);
  std::shared_ptr<Discovery> d;
  {
    std::lock_guard l(in_->mdns_mu);
    d = std::move(in_->mdns);
  }
  if (d) d->shutdown();
  auto forget_nearby = [&] {
    std::lock_guard l(in_->nearby_mu);
    in_->nearby.clear();
  };
  // Nobody nearby: an exchange the threads would start now fails at once.
  if (was_running) forget_nearby();
  end_threads(*in_);
  if (was_running) forget_nearby();  // what the browser still took in meanwhile
}

Status Node::set_enabled(bool on) {
  {
    std::lock_guard l(in_->state_mu);
    in_->saved.enabled = on;
  }
  (void)save();
  if (on) TRY_STATUS(start());
  else stop();
  changed();
  return Ok();
}

Status Node::set_profile(Profile p) {
  p.name = cut_chars(util::trim(p.name), 60);
  p.dept = cut_chars(util::trim(p.dept), 60);
  Profile before;
  {
    std::lock_guard l(in_->state_mu);
    before = std::exchange(in_->saved.profile, std::move(p));
  }
  if (auto s = save(); !s) {
    std::lock_guard l(in_->state_mu);
    in_->saved.profile = std::move(before);
    return s;
  }
  changed();
  sync_all({});
  return Ok();
}

// ---- discovery ----

void Node::on_browse(const BrowseEvent& e) {
  if (e.kind == BrowseEvent::Removed) {
    size_t before, after;
    {
      std::lock_guard l(in_->nearby_mu);
      before = in_->nearby.size();
      std::erase_if(in_->nearby, [&](const auto& kv) { return kv.second.full_name == e.full_name; });
      after = in_->nearby.size();
    }
    if (before != after) changed();
    return;
  }
  auto it = e.txt.find("id");
  if (it == e.txt.end() || it->second == in_->id) return;
  const std::string& id = it->second;
  if (!team::is_id(id)) return;  // ids travel as 64 lowercase hex digits
  std::vector<uint32_t> addrs = e.addresses;
  std::sort(addrs.begin(), addrs.end());
  if (addrs.empty()) return;
  uint64_t t = in_->now();
  bool known;
  {
    std::lock_guard l(in_->nearby_mu);
    known = in_->nearby.count(id) > 0;
    in_->nearby[id] = NearbyEntry{addrs, e.port, e.full_name, t};
  }
  bool hello = false;
  {
    std::lock_guard l(in_->state_mu);
    for (auto& p : in_->saved.peers)
      if (p.id == id) p.lastSeen = t;
    // A machine this roster removed is greeted too: where the team was split, it may be the
    // one that removed us on its side, and one of the two must hear which side won.
    if (!known && in_->saved.team) {
      const auto& m = in_->saved.team->members;
      hello = in_->saved.team->is_revoked(id) ||
              std::any_of(m.begin(), m.end(), [&](const team::Member& x) { return x.id == id; });
    }
  }
  if (known) return;
  changed();
  if (hello)
    spawn(*in_, "mesh-hello", [node = *this, id]() mutable { (void)node.call(id, Json{{"kind", "hello"}}); });
}

std::vector<std::string> Node::nearby_ids() {
  std::lock_guard l(in_->nearby_mu);
  std::vector<std::string> out;
  for (const auto& [id, _] : in_->nearby) out.push_back(id);
  return out;
}

}  // namespace mesh
