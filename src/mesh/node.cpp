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
#include "util/files.h"
#include "util/log.h"
#include "util/record.h"
#include "util/text.h"

namespace mesh {

// Seconds since the Unix epoch. A clock set before 1970 gives a negative count, which the cast
// would turn into a huge time, so it becomes 0.
uint64_t now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Counts code points, not bytes, so a cut never splits a UTF-8 sequence: with n = 60, sixty
// two-byte letters (120 bytes) pass whole.
std::string cut_chars(std::string_view s, size_t n) {
  auto u = util::decode_utf8(s);
  if (u.size() <= n) return std::string(s);
  return util::encode_utf8(std::u32string_view(u).substr(0, n));
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, 12)); }

// Finished workers are dropped here, so the list does not grow with every connection. The stop
// token is not handed on, so a body must end by itself: the loops watch running or wait for
// discovery to end, and exchanges fail once end_threads shuts their sockets.
void spawn(Inner& in, const char* name, std::function<void()> body) {
  std::lock_guard l(in.threads.mu);
  in.threads.workers.remove_if([](const util::Worker& w) { return !w.running(); });
  auto& w = in.threads.workers.emplace_back();
  if (auto st = w.start(name, [body = std::move(body)](std::stop_token) { body(); }); !st) {
    util::log("mesh", "cannot start a thread: {}", st.error());
    // The caller gets no error to act on. A lost "mesh-conn" body, for one, would leave its
    // descriptor open and its connection counted for good.
    std::abort();
  }
}

// Lists a socket for end_threads to shut down, without owning it. If closing is already set, the
// pass over the list is past, so the socket is cut here; both sides hold threads.mu, so none slips
// between.
Watched::Watched(Inner& in, int fd) : in_(in), fd_(fd) {
  std::lock_guard l(in_.threads.mu);
  in_.threads.sockets.insert(fd_);
  if (in_.threads.closing) ::shutdown(fd_, SHUT_RDWR);
}

// Must run while the descriptor is still open: once closed, its number may go to another socket,
// which end_threads would then cut.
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
      // The lock covers only the splice. A thread being joined may need threads.mu itself, for
      // spawn or ~Watched, and would otherwise never end. Workers added during the joins are taken
      // by the next pass; an empty pass ends the loop.
      std::lock_guard l(in.threads.mu);
      ending.splice(ending.end(), in.threads.workers);
    }
    if (ending.empty()) break;
  }
  std::lock_guard l(in.threads.mu);
  // Without this reset, a node started again would have each new Watched socket cut at once.
  in.threads.closing = false;
}

// Every node of the program: the end of the program stops each one still
// alive, so that no thread of a node runs on while statics are destroyed.
// Made at the first open, after the state the nodes' threads use.
struct Nodes {
  std::mutex mu;
  std::vector<std::weak_ptr<Inner>> all;
  // The list is locked only while the pointers are collected, not while stop() joins threads. A
  // node's threads hold copies of the Node, so one dropped without stop() is still alive here.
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

namespace {
// Saved records: an object by key or an array by position; missing fields
// keep their defaults, unknown keys and extra elements are skipped.
constexpr util::RecordForm form(std::string_view expected) {
  return {.expected = expected, .seq = util::RecordForm::Seq::by_position};
}

// Row order is part of the format: a record saved as an array is read by position, ["Ann",
// "Sales"] giving name, then dept. New fields therefore go at the end.
constexpr util::Field<Profile> kProfileFields[] = {
    util::field<&Profile::name>("name"),
    util::field<&Profile::dept>("dept"),
};

constexpr util::Field<Peer> kPeerFields[] = {
    util::field<&Peer::id>("id"),
    util::field<&Peer::name>("name"),
    util::field<&Peer::dept>("dept"),
    util::field<&Peer::paired>("paired"),
    util::field<&Peer::lastSeen>("lastSeen"),
};

constexpr util::Field<Request> kRequestFields[] = {
    util::field<&Request::id>("id"),
    util::field<&Request::outgoing>("outgoing"),
    util::field<&Request::peer>("peer"),
    util::field<&Request::peerName>("peerName"),
    util::field<&Request::peerDept>("peerDept"),
    util::field<&Request::text>("text"),
    util::field<&Request::state>("state"),
    util::field<&Request::note>("note"),
    util::field<&Request::created>("created"),
    util::field<&Request::updated>("updated"),
    util::field<&Request::unsent>("unsent"),
};

// The top level of state.json. The private keys are not in it; they are read from identity.key and
// team.key.
constexpr util::Field<Saved> kSavedFields[] = {
    util::field<&Saved::enabled>("enabled"),
    util::field<&Saved::profile>("profile"),
    util::field<&Saved::peers>("peers"),
    util::field<&Saved::requests>("requests"),
    util::field<&Saved::team>("team"),
};

constexpr util::Field<Link> kLinkFields[] = {
    util::write_only<&Link::outOk>("outOk"),
    util::write_only<&Link::outFail>("outFail"),
    util::write_only<&Link::failKind>("failKind"),
    util::write_only<&Link::error>("error"),
    util::write_only<&Link::inOk>("inOk"),
};

constexpr util::Field<Nearby> kNearbyFields[] = {
    util::write_only<&Nearby::id>("id"),
    util::write_only<&Nearby::addr>("addr"),
};

constexpr util::Field<PeerView> kPeerViewFields[] = {
    util::write_only<&PeerView::id>("id"),
    util::write_only<&PeerView::name>("name"),
    util::write_only<&PeerView::dept>("dept"),
    util::write_only<&PeerView::paired>("paired"),
    util::write_only<&PeerView::lastSeen>("lastSeen"),
    util::write_only<&PeerView::online>("online"),
    util::write_only<&PeerView::admin>("admin"),
    util::write_only<&PeerView::addr>("addr"),
    util::write_only<&PeerView::link>("link"),
};

constexpr util::Field<TeamView> kTeamViewFields[] = {
    util::write_only<&TeamView::id>("id"),
    util::write_only<&TeamView::name>("name"),
    util::write_only<&TeamView::version>("version"),
    util::write_only<&TeamView::admin>("admin"),
    util::write_only<&TeamView::admins>("admins"),
    util::write_only<&TeamView::members>("members"),
};

Json peer_views(const std::vector<PeerView>& peers) {
  Json out = Json::array();
  for (const auto& p : peers) out.push_back(util::write_record(p, kPeerViewFields));
  return out;
}

Json team_view(const std::optional<TeamView>& t) { return t ? util::write_record(*t, kTeamViewFields) : Json(nullptr); }

constexpr util::Field<MeshStatus> kStatusFields[] = {
    util::write_only<&MeshStatus::enabled>("enabled"),
    util::write_only<&MeshStatus::running>("running"),
    util::write_only<&MeshStatus::id>("id"),
    util::write_only<&MeshStatus::profile>("profile"),
    util::write_only<&MeshStatus::port>("port"),
    util::write_only<&MeshStatus::peers, &peer_views>("peers"),
    util::write_only<&MeshStatus::nearby>("nearby"),
    util::write_only<&MeshStatus::offer>("offer"),  // [code, expiry]
    util::write_only<&MeshStatus::team, &team_view>("team"),
};
}  // namespace

Result<Profile> Profile::from_json(const Json& v) {
  return util::read_record(v, kProfileFields, form("struct Profile"));
}
Result<Peer> Peer::from_json(const Json& v) { return util::read_record(v, kPeerFields, form("struct Peer")); }
Result<Request> Request::from_json(const Json& v) {
  return util::read_record(v, kRequestFields, form("struct Request"));
}
Result<Saved> Saved::from_json(const Json& v) { return util::read_record(v, kSavedFields, form("struct Saved")); }

Json to_json(const Profile& p) { return util::write_record(p, kProfileFields); }
Json to_json(const Peer& p) { return util::write_record(p, kPeerFields); }
Json to_json(const Request& r) { return util::write_record(r, kRequestFields); }
Json to_json(const Saved& s) { return util::write_record(s, kSavedFields); }
Json to_json(const Link& l) { return util::write_record(l, kLinkFields); }
Json to_json(const Nearby& n) { return util::write_record(n, kNearbyFields); }
Json to_json(const MeshStatus& s) { return util::write_record(s, kStatusFields); }

// Sorts a failure by its text, ignoring case: "Connection timed out" gives "blocked", "Connection
// refused" gives "refused", "No route to host" gives "error". The timeout words are tested first
// and win if both kinds occur.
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
  // A variable that is unset or empty leaves the default in place.
  Options o;
  if (const char* b = std::getenv("PARLAVO_MESH_BIND"); b && *b) o.bind = b;
  if (const char* p = std::getenv("PARLAVO_MESH_PORT"); p && *p) o.port = static_cast<uint16_t>(std::atoi(p));
  if (const char* m = std::getenv("PARLAVO_MESH_MDNS_PORT"); m && *m) o.mdns.port = static_cast<uint16_t>(std::atoi(m));
  if (const char* i = std::getenv("PARLAVO_MESH_INTERFACES"); i && *i) {
    std::string all = i;
    size_t at = 0;
    // Splits at commas and skips empty parts: "eth0,,wlan0" gives eth0 at 0, nothing at 5 and
    // wlan0 at 6, then at becomes 12, past the size of 11. Spaces are not trimmed.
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

// A missing file and an unusable one both give nullopt, and open() then goes on with default
// state. The unusable one is moved aside first, so that the next save() does not write over it.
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

// Loads or creates the identity and reads the saved state, but opens no socket and starts no
// thread; that is left to start().
Result<Node> Node::open(const std::filesystem::path& folder, EventSink sink, Options options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(ec.message());
  // This also initialises libsodium, which has to happen before a key is generated below.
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
    // If the new key cannot be written, open() fails, so no node runs under an id that the next
    // start would not find again.
    in->identity = noise::generate_private();
    TRY_STATUS(write_key_file(key_path, std::string_view(reinterpret_cast<const char*>(in->identity.data()), 32)));
  }
  in->pub = noise::public_key(in->identity);
  // The id is the public key in hex, 32 bytes as 64 digits, so it follows from identity.key alone.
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
    // A seed left from another team yields a different team id and is ignored. Without a verified
    // roster the file is not used at all.
    if (key.team_id() == in->saved.team->team) in->team_key = key;
  }
  remember(in);
  return Node(std::move(in));
}

std::string Node::id() const { return in_->id; }
uint64_t Node::clock() const { return in_->now(); }
bool Node::running() const { return in_->running.load(); }
// The port really bound, which may differ from the one in the options; see start().
uint16_t Node::port() const {
  std::lock_guard l(in_->port_mu);
  return in_->port;
}
// Returns a copy, so callers can go through it without holding state_mu.
Saved Node::saved() const {
  std::lock_guard l(in_->state_mu);
  return in_->saved;
}

void Node::emit(const std::string& name, const Json& payload) {
  if (in_->sink) in_->sink(name, payload);
}

// save_mu is taken before the snapshot, so files are written in the order of their snapshots and
// an older state cannot replace a newer one. state_mu is held only while the text is made, not
// during the disk write. Callers must not hold either.
Status Node::save() {
  std::lock_guard order(in_->save_mu);
  std::string text;
  try {
    std::lock_guard l(in_->state_mu);
    text = to_json(in_->saved).dump(2);
  } catch (const std::exception& e) {
    util::log("mesh", "save: {}", e.what());
    return Err(e.what());
  }
  auto w = util::write_atomic(in_->folder / "state.json", text, 0600);
  if (!w) util::log("mesh", "save: {}", w.error());
  return w;
}

// Takes several of the node's locks through status(), so call it with none of them held. If the
// status cannot be built, the event still goes out, with a null payload.
void Node::changed() {
  Json payload;
  try {
    payload = to_json(status());
  } catch (...) {
    payload = nullptr;
  }
  emit("mesh-status", payload);
}

// Copies each part under its own lock and releases it before taking the next, so no lock order
// arises here. The parts may therefore stem from slightly different moments.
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
    // Online means that discovery lists the peer now, not that an exchange with it has succeeded.
    PeerView v{p.id, p.name, p.dept, p.paired, p.lastSeen, nearby.count(p.id) > 0,
               saved.team && saved.team->is_admin(p.id), addr_of(p.id), {}};
    if (auto it = links.find(p.id); it != links.end()) v.link = it->second;
    s.peers.push_back(std::move(v));
  }
  for (const auto& [id, e] : nearby) {
    // Any record in saved.peers counts, whatever its own paired flag says: that machine is already
    // in the list above and must not appear twice.
    bool paired = std::any_of(saved.peers.begin(), saved.peers.end(), [&](const Peer& p) { return p.id == id; });
    if (!paired) s.nearby.push_back({id, addr_of(id)});
  }
  {
    std::lock_guard l(in_->offer_mu);
    // An offer expiring at 1000 is shown at 999 and no longer at 1000. It is only hidden here, not
    // removed.
    if (in_->offer && in_->now() < in_->offer->expires) s.offer = std::pair{in_->offer->code, in_->offer->expires};
  }
  if (saved.team) {
    const auto& r = *saved.team;
    // In this view admin means that this machine holds the team's key; without a key, key_team is
    // empty. For a peer it comes from the roster instead.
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
      // After a failure such as too many open files the caller is still queued, so poll would
      // return at once; the pause keeps the loop from spinning.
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
        // For drops at 0, 30 and 70 seconds the first and last are logged. The one at 30 leaves
        // the stored time alone, so steady drops cannot hold back the line for ever.
        auto [it, first] = in->drop_logged.try_emplace(addr, t);
        if (first || t - it->second >= std::chrono::minutes(1)) {
          it->second = t;
          util::log("mesh", "incoming: too many connections, one from {} dropped", ipv4_text(addr));
        }
        // Entries a minute old no longer suppress anything, so they can go; younger ones stay,
        // even above 1024.
        if (in->drop_logged.size() > 1024)
          std::erase_if(in->drop_logged, [&](const auto& kv) { return t - kv.second >= std::chrono::minutes(1); });
        continue;  // closes it
      }
      // Counted before the thread starts, so the next accept already sees it; the thread takes
      // both counts back when serve() returns.
      ++in->connections;
      ++in->per_address[addr];
    }
    // std::function needs a copyable closure, so the bare descriptor is captured and owned takes
    // it over inside. watched is declared after owned and so goes first, while the descriptor is
    // still open.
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

// Does not look at running: it ends when next() yields nothing, which is why stop() shuts
// discovery down before it joins the threads.
void browse_loop(Node node, std::shared_ptr<Discovery> d) {
  while (auto e = d->next()) node.on_browse(*e);
}

// The first round runs at once. The pause is slept in slices of 50 ms, so that a stop need not
// wait for all of delivery_pause.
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
  // Set before the threads are spawned, since their loops end as soon as they see it false. A
  // start on a running node changes nothing and returns Ok. life_mu keeps start and stop from
  // overlapping.
  if (in_->running.exchange(true)) return Ok();
  auto fail = [&](std::string msg) -> Status {
    in_->running = false;  // a node that could not start is not running
    return Err(std::move(msg));
  };
  // If the configured port cannot be had, port 0 lets the system pick a free one. Peers learn the
  // real port from the announcement, so local_port is asked for it.
  auto listener = listen_on(in_->opt.bind, in_->opt.port);
  if (!listener && in_->opt.port != 0) listener = listen_on(in_->opt.bind, 0);
  if (!listener) return fail(listener.error());
  // A caller may be gone between poll and accept4; on a blocking socket accept4 would then wait
  // and miss a stop.
  if (auto s = set_blocking(listener->get(), false); !s) return fail(s.error());
  auto port = local_port(listener->get());
  if (!port) return fail(port.error());
  {
    std::lock_guard l(in_->port_mu);
    in_->port = *port;
  }
  spawn(*in_, "mesh-accept", [node = *this, l = listener->release()] { accept_loop(node, Fd(l)); });

  ServiceInfo svc;
  // A DNS label holds at most 63 bytes: the 8-character prefix and 16 digits make 24, while the
  // whole id would make 72. The full id travels in the TXT entry, where on_browse reads it.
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

// Clears running first, so the loops end, then shuts discovery down, and joins the threads last.
// They are joined even if the node was not running, because spawn does not depend on that flag.
// The node can be started again afterwards.
void Node::stop() {
  std::lock_guard life(in_->life_mu);
  bool was_running = in_->running.exchange(false);
  std::shared_ptr<Discovery> d;
  {
    std::lock_guard l(in_->mdns_mu);
    // Moved out under the lock, so a second stop finds nothing to shut down, and shutdown() runs
    // without mdns_mu.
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

// The choice is stored before it is carried out, so it is kept even when start() fails.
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

// Trimming comes before the cut, so outer spaces do not use up the 60 characters.
Status Node::set_profile(Profile p) {
  p.name = cut_chars(util::trim(p.name), 60);
  p.dept = cut_chars(util::trim(p.dept), 60);
  Profile before;
  {
    std::lock_guard l(in_->state_mu);
    before = std::exchange(in_->saved.profile, std::move(p));
  }
  if (auto s = save(); !s) {
    // Puts the former profile back, so memory does not keep one that the caller was told had
    // failed. Peers are synced only after a successful save.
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
      // A removal is matched by the service's full name, kept with the entry for this. If nothing
      // matched, no event is sent.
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
  // Sorted so that status() shows the same address whatever order discovery reports them in.
  std::sort(addrs.begin(), addrs.end());
  if (addrs.empty()) return;
  uint64_t t = in_->now();
  bool known;
  {
    std::lock_guard l(in_->nearby_mu);
    // Read before the entry is written. A repeated announcement refreshes addresses and times but
    // ends below without an event or a greeting; after a removal or a stop the machine counts as
    // new again.
    known = in_->nearby.count(id) > 0;
    in_->nearby[id] = NearbyEntry{addrs, e.port, e.full_name, t};
  }
  bool hello = false;
  {
    std::lock_guard l(in_->state_mu);
    // Changed in memory only; it reaches the disk with the next save().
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
  // Runs in its own thread, so a slow peer does not hold up browse_loop. A failed greeting is
  // ignored.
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
