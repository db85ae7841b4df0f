// Pairing by code, team administration and roster adoption between nodes
// on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "mesh/frames.h"
#include "mesh/spake2.h"
#include "mesh_support.h"
#include "util/files.h"

using namespace mesh_test;

namespace {

// No session is under way in this process: a partition made now is not
// crossed by a push or a hello that started before it.
bool quiet() {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    std::getline(f, name);
    for (const char* busy : {"mesh-push", "mesh-hello", "mesh-conn", "mesh-key", "mesh-deliver1"})
      if (name == busy) return false;
  }
  return true;
}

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
  b->stop();  // b no longer answers: its listener is closed and its threads joined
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
  ASSERT_TRUE(eventually(quiet)) << "the pushes of the last change are over";
  for (auto* away : {&b, &c}) {
    (*away)->stop();
    for (auto* x : all)
      if (x != away) unsee(*x, *away);
  }
  ASSERT_TRUE(eventually(quiet)) << "the exchanges with b and c are over";
  ASSERT_TRUE(a->revoke(b->id()));
  auto new_team = a->saved().team->team;
  ASSERT_NE(new_team, old_team);
  ASSERT_TRUE(eventually([&] { return d->saved().team && d->saved().team->team == new_team; }));
  auto moved = *a->saved().team;

  // c comes back and, not knowing of the move, changes the old team (a removal it made would
  // hold, see AMemberRemovedInAPartitionStaysOut); then it meets d only.
  ASSERT_EQ(c->saved().team->team, old_team);
  ASSERT_TRUE(c->start());
  ASSERT_TRUE(c->edit_roster([](team::Roster& r) -> Status {
    r.name = "Renamed on the old key";
    return Ok();
  }));
  EXPECT_EQ(c->saved().team->team, old_team);
  see_each_other(c, d);
  EXPECT_TRUE(c->call(d->id(), Json{{"kind", "hello"}}));
  // d keeps the new team: the old key cannot take it back.
  ASSERT_TRUE(d->saved().team);
  EXPECT_EQ(d->saved().team->team, new_team);
  EXPECT_TRUE(d->saved().team->member(d->id()));
  EXPECT_EQ(d.events->count("mesh-team-removed"), 0u);

  // c took the new roster from d, a plain member (the move proves itself); holding only the old
  // key, it changes nothing and says why.
  ASSERT_EQ(c->saved().team->team, new_team);
  EXPECT_EQ(*c->saved().team, moved);
  auto refused = c->revoke(d->id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The team moved to a new key that this machine doesn't have yet; it gets it from another admin as soon as "
            "one is on the network");
  EXPECT_EQ(c->saved().team->team, new_team);
  EXPECT_FALSE(c->is_admin());
  EXPECT_FALSE(c->status().team->admin);
  auto no_code = c->offer_pairing();
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error(), refused.error()) << "an admin on a stale key says why it shows no code";
  EXPECT_EQ(d->offer_pairing().error(), "Only the team's admin can add machines");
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

namespace {

team::Roster roster_of(const team::Key& key, uint64_t version, std::vector<team::Move> moves,
                       const std::vector<std::string>& admins) {
  team::Roster r;
  r.name = "t";
  r.version = version;
  for (const auto& a : admins) r.members.push_back({a, "", "", 1});
  r.admins = admins;
  r.moves = std::move(moves);
  r.sign(key);
  return r;
}

}  // namespace

// Which of two rosters a machine keeps: along one key by version, a key's
// successors over it, and of two moves from one key the earlier removal,
// whichever roster a machine held first.
TEST(Team, RostersOfOneTeamAreOrderedAlike) {
  std::string x(64, 'a'), y(64, 'b'), z(64, 'c');
  auto k0 = team::new_key(), k1 = team::new_key(), k2 = team::new_key(), k3 = team::new_key();
  auto r0 = roster_of(k0, 10, {}, {x, y, z});
  auto m1 = team::Move::make(k0, k1.team_id(), z, x, 0, 100);  // x removes z
  auto m2 = team::Move::make(k0, k2.team_id(), x, z, 2, 200);  // later, z removes x on the other side
  auto r1 = roster_of(k1, 101, {m1}, {x, y});
  auto r2 = roster_of(k2, 201, {m2}, {y, z});
  auto r3 = roster_of(k3, 301, {m2, team::Move::make(k2, k3.team_id(), y, z, 1, 300)}, {z});
  auto r0_later = roster_of(k0, 999, {}, {x, y, z});
  for (const auto* r : {&r0, &r1, &r2, &r3, &r0_later}) ASSERT_TRUE(r->verify());
  struct Case {
    const team::Roster *r, *held;
    bool takes;
  } cases[] = {
      {&r1, &r0, true},  {&r0, &r1, false},  // a move over the key it leaves, never back
      {&r0_later, &r1, false},               // whatever version the old key signs
      {&r1, &r2, true},  {&r2, &r1, false},  // two moves from one key: the earlier removal
      {&r1, &r3, true},  {&r3, &r1, false},  // and everything built on the later one loses
      {&r3, &r2, true},  {&r3, &r0, true},  {&r2, &r3, false},
      {&r1, &r1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(team::replaces(*c.r, *c.held), c.takes) << c.r->version << " over " << c.held->version;

  // Neither move removes the other's mover, and both movers stood at one place: the signatures
  // decide, the same way from both sides.
  auto m4 = team::Move::make(k0, k3.team_id(), y, x, 0, 100);
  auto r4 = roster_of(k3, 101, {m4}, {x, z});
  EXPECT_NE(team::replaces(r4, r1), team::replaces(r1, r4));
  // Another team's first key, and a chain that does not hold together.
  auto other = roster_of(team::new_key(), 5000, {}, {x});
  EXPECT_FALSE(team::replaces(other, r1));
  EXPECT_FALSE(team::replaces(r1, other));
  auto forged = r1;
  forged.moves[0].at = 1;  // an earlier date the old key never signed
  forged.sign(k1);
  EXPECT_FALSE(forged.verify());
  auto skipped = roster_of(k3, 400, {m1, team::Move::make(k2, k3.team_id(), y, z, 1, 300)}, {x});
  EXPECT_FALSE(skipped.verify());
  // A team that never moved signs the bytes it always did.
  EXPECT_EQ(r0.body().find("moves"), std::string::npos);
  EXPECT_FALSE(team::to_json(r0).contains("moves"));
  EXPECT_EQ(*team::Roster::from_json(team::to_json(r3)), r3);
}

// Two moves from one key, judged by everything each side signed after the
// split: a removes x, then d while d is away; d, still on the first key,
// removes a. a's first move removes neither d nor its mover, yet d is out by
// a's second one, so d's move loses. A move that names no mover (an older
// build, or built by hand) loses to a named one unless a named move of its
// own side removed that mover.
TEST(Team, TwoMovesFromOneKeyAreJudgedByBothChains) {
  std::string a(64, 'a'), x(64, 'b'), d(64, 'c'), y(64, 'e');
  auto k0 = team::new_key(), k1 = team::new_key(), k2 = team::new_key(), k3 = team::new_key(), k4 = team::new_key();
  auto a_x = team::Move::make(k0, k1.team_id(), x, a, 0, 100);
  auto a_d = team::Move::make(k1, k2.team_id(), d, a, 0, 200);
  auto d_a = team::Move::make(k0, k3.team_id(), a, d, 2, 1);
  auto chain = roster_of(k2, 201, {a_x, a_d}, {a});
  chain.revoked.push_back(team::Revoked::make(k1, d, 200));
  chain.sign(k2);
  auto back = roster_of(k3, 2, {d_a}, {d, x});
  auto unnamed = roster_of(k3, 2, {team::Move::make(k0, k3.team_id(), a, "", 0, 1)}, {d, x});
  auto a_only = roster_of(k1, 101, {team::Move::make(k0, k1.team_id(), d, a, 0, 100)}, {a, x});
  auto a_other = roster_of(k1, 101, {team::Move::make(k0, k1.team_id(), y, a, 0, 100)}, {a, x});
  // On the unnamed side, a named move then removed a, the other side's mover.
  auto u2 = team::Move::make(k0, k3.team_id(), y, "", 0, 1);
  auto unnamed_then = roster_of(k4, 3, {u2, team::Move::make(k3, k4.team_id(), a, x, 1, 2)}, {x});
  for (const auto* r : {&chain, &back, &unnamed, &a_only, &a_other, &unnamed_then}) ASSERT_TRUE(r->verify());
  struct Case {
    const char* what;
    const team::Roster *winner, *loser;
  } cases[] = {
      {"d, out by a's second move, loses whatever its date", &chain, &back},
      {"an unnamed move loses to the move that removed an admin", &a_only, &unnamed},
      {"an unnamed move loses to a named one in good standing", &a_other, &unnamed},
      {"unless a named move of its side removed that mover", &unnamed_then, &a_other},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(team::replaces(*c.winner, *c.loser)) << c.what;
    EXPECT_FALSE(team::replaces(*c.loser, *c.winner)) << c.what;
  }
}

// What a move says of its mover agrees with the roster on the key it leaves:
// the mover's place there, or past the admins that key began with.
TEST(Team, AMoveFitsTheRosterItLeaves) {
  std::string a(64, 'a'), k(64, 'b'), d(64, 'c'), e(64, 'e');
  auto k0 = team::new_key(), k1 = team::new_key();
  auto base = roster_of(k0, 10, {}, {a, k, d});
  base.members.push_back({e, "", "", 1});
  struct Case {
    std::string by;
    uint64_t rank;
    bool fits;
  } cases[] = {{d, 2, true}, {d, 0, false}, {a, 0, true}, {k, 2, false}, {e, 1, false}, {e, 3, true}, {"", 0, true}};
  for (const auto& c : cases)
    EXPECT_EQ(team::Move::make(k0, k1.team_id(), a, c.by, c.rank, 1).fits(base), c.fits) << c.by.substr(0, 1) << c.rank;
  // An admin made on this key stands after those it began with, in an order copies may not share.
  base.admins.push_back(e);
  base.granted.push_back(team::Grant::make(k0, e));
  EXPECT_TRUE(team::Move::make(k0, k1.team_id(), a, e, 4, 1).fits(base));
  EXPECT_FALSE(team::Move::make(k0, k1.team_id(), a, e, 0, 1).fits(base));
  EXPECT_FALSE(team::Grant::make(k1, e).verify(k0.team_id()));
}

namespace {


void away(TestNode& x, const std::vector<TestNode*>& all) {
  x->stop();
  for (auto* y : all)
    if (y != &x) unsee(*y, x);
}

void meet(const std::vector<TestNode*>& group) {
  for (size_t i = 0; i < group.size(); ++i)
    for (size_t j = i + 1; j < group.size(); ++j) see_each_other(*group[i], *group[j]);
}

void tick(const std::vector<TestNode*>& all, uint64_t secs) {
  for (auto* x : all) x->clock->fetch_add(secs);
}

}  // namespace

// Admin a removes admin d while c, d and e are away. a and b go off; c, d and
// e meet, and d, still on the old key, removes a: c and e follow d's move.
// Whichever machine of a's side meets whichever of the other side first, the
// team ends on a's move: d is out and told so, c gets the key of a's move,
// and requests pass between the halves again.
TEST(Team, ARemovedAdminCannotTakeTheTeamBackInAPartition) {
  for (int first_from = 0; first_from < 2; ++first_from)
    for (int first_to = 2; first_to < 5; ++first_to) {
      SCOPED_TRACE(fmt::format("{} meets {} first", "ab"[first_from], "abcde"[first_to]));
      TestNode a("Ann"), b("Bao"), c("Cam"), d("Dan"), e("Eve");
      std::vector<TestNode*> all = {&a, &b, &c, &d, &e};
      meet(all);
      ASSERT_TRUE(a->create_team("Crew"));
      for (auto* x : {&b, &c, &d, &e}) {
        auto joined = (*x)->join(a->id(), a->offer_pairing()->first);
        ASSERT_TRUE(joined) << joined.error();
      }
      ASSERT_TRUE(a->make_admin(c->id()));
      ASSERT_TRUE(a->make_admin(d->id()));
      auto v = a->saved().team->version;
      for (auto* x : all)
        ASSERT_TRUE(eventually([&] { return (*x)->saved().team && (*x)->saved().team->version == v; }));
      ASSERT_TRUE(eventually([&] { return c->is_admin() && d->is_admin(); }));
      const auto first_key = a->saved().team->team;

      ASSERT_TRUE(eventually(quiet)) << "the pushes of the last change are over";
      for (auto* x : {&c, &d, &e}) away(*x, all);
      tick(all, 100);
      ASSERT_TRUE(a->revoke(d->id()));
      const auto a_team = a->saved().team->team;
      ASSERT_NE(a_team, first_key);
      ASSERT_TRUE(eventually([&] { return b->saved().team && b->saved().team->team == a_team; }));

      ASSERT_TRUE(eventually(quiet)) << "the pushes of a's move are over";
      for (auto* x : {&a, &b}) away(*x, all);
      for (auto* x : {&c, &d, &e}) ASSERT_TRUE((*x)->start());
      meet({&c, &d, &e});
      tick(all, 100);
      ASSERT_TRUE(d->saved().team);
      ASSERT_EQ(d->saved().team->team, first_key);
      ASSERT_TRUE(d->revoke(a->id()));
      const auto d_team = d->saved().team->team;
      for (auto* x : {&c, &e})
        ASSERT_TRUE(eventually([&] { return (*x)->saved().team && (*x)->saved().team->team == d_team; }));
      ASSERT_TRUE(eventually([&] { return c->is_admin(); })) << "c took the key of d's move";

      ASSERT_TRUE(eventually(quiet)) << "the pushes of d's move are over";
      // One machine of each side meets first.
      TestNode& from = *all[first_from];
      TestNode& to = *all[first_to];
      ASSERT_TRUE(from->start());
      see_each_other(from, to);
      if (&to == &d)
        ASSERT_TRUE(eventually([&] { return !d->saved().team; }));
      else
        ASSERT_TRUE(eventually([&] { return to->saved().team && to->saved().team->team == a_team; }));

      // Then everyone.
      for (auto* x : all)
        if (!(*x)->running()) ASSERT_TRUE((*x)->start());
      meet(all);
      for (auto* x : {&a, &b, &c, &e})
        ASSERT_TRUE(eventually([&] { return (*x)->saved().team && (*x)->saved().team->team == a_team; }))
            << (*x)->saved().profile.name;
      ASSERT_TRUE(eventually([&] { return !d->saved().team; }));
      EXPECT_TRUE(d.events->wait("mesh-team-removed"));
      EXPECT_FALSE(std::filesystem::exists(d.dir.path / "mesh" / "team.key"));
      for (auto* x : {&a, &b, &c, &e}) {
        auto r = *(*x)->saved().team;
        EXPECT_FALSE(r.member(d->id()));
        EXPECT_TRUE(r.is_admin(a->id()));
        EXPECT_FALSE((*x)->trusted(d->id()));
      }
      EXPECT_TRUE(a->is_admin());
      ASSERT_TRUE(eventually([&] { return c->is_admin(); })) << "c fetched the key of a's move";
      auto req = c->send_request(a->id(), "back together");
      ASSERT_TRUE(req);
      EXPECT_TRUE(eventually([&] {
        for (const auto& r : c->requests())
          if (r.id == req->id) return r.state == "sent";
        return false;
      }));
    }
}

// The split of the test above, with more done on d's side: d makes e an admin
// and pairs a new machine f. Then a comes back and meets c alone, while d and
// e stay beside c and see no one new: c pushes a's side to them, so e follows
// at once and d learns it is out; e, the admin of the losing side only, says
// it is no admin. f, away meanwhile and listed by d's side only, learns it is
// out from the first machine of the winning side it calls.
TEST(Team, TheMachinesBesideTheOneThatSettlesASplitFollowIt) {
  TestNode a("Ann"), b("Bao"), c("Cam"), d("Dan"), e("Eve"), f("Fay");
  std::vector<TestNode*> all = {&a, &b, &c, &d, &e, &f};
  std::vector<TestNode*> team = {&a, &b, &c, &d, &e};
  meet(team);
  ASSERT_TRUE(a->create_team("Crew"));
  for (auto* x : {&b, &c, &d, &e}) ASSERT_TRUE((*x)->join(a->id(), a->offer_pairing()->first));
  ASSERT_TRUE(a->make_admin(c->id()));
  ASSERT_TRUE(a->make_admin(d->id()));
  auto v = a->saved().team->version;
  for (auto* x : team)
    ASSERT_TRUE(eventually([&] { return (*x)->saved().team && (*x)->saved().team->version == v; }));
  ASSERT_TRUE(eventually([&] { return c->is_admin() && d->is_admin(); }));

  ASSERT_TRUE(eventually(quiet));
  for (auto* x : {&c, &d, &e}) away(*x, all);
  tick(all, 100);
  ASSERT_TRUE(a->revoke(d->id()));
  const auto a_team = a->saved().team->team;
  ASSERT_TRUE(eventually([&] { return b->saved().team && b->saved().team->team == a_team; }));

  ASSERT_TRUE(eventually(quiet));
  for (auto* x : {&a, &b}) away(*x, all);
  for (auto* x : {&c, &d, &e}) ASSERT_TRUE((*x)->start());
  meet({&c, &d, &e, &f});
  tick(all, 100);
  ASSERT_TRUE(d->revoke(a->id()));
  const auto d_team = d->saved().team->team;
  ASSERT_TRUE(d->make_admin(e->id()));
  ASSERT_TRUE(f->join(d->id(), d->offer_pairing()->first));
  for (auto* x : {&c, &e, &f})
    ASSERT_TRUE(eventually([&] {
      auto r = (*x)->saved().team;
      return r && r->team == d_team && r->member(f->id()) && r->is_admin(e->id());
    })) << (*x)->saved().profile.name;
  ASSERT_TRUE(eventually([&] { return c->is_admin() && e->is_admin(); }));

  ASSERT_TRUE(eventually(quiet));
  away(f, all);
  ASSERT_TRUE(a->start());
  see_each_other(a, c);
  ASSERT_TRUE(eventually([&] { return c->saved().team && c->saved().team->team == a_team; }));
  ASSERT_TRUE(eventually([&] { return e->saved().team && e->saved().team->team == a_team; }))
      << "e, beside c, follows without meeting anyone new";
  ASSERT_TRUE(eventually([&] { return !d->saved().team; })) << "d, beside c, learns it is out";
  EXPECT_TRUE(d.events->wait("mesh-team-removed"));
  EXPECT_FALSE(e->is_admin());
  auto no_code = e->offer_pairing();
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error(), "Only the team's admin can add machines");
  auto no_change = e->revoke(b->id());
  ASSERT_FALSE(no_change);
  EXPECT_EQ(no_change.error(), "Only the team's admin can change the team");
  ASSERT_TRUE(eventually([&] { return c->is_admin(); })) << "c fetched the key of a's move";

  // f comes back beside c only: c's roster does not list it, so only f calls.
  ASSERT_TRUE(eventually(quiet));
  ASSERT_TRUE(f->saved().team);
  ASSERT_EQ(f->saved().team->team, d_team);
  ASSERT_TRUE(f->start());
  see_each_other(f, c);
  ASSERT_TRUE(eventually([&] { return !f->saved().team; })) << "f learns it is out";
  EXPECT_TRUE(f.events->wait("mesh-team-removed"));
  EXPECT_EQ(c->saved().team->team, a_team);
  for (auto* x : {&a, &c, &e}) {
    EXPECT_FALSE((*x)->saved().team->member(d->id()));
    EXPECT_FALSE((*x)->saved().team->member(f->id()));
  }
}

// Removing an admin while another admin is asleep (its machine accepts the
// connection and never answers) returns at once; the key reaches the admins
// that answer.
TEST(Team, RemovingAnAdminDoesNotWaitForTheKeyHandOver) {
  auto slow = [](mesh::Options& o) {
    o.io_limit = std::chrono::milliseconds(20000);
    o.session_deadline = std::chrono::milliseconds(30000);
  };
  TestNode a("Ann", true, slow), b("Bao", true, slow), k("Kim", true, slow), d("Dan", true, slow);
  std::vector<TestNode*> all = {&a, &b, &k, &d};
  meet(all);
  ASSERT_TRUE(a->create_team("Crew"));
  for (auto* x : {&b, &k, &d}) ASSERT_TRUE((*x)->join(a->id(), a->offer_pairing()->first));
  for (auto* x : {&k, &b, &d}) ASSERT_TRUE(a->make_admin((*x)->id()));  // k first in the admins
  auto v = a->saved().team->version;
  for (auto* x : all) ASSERT_TRUE(eventually([&] { return (*x)->saved().team->version == v; }));

  // k sleeps: its address takes connections into a backlog nobody reads.
  k->stop();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  mesh::BrowseEvent asleep;
  asleep.full_name = "parlavo-" + k->id().substr(0, 16) + "._parlavo._tcp.local.";
  asleep.txt = {{"id", k->id()}, {"v", "2"}};
  asleep.addresses = {0x7f000001};
  asleep.port = ntohs(addr.sin_port);
  a->on_browse(asleep);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->revoke(d->id()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto moved = a->saved().team->team;
  ASSERT_TRUE(eventually([&] { return b->saved().team->team == moved && b->is_admin(); }, 10000));
  ::close(s);
}

namespace {

// What the admin that missed a removal, or the removed admin itself, does
// while the team is split; `x` is the machine it acts on.
enum class Act { make_admin, pairing, name_refresh, move, unnamed_move };
constexpr Act ACTS[] = {Act::make_admin, Act::pairing, Act::name_refresh, Act::move};
const char* act_name(Act a) {
  return a == Act::make_admin     ? "make-admin"
         : a == Act::pairing      ? "pairing"
         : a == Act::name_refresh ? "name refresh"
         : a == Act::move         ? "move"
                                  : "unnamed move";
}
// The stale admin's clock against the others': an hour behind, right, an
// hour ahead; and DATED_1: its clock reads 1 and a move is built by hand,
// dated 1 and at version 1.
constexpr int64_t DATED_1 = INT64_MIN;
constexpr int64_t SKEWS[] = {-3600, 0, 3600, DATED_1};
void skew(TestNode& x, int64_t by) {
  if (by == DATED_1) x.clock->store(1);
  else x.clock->fetch_add(static_cast<uint64_t>(by));
}

team::Key key_of(TestNode& x) {
  auto seed = util::read_file(x.dir.path / "mesh" / "team.key");
  EXPECT_TRUE(seed && seed->size() == 32);
  std::array<uint8_t, 32> raw{};
  if (seed && seed->size() == 32) std::memcpy(raw.data(), seed->data(), 32);
  return team::Key::from_seed(raw);
}

// `admin` removes admin `target` with a move it builds itself from the key it
// holds: dated 1, or naming no mover as an older build does.
void hand_move(TestNode& admin, TestNode& target, bool named) {
  auto base = *admin->saved().team;
  auto old_key = key_of(admin), fresh = team::new_key();
  team::Roster r = base;
  std::erase_if(r.members, [&](const team::Member& m) { return m.id == target->id(); });
  std::erase(r.admins, target->id());
  r.revoked.push_back(team::Revoked::make(old_key, target->id(), 1));
  uint64_t rank = std::find(base.admins.begin(), base.admins.end(), admin->id()) - base.admins.begin();
  r.moves.push_back(team::Move::make(old_key, fresh.team_id(), target->id(), named ? admin->id() : "", rank, 1));
  r.version = 1;
  r.granted.clear();
  r.sign(fresh);
  ASSERT_TRUE(r.verify());
  admin->adopt(r, "");
  ASSERT_EQ(admin->saved().team->team, fresh.team_id());
  ASSERT_TRUE(admin->save_team_key(fresh));
  admin->sync_all({target->id()});
}

void act(Act what, int64_t by, TestNode& admin, TestNode& x, TestNode& other_admin) {
  switch (what) {
    case Act::make_admin: ASSERT_TRUE(admin->make_admin(x->id())); break;
    case Act::pairing: {
      auto code = admin->offer_pairing();
      ASSERT_TRUE(code) << code.error();
      ASSERT_TRUE(x->join(admin->id(), code->first));
      break;
    }
    case Act::name_refresh: {
      auto v = admin->saved().team->version;
      x->set_profile({"Renamed", "Elsewhere"});
      ASSERT_TRUE(eventually([&] { return admin->saved().team->version > v; })) << "the admin refreshed the name";
      break;
    }
    case Act::move:
      if (by == DATED_1) hand_move(admin, other_admin, true);
      else ASSERT_TRUE(admin->revoke(other_admin->id()));
      break;
    case Act::unnamed_move: hand_move(admin, other_admin, false); break;
  }
}

bool out_everywhere(TestNode& x, const std::vector<TestNode*>& others) {
  if (!eventually([&] { return !x->saved().team; })) return false;
  for (auto* o : others)
    if (!eventually([&] { return (*o)->saved().team && !(*o)->saved().team->member(x->id()); })) return false;
  return true;
}

// How the sides meet again: one machine of a side with one of the other
// first, then everyone; or everyone at once.
struct Order {
  const char* what;
  int from, to;  // indexes into the test's machines; -1: everyone at once
};

void reunite(const Order& o, const std::vector<TestNode*>& all) {
  if (o.from >= 0) {
    ASSERT_TRUE((*all[o.from])->start());
    if (!(*all[o.to])->running()) ASSERT_TRUE((*all[o.to])->start());
    see_each_other(*all[o.from], *all[o.to]);
  }
  for (auto* x : all)
    if (!(*x)->running()) ASSERT_TRUE((*x)->start());
  meet(all);
}

}  // namespace

namespace {

// The first machine makes a team of all of them, pairs the others in and
// makes `admins` admin; every machine holds the last roster, each admin the key.
void crew(const std::vector<TestNode*>& all, const std::vector<TestNode*>& admins) {
  TestNode& a = *all[0];
  meet(all);
  ASSERT_TRUE(a->create_team("Crew"));
  for (size_t i = 1; i < all.size(); ++i) {
    auto joined = (*all[i])->join(a->id(), a->offer_pairing()->first);
    ASSERT_TRUE(joined) << joined.error();
  }
  for (auto* x : admins) {
    auto made = a->make_admin((*x)->id());
    ASSERT_TRUE(made) << made.error();
  }
  auto v = a->saved().team->version;
  for (auto* x : all) ASSERT_TRUE(eventually([&] { return (*x)->saved().team && (*x)->saved().team->version == v; }));
  for (auto* x : admins) ASSERT_TRUE(eventually([&] { return (*x)->is_admin(); }));
}

}  // namespace

// Admins a, k and m; a removes member b while k and b are away; then a and m
// go and k, back beside b, acts on the roster that still lists b. However the
// sides meet again and whatever k's clock says, b is out on every machine.
TEST(Team, AMemberRemovedInAPartitionStaysOut) {
  const Order orders[] = {{"a meets b first", 0, 1}, {"m meets k first", 3, 2}, {"all at once", -1, -1}};
  for (Act what : ACTS)
    for (int64_t by : SKEWS)
      for (const auto& order : orders) {
        SCOPED_TRACE(fmt::format("{}, skew {}, {}", act_name(what), by == DATED_1 ? "dated 1" : std::to_string(by),
                                 order.what));
        TestNode a("Ann"), b("Bao"), k("Kim"), m("Mai");
        std::vector<TestNode*> all = {&a, &b, &k, &m};
        ASSERT_NO_FATAL_FAILURE(crew(all, {&k, &m}));

        ASSERT_TRUE(eventually(quiet));
        for (auto* x : {&k, &b}) away(*x, all);
        tick(all, 100);
        ASSERT_TRUE(a->revoke(b->id()));
        ASSERT_TRUE(eventually([&] { return !m->saved().team->member(b->id()); }));
        ASSERT_TRUE(eventually(quiet));
        for (auto* x : {&a, &m}) away(*x, all);
        for (auto* x : {&k, &b}) ASSERT_TRUE((*x)->start());
        meet({&k, &b});
        tick(all, 100);
        skew(k, by);
        act(what, by, k, b, m);
        ASSERT_TRUE(eventually(quiet));

        reunite(order, all);
        if (what == Act::move) {  // k removed m meanwhile, and that holds too
          EXPECT_TRUE(out_everywhere(b, {&a, &k}));
          EXPECT_TRUE(out_everywhere(m, {&a, &k}));
        } else {
          EXPECT_TRUE(out_everywhere(b, {&a, &k, &m}));
          EXPECT_TRUE(eventually([&] { return a->is_admin() && k->is_admin() && m->is_admin(); }));
        }
      }
}

// Admins a, c and d; a removes d while c, d and e are away; then a and b go,
// and d, still on the old key, acts: makes e an admin, pairs e anew,
// refreshes e's name, or removes a in return (by its build, dated as its
// clock says or by hand, or naming no mover as an older build does). However
// the sides meet again, d is out on every machine and a stays admin.
TEST(Team, AnAdminRemovedInAPartitionStaysOut) {
  const Order orders[] = {{"a meets d first", 0, 3}, {"a meets e first", 0, 4}, {"b meets c first", 1, 2},
                          {"all at once", -1, -1}};
  std::vector<std::pair<Act, int64_t>> rows;
  for (Act what : ACTS)
    for (int64_t by : SKEWS) rows.emplace_back(what, by);
  rows.emplace_back(Act::unnamed_move, 0);
  for (auto [what, by] : rows)
    for (const auto& order : orders) {
      SCOPED_TRACE(fmt::format("{}, skew {}, {}", act_name(what), by == DATED_1 ? "dated 1" : std::to_string(by),
                               order.what));
      TestNode a("Ann"), b("Bao"), c("Cam"), d("Dan"), e("Eve");
      std::vector<TestNode*> all = {&a, &b, &c, &d, &e};
      ASSERT_NO_FATAL_FAILURE(crew(all, {&c, &d}));

      ASSERT_TRUE(eventually(quiet));
      for (auto* x : {&c, &d, &e}) away(*x, all);
      tick(all, 100);
      ASSERT_TRUE(a->revoke(d->id()));
      ASSERT_TRUE(eventually(quiet));
      for (auto* x : {&a, &b}) away(*x, all);
      for (auto* x : {&c, &d, &e}) ASSERT_TRUE((*x)->start());
      meet({&c, &d, &e});
      tick(all, 100);
      skew(d, by);
      act(what, by, d, e, a);
      ASSERT_TRUE(eventually(quiet));

      reunite(order, all);
      EXPECT_TRUE(out_everywhere(d, {&a, &b, &c, &e}));
      EXPECT_TRUE(eventually([&] { return a->is_admin(); }));
    }
}

// a removes admin x, then admin d while d is away with x; d, still on the
// first key, removes a. a's first move does not remove d, but its second
// does: d and x stay out, on every machine.
TEST(Team, AnAdminRemovedFurtherAlongTheChainStaysOut) {
  TestNode a("Ann"), b("Bao"), x("Xia"), d("Dan");
  std::vector<TestNode*> all = {&a, &b, &x, &d};
  ASSERT_NO_FATAL_FAILURE(crew(all, {&x, &d}));
  const auto first_key = a->saved().team->team;

  ASSERT_TRUE(eventually(quiet));
  for (auto* n : {&x, &d}) away(*n, all);
  tick(all, 100);
  ASSERT_TRUE(a->revoke(x->id()));
  ASSERT_TRUE(a->revoke(d->id()));
  ASSERT_EQ(a->saved().team->moves.size(), 2u);
  ASSERT_TRUE(eventually([&] { return b->saved().team->team == a->saved().team->team; }));
  ASSERT_TRUE(eventually(quiet));
  for (auto* n : {&a, &b}) away(*n, all);
  for (auto* n : {&x, &d}) ASSERT_TRUE((*n)->start());
  meet({&x, &d});
  d.clock->fetch_sub(3600);
  ASSERT_EQ(d->saved().team->team, first_key);
  ASSERT_TRUE(d->revoke(a->id()));
  ASSERT_TRUE(eventually([&] { return x->saved().team && x->saved().team->team == d->saved().team->team; }));
  ASSERT_TRUE(eventually(quiet));

  reunite({"a meets d first", 0, 3}, all);
  EXPECT_TRUE(out_everywhere(d, {&a, &b}));
  EXPECT_TRUE(out_everywhere(x, {&a, &b}));
  EXPECT_TRUE(a->is_admin());
}

// a and k admins; k is away with e while a removes b, its clock an hour
// behind: the edit it signs meanwhile making e admin is older than a's, and
// a's copy wins, yet e stays admin, on every machine, and holds the key.
TEST(Team, AnAdminMadeOnTheCopyThatLosesStaysAdmin) {
  TestNode a("Ann"), b("Bao"), k("Kim"), e("Eve");
  std::vector<TestNode*> all = {&a, &b, &k, &e};
  ASSERT_NO_FATAL_FAILURE(crew(all, {&k}));

  ASSERT_TRUE(eventually(quiet));
  for (auto* x : {&k, &e}) away(*x, all);
  tick(all, 100);
  k.clock->fetch_sub(3600);
  ASSERT_TRUE(a->revoke(b->id()));
  ASSERT_TRUE(eventually(quiet));
  away(a, all);
  for (auto* x : {&k, &e}) ASSERT_TRUE((*x)->start());
  meet({&k, &e});
  ASSERT_TRUE(k->make_admin(e->id()));
  ASSERT_LT(k->saved().team->version, a->saved().team->version) << "k's copy is the one that loses";
  ASSERT_TRUE(eventually(quiet));

  reunite({"a meets k first", 0, 2}, all);
  for (auto* x : {&a, &k, &e})
    EXPECT_TRUE(eventually([&] {
      auto r = (*x)->saved().team;
      return r && r->is_admin(e->id()) && !r->member(b->id());
    })) << (*x)->saved().profile.name;
  EXPECT_TRUE(e->is_admin()) << "e holds the key";
}

// An edit that signs a revoked machine back in is refused; a copy from a peer
// that made one admin is refused, and the peer gives it up for the copy
// without it.
TEST(Team, EditsThatListARevokedMachineAreRefused) {
  TestNode a("Ann"), b("Bao"), k("Kim");
  std::vector<TestNode*> all = {&a, &b, &k};
  ASSERT_NO_FATAL_FAILURE(crew(all, {&k}));

  ASSERT_TRUE(eventually(quiet));
  for (auto* x : {&k, &b}) away(*x, all);
  tick(all, 100);
  ASSERT_TRUE(a->revoke(b->id()));
  const auto a_copy = *a->saved().team;
  ASSERT_TRUE(eventually(quiet));
  away(a, all);
  for (auto* x : {&k, &b}) ASSERT_TRUE((*x)->start());
  meet({&k, &b});
  tick(all, 100);
  ASSERT_TRUE(k->make_admin(b->id()));
  ASSERT_TRUE(eventually(quiet));
  const auto k_copy = *k->saved().team;
  ASSERT_GT(k_copy.version, a_copy.version);

  // a, told of k's copy, keeps its own: that one hands the key to b.
  a->adopt(k_copy, k->id());
  EXPECT_EQ(a->saved().team->sig, a_copy.sig);
  EXPECT_FALSE(a->saved().team->is_admin(b->id()));
  // k learns the removal from a's copy and gives up its own.
  k->adopt(a_copy, a->id());
  EXPECT_EQ(k->saved().team->sig, a_copy.sig);
  EXPECT_FALSE(k->saved().team->is_admin(b->id()));
  // k's own edits that would list b again are refused, not folded.
  auto renamed = k->edit_roster([&](team::Roster& r) -> Status {
    r.members.push_back({b->id(), "Back", "", 1});
    return Ok();
  });
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "Not in the team");
  auto made = k->edit_roster([&](team::Roster& r) -> Status {
    r.admins.push_back(b->id());
    return Ok();
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Not in the team");
  EXPECT_EQ(k->saved().team->sig, a_copy.sig);
}

// A move that claims a place its mover does not hold on the key it leaves is
// not followed by a machine on that key.
TEST(Team, AMoveClaimingAnotherPlaceIsNotFollowed) {
  TestNode a("Ann"), d("Dan"), m("Mai");
  std::vector<TestNode*> all = {&a, &d, &m};
  ASSERT_NO_FATAL_FAILURE(crew(all, {&d}));
  const auto first_key = m->saved().team->team;

  auto base = *d->saved().team;
  auto old_key = key_of(d), fresh = team::new_key();
  auto r = base;
  std::erase_if(r.members, [&](const team::Member& x) { return x.id == a->id(); });
  std::erase(r.admins, a->id());
  r.revoked.push_back(team::Revoked::make(old_key, a->id(), 1));
  r.granted.clear();
  r.moves.push_back(team::Move::make(old_key, fresh.team_id(), a->id(), d->id(), 0, 1));  // a's place
  r.sign(fresh);
  ASSERT_TRUE(r.verify());
  m->adopt(r, d->id());
  EXPECT_EQ(m->saved().team->team, first_key);
  EXPECT_TRUE(m->saved().team->is_admin(a->id()));
}

// A roster as this version stores and sends it reads back whole and is
// written again byte for byte: a move before movers were named has no
// `by` nor `rank`, and empty lists of moves, carried and lifted are left out.
TEST(Team, TodaysRosterReadsBackAndIsWrittenTheSame) {
  const std::string full =
      R"({"team":"t2","name":"Phòng A","version":4,"admins":["a1","a2"],)"
      R"("members":[{"id":"a1","name":"Lan","dept":"","added":10},{"id":"m2","name":"","dept":"Ops","added":11}],)"
      R"("revoked":[{"id":"m3","at":12,"sig":"s3"}],"sig":"rs",)"
      R"("moves":[{"from":"t0","to":"t1","id":"a0","at":5,"sig":"mv0"},)"
      R"({"from":"t1","to":"t2","id":"a3","at":6,"sig":"mv1","by":"a1","rank":0}],)"
      R"("carried":[{"id":"m4","at":13,"sig":"s4"}],"lifted":[{"id":"m5","of":"s5","sig":"l5"}]})";
  const std::string plain =
      R"({"team":"t1","name":"","version":1,"admins":["a1"],"members":[],"revoked":[],"sig":""})";
  auto r = team::Roster::from_json(*util::parse_json(full));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "Phòng A");
  ASSERT_EQ(r->moves.size(), 2u);
  EXPECT_EQ(r->moves[0].by, "");
  EXPECT_EQ(r->moves[1].by, "a1");
  EXPECT_EQ(r->members[1].dept, "Ops");
  ASSERT_EQ(r->lifted.size(), 1u);
  EXPECT_EQ(r->lifted[0].of, "s5");
  EXPECT_EQ(util::dump_json(team::to_json(*r)), full);
  auto p = team::Roster::from_json(*util::parse_json(plain));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(util::dump_json(team::to_json(*p)), plain);
}
