// Our mDNS on the loopback interface only (inside a network namespace of the
// test's own when the machine allows it), on a port of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mesh/frames.h"
#include "mesh_support.h"

using namespace mesh_test;

namespace {

uint16_t test_port() { return static_cast<uint16_t>(20000 + ::getpid() % 20000); }

mesh::MdnsOptions lo_only(std::chrono::seconds ttl = std::chrono::seconds(120)) {
  mesh::MdnsOptions o;
  o.interfaces = {"lo"};
  o.port = test_port();
  o.ttl = ttl;
  return o;
}

mesh::ServiceInfo service(const std::string& id, uint16_t port) {
  mesh::ServiceInfo s;
  s.instance = "parlavo-" + id.substr(0, 16);
  s.host = s.instance + ".local.";
  s.port = port;
  s.txt = {{"id", id}, {"v", "2"}};
  return s;
}

// The next event other than those about `skip_name`, within the time.
std::optional<mesh::BrowseEvent> next_of(mesh::Discovery& d, mesh::BrowseEvent::Kind kind) {
  for (int i = 0; i < 50; ++i) {
    auto e = d.next();
    if (!e) return std::nullopt;
    if (e->kind == kind) return e;
  }
  return std::nullopt;
}

}  // namespace

TEST(Mdns, OnlyTheChosenInterfacesAreUsed) {
  auto lo = mesh::mdns_interfaces(lo_only());
  ASSERT_TRUE(lo);
  ASSERT_EQ(lo->size(), 1u);
  EXPECT_EQ((*lo)[0].first, "lo");
  EXPECT_EQ((*lo)[0].second, 0x7f000001u);
  mesh::MdnsOptions none;
  none.interfaces = {"no-such-interface"};
  none.port = test_port();
  auto d = mesh::make_mdns(none);
  EXPECT_EQ(d->start(service(std::string(64, 'a'), 1)).error(), "no network interface to announce on");
}

// Which of a machine's addresses are used, on a list of the test's own (the
// namespace the test runs in has nothing but lo).
TEST(Mdns, InterfaceChoiceTable) {
  using I = mesh::InterfaceAddr;
  std::vector<I> all = {
      {"lo", 0x7f000001, true, true, false},     {"eth0", 0x0a000002, true, false, true},
      {"eth0", 0x0a000003, true, false, true},   {"wlan0", 0xc0a80105, false, false, true},
      {"tun0", 0x0a080001, true, false, false},  {"docker0", 0xac110001, true, false, true},
  };
  using List = std::vector<std::pair<std::string, uint32_t>>;
  struct Case {
    std::vector<std::string> chosen;
    List want;
  };
  std::vector<Case> cases = {
      // Without a choice: up, multicast, not loopback; one address each.
      {{}, {{"eth0", 0x0a000002}, {"docker0", 0xac110001}}},
      {{"lo"}, {{"lo", 0x7f000001}}},
      // A chosen interface is used as it is, but only when it is up.
      {{"tun0", "wlan0"}, {{"tun0", 0x0a080001}}},
      {{"nothing"}, {}},
  };
  for (const auto& c : cases) {
    mesh::MdnsOptions o;
    o.interfaces = c.chosen;
    EXPECT_EQ(mesh::choose_interfaces(all, o), c.want) << testing::PrintToString(c.chosen);
  }
}

TEST(Mdns, TwoRespondersFindEachOtherAndSayGoodbye) {
  std::string ida(64, 'a'), idb(64, 'b');
  auto a = mesh::make_mdns(lo_only()), b = mesh::make_mdns(lo_only());
  ASSERT_TRUE(a->start(service(ida, 1111)));
  ASSERT_TRUE(b->start(service(idb, 2222)));
  auto seen = next_of(*a, mesh::BrowseEvent::Resolved);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->txt["id"], idb);
  EXPECT_EQ(seen->txt["v"], "2");
  EXPECT_EQ(seen->port, 2222);
  EXPECT_EQ(seen->addresses, std::vector<uint32_t>{0x7f000001});
  EXPECT_EQ(seen->full_name, "parlavo-bbbbbbbbbbbbbbbb._parlavo._tcp.local.");
  b->shutdown();
  auto gone = next_of(*a, mesh::BrowseEvent::Removed);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->full_name, seen->full_name);
  a->shutdown();
  EXPECT_FALSE(a->next());
}

TEST(Mdns, EntriesExpireWithTheirTtl) {
  auto a = mesh::make_mdns(lo_only());
  ASSERT_TRUE(a->start(service(std::string(64, 'a'), 1111)));
  // One announcement with a 1-second lifetime, never renewed.
  auto packet = mesh::dns::announcement(service(std::string(64, 'c'), 3333), {0x7f000001}, 1);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(test_port());
  to.sin_addr.s_addr = htonl(0xE00000FB);
  ASSERT_GT(::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(fd);
  auto seen = next_of(*a, mesh::BrowseEvent::Resolved);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, 3333);
  auto t0 = std::chrono::steady_clock::now();
  auto gone = next_of(*a, mesh::BrowseEvent::Removed);
  ASSERT_TRUE(gone);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  a->shutdown();
}

TEST(Mdns, TwoNodesDiscoverEachOther) {
  auto make = [](TestNode& t) {
    auto o = TestNode::options(t.clock);
    o.discovery = nullptr;  // the real mDNS, on lo
    o.mdns = lo_only();
    auto ev = t.events;
    t.node->stop();
    TempDir* dir = &t.dir;
    auto n = mesh::Node::open(dir->path / "mesh2", [ev](const std::string& e, const Json& p) { ev->add(e, p); }, o);
    EXPECT_TRUE(n);
    t.node = *n;
    EXPECT_TRUE(t.node->start());
  };
  TestNode a("", false), b("", false);
  make(a);
  make(b);
  EXPECT_TRUE(eventually([&] { return a->status().nearby.size() == 1 && b->status().nearby.size() == 1; }));
  EXPECT_EQ(a->status().nearby[0].id, b->id());
  EXPECT_EQ(a->status().nearby[0].addr, fmt::format("127.0.0.1:{}", b->port()));
  b->stop();
  EXPECT_TRUE(eventually([&] { return a->status().nearby.empty(); }));
}
