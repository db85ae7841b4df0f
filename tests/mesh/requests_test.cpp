// Requests between two nodes on 127.0.0.1, the notification texts and the
// digest the assistant reads.
#include <cstdlib>

#include "mesh/frames.h"
#include "mesh_support.h"
#include "util/files.h"

using namespace mesh_test;

namespace {

// Follows a request between two nodes in one process through sending, delivery, answer and
// pruning, and checks the notification and digest texts built from the stored records. Tests that
// need two nodes begin with pair(): the nodes first learn each other's address, then each adds the
// other as a peer, because a node refuses callers it has not paired with. From there a test either
// sends over loopback and waits for recorded events, since delivery finishes after send_request()
// returns, or calls handle() with a hand-made peer and message to control what arrives. Where
// order or printed times matter, the test sets the node's clock itself.
void pair(TestNode& a, TestNode& b) {
  see_each_other(a, b);
  a->add_peer(b->id(), b->saved().profile.name, b->saved().profile.dept);
  b->add_peer(a->id(), a->saved().profile.name, a->saved().profile.dept);
}

}  // namespace

TEST(Requests, QueuedSentAcceptedWithEvents) {
  TestNode a("Ann"), b("Bao");
  pair(a, b);
  // Text is trimmed before it is measured, so three spaces count as empty.
  EXPECT_EQ(a->send_request(b->id(), "   ").error(), "The request is empty or too long");
  EXPECT_EQ(a->send_request(b->id(), std::string(4001, 'x')).error(), "The request is empty or too long");
  // The id has the full 64 characters, so it is refused for not being a peer and not for its
  // shape.
  EXPECT_EQ(a->send_request(std::string(64, '3'), "hi").error(), "Not a paired machine");
  auto r = a->send_request(b->id(), "  please check the invoice  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "queued");
  EXPECT_EQ(r->text, "please check the invoice");
  auto got = b.events->wait("mesh-request");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["state"], "received");
  EXPECT_EQ((*got)["peerName"], "Ann");
  auto sent = a.events->wait("mesh-request-updated");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["state"], "sent");

  // Each of these two calls has one bad argument: first a real id with an unknown state, then a
  // valid state with an unknown id.
  EXPECT_EQ(b->answer(r->id, "maybe", "").error(), "unknown answer");
  EXPECT_EQ(b->answer("nope", "accepted", "").error(), "No such request");
  auto ans = b->answer(r->id, "accepted", "  on it  ");
  ASSERT_TRUE(ans);
  EXPECT_TRUE(ans->unsent);
  // Index 1 is the second update on a; index 0 was the "sent" one above.
  auto acc = a.events->wait("mesh-request-updated", 1);
  ASSERT_TRUE(acc);
  EXPECT_EQ((*acc)["state"], "accepted");
  EXPECT_EQ((*acc)["note"], "on it");
  // a raises its event while it is still handling b's status message, so b may not have the reply
  // yet. The flag is therefore polled instead of checked once.
  ASSERT_TRUE(eventually([&] { return !b->requests()[0].unsent; }));
  auto n = mesh::notification("mesh-request-updated", *acc, false);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "Bao dept (Bao) accepted");
  EXPECT_EQ(n->second, "on it\n— please check the invoice");
}

// A record is carried by one delivery at a time: a pass that starts while
// another is still waiting for the peer leaves it to that one.
TEST(Requests, OneDeliveryOfARecordAtATime) {
  // The time limits must outlast the gate below. With short ones the held session would be cut and
  // the request would fail instead of staying in progress.
  auto patient = [](mesh::Options& o) {
    o.io_limit = o.session_deadline = std::chrono::milliseconds(60'000);
    o.delivery_pause = std::chrono::hours(1);
  };
  TestNode a("Ann", true, patient), b("Bao", true, patient);
  Gate held, release;
  {
    // The node's threads are already running and may raise events, so the hook is put in place
    // under the lock.
    std::lock_guard l(b.events->mu);
    // Runs before the event is recorded. The name is tested first so that other events don't use
    // up the flag; exchange() then returns true once, so only the first request blocks and a
    // second delivery would pass straight through. The flag sits behind a shared_ptr because an
    // atomic cannot be copied along with the lambda.
    b.events->before = [held, release, first = std::make_shared<std::atomic<bool>>(true)](const std::string& name) {
      if (name != "mesh-request" || !first->exchange(false)) return;
      held.open();
      release.wait();
    };
  }
  // Declared after the nodes, so it is destroyed before them. If an ASSERT returns early, the gate
  // opens and b's waiting thread can finish before the nodes are torn down.
  OpenAtExit let_go{release};
  pair(a, b);
  ASSERT_TRUE(a->send_request(b->id(), "please check the invoice"));
  // Bao is still taking the request in while another pass begins.
  ASSERT_TRUE(held.wait_for(std::chrono::seconds(60))) << "Bao never took the request in";
  a->deliver();
  // The first delivery is held before its event is recorded, and a second would not be held. A
  // count of 1 here would mean that deliver() had sent the record again.
  EXPECT_EQ(b.events->count("mesh-request"), 0u);
  release.open();
  ASSERT_TRUE(a.events->wait("mesh-request-updated", 0, 60'000));
  EXPECT_EQ(b.events->count("mesh-request"), 1u);
  EXPECT_EQ(a.events->count("mesh-request-updated"), 1u);
  EXPECT_EQ(a->requests()[0].state, "sent");
}

TEST(Requests, DuplicateDeliveryIsOneRecordAndRefusalsEnd) {
  TestNode a("Ann"), b("Bao");
  pair(a, b);
  mesh::Peer from{a->id(), "Ann", "", 0, 0};
  Json msg{{"id", "abc"}, {"kind", "request"}, {"text", "hello"}};
  EXPECT_EQ(b->handle(from, msg)["ok"], true);
  EXPECT_EQ(b->handle(from, msg)["ok"], true);
  EXPECT_EQ(b->requests().size(), 1u);
  // A repeated delivery is acknowledged and raises its event again, but adds no record, so events
  // cannot be used to count requests.
  EXPECT_EQ(b.events->count("mesh-request"), 2u);
  // This machine is not paired with b. handle() takes the peer it is given; the trust check
  // belongs to the session, which these calls skip.
  mesh::Peer other{std::string(64, '8'), "X", "", 0, 0};
  EXPECT_EQ(b->handle(other, msg)["ok"], true);  // the same id from another machine is its own record
  EXPECT_EQ(b->requests().size(), 2u);
  EXPECT_EQ(b->handle(from, Json{{"id", std::string(65, 'i')}, {"kind", "request"}, {"text", "x"}})["error"],
            "bad request");
  // b does hold a record "abc", so the refusal is about the state itself.
  EXPECT_EQ(b->handle(from, Json{{"id", "abc"}, {"kind", "status"}, {"state", "cancelled"}})["error"], "bad status");
  EXPECT_EQ(b->handle(from, Json{{"kind", "dance"}})["error"], "unknown message");
  // A status for a request the other side never sent: "unknown request", and the
  // answer is not sent again on every pass.
  ASSERT_TRUE(b->answer("abc", "done", ""));
  ASSERT_TRUE(eventually([&] {
    // Two records on b share the id "abc", so the one from a is picked out by its peer.
    for (const auto& r : b->requests())
      if (r.peer == a->id()) return !r.unsent;
    return false;
  }));
  // An answer with another machine's id does not touch a's records: acks go by (peer, id).
  EXPECT_EQ(b->handle(other, Json{{"id", "abc"}, {"kind", "status"}, {"state", "done"}})["error"], "unknown request");
}

TEST(Requests, ListOrderAndPruning) {
  TestNode a("", false), b("Bao");
  auto o = TestNode::options(a.clock);
  o.keep_requests = 20;
  // Replaces the unstarted node with one that keeps 20 requests, in its own folder and so with its
  // own identity. It has no event callback, which is why this test polls requests(). It must be
  // started before pair() so that it has a port to announce.
  a.node = *mesh::Node::open(a.dir.path / "small", {}, o);
  ASSERT_TRUE(a->start());
  pair(a, b);
  mesh::Peer from{b->id(), "Bao", "", 0, 0};
  for (uint64_t t : {50, 70, 70}) {
    a.clock->store(t);
    // The id joins the time and the number of records held before this one: r500, r701, r702. The
    // list runs from newest to oldest, and the two with equal times stay in order of arrival.
    a->handle(from, Json{{"id", fmt::format("r{}{}", t, a->requests().size())}, {"kind", "request"}, {"text", "x"}});
  }
  auto list = a->requests();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "r701");
  EXPECT_EQ(list[1].id, "r702");
  EXPECT_EQ(list[2].id, "r500");
  // Past the limit the oldest closed ones go; open ones stay.
  for (int i = 0; i < 30; ++i) {
    a.clock->store(1000 + i);
    std::string id = fmt::format("p{}", i);
    a->handle(from, Json{{"id", id}, {"kind", "request"}, {"text", "x"}});
    // Closes p0 to p24. The five from p25 on stay open, as do the three r records.
    if (i < 25) (void)a->answer(id, "done", "");
  }
  // Answers still to be delivered are kept; once sent (here: refused), the next record prunes them.
  ASSERT_TRUE(eventually([&] {
    auto l = a->requests();
    return std::none_of(l.begin(), l.end(), [](const mesh::Request& r) { return r.unsent; });
  }));
  a->handle(from, Json{{"id", "last"}, {"kind", "request"}, {"text", "x"}});
  // With "last" there are 9 open records, which leaves room for 11 of the 25 closed ones.
  EXPECT_EQ(a->requests().size(), 20u);
  auto all = a->requests();
  // r500 is the oldest record of all and is kept only because it is still open.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const mesh::Request& r) { return r.id == "r500"; }));
}

TEST(Notifications, Table) {
  struct Case {
    const char* event;
    Json payload;
    bool vi;
    // Empty means that the event shows no notification at all.
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Updates notify only for outgoing requests, and "done" stays silent even then. A note goes
  // above the request text; without one the text stands alone.
  std::vector<Case> cases = {
      {"mesh-request", Json{{"peerName", "N"}, {"peerDept", "D"}, {"text", "T"}}, false, std::pair{"Request from D (N)", "T"}},
      {"mesh-request", Json{{"peerName", "N"}, {"text", "T"}}, false, std::pair{"Request from N", "T"}},
      {"mesh-request", Json{{"peerName", "N"}, {"text", "T"}}, true, std::pair{"Yêu cầu từ N", "T"}},
      {"mesh-request-updated", Json{{"peerName", "N"}, {"state", "accepted"}, {"outgoing", true}, {"text", "T"}}, false,
       std::pair{"N accepted", "T"}},
      {"mesh-request-updated", Json{{"peerName", "N"}, {"state", "declined"}, {"outgoing", true}, {"text", "T"}, {"note", "no"}},
       true, std::pair{"N đã từ chối", "no\n— T"}},
      {"mesh-request-updated", Json{{"peerName", "N"}, {"state", "refused"}, {"outgoing", true}, {"text", "T"}}, false,
       std::pair{"Not delivered to N", "T"}},
      {"mesh-request-updated", Json{{"peerName", "N"}, {"state", "refused"}, {"outgoing", true}, {"text", "T"}}, true,
       std::pair{"Không gửi được đến N", "T"}},
      {"mesh-request-updated", Json{{"state", "refused"}, {"outgoing", false}}, false, std::nullopt},
      {"mesh-request-updated", Json{{"state", "done"}, {"outgoing", true}}, false, std::nullopt},
      {"mesh-request-updated", Json{{"state", "accepted"}, {"outgoing", false}}, false, std::nullopt},
      {"mesh-paired", Json{{"name", "N"}, {"dept", ""}}, false, std::pair{"Machine paired", " (N)"}},
      {"mesh-team-removed", Json::object(), false, std::pair{"Removed from the team", "The admin removed this machine from the team"}},
      {"mesh-team-removed", Json::object(), true, std::pair{"Đã rời nhóm", "Quản trị viên đã gỡ máy này khỏi nhóm "}},
      {"mesh-team-removed", Json{{"team", "Crew"}}, false, std::pair{"Removed from the team", "The admin removed this machine from Crew"}},
      {"mesh-status", Json::object(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = mesh::notification(c.event, c.payload, c.vi);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.event << " " << c.payload.dump();
    if (got && c.want) EXPECT_EQ(*got, *c.want) << c.event << " " << c.payload.dump();
  }
}

// The time zone is pinned to UTC because the expected lines contain clock times, which would
// otherwise depend on the machine running the test.
TEST(Digest, LinesWithAFixedClock) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TestNode a("Ann"), b("Bao");
  pair(a, b);
  b->stop();  // nothing is delivered: the records keep the times the test gives them
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto now = 1'700'000'000ull;  // 14/11 22:13 UTC
  a.clock->store(now);
  mesh::Peer from{b->id(), "Bao", "Ops", 0, 0};
  // The sender's current peer record names it; incoming, answered "done" with a note: no note part.
  a->handle(from, Json{{"id", "i1"}, {"kind", "request"}, {"text", "  fix \"the\" printer\nnow "}});
  ASSERT_TRUE(a->answer("i1", "done", "fixed"));
  // Declined two days ago: gone; queued a month ago: kept.
  a.clock->store(now - 2 * 86400);
  a->handle(from, Json{{"id", "old"}, {"kind", "request"}, {"text", "old one"}});
  ASSERT_TRUE(a->answer("old", "declined", ""));
  // Thirty days before 14/11 is 15/10, the date expected in the second line.
  a.clock->store(now - 30 * 86400);
  auto q = a->send_request(b->id(), "month old");
  ASSERT_TRUE(q);
  a.clock->store(now);
  auto lines = a->requests_digest();
  ASSERT_EQ(lines.size(), 2u);
  // The text is put on one line: outer spaces go, the line break becomes a space and the inner
  // quotes are escaped.
  EXPECT_EQ(lines[0], "- 14/11 22:13, Bao dept (Bao) asked the user: \"fix \\\"the\\\" printer now\" — done");
  EXPECT_TRUE(lines[1].starts_with("- 15/10 22:13, the user asked Bao dept (Bao): \"month old\" — NOT delivered yet: "))
      << lines[1];
  // Eight open requests give six lines.
  for (int i = 0; i < 8; ++i) {
    // The base time is 22:13:20, so even the last of these, 17 seconds later, still prints as
    // 22:13.
    a.clock->store(now + 10 + i);
    a->handle(from, Json{{"id", fmt::format("o{}", i)}, {"kind", "request"}, {"text", "t"}});
  }
  lines = a->requests_digest();
  // Ten records qualify, these eight and the two listed before; the newest come first and the list
  // is cut at six.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "- 14/11 22:13, Bao dept (Bao) asked the user: \"t\" — waiting for the user's answer (Requests tab)");
}

TEST(Digest, ARefusedRequestIsNotCalledDone) {
  TempDir d;
  std::filesystem::create_directories(d.path / "mesh");
  Json rec{{"id", "r1"}, {"outgoing", true}, {"peer", std::string(64, '4')}, {"peerName", "Bao"}, {"peerDept", "Ops"},
           {"text", "print it"}, {"state", "refused"}, {"note", "n"}, {"created", 1'700'000'000}, {"updated", 1'700'000'000}};
  // The file must be in place before open(), which reads it. The node is never started, so the
  // digest comes from the saved record alone.
  ASSERT_TRUE(util::write_atomic(d.path / "mesh" / "state.json", Json{{"requests", Json::array({rec})}}.dump(), 0600));
  auto clock = std::make_shared<std::atomic<uint64_t>>(1'700'000'100);
  auto n = mesh::Node::open(d.path / "mesh", {}, TestNode::options(clock));
  ASSERT_TRUE(n);
  auto lines = n->requests_digest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("\"print it\" — NOT delivered: their computer refused it")) << lines[0];
}

TEST(Requests, ASlowMachineDoesNotHoldUpTheOthers) {
  TestNode a("Ann"), b("Bao");
  pair(a, b);
  // A machine that accepts connections and never answers.
  auto hole = mesh::listen_on("127.0.0.1", 0);
  std::string slow(64, 'c');
  mesh::BrowseEvent e;
  e.full_name = "slow";
  e.txt = {{"id", slow}};
  e.addresses = {0x7f000001};
  e.port = *mesh::local_port(hole->get());
  a->on_browse(e);
  a->add_peer(slow, "Slow", "");
  // The slow machine's request goes first, so deliveries made strictly one after another would
  // leave the second waiting behind it.
  ASSERT_TRUE(a->send_request(slow, "first, to the slow one"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->send_request(b->id(), "second"));
  ASSERT_TRUE(a.events->wait("mesh-request-updated"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}
