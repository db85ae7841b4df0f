// Requests between colleagues: the handler of incoming messages, sending,
// answering and delivery.
#include <atomic>
#include <map>
#include <list>
#include <thread>
#include <cstring>

#include "mesh/inner.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace mesh {

namespace {

// The states a person can give as an answer, checked both for answers made here and for those
// arriving. prune spells out the same three, so a new one must be added there too.
bool is_answer(const std::string& s) { return s == "done" || s == "accepted" || s == "declined"; }

// Time in hex followed by a counter: two ids made in the same clock tick still differ, and after a
// restart, when the counter is back at 0, the time tells them apart. At most 32 digits, within the
// 64 that handle accepts.
std::string new_id() {
  static std::atomic<uint64_t> counter{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{:x}{:x}", ns < 0 ? 0 : static_cast<uint64_t>(ns), counter.fetch_add(1));
}

std::string str_field(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sender's deliver_to logs the error and takes the refusal as final for a queued request.
Json refuse(const std::string& why) { return Json{{"error", why}, {"ok", false}}; }

// The list would grow for ever: past the limit the oldest closed records go.
void prune(std::vector<Request>& list, size_t keep) {
  // An outgoing request is closed once answered or refused; queued and sent ones are still
  // waiting. An incoming one is closed when answered and the answer has gone out: dropping it
  // while unsent would lose the answer.
  auto closed = [](const Request& r) {
    bool answered = r.state == "accepted" || r.state == "declined" || r.state == "done";
    return r.outgoing ? (answered || r.state == "refused") : (answered && !r.unsent);
  };
  // The limit is soft. With keep = 3 and five records of which one is closed, that one goes and
  // the loop stops at four. Erasing invalidates the iterators, so each round searches afresh.
  while (list.size() > keep) {
    auto oldest = list.end();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (closed(*it) && (oldest == list.end() || it->updated < oldest->updated)) oldest = it;
    if (oldest == list.end()) return;
    list.erase(oldest);
  }
}

}  // namespace

// Under the state lock: the sender's name and department as it sent them.
void Node::refresh_peer(const std::string& id, const Json& m) {
  // An unknown id changes nothing, and a missing name or department keeps the saved one. Being
  // named in a message also updates lastSeen.
  for (auto& p : in_->saved.peers) {
    if (p.id != id) continue;
    if (auto it = m.find("fromName"); it != m.end() && it->is_string()) p.name = cut_chars(it->get<std::string>(), 60);
    if (auto it = m.find("fromDept"); it != m.end() && it->is_string()) p.dept = cut_chars(it->get<std::string>(), 60);
    p.lastSeen = in_->now();
  }
}

// Handles one message from a peer and returns the reply to send. The kind selects the branch;
// whatever fits none is refused.
Json Node::handle(const Peer& sender, const Json& m) {
  if (!m.is_object()) return refuse("unknown message");
  // An admin copies a member's new name or department into the roster, which is how the rest of
  // the team learns of it. An empty or missing field is not a difference, so a message without
  // them leaves the roster alone.
  if (is_admin()) {
    std::string name = str_field(m, "fromName"), dept = str_field(m, "fromDept");
    bool differs = false;
    {
      std::lock_guard l(in_->state_mu);
      if (in_->saved.team)
        if (const auto* mem = in_->saved.team->member(sender.id))
          differs = (!name.empty() && mem->name != name) || (!dept.empty() && mem->dept != dept);
    }
    if (differs) {
      auto r = edit_roster([&](team::Roster& r) -> Status {
        for (auto& mem : r.members)
          if (mem.id == sender.id) {
            if (!name.empty()) mem.name = cut_chars(name, 60);
            if (!dept.empty()) mem.dept = cut_chars(dept, 60);
            break;
          }
        return Ok();
      });
      // A failed edit skips the sync but doesn't stop the message itself from being handled.
      if (r) sync_all({});
    }
  }
  std::string kind = str_field(m, "kind");
  if (kind == "hello") {
    Profile me;
    {
      std::lock_guard l(in_->state_mu);
      refresh_peer(sender.id, m);
      me = in_->saved.profile;
    }
    return Json{{"me", to_json(me)}, {"ok", true}};
  }
  if (kind == "request") {
    std::string id = str_field(m, "id"), text = str_field(m, "text");
    std::string trimmed(util::trim(text));
    // The length is counted on the text as received, before trimming, while the trimmed text is
    // what gets stored.
    if (id.empty() || id.size() > 64 || trimmed.empty() || util::char_count(text) > 4000) return refuse("bad request");
    Request rec;
    {
      std::lock_guard l(in_->state_mu);
      refresh_peer(sender.id, m);
      // Prefers the saved peer entry, which has just taken the names in this message, and falls
      // back to the sender as passed in when there is none.
      Peer from = sender;
      for (const auto& p : in_->saved.peers)
        if (p.id == sender.id) from = p;
      auto& list = in_->saved.requests;
      // Ids are chosen by the sender, so a record is matched by direction and peer as well; two
      // machines may use the same id without clashing.
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const Request& r) { return !r.outgoing && r.peer == sender.id && r.id == id; });
      // A sender that lost our reply delivers again. The saved record, with any answer already
      // given, is kept, and the sender gets its ok.
      if (it != list.end()) {
        rec = *it;  // a repeated delivery
      } else {
        uint64_t t = in_->now();
        rec = Request{id, false, sender.id, from.name, from.dept, trimmed, "received", "", t, t, false};
        list.push_back(rec);
        // The record just added can't be the one removed, since "received" is not a closed state.
        prune(list, in_->opt.keep_requests);
      }
    }
    (void)save();
    emit("mesh-request", to_json(rec));
    return Json{{"ok", true}};
  }
  if (kind == "status") {
    std::string id = str_field(m, "id"), state = str_field(m, "state");
    if (!is_answer(state)) return refuse("bad status");
    Request rec;
    {
      std::lock_guard l(in_->state_mu);
      refresh_peer(sender.id, m);
      auto& list = in_->saved.requests;
      // Looks among requests this machine sent to that very peer, so a peer can't set the state of
      // a request addressed to someone else.
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const Request& r) { return r.outgoing && r.peer == sender.id && r.id == id; });
      if (it == list.end()) return refuse("unknown request");
      // Overwrites whatever state is there, even "queued": the answer may arrive before deliver_to
      // has processed the reply to the delivery.
      it->state = state;
      it->note = cut_chars(str_field(m, "note"), 500);
      it->updated = in_->now();
      rec = *it;
    }
    (void)save();
    emit("mesh-request-updated", to_json(rec));
    return Json{{"ok", true}};
  }
  if (kind == "admin_key") {
    bool sender_admin;
    {
      std::lock_guard l(in_->state_mu);
      sender_admin = in_->saved.team && in_->saved.team->is_admin(sender.id);
    }
    auto seed = team::unhex(str_field(m, "key"));
    // The sender must be an admin in the roster held here and the key must be 32 bytes, which the
    // copy below relies on. take_team_key then has the last word, and each kind of failure gets
    // the same refusal.
    if (sender_admin && seed && seed->size() == 32) {
      std::array<uint8_t, 32> s{};
      std::memcpy(s.data(), seed->data(), 32);
      if (take_team_key(team::Key::from_seed(s))) {
        changed();
        return Json{{"ok", true}};
      }
    }
    return refuse("not an admin key for this team");
  }
  if (kind == "team_key") {
    // An admin that was away when the team moved to a new key asks for it.
    std::optional<team::Key> key;
    {
      // key_mu is taken before state_mu; code that needs both must keep this order or two threads
      // could block each other.
      std::lock_guard k(in_->key_mu);
      std::lock_guard l(in_->state_mu);
      const auto& r = in_->saved.team;
      // The key is given to an admin of the current team, and just when the key held here belongs
      // to that team; one left from another team is not handed out.
      if (r && r->is_admin(sender.id) && in_->team_key && in_->team_key->team_id() == r->team) key = in_->team_key;
    }
    if (!key) return refuse("not an admin of this team");
    return Json{{"key", team::hex({reinterpret_cast<const char*>(key->seed.data()), 32})}, {"ok", true}};
  }
  return refuse("unknown message");
}

// Records the request as "queued" and returns at once; the sending happens in the background. An
// error here means the request was not recorded, while delivery trouble shows up later in the
// record's state.
Result<Request> Node::send_request(const std::string& peer, const std::string& text) {
  std::string t(util::trim(text));
  if (t.empty() || util::char_count(t) > 4000) return Err("The request is empty or too long");
  Request rec;
  {
    std::lock_guard l(in_->state_mu);
    auto& s = in_->saved;
    auto p = std::find_if(s.peers.begin(), s.peers.end(), [&](const Peer& x) { return x.id == peer; });
    // In a team, a saved peer that is no longer a member is turned down too.
    if (p == s.peers.end() || (s.team && !s.team->member(peer))) return Err("Not a paired machine");
    uint64_t now = in_->now();
    rec = Request{new_id(), true, peer, p->name, p->dept, t, "queued", "", now, now, false};
    s.requests.push_back(rec);
    prune(s.requests, in_->opt.keep_requests);
  }
  (void)save();
  // The task captures a copy of the Node, so it doesn't depend on the caller's object still
  // existing when it runs.
  spawn(*in_, "mesh-deliver1", [node = *this]() mutable { node.deliver(); });
  return rec;
}

// Stores the user's answer and marks it unsent, which is what makes deliver pick it up. Answering
// again is allowed: it replaces the earlier answer and sets the mark once more.
Result<Request> Node::answer(const std::string& id, const std::string& state, const std::string& note) {
  if (!is_answer(state)) return Err("unknown answer");
  Request rec;
  {
    std::lock_guard l(in_->state_mu);
    auto& list = in_->saved.requests;
    auto it = std::find_if(list.begin(), list.end(), [&](const Request& r) { return !r.outgoing && r.id == id; });
    if (it == list.end()) return Err("No such request");
    it->state = state;
    it->note = cut_chars(util::trim(note), 500);
    it->updated = in_->now();
    it->unsent = true;
    rec = *it;
  }
  (void)save();
  spawn(*in_, "mesh-deliver1", [node = *this]() mutable { node.deliver(); });
  return rec;
}

std::vector<Request> Node::requests() {
  auto list = saved().requests;
  std::stable_sort(list.begin(), list.end(), [](const Request& a, const Request& b) { return a.updated > b.updated; });
  return list;
}

// Sends what is waiting to the machines now nearby and returns when these deliveries are over, so
// callers that can't wait run it in a task.
void Node::deliver() {
  // One thread per machine, so a machine that is slow to answer holds up only its own records.
  // Each record is claimed for this pass; one that another pass carries is left to it.
  std::map<std::string, std::vector<Request>> by_peer;
  {
    // state_mu before nearby_mu, the same order as in probe.
    std::lock_guard l(in_->state_mu);
    std::lock_guard n(in_->nearby_mu);
    // The insert comes last on purpose: a record is claimed when it is waiting and its peer is
    // nearby. Claiming earlier would leave skipped records marked as in delivery, with nobody to
    // release them.
    for (const auto& r : in_->saved.requests)
      if (((r.outgoing && r.state == "queued") || (!r.outgoing && r.unsent)) && in_->nearby.count(r.peer) &&
          in_->delivering.insert({r.peer, r.id, r.outgoing}).second)
        by_peer[r.peer].push_back(r);
  }
  if (by_peer.empty()) return;
  // With a single machine the work runs on the calling thread.
  if (by_peer.size() == 1) return deliver_to(by_peer.begin()->second);
  // Declared after by_peer, so the workers are joined before the lists they refer to are
  // destroyed.
  std::list<util::Worker> threads;  // joined as the scope ends
  for (auto& [peer, list] : by_peer)
    if (!threads.emplace_back().start("mesh-deliver", [this, &list](std::stop_token) { deliver_to(list); })) {
      std::lock_guard l(in_->state_mu);  // tried again at the next turn
      for (const auto& r : list) in_->delivering.erase({r.peer, r.id, r.outgoing});
    }
}

// Expects records claimed by deliver and releases the claim of each one, whether the call fails,
// is refused or succeeds.
void Node::deliver_to(const std::vector<Request>& pending) {
  for (const auto& r : pending) {
    Json msg = r.outgoing ? Json{{"id", r.id}, {"kind", "request"}, {"text", r.text}}
                          : Json{{"id", r.id}, {"kind", "status"}, {"note", r.note}, {"state", r.state}};
    // Made without holding a lock, because the other machine may take long. The saved record can
    // change meanwhile, hence the comparisons with r afterwards.
    auto reply = call(r.peer, msg);
    if (!reply) {
      util::log_raw(fmt::format("[mesh] {} unreachable: {}", short_id(r.peer), reply.error()));
      // The state stays "queued" or the answer unsent, so releasing the claim is enough for a
      // later pass to try again.
      std::lock_guard l(in_->state_mu);
      in_->delivering.erase({r.peer, r.id, r.outgoing});
      continue;
    }
    bool ok = reply->is_object() && reply->value("ok", Json(false)) == Json(true);
    if (!ok) {
      Json err = reply->is_object() && reply->contains("error") ? (*reply)["error"] : Json(nullptr);
      util::log_raw(fmt::format("[mesh] {} refused: {}", short_id(r.peer), util::escape_control(util::dump_json(err))));
    }
    std::optional<Request> updated;
    {
      std::lock_guard l(in_->state_mu);
      // Released under the same lock that updates the record, so another pass can't find it
      // unclaimed while it still looks unsent.
      in_->delivering.erase({r.peer, r.id, r.outgoing});
      // Found by (peer, id, direction): an id alone is chosen by whichever machine sent it.
      for (auto& x : in_->saved.requests)
        if (x.id == r.id && x.peer == r.peer && x.outgoing == r.outgoing) {
          // Say "accepted" is travelling and the user switches to "declined": the saved state no
          // longer equals r.state, unsent stays true and the next pass sends the new answer.
          if (x.outgoing && x.state == "queued") x.state = ok ? "sent" : "refused";  // an answer that came first stays
          // A refused answer is not sent again and again; one changed while it travelled still is.
          else if (!x.outgoing && x.state == r.state && x.note == r.note) x.unsent = false;
          x.updated = in_->now();
          updated = x;
          break;
        }
    }
    (void)save();
    // If the record disappeared during the call there is nothing to report and no event.
    if (updated) emit("mesh-request-updated", to_json(*updated));
  }
}

// Greets each paired machine that is nearby, one task per machine, and then delivers what is
// waiting. The greeting's reply is dropped; the receiving side's handle notes when it last saw us.
void Node::probe() {
  std::vector<std::string> ids;
  {
    std::lock_guard s(in_->state_mu);
    std::lock_guard n(in_->nearby_mu);
    for (const auto& p : in_->saved.peers)
      if (in_->nearby.count(p.id)) ids.push_back(p.id);
  }
  for (const auto& id : ids)
    spawn(*in_, "mesh-hello", [node = *this, id]() mutable { (void)node.call(id, Json{{"kind", "hello"}}); });
  deliver();
}

}  // namespace mesh
