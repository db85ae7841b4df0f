// Pairing by code, team administration and roster adoption between nodes
// on 127.0.0.1.
#include <thread>

#include "mesh/frames.h"
#include "mesh/spake2.h"
#include "mesh_support.h"
#include "util/files.h"

using namespace mesh_test;

namespace {

// Bytes from a seeded sequence, so codes and SPAKE2 scalars repeat run to run.
mesh::spake2::RandomFn seeded(uint64_t seed) {
  auto state = std::make_shared<std::atomic<uint64_t>>(seed);
  return [state](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint64_t x = state->fetch_add(0x9E3779B97F4A7C15ull);
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ull;
      p[i] = static_cast<uint8_t>(x >> 56);
    }
  };
}

struct Seeded : TestNode {
  Seeded(const std::string& name, uint64_t seed) : TestNode("", false) {
    auto o = options(clock);
    o.random = seeded(seed);
    node->stop();
    auto ev = events;
    node = *mesh::Node::open(dir.path / "seeded", [ev](const std::string& e, const Json& p) { ev->add(e, p); }, o);
    node->set_profile({name, name + " dept"});
    EXPECT_TRUE(node->start());
    events->clear();
  }
};

std::string wrong(const std::string& code) { return code == "111111" ? "222222" : "111111"; }

}  // namespace

TEST(Pairing, TypedCodeWithSpacesPairsBothSides) {
  Seeded host("Ann", 1), joiner(std::string(80, 'J'), 2);
  see_each_other(host, joiner);
  auto offer = host->offer_pairing();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->first.size(), 6u);
  EXPECT_EQ(offer->second, 1'700'000'180u);
  EXPECT_EQ(Seeded("X", 1)->offer_pairing()->first, offer->first) << "the injected generator decides the code";
  ASSERT_TRUE(host->status().offer);
  auto peer = joiner->join(host->id(), "  " + offer->first + " ");
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer->id, host->id());
  EXPECT_EQ(peer->name, "Ann");
  ASSERT_EQ(host->saved().peers.size(), 1u);
  EXPECT_EQ(host->saved().peers[0].name, std::string(60, 'J'));
  auto paired = host.events->wait("mesh-paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["name"], joiner->saved().profile.name);
  EXPECT_FALSE(host->status().offer);
  // Now they talk over sessions.
  EXPECT_TRUE(joiner->call(host->id(), Json{{"kind", "hello"}}));
  // A second joiner with the used code finds no offer.
  TestNode late("Late");
  see_each_other(host, late);
  EXPECT_EQ(late->join(host->id(), offer->first).error(), "That machine isn't showing a pairing code");
}

TEST(Pairing, FailureAndExpiryTable) {
  TestNode host("Ann"), j("Bao");
  see_each_other(host, j);
  EXPECT_EQ(j->join(host->id(), "123456").error(), "That machine isn't showing a pairing code");
  auto code = host->offer_pairing()->first;
  EXPECT_EQ(j->join(host->id(), wrong(code)).error(), "Wrong code");
  EXPECT_EQ(j->join(host->id(), wrong(code)).error(), "Wrong code");
  EXPECT_TRUE(host->status().offer);
  EXPECT_EQ(j->join(host->id(), wrong(code)).error(), "Wrong code");
  EXPECT_FALSE(host->status().offer);
  EXPECT_EQ(j->join(host->id(), code).error(), "That machine isn't showing a pairing code");

  code = host->offer_pairing()->first;
  host.clock->store(1'700'000'180);  // now == expires
  EXPECT_EQ(j->join(host->id(), code).error(), "That machine isn't showing a pairing code");
  EXPECT_FALSE(host->status().offer);
  host.clock->store(1'700'000'000);
  host->cancel_pairing();
  EXPECT_FALSE(host->status().offer);
  EXPECT_TRUE(host->saved().peers.empty());
  EXPECT_TRUE(j->saved().peers.empty());
}

TEST(Pairing, BadIdsAndForgedHostsAreRefused) {
  TestNode host("Ann");
  auto code = host->offer_pairing()->first;
  // A joiner whose id is 63 characters: "BAD", one attempt used.
  for (size_t len : {63u, 65u}) {
    auto fd = mesh::connect_to(0x7f000001, host->port(), std::chrono::seconds(1));
    ASSERT_TRUE(mesh::write_all(fd->get(), "P"));
    mesh::spake2::Side a(true, code, "pvjoiner", "pvshower", {});
    ASSERT_TRUE(mesh::write_frame(fd->get(), a.message()));
    auto b = mesh::read_frame(fd->get());
    auto key = a.finish(*b);
    ASSERT_TRUE(key);
    std::string id(len, 'a');
    Json hello{{"dept", ""}, {"id", id}, {"mac", mesh::mac(*key, {"join", id, "", ""})}, {"name", ""}};
    ASSERT_TRUE(mesh::write_frame(fd->get(), util::dump_json(hello)));
    EXPECT_EQ(*mesh::read_frame(fd->get()), "BAD");
  }
  EXPECT_TRUE(host->status().offer);  // two of three used
  // A machine answering for another id cannot prove it is that machine.
  TestNode j("Bao"), other("Cam");
  mesh::BrowseEvent e;
  e.full_name = "x";
  e.txt = {{"id", other->id()}};
  e.addresses = {0x7f000001};
  e.port = host->port();
  j->on_browse(e);
  EXPECT_EQ(j->join(other->id(), code).error(), "That machine couldn't prove who it is");
}

TEST(Pairing, ParallelJoinersGetAtMostThreeGuesses) {
  TestNode host("Ann");
  auto code = host->offer_pairing()->first;
  std::vector<std::unique_ptr<TestNode>> joiners;
  for (int i = 0; i < 8; ++i) {
    joiners.push_back(std::make_unique<TestNode>("J"));
    see(*joiners.back(), host);
  }
  std::vector<std::string> results(joiners.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < joiners.size(); ++i)
    threads.emplace_back([&, i] { results[i] = (*joiners[i])->join(host->id(), wrong(code)).error(); });
  for (auto& t : threads) t.join();
  size_t guesses = std::count(results.begin(), results.end(), "Wrong code");
  size_t no_offer = std::count(results.begin(), results.end(), "That machine isn't showing a pairing code");
  EXPECT_LE(guesses, 3u);
  EXPECT_GE(guesses, 1u);
  EXPECT_EQ(guesses + no_offer, results.size());
}

TEST(Team, CreatePairMakeAdminRevoke) {
  TestNode a("Ann"), b("Bao"), c("Cam");
  see_each_other(a, b);
  see_each_other(a, c);
  see_each_other(b, c);
  // b paired with a before there was a team: listed, but it takes no pushed roster unasked.
  ASSERT_TRUE(b->join(a->id(), a->offer_pairing()->first));
  auto roster = a->create_team("  " + std::string(70, 'T') + "  ");
  ASSERT_TRUE(roster) << roster.error();
  EXPECT_EQ(roster->name, std::string(60, 'T'));
  EXPECT_EQ(roster->members.size(), 2u);
  EXPECT_EQ(a->create_team("again").error(), "Already in a team");
  EXPECT_TRUE(a->is_admin());
  ASSERT_TRUE(a->call(b->id(), Json{{"kind", "hello"}}));
  EXPECT_FALSE(b->saved().team);
  // Typing the admin's code is the consent.
  ASSERT_TRUE(b->join(a->id(), a->offer_pairing()->first));
  ASSERT_TRUE(b->saved().team);
  EXPECT_FALSE(b->is_admin());
  EXPECT_EQ(b->offer_pairing().error(), "Only the team's admin can add machines");

  // c pairs with the admin and joins the team.
  auto code = a->offer_pairing()->first;
  auto host = c->join(a->id(), code);
  ASSERT_TRUE(host) << host.error();
  ASSERT_TRUE(c->saved().team);
  EXPECT_EQ(c->saved().team->members.size(), 3u);
  EXPECT_EQ(c->saved().peers.size(), 2u);
  ASSERT_TRUE(eventually([&] { return b->saved().team && b->saved().team->members.size() == 3; }));

  // b becomes admin: it holds the key now.
  ASSERT_TRUE(a->make_admin(b->id()));
  EXPECT_TRUE(b->is_admin());
  EXPECT_TRUE(std::filesystem::exists(b.dir.path / "mesh" / "team.key"));
  EXPECT_EQ(a->make_admin(std::string(64, '7')).error(), "That machine has to be on the network");

  // a revokes c; c learns it and is out.
  EXPECT_EQ(a->revoke(a->id()).error(), "You can't remove your own machine; leave the team instead");
  EXPECT_EQ(a->revoke(std::string(64, '5')).error(), "Not in the team");
  EXPECT_EQ(c->revoke(a->id()).error(), "Only the team's admin can change the team");
  ASSERT_TRUE(a->remove_peer(c->id()));
  auto removed = c.events->wait("mesh-team-removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["team"], std::string(60, 'T'));
  EXPECT_FALSE(c->saved().team);
  EXPECT_TRUE(c->saved().peers.empty());
  EXPECT_FALSE(a->trusted(c->id()));
  ASSERT_TRUE(eventually([&] { return b->saved().team && b->saved().team->is_revoked(c->id()); }));
  // A roster pushed to the removed machine afterwards is ignored.
  auto latest = *a->saved().team;
  c->adopt(latest, a->id());
  EXPECT_FALSE(c->saved().team);

  // c pairs again: a member once more, its revocation gone.
  code = a->offer_pairing()->first;
  ASSERT_TRUE(c->join(a->id(), code));
  EXPECT_TRUE(a->saved().team->member(c->id()));
  EXPECT_FALSE(a->saved().team->is_revoked(c->id()));

  // Removing b, an admin holding the key, moves the team to a new key: c follows, b is out.
  auto old_team = a->saved().team->team;
  ASSERT_TRUE(eventually([&] { return b->saved().team && b->saved().team->member(c->id()); }));
  b.events->clear();
  ASSERT_TRUE(a->revoke(b->id()));
  auto now_team = a->saved().team->team;
  EXPECT_NE(now_team, old_team);
  EXPECT_TRUE(a->is_admin());
  EXPECT_TRUE(a->saved().team->verify());
  ASSERT_TRUE(eventually([&] { return c->saved().team && c->saved().team->team == now_team; }));
  EXPECT_TRUE(b.events->wait("mesh-team-removed"));
  EXPECT_FALSE(b->saved().team);
  EXPECT_FALSE(c->trusted(b->id()));
}

TEST(Team, LeaveRules) {
  TestNode a("Ann"), b("Bao");
  EXPECT_TRUE(a->leave_team());
  EXPECT_EQ(a.events->count("mesh-status"), 0u);
  ASSERT_TRUE(a->create_team("solo"));
  EXPECT_TRUE(a->leave_team());  // the only admin of a one-machine team
  EXPECT_FALSE(a->saved().team);
  EXPECT_FALSE(std::filesystem::exists(a.dir.path / "mesh" / "team.key"));

  see_each_other(a, b);
  ASSERT_TRUE(a->create_team("duo"));
  ASSERT_TRUE(b->join(a->id(), a->offer_pairing()->first));
  ASSERT_TRUE(b->saved().team);
  EXPECT_EQ(a->leave_team().error(), "You're the team's only admin: make someone else admin first");
  ASSERT_TRUE(a->make_admin(b->id()));
  EXPECT_TRUE(a->leave_team());
}

TEST(Team, AdoptionRules) {
  TestNode a("Ann"), b("Bao");
  auto key = team::new_key();
  team::Roster r;
  r.name = "t";
  r.version = 10;
  r.members = {{a->id(), "", "", 1}, {b->id(), "", "", 1}};
  r.admins = {a->id()};
  r.sign(key);
  // Outside a team nothing pushed is taken, not even from a paired admin.
  b->adopt(r, a->id());
  EXPECT_FALSE(b->saved().team);
  b->add_peer(a->id(), "Ann", "");
  b->adopt(r, a->id());
  EXPECT_FALSE(b->saved().team);
  b->apply_roster(r);
  ASSERT_TRUE(b->saved().team);
  EXPECT_EQ(b->saved().peers[0].name, "Ann");  // an existing peer is kept as it was

  // Held: newer version or equal version with a greater signature.
  auto older = r;
  older.version = 9;
  older.sign(key);
  b->adopt(older, a->id());
  EXPECT_EQ(b->saved().team->version, 10u);
  auto same = r;
  same.name = "t2";
  same.sign(key);
  bool greater = team::sig_greater(same.sig, r.sig);
  b->adopt(same, a->id());
  EXPECT_EQ(b->saved().team->name, greater ? "t2" : "t");
  auto tampered = r;
  tampered.version = 99;
  b->adopt(tampered, a->id());
  EXPECT_NE(b->saved().team->version, 99u);
  // Another team: only as the held team's move to a new key, from one of its admins.
  auto other_team = r;
  other_team.version = 50;
  other_team.admins = {b->id()};
  other_team.sign(team::new_key());
  b->adopt(other_team, a->id());
  EXPECT_EQ(b->saved().team->team, r.team);
  // A newer roster that omits b removes it, with the new roster's name.
  auto without = r;
  without.version = 20;
  without.name = "smaller";
  without.members = {{a->id(), "", "", 1}};
  without.sign(key);
  b->adopt(without, a->id());
  EXPECT_FALSE(b->saved().team);
  auto ev = b.events->wait("mesh-team-removed");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["team"], "smaller");
}

TEST(Team, MakeAdminRefusedRestoresAdmins) {
  TestNode a("Ann"), b("Bao");
  see_each_other(a, b);
  ASSERT_TRUE(a->create_team("t"));
  ASSERT_TRUE(b->join(a->id(), a->offer_pairing()->first));
  auto v0 = a->saved().team->version;
  b->stop();  // b no longer answers
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto r = a->make_admin(b->id());
  ASSERT_FALSE(r);
  auto held = *a->saved().team;
  EXPECT_EQ(held.version, v0 + 2);
  EXPECT_EQ(held.admins, std::vector<std::string>{a->id()});
}

namespace {

// `a` no longer sees `b` on the network.
void unsee(TestNode& a, TestNode& b) {
  mesh::BrowseEvent gone;
  gone.kind = mesh::BrowseEvent::Removed;
  gone.full_name = "parlavo-" + b->id().substr(0, 16) + "._parlavo._tcp.local.";
  a->on_browse(gone);
}

}  // namespace

// An admin is removed while it and another admin are away: the team moves to a
// new key. The admin that comes back follows the new key and signs nothing with
// the old one; the removed admin learns it is out from a plain member.
TEST(Team, RemovingAnAdminWhileAdminsAreAway) {
  TestNode a("Ann"), b("Bao"), c("Cam"), d("Dan");
  std::vector<TestNode*> all = {&a, &b, &c, &d};
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) see_each_other(*all[i], *all[j]);
  ASSERT_TRUE(a->create_team("Crew"));
  for (auto* x : {&b, &c, &d}) ASSERT_TRUE((*x)->join(a->id(), a->offer_pairing()->first));
  ASSERT_TRUE(a->make_admin(b->id()));
  ASSERT_TRUE(a->make_admin(c->id()));
  auto v = a->saved().team->version;
  for (auto* x : all)
    ASSERT_TRUE(eventually([&] { return (*x)->saved().team && (*x)->saved().team->version == v; }));
  auto old_team = a->saved().team->team;

  // The pushes of the last change are over before b and c go away.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto* away : {&b, &c}) {
    (*away)->stop();
    for (auto* x : all)
      if (x != away) unsee(*x, *away);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(a->revoke(b->id()));
  auto new_team = a->saved().team->team;
  ASSERT_NE(new_team, old_team);
  ASSERT_TRUE(eventually([&] { return d->saved().team && d->saved().team->team == new_team; }));
  auto moved = *a->saved().team;

  // c comes back next to d only and, not knowing of the move, changes the old team.
  ASSERT_EQ(c->saved().team->team, old_team);
  ASSERT_TRUE(c->start());
  see_each_other(c, d);
  ASSERT_TRUE(c->revoke(d->id()));
  EXPECT_EQ(c->saved().team->team, old_team);
  EXPECT_TRUE(c->call(d->id(), Json{{"kind", "hello"}}));
  // d keeps the new team: the old key cannot take it back.
  ASSERT_TRUE(d->saved().team);
  EXPECT_EQ(d->saved().team->team, new_team);
  EXPECT_TRUE(d->saved().team->member(d->id()));
  EXPECT_EQ(d.events->count("mesh-team-removed"), 0u);

  // c takes the new roster; holding only the old key, it changes nothing and says why.
  c->adopt(moved, a->id());
  ASSERT_EQ(c->saved().team->team, new_team);
  auto refused = c->revoke(d->id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The team moved to a new key that this machine doesn't have yet; it gets it from another admin as soon as "
            "one is on the network");
  EXPECT_EQ(c->saved().team->team, new_team);
  EXPECT_FALSE(c->is_admin());
  EXPECT_FALSE(c->status().team->admin);
  // Once an admin with the new key is on the network, c asks for it and has it.
  see_each_other(c, a);
  ASSERT_TRUE(eventually([&] { return c->is_admin(); }));
  ASSERT_TRUE(c->make_admin(d->id()));
  EXPECT_TRUE(d->is_admin());
  ASSERT_TRUE(eventually([&] { return a->saved().team->is_admin(d->id()); }));
  EXPECT_EQ(a->saved().team->team, new_team);
  EXPECT_TRUE(a->saved().team->is_revoked(b->id()));

  // b comes back next to d only: it learns that it is out, and the key goes.
  b.events->clear();
  ASSERT_TRUE(b->start());
  see_each_other(b, d);
  ASSERT_TRUE(b.events->wait("mesh-team-removed"));
  EXPECT_FALSE(b->saved().team);
  EXPECT_FALSE(b->status().team);
  EXPECT_FALSE(std::filesystem::exists(b.dir.path / "mesh" / "team.key"));
  EXPECT_EQ(d->saved().team->team, new_team);
  EXPECT_FALSE(d->trusted(b->id()));
}
