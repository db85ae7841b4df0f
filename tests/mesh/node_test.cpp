// The node: identity and saved state, start and stop, sessions between two
// nodes on 127.0.0.1, the trust check, time limits and link statistics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "mesh/frames.h"
#include "mesh/inner.h"
#include "mesh/noise.h"
#include "mesh_support.h"
#include "util/files.h"

using namespace mesh_test;
using mesh::Node;

namespace {

Result<Node> open_in(const std::filesystem::path& dir, std::shared_ptr<Events> ev = std::make_shared<Events>()) {
  auto clock = std::make_shared<std::atomic<uint64_t>>(1'700'000'000);
  return Node::open(dir, [ev](const std::string& n, const Json& p) { ev->add(n, p); }, TestNode::options(clock));
}

void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A started node in `dir` with the test's limits.
Node started(const std::filesystem::path& dir, const std::function<void(mesh::Options&)>& limits) {
  auto opts = TestNode::options(std::make_shared<std::atomic<uint64_t>>(1));
  limits(opts);
  auto n = Node::open(dir, {}, opts);
  EXPECT_TRUE(n) << n.error();
  EXPECT_TRUE(n->start());
  return *n;
}

// Waits until the node serves `n` connections from the address: a cap test's
// order (connect() returns before the node has accepted and counted it).
::testing::AssertionResult serving(Node& node, uint32_t addr, size_t n) {
  auto in = node.inner();
  return wait_until(fmt::format("{} connections from {:08x} to be served", n, addr), [&] {
    std::lock_guard l(in->conn_mu);
    auto it = in->per_address.find(addr);
    return it != in->per_address.end() && it->second == n;
  });
}

}  // namespace

TEST(NodeOpen, IdentityIsMadeOnceAndKept) {
  TempDir d;
  auto a = open_in(d.path / "mesh");
  ASSERT_TRUE(a);
  auto key = d.path / "mesh" / "identity.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(d.path / "mesh" / "state.json"));
  EXPECT_TRUE(team::is_id(a->id()));
  auto s = a->status();
  EXPECT_EQ(s.port, 0);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(open_in(d.path / "mesh")->id(), a->id());

  // A short key is kept aside and replaced by a new identity.
  write(key, std::string(31, 'x'));
  auto b = open_in(d.path / "mesh");
  ASSERT_TRUE(b);
  EXPECT_NE(b->id(), a->id());
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  bool kept = false;
  for (auto& e : std::filesystem::directory_iterator(d.path / "mesh"))
    kept |= e.path().filename().string().starts_with("identity.key.bad-");
  EXPECT_TRUE(kept);
}

TEST(NodeOpen, UnreadableIdentityIsAnError) {
  TempDir d;
  std::filesystem::create_directories(d.path / "mesh" / "identity.key");  // a folder: reading fails
  auto n = open_in(d.path / "mesh");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with("identity.key: ")) << n.error();
}

TEST(NodeOpen, SavedStateReadingTable) {
  struct Case {
    const char* text;
    bool enabled;
    const char* name;
    bool moved_aside;
  } cases[] = {
      {R"({"enabled":true})", true, "", false},
      {R"({"enabled":true,"peers":[],"peers":[]})", false, "", true},
      {R"([true,{"name":"A"}])", true, "A", false},
      {R"({"profile":["B","Ops"],"unknown":1})", false, "B", false},
      {"not json", false, "", true},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::filesystem::create_directories(d.path / "mesh");
    write(d.path / "mesh" / "state.json", c.text);
    auto n = open_in(d.path / "mesh");
    ASSERT_TRUE(n);
    auto s = n->saved();
    EXPECT_EQ(s.enabled, c.enabled) << c.text;
    EXPECT_EQ(s.profile.name, c.name) << c.text;
    EXPECT_TRUE(s.peers.empty() && s.requests.empty() && !s.team) << c.text;
    EXPECT_EQ(!std::filesystem::exists(d.path / "mesh" / "state.json"), c.moved_aside) << c.text;
  }
}

TEST(NodeOpen, SaveWritesKeysInOrderAndUnverifiedRosterIsDropped) {
  TempDir d;
  auto n = open_in(d.path / "mesh");
  ASSERT_TRUE(n->save());
  auto text = *util::read_file(d.path / "mesh" / "state.json");
  auto pos = [&](const char* k) { return text.find(std::string("\"") + k + "\""); };
  EXPECT_LT(pos("enabled"), pos("profile"));
  EXPECT_LT(pos("profile"), pos("peers"));
  EXPECT_LT(pos("peers"), pos("requests"));
  EXPECT_LT(pos("requests"), pos("team"));
  EXPECT_NE(text.find("\"team\": null"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(d.path / "mesh" / "state.json").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  // A roster whose signature fails is not trusted on load; a team key of another team is not loaded.
  auto key = team::new_key();
  team::Roster r;
  r.members = {{n->id(), "", "", 1}};
  r.admins = {n->id()};
  r.sign(key);
  r.name = "changed after signing";
  write(d.path / "mesh" / "state.json", util::dump_json(Json{{"team", team::to_json(r)}}));
  EXPECT_FALSE(open_in(d.path / "mesh")->saved().team);
  r.sign(key);
  write(d.path / "mesh" / "state.json", util::dump_json(Json{{"team", team::to_json(r)}}));
  auto other = team::new_key();
  write(d.path / "mesh" / "team.key", std::string(reinterpret_cast<const char*>(other.seed.data()), 32));
  auto m = open_in(d.path / "mesh");
  ASSERT_TRUE(m->saved().team);
  EXPECT_FALSE(m->status().team->admin);
  EXPECT_TRUE(std::filesystem::exists(d.path / "mesh" / "team.key"));
  write(d.path / "mesh" / "team.key", std::string(reinterpret_cast<const char*>(key.seed.data()), 32));
  EXPECT_TRUE(open_in(d.path / "mesh")->status().team->admin);
}

TEST(NodeLife, ProfileStartStopAndPorts) {
  TestNode a("", false);
  a->set_profile({"  Ann  ", std::string(70, 'd')});
  EXPECT_EQ(a->saved().profile.name, "Ann");
  EXPECT_EQ(a->saved().profile.dept, std::string(60, 'd'));
  EXPECT_EQ(a.events->count("mesh-status"), 1u);

  // The configured port taken: the system picks one.
  auto busy = mesh::listen_on("127.0.0.1", 0);
  uint16_t taken = *mesh::local_port(busy->get());
  auto opts = TestNode::options(a.clock);
  opts.port = taken;
  TempDir d;
  auto n = Node::open(d.path, {}, opts);
  ASSERT_TRUE(n->start());
  ASSERT_TRUE(n->start());
  EXPECT_NE(n->port(), taken);
  EXPECT_NE(n->port(), 0);
  EXPECT_TRUE(n->status().running);
  n->stop();
  n->stop();
  EXPECT_FALSE(n->status().running);
  EXPECT_EQ(n->status().port, n->port());  // kept after stop
}

TEST(NodeLife, DiscoveryFailureKeepsListenerAndStateButNoEvent) {
  TempDir d;
  auto ev = std::make_shared<Events>();
  auto clock = std::make_shared<std::atomic<uint64_t>>(5);
  auto n = Node::open(d.path, [ev](const std::string& e, const Json& p) { ev->add(e, p); },
                      TestNode::options(clock, "no interface"));
  auto s = n->set_enabled(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "mDNS: no interface");
  EXPECT_EQ(ev->count("mesh-status"), 0u);
  EXPECT_TRUE(util::read_file(d.path / "state.json")->find("\"enabled\": true") != std::string::npos);
  EXPECT_TRUE(mesh::connect_to(0x7f000001, n->port(), std::chrono::milliseconds(500)));
  n->stop();
}

namespace {

// A client that speaks the session by hand, to see the frames on the wire.
struct RawClient {
  mesh::Fd fd;
  explicit RawClient(uint16_t port) : fd(std::move(*mesh::connect_to(0x7f000001, port, std::chrono::seconds(1)))) {
    mesh::set_io_limits(fd.get(), std::chrono::seconds(3));
  }
};

}  // namespace

TEST(Sessions, HelloBetweenTwoPairedNodesWithFrameSizes) {
  TestNode a("Ann"), b("Bao");
  see_each_other(a, b);
  a->add_peer(b->id(), "Bao", "");
  b->add_peer(a->id(), "Ann", "");
  a.events->clear();
  b.events->clear();
  auto reply = a->call(b->id(), Json{{"kind", "hello"}, {"fromName", "forged"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["me"]["name"], "Bao");
  // The caller's own profile replaced what the request said.
  EXPECT_EQ(b->saved().peers[0].name, "Ann");
  EXPECT_GT(a->link(b->id())->outOk, 0u);
  EXPECT_EQ(b->link(a->id())->inOk, 1'700'000'000u);
  EXPECT_EQ(b.events->count("mesh-status"), 1u);  // first accepted session
  ASSERT_TRUE(a->call(b->id(), Json{{"kind", "hello"}}));
  EXPECT_EQ(b.events->count("mesh-status"), 1u);  // not the second

  // The wire: mode byte, then frames of 32, 96 and 64 bytes, then one message each way.
  RawClient c(b->port());
  ASSERT_TRUE(mesh::write_all(c.fd.get(), "N"));
  auto priv = mesh::noise::generate_private();
  mesh::noise::Handshake hs(true, priv);
  auto m1 = *hs.write_message({});
  EXPECT_EQ(m1.size(), 32u);
  ASSERT_TRUE(mesh::write_frame(c.fd.get(), m1));
  auto m2 = mesh::read_frame(c.fd.get());
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 96u);
  ASSERT_TRUE(hs.read_message(*m2));
  EXPECT_EQ(team::hex({reinterpret_cast<const char*>(hs.remote_static()->data()), 32}), b->id());
  auto m3 = *hs.write_message({});
  EXPECT_EQ(m3.size(), 64u);
  ASSERT_TRUE(mesh::write_frame(c.fd.get(), m3));
  // An unpaired machine gets no reply: the connection just closes.
  auto [send, recv] = hs.split();
  ASSERT_TRUE(mesh::write_frame(c.fd.get(), send.encrypt({}, R"({"kind":"hello"})")));
  auto none = mesh::read_frame(c.fd.get());
  EXPECT_FALSE(none);
}

TEST(Sessions, WrongIdentityRefusedAndLinkKinds) {
  TestNode a("Ann"), b("Bao"), c("Cam");
  // Discovery says c's id lives at b's address.
  mesh::BrowseEvent e;
  e.full_name = "parlavo-x._parlavo._tcp.local.";
  e.txt = {{"id", c->id()}};
  e.addresses = {0x7f000001};
  e.port = b->port();
  a->on_browse(e);
  a.events->clear();
  auto r = a->call(c->id(), Json{{"kind", "hello"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the machine at that address is someone else");
  EXPECT_EQ(a->link(c->id())->failKind, "error");
  EXPECT_EQ(a.events->count("mesh-status"), 1u);

  // Not discovered: nothing is tried, the link stays initial, no event.
  a.events->clear();
  std::string unknown(64, '0');
  auto r2 = a->call(unknown, Json{{"kind", "hello"}});
  EXPECT_EQ(r2.error(), "not on the network right now");
  EXPECT_EQ(a->link(unknown)->outFail, 0u);
  EXPECT_EQ(a.events->count("mesh-status"), 0u);

  // Nothing listening: "refused".
  e.txt = {{"id", b->id()}};
  e.port = static_cast<uint16_t>(dead_port());
  a->on_browse(e);
  auto r3 = a->call(b->id(), Json{{"kind", "hello"}});
  ASSERT_FALSE(r3);
  EXPECT_EQ(a->link(b->id())->failKind, "refused") << r3.error();
}

TEST(Sessions, UnpairedCallerIsRefusedAndTrustFollowsTheRoster) {
  TestNode a("Ann"), b("Bao");
  see_each_other(a, b);
  a->add_peer(b->id(), "Bao", "");  // b has not paired with a
  auto r = a->call(b->id(), Json{{"kind", "hello"}});
  EXPECT_FALSE(r);
  EXPECT_FALSE(b->trusted(a->id()));
  b->add_peer(a->id(), "Ann", "");
  EXPECT_TRUE(b->trusted(a->id()));
  EXPECT_TRUE(a->call(b->id(), Json{{"kind", "hello"}}));
}

TEST(Sessions, SilentClientTimesOutWithoutStallingOthers) {
  TestNode a("Ann"), b("Bao", true, [](mesh::Options& o) {
    o.io_limit = std::chrono::milliseconds(2000);
    o.session_deadline = std::chrono::milliseconds(3000);
  });
  see_each_other(a, b);
  a->add_peer(b->id(), "Bao", "");
  b->add_peer(a->id(), "Ann", "");
  // Several clients that stop mid-handshake.
  std::vector<RawClient> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.emplace_back(b->port());
    ASSERT_TRUE(mesh::write_all(stuck.back().fd.get(), "N"));
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->call(b->id(), Json{{"kind", "hello"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The stuck ones are dropped by the session's time limit.
  auto dropped = mesh::read_frame(stuck[0].fd.get());
  EXPECT_FALSE(dropped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
}

TEST(Sessions, ConnectionsPerAddressAreCapped) {
  TempDir d;
  auto n = started(d.path, [](mesh::Options& o) { o.max_per_address = 2; });
  std::vector<RawClient> held;
  for (int i = 0; i < 2; ++i) held.emplace_back(n.port());
  ASSERT_TRUE(serving(n, 0x7f000001, 2));
  RawClient extra(n.port());
  // The third is closed at once rather than served.
  char c;
  EXPECT_EQ(::recv(extra.fd.get(), &c, 1, 0), 0);
  n.stop();
}

namespace {

// A connection to the node from a loopback address of the test's choice.
mesh::Fd connect_from(uint32_t source, uint16_t port) {
  mesh::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

// A client that sends a byte now and then never gets more than the session's time.
TEST(Sessions, TricklingClientEndsAtTheSessionDeadline) {
  TempDir d;
  auto n = started(d.path, [](mesh::Options& o) {
    o.io_limit = std::chrono::milliseconds(1000);
    o.session_deadline = std::chrono::milliseconds(1500);
  });
  ASSERT_TRUE(n.offer_pairing());
  for (std::string mode : {"N", "P"}) {
    auto c = connect_from(0x7f000001, n.port());
    auto t0 = std::chrono::steady_clock::now();
    // The mode byte, then a frame announcing 40 bytes that come one every 250 ms.
    ASSERT_TRUE(mesh::write_all(c.get(), mode + std::string("\0\x28", 2)));
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      closed = closed_by_peer(c.get()) || ::send(c.get(), "x", 1, MSG_NOSIGNAL) < 0;
    }
    EXPECT_TRUE(closed) << mode;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2600)) << mode;
  }
  n.stop();
}

TEST(Sessions, DroppedConnectionsAreLoggedOncePerAddress) {
  TempDir d;
  auto n = started(d.path, [](mesh::Options& o) { o.max_per_address = 1; });
  testing::internal::CaptureStderr();
  std::vector<mesh::Fd> held;
  for (uint32_t source : {0x7f000001u, 0x7f000002u}) {
    held.push_back(connect_from(source, n.port()));
    ASSERT_TRUE(serving(n, source, 1));
    for (int i = 0; i < 20; ++i) {
      auto extra = connect_from(source, n.port());
      char c;
      EXPECT_EQ(::recv(extra.get(), &c, 1, 0), 0);  // dropped at once
    }
  }
  std::string log = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("too many connections"); at != std::string::npos; at = log.find("too many connections", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("from 127.0.0.2"), std::string::npos) << log;
  n.stop();
}

TEST(Discovery, NearbyEntriesAndEvents) {
  TestNode a("Ann"), b("Bao");
  see(a, b);
  EXPECT_EQ(a.events->count("mesh-status"), 1u);
  see(a, b);  // again: replaced, no event
  EXPECT_EQ(a.events->count("mesh-status"), 1u);
  auto s = a->status();
  ASSERT_EQ(s.nearby.size(), 1u);
  EXPECT_EQ(s.nearby[0].addr, fmt::format("127.0.0.1:{}", b->port()));
  // Our own id, IPv6-only and id-less services are ignored.
  mesh::BrowseEvent self;
  self.txt = {{"id", a->id()}};
  self.addresses = {0x7f000001};
  a->on_browse(self);
  mesh::BrowseEvent noaddr;
  noaddr.txt = {{"id", std::string(64, '9')}};
  a->on_browse(noaddr);
  EXPECT_EQ(a->status().nearby.size(), 1u);
  mesh::BrowseEvent gone;
  gone.kind = mesh::BrowseEvent::Removed;
  gone.full_name = "parlavo-" + b->id().substr(0, 16) + "._parlavo._tcp.local.";
  a->on_browse(gone);
  EXPECT_TRUE(a->status().nearby.empty());
  EXPECT_EQ(a.events->count("mesh-status"), 2u);
  see(a, b);
  a->stop();
  EXPECT_TRUE(a->status().nearby.empty());
}

namespace {

size_t mesh_threads() {
  size_t n = 0;
  for (const auto& name : other_thread_names())
    if (name.starts_with("mesh-")) ++n;
  return n;
}

}  // namespace

// Turning the node off ends its threads before stop() returns, a connection
// whose caller went quiet included: it is cut, not left to its deadline.
TEST(NodeLife, StopEndsEveryThreadOfTheNodeAtOnce) {
  TempDir d;
  auto n = started(d.path, [](mesh::Options& o) {
    o.io_limit = std::chrono::seconds(30);
    o.session_deadline = std::chrono::seconds(30);
  });
  RawClient quiet(n.port());
  ASSERT_TRUE(mesh::write_all(quiet.fd.get(), "N"));
  ASSERT_TRUE(wait_until("the quiet caller's connection thread", [] {
    auto names = other_thread_names();
    return std::count(names.begin(), names.end(), "mesh-conn") > 0;
  }));
  auto t0 = std::chrono::steady_clock::now();
  n.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(mesh_threads(), 0u);
  // On again, it serves as before.
  ASSERT_TRUE(n.start());
  RawClient again(n.port());
  ASSERT_TRUE(wait_until("the node's threads after a restart", [] { return mesh_threads() > 0; }));
  n.stop();
  EXPECT_EQ(mesh_threads(), 0u);
}

// A program that ends while two nodes talk leaves none of their threads
// running as its statics go. The check is registered before the nodes open,
// so it runs after the mesh's own teardown.
std::vector<std::filesystem::path> EXIT_DIRS;
void no_mesh_thread_left() {
  if (mesh_threads() > 0) {
    std::fputs("a mesh thread was still running as the program ended\n", stderr);
    std::_Exit(3);
  }
  std::error_code ec;
  for (const auto& d : EXIT_DIRS) std::filesystem::remove_all(d, ec);
}

// Two nodes that are never stopped nor destroyed: the program ends under them.
[[noreturn]] void end_while_nodes_talk() {
  std::atexit(no_mesh_thread_left);
  auto* a = new TestNode("Ann");
  auto* b = new TestNode("Bao");
  EXIT_DIRS = {a->dir.path, b->dir.path};
  see_each_other(*a, *b);
  (*a)->add_peer((*b)->id(), "Bao", "");
  (*b)->add_peer((*a)->id(), "Ann", "");
  for (int i = 0; i < 20; ++i) (void)(*a)->send_request((*b)->id(), "request " + std::to_string(i));
  if (!b->events->wait("mesh-request", 0, 20000)) std::_Exit(4);
  std::exit(0);
}

TEST(NodeLife, EndingTheProgramStopsRunningNodes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_while_nodes_talk(), ::testing::ExitedWithCode(0), any_output());
}

// A state file as this version writes it reads back whole and is written
// again byte for byte.
TEST(NodeOpen, TodaysStateFileReadsBackAndIsWrittenTheSame) {
  const std::string kFile = R"({
  "enabled": true,
  "profile": {
    "name": "Lan",
    "dept": "Kế toán"
  },
  "peers": [
    {
      "id": ")" + std::string(64, 'b') + R"(",
      "name": "Minh",
      "dept": "",
      "paired": 1700000000,
      "lastSeen": 1700000500
    }
  ],
  "requests": [
    {
      "id": "q1",
      "outgoing": true,
      "peer": ")" + std::string(64, 'b') + R"(",
      "peerName": "Minh",
      "peerDept": "",
      "text": "Dịch giúp",
      "state": "pending",
      "note": "",
      "created": 1700000100,
      "updated": 1700000200,
      "unsent": true
    }
  ],
  "team": null
})";
  TempDir d;
  std::filesystem::create_directories(d.path / "mesh");
  write(d.path / "mesh" / "state.json", kFile);
  auto n = open_in(d.path / "mesh");
  ASSERT_TRUE(n);
  auto s = n->saved();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.profile.dept, "Kế toán");
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].lastSeen, 1700000500u);
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_TRUE(s.requests[0].outgoing);
  EXPECT_TRUE(s.requests[0].unsent);
  EXPECT_EQ(s.requests[0].updated, 1700000200u);
  ASSERT_TRUE(n->save());
  EXPECT_EQ(*util::read_file(d.path / "mesh" / "state.json"), kFile);
}
