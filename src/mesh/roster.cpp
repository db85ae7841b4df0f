// The team: creating it, changing its roster on an admin machine, handing
// over the key, leaving; installing, adopting and pushing rosters.
#include <sodium.h>
#include <unistd.h>

#include <cstring>

#include "mesh/inner.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace mesh {

namespace {

const std::string TOO_MANY = fmt::format("A team has at most {} machines", team::MAX_MEMBERS);

uint64_t next_version(uint64_t old, uint64_t t) { return t == 0 ? old + 1 : std::max(old + 1, t); }

}  // namespace

Status Node::save_team_key(const team::Key& key) {
  TRY_STATUS(util::write_atomic(in_->folder / "team.key",
                                std::string_view(reinterpret_cast<const char*>(key.seed.data()), 32), 0600));
  std::lock_guard l(in_->key_mu);
  in_->team_key = key;
  return Ok();
}

bool Node::is_admin() {
  std::lock_guard k(in_->key_mu);
  std::lock_guard s(in_->state_mu);
  return in_->team_key && in_->saved.team && in_->team_key->team_id() == in_->saved.team->team &&
         in_->saved.team->is_admin(in_->id);
}

namespace {

const std::string STALE_KEY =
    "The team moved to a new key that this machine doesn't have yet; it gets it from another admin as soon as one is "
    "on the network";

// The peers of a team machine: the other active members, earlier records kept as they were.
std::vector<Peer> peers_of(const team::Roster& r, const std::vector<Peer>& old, const std::string& me, uint64_t t) {
  std::vector<Peer> peers;
  for (const auto& m : r.members) {
    if (m.id == me || r.is_revoked(m.id)) continue;
    if (std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == m.id; })) continue;
    auto was = std::find_if(old.begin(), old.end(), [&](const Peer& p) { return p.id == m.id; });
    peers.push_back(was != old.end() ? *was : Peer{m.id, m.name, m.dept, t, 0});
  }
  return peers;
}

Result<team::Roster> held_roster(Inner& in) {
  std::lock_guard l(in.state_mu);
  if (!in.saved.team) return Err("Not in a team");
  return *in.saved.team;
}

}  // namespace

Result<team::Key> Node::signing_key(const char* no_key) {
  std::lock_guard k(in_->key_mu);
  std::lock_guard s(in_->state_mu);
  const auto& r = in_->saved.team;
  bool listed = r && r->is_admin(in_->id);
  // A machine the roster names as no admin is told that, whatever key it kept (one made admin on
  // the side of a split that lost still holds that side's key).
  if (r && !listed) return Err(no_key);
  if (!in_->team_key) return Err(listed ? STALE_KEY : no_key);
  // A key of a team this machine has left behind never signs: its other holders may be out.
  if (r && in_->team_key->team_id() != r->team) return Err(STALE_KEY);
  return *in_->team_key;
}

bool Node::take_team_key(const team::Key& key) {
  std::lock_guard k(in_->key_mu);
  std::lock_guard s(in_->state_mu);
  const auto& r = in_->saved.team;
  if (!r || key.team_id() != r->team || !r->is_admin(in_->id)) return false;
  if (in_->team_key && in_->team_key->team_id() == r->team) return true;
  auto w = util::write_atomic(in_->folder / "team.key",
                              std::string_view(reinterpret_cast<const char*>(key.seed.data()), 32), 0600);
  if (!w) {
    util::log("mesh", "team.key: {}", w.error());
    return false;
  }
  in_->team_key = key;
  return true;
}

Result<bool> Node::install_signed(const team::Roster& base, const team::Roster& r, const team::Key* new_key) {
  {
    std::lock_guard k(in_->key_mu);
    std::lock_guard s(in_->state_mu);
    const auto& held = in_->saved.team;
    if (!held || held->team != base.team || held->sig != base.sig) return false;
    if (new_key) {
      TRY_STATUS(util::write_atomic(in_->folder / "team.key",
                                    std::string_view(reinterpret_cast<const char*>(new_key->seed.data()), 32), 0600));
      in_->team_key = *new_key;
    }
    // What another copy taught meanwhile stays: the edit's signed part is unchanged by it.
    team::Roster next = r;
    next.merge(*held);
    in_->saved.peers = peers_of(next, in_->saved.peers, in_->id, in_->now());
    in_->saved.team = std::move(next);
  }
  (void)save();
  changed();
  return true;
}

void Node::fetch_team_key() {
  std::vector<std::string> others;
  {
    std::lock_guard k(in_->key_mu);
    std::lock_guard s(in_->state_mu);
    const auto& r = in_->saved.team;
    if (!r || !r->is_admin(in_->id) || (in_->team_key && in_->team_key->team_id() == r->team)) return;
    std::lock_guard n(in_->nearby_mu);
    for (const auto& a : r->admin_ids())
      if (a != in_->id && in_->nearby.count(a)) others.push_back(a);
  }
  for (const auto& id : others) {
    auto reply = call(id, Json{{"kind", "team_key"}});
    if (!reply || !reply->is_object() || reply->value("ok", Json(false)) != Json(true)) continue;
    auto seed = team::unhex(reply->value("key", std::string()));
    if (!seed || seed->size() != 32) continue;
    std::array<uint8_t, 32> raw{};
    std::memcpy(raw.data(), seed->data(), 32);
    sodium_memzero(seed->data(), seed->size());
    bool taken = take_team_key(team::Key::from_seed(raw));
    sodium_memzero(raw.data(), raw.size());
    if (taken) {
      changed();
      return;
    }
  }
}

Result<team::Roster> Node::create_team(const std::string& name) {
  {
    std::lock_guard l(in_->state_mu);
    if (in_->saved.team) return Err("Already in a team");
  }
  auto key = team::new_key();
  Profile me;
  std::vector<Peer> peers;
  {
    std::lock_guard l(in_->state_mu);
    me = in_->saved.profile;
    peers = in_->saved.peers;
  }
  uint64_t t = in_->now();
  team::Roster r;
  r.members.push_back({in_->id, me.name, me.dept, t});
  for (const auto& p : peers) r.members.push_back({p.id, p.name, p.dept, t});
  if (r.members.size() > team::MAX_MEMBERS) return Err(TOO_MANY);
  r.name = cut_chars(util::trim(name), 60);
  r.version = t;
  r.admins = {in_->id};
  r.sign(key);
  TRY_STATUS(save_team_key(key));
  apply_roster(r);
  sync_all({});
  return r;
}

Result<team::Roster> Node::edit_roster(const std::function<Status(team::Roster&)>& change) {
  // A roster adopted meanwhile wins; the change is made again on top of it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto key = TRY(signing_key("Only the team's admin can change the team"));
    auto base = TRY(held_roster(*in_));
    team::Roster r = base;
    TRY_STATUS(change(r));
    // A machine a known record revoked is never signed back in, nor handed the key: only pairing
    // lifts a revocation.
    for (const auto& m : r.members) {
      if (!r.is_revoked(m.id)) continue;
      auto was = std::find_if(base.members.begin(), base.members.end(), [&](const team::Member& x) { return x.id == m.id; });
      if (was == base.members.end() || !(*was == m)) return Err("Not in the team");
    }
    auto signed_admin = [&](const std::string& id) {
      return std::find(base.admins.begin(), base.admins.end(), id) != base.admins.end();
    };
    for (const auto& id : r.admins)
      if (r.is_revoked(id) && !signed_admin(id)) return Err("Not in the team");
    for (const auto& g : r.granted)
      if (r.is_revoked(g.id) && !signed_admin(g.id) &&
          std::find(base.granted.begin(), base.granted.end(), g) == base.granted.end())
        return Err("Not in the team");
    r.fold();
    if (r.members.size() > team::MAX_MEMBERS) return Err(TOO_MANY);
    r.version = next_version(r.version, in_->now());
    r.sign(key);
    if (TRY(install_signed(base, r, nullptr))) return r;
  }
  return Err("The team list kept changing; try again");
}

Status Node::make_admin(const std::string& id) {
  {
    std::lock_guard l(in_->nearby_mu);
    if (!in_->nearby.count(id)) return Err("That machine has to be on the network");
  }
  auto key = TRY(signing_key("Only the team's admin can do that"));
  std::optional<team::Roster> snapshot;
  {
    std::lock_guard l(in_->state_mu);
    snapshot = in_->saved.team;
  }
  auto r = edit_roster([&](team::Roster& r) -> Status {
    if (!r.member(id)) return Err("Not in the team");
    if (std::find(r.admins.begin(), r.admins.end(), id) == r.admins.end()) r.admins.push_back(id);
    // Held by another copy of the roster on this key too, whichever wins.
    std::erase_if(r.granted, [&](const team::Grant& g) { return g.id == id; });
    if (r.granted.size() < team::MAX_CARRIED) r.granted.push_back(team::Grant::make(key, id));
    return Ok();
  });
  if (!r) return std::unexpected(r.error());
  std::string seed = team::hex({reinterpret_cast<const char*>(key.seed.data()), 32});
  auto reply = call(id, Json{{"key", seed}, {"kind", "admin_key"}});
  sodium_memzero(seed.data(), seed.size());
  if (reply && reply->is_object() && reply->value("ok", Json(false)) == Json(true)) {
    sync_all({});
    return Ok();
  }
  if (snapshot) {
    auto admins = snapshot->admins;
    (void)edit_roster([&](team::Roster& r) -> Status {
      r.admins = admins;
      std::erase_if(r.granted, [&](const team::Grant& g) { return g.id == id; });
      return Ok();
    });
  }
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_object())
    if (auto it = reply->find("error"); it != reply->end() && it->is_string()) return Err(it->get<std::string>());
  return Err("refused");
}

Status Node::revoke(const std::string& id) {
  if (id == in_->id) return Err("You can't remove your own machine; leave the team instead");
  uint64_t t = in_->now();
  auto remove = [&](team::Roster& r, const team::Key& signer) -> Status {
    auto& m = r.members;
    if (std::none_of(m.begin(), m.end(), [&](const team::Member& x) { return x.id == id; }))
      return Err("Not in the team");
    std::erase_if(m, [&](const team::Member& x) { return x.id == id; });
    std::erase(r.admins, id);
    std::erase_if(r.revoked, [&](const team::Revoked& x) { return x.id == id; });
    r.revoked.push_back(team::Revoked::make(signer, id, t));
    return Ok();
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto key = TRY(signing_key("Only the team's admin can change the team"));
    auto base = TRY(held_roster(*in_));
    // An admin holds the team key: then the team moves to a new one.
    auto holders = base.admin_ids();
    if (std::find(holders.begin(), holders.end(), id) == holders.end() &&
        std::find(base.admins.begin(), base.admins.end(), id) == base.admins.end()) {
      (void)TRY(edit_roster([&](team::Roster& r) { return remove(r, key); }));
      sync_all({id});
      return Ok();
    }
    // Rotation: the roster is signed with a fresh key, whose id is the team's new id. The move,
    // signed with the key the removed admin holds, tells every machine still on that key that the
    // new key is its team's next one; the roster keeps every move, so a machine that missed several
    // follows the chain from the key it has. The record that puts the admin out is signed with the
    // old key too, so it can check it; records made earlier keep their signatures for the same
    // reason. Where the team was split and the removed admin, still on the old key, removed
    // another one meanwhile, the two moves from one key are settled by team::replaces.
    team::Roster r = base;
    TRY_STATUS(remove(r, key));
    std::erase_if(r.granted, [&](const team::Grant& g) { return g.id == id; });
    r.fold();
    r.granted.clear();  // signed into the admins list now; the old key's grants hold on no other key
    auto fresh = team::new_key();
    // Lifts hold only under the key the team is on: the removed admin keeps this one.
    for (auto& l : r.lifted) l = team::Lift::make(fresh, team::Revoked{l.id, 0, l.of});
    if (r.moves.size() >= team::MAX_MOVES) return Err("The team has moved to new keys too often");
    uint64_t rank = std::find(base.admins.begin(), base.admins.end(), in_->id) - base.admins.begin();
    r.moves.push_back(team::Move::make(key, fresh.team_id(), id, in_->id, rank, t));
    r.version = next_version(r.version, t);
    r.sign(fresh);
    if (!TRY(install_signed(base, r, &fresh))) continue;
    // The other admins are handed the new key each on a thread of its own: the command does not
    // wait for them, nor one asleep admin for another. One that is away asks for it when it is back.
    for (const auto& admin : r.admins) {
      if (admin == in_->id || !in_->nearby_has(admin)) continue;
      spawn(*in_, "mesh-key", [node = *this, admin, fresh]() mutable {
        std::string seed = team::hex({reinterpret_cast<const char*>(fresh.seed.data()), 32});
        if (auto reply = node.call(admin, Json{{"key", seed}, {"kind", "admin_key"}}); !reply)
          util::log_raw(fmt::format("[mesh] new team key to {}: {}", short_id(admin), reply.error()));
        sodium_memzero(seed.data(), seed.size());
        sodium_memzero(fresh.seed.data(), fresh.seed.size());
        sodium_memzero(fresh.sk.data(), fresh.sk.size());
      });
    }
    sync_all({id});
    return Ok();
  }
  return Err("The team list kept changing; try again");
}

Status Node::leave_team() {
  {
    std::lock_guard l(in_->state_mu);
    const auto& r = in_->saved.team;
    if (!r) return Ok();
    size_t others = std::count_if(r->members.begin(), r->members.end(), [&](const team::Member& m) {
      return m.id != in_->id && !r->is_revoked(m.id);
    });
    if (r->is_admin(in_->id) && r->admin_ids().size() == 1 && others > 0)
      return Err("You're the team's only admin: make someone else admin first");
  }
  forget_team();
  changed();
  return Ok();
}

void Node::apply_roster(team::Roster r) {
  if (!r.member(in_->id)) {
    std::string name = r.name;
    forget_team();
    emit("mesh-team-removed", Json{{"team", name}});
    changed();
    return;
  }
  uint64_t t = in_->now();
  {
    std::lock_guard l(in_->state_mu);
    in_->saved.peers = peers_of(r, in_->saved.peers, in_->id, t);
    in_->saved.team = std::move(r);
  }
  (void)save();
  changed();
}

void Node::forget_team() {
  {
    std::lock_guard l(in_->state_mu);
    in_->saved.team.reset();
    in_->saved.peers.clear();
  }
  {
    std::lock_guard l(in_->key_mu);
    in_->team_key.reset();
  }
  std::error_code ec;
  std::filesystem::remove(in_->folder / "team.key", ec);
  (void)save();
}

// Where the team was split, how every machine comes to hold the winner (team::replaces):
//  - each exchange carries the caller's roster, and the reply the responder's when it wins; the
//    listener takes the caller's roster before it decides whether to trust the caller, so a
//    machine that held the losing side is trusted as soon as it has the winner;
//  - a removed caller is refused with its record and the winner, and so is a caller that only a
//    roster of the losing side lists (Node::serve);
//  - a machine that settles a split here pushes the winner to the machines it sees: the members,
//    and those the losing side listed and the winner does not (the removed admin among them),
//    so those beside it follow at once and the removed ones learn that they are out;
//  - a machine greets a machine its roster removed when it sees it (Node::on_browse).
// The decision and the install are made under one lock: of two rosters taken at once, the one
// that wins is the one kept.
void Node::adopt(const team::Roster& r, const std::string& from) {
  (void)from;  // whoever relays it: the moves and signatures prove the roster
  if (!r.verify()) return;
  bool out = false, settled = false, learnt = false;
  std::vector<std::string> tell;
  team::Roster next;
  {
    std::lock_guard l(in_->state_mu);
    auto& held = in_->saved.team;
    // Outside a team nothing pushed is taken: a machine joins a team only when its user types the
    // code an admin shows (Node::join).
    if (!held) return;
    // A move from the key this machine is on names its mover and rank: they have to agree with the
    // roster on that key, as far as that key can tell.
    for (const auto& mv : r.moves)
      if (!mv.fits(*held)) return;
    // Whichever copy wins, the revocations and grants either knows are kept (team::Roster::merge).
    team::Roster theirs = r, mine = *held;
    theirs.clean();
    bool theirs_new = theirs.merge(*held), mine_new = mine.merge(r);
    bool take = team::replaces(r, *held);
    // A copy that handed the key to a machine a known record put out is refused, and one held so is
    // given up for another on its key that did not.
    if (take && theirs.hands_key_to_revoked() && !mine.hands_key_to_revoked()) take = false;
    else if (!take && r.team == held->team && mine.hands_key_to_revoked() && !theirs.hands_key_to_revoked())
      take = true;
    if (take) {
      next = std::move(theirs);
      learnt = theirs_new;
      settled = team::split(r, *held);
    } else {
      if (!mine_new) return;
      next = std::move(mine);
      learnt = true;
    }
    if (!next.member(in_->id)) {
      out = true;
    } else {
      // Those the held roster listed and the new one does not (the losing side of a split, a
      // machine a carried record put out) are told at once, so they learn that they are out.
      if (settled || learnt)
        for (const auto& m : held->members)
          if (held->member(m.id) && !next.member(m.id) && m.id != in_->id) tell.push_back(m.id);
      in_->saved.peers = peers_of(next, in_->saved.peers, in_->id, in_->now());
      held = next;
    }
  }
  if (out) {
    apply_roster(next);  // forgets the team and says so
    return;
  }
  (void)save();
  changed();
  if (settled || learnt) sync_all(tell);
}

void Node::removed_by(const team::Revoked& record) {
  std::string name;
  {
    std::lock_guard l(in_->state_mu);
    if (record.id != in_->id || !in_->saved.team || !record.verify(in_->saved.team->team)) return;
    name = in_->saved.team->name;
  }
  forget_team();
  emit("mesh-team-removed", Json{{"team", name}});
  changed();
}

void Node::sync_all(const std::vector<std::string>& extra) {
  std::vector<std::string> targets;
  {
    std::lock_guard s(in_->state_mu);
    if (!in_->saved.team) return;
    std::lock_guard n(in_->nearby_mu);
    auto keep = [&](const std::string& id) {
      if (id != in_->id && in_->nearby.count(id)) targets.push_back(id);
    };
    for (const auto& m : in_->saved.team->members) keep(m.id);
    for (const auto& id : extra) keep(id);
  }
  if (targets.empty()) return;
  spawn(*in_, "mesh-push", [node = *this, targets]() mutable {
    for (const auto& id : targets)
      if (auto r = node.call(id, Json{{"kind", "hello"}}); !r)
        util::log_raw(fmt::format("[mesh] roster to {}: {}", short_id(id), r.error()));
  });
}

}  // namespace mesh
