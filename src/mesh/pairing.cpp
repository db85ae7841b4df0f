// Pairing by a six-digit code: SPAKE2 over the "P" exchange, HMAC proofs,
// and the peer list it fills.
#include <sodium.h>

#include <cstring>

#include "mesh/frames.h"
#include "mesh/inner.h"
#include "util/log.h"
#include "util/text.h"

namespace mesh {

namespace {

// Both machines must feed SPAKE2 the same two identities in the same roles. If they differ, the
// derived keys differ and the proofs fail even with the right code.
constexpr std::string_view ID_A = "pvjoiner";   // SPAKE2 identity of the joining side
constexpr std::string_view ID_B = "pvshower";   // and of the side showing the code
// The labels start the two proofs, so the joiner's proof sent back to it would not pass as the
// host's.
constexpr std::string_view JOIN_LABEL = "join";
constexpr std::string_view HOST_LABEL = "host";
constexpr uint32_t MAX_GUESSES = 3;

std::string str_or_empty(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The lengths are compared first because sodium_memcmp reads the same number of bytes from both.
// Its running time doesn't depend on where the texts differ.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// HMAC-SHA256 over the parts, as hex. Both sides must list the same parts in the same order:
// label, id, name, department, and for the host also the roster signature.
std::string mac(const std::array<uint8_t, 32>& key, const std::vector<std::string>& parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (const auto& p : parts) {
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(p.data()), p.size());
    // The zero byte closes each part, so {"ab", "c"} and {"a", "bc"} give different proofs
    // although their joined letters are equal.
    uint8_t nul = 0;
    crypto_auth_hmacsha256_update(&st, &nul, 1);
  }
  uint8_t out[32];
  crypto_auth_hmacsha256_final(&st, out);
  return team::hex({reinterpret_cast<char*>(out), sizeof out});
}

// Puts a new code on offer for 180 seconds and returns it with its expiry. It replaces an earlier
// offer along with its count of failed guesses. Inside a team the caller must be an admin.
Result<std::pair<std::string, uint64_t>> Node::offer_pairing() {
  bool in_team;
  {
    std::lock_guard l(in_->state_mu);
    in_team = in_->saved.team.has_value();
  }
  if (in_team && !is_admin()) {
    // An admin still on a key the team has left says so, not that it is no admin.
    const char* no_admin = "Only the team's admin can add machines";
    auto key = signing_key(no_admin);
    return Err(key ? std::string(no_admin) : key.error());
  }
  uint32_t n;
  if (in_->opt.random) {
    // Rejection sampling keeps the code uniform with any byte source.
    do {
      // The top 20 of 32 bits give 0 to 1048575, and values from 1000000 up are drawn again. Bytes
      // 12 34 56 78 (hex) give 0x12345 = 74565, shown as "074565".
      uint8_t b[4];
      in_->opt.random(b, 4);
      n = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) >> 12;  // 20 bits
    } while (n >= 1000000);
  } else {
    n = randombytes_uniform(1000000);
  }
  // Padding matters: the code is fed to SPAKE2 as text, so "074565" and "74565" would be different
  // passwords.
  std::string code = fmt::format("{:06}", n);
  uint64_t t = in_->now();
  uint64_t expires = t + 180;
  {
    std::lock_guard l(in_->offer_mu);
    in_->offer = Offer{code, expires, 0, 0};
  }
  changed();
  return std::pair{code, expires};
}

void Node::cancel_pairing() {
  {
    std::lock_guard l(in_->offer_mu);
    in_->offer.reset();
  }
  changed();
}

// Host side of pairing: read the joiner's SPAKE2 message, send ours, check the joiner's proof,
// then answer with our own proof and, in a team, the new roster. join is the other half, and the
// frames must stay in step with it.
Status Node::serve_pairing(int fd, const Deadline& dl) {
  // Read before a guess is reserved, so a connection that sends nothing doesn't use one up.
  auto msg_a = TRY(read_frame(fd, dl));
  std::string code;
  {
    std::lock_guard l(in_->offer_mu);
    auto& o = in_->offer;
    // Attempts in flight count, so parallel joiners get no more than three guesses in all.
    if (!o || in_->now() >= o->expires || o->fails + o->pending >= MAX_GUESSES) {
      return write_frame(fd, "NO_OFFER", dl);
    }
    ++o->pending;
    code = o->code;
  }
  // Whatever ends this attempt short of a checked proof uses it up.
  bool settled = false;
  // Turns the reserved attempt into a result, once; later calls do nothing. The offer is matched
  // by its code, so a slow attempt can't count against a newer code. On the third failure the
  // offer is withdrawn.
  auto settle = [&](bool failed) {
    if (settled) return;
    settled = true;
    bool was_failure = false;
    {
      std::lock_guard l(in_->offer_mu);
      auto& o = in_->offer;
      if (o && o->code == code) {
        if (o->pending) --o->pending;
        if (failed) {
          was_failure = true;
          if (++o->fails >= MAX_GUESSES) o.reset();
        }
      }
    }
    if (was_failure) changed();
  };
  // Runs on every early return, including those hidden in TRY, and counts the attempt as failed
  // unless it was settled before. Without it a dropped connection would leave pending raised and
  // block later joiners.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] { settle(true); }};

  spake2::Side side(false, code, ID_A, ID_B, in_->opt.random);
  TRY_STATUS(write_frame(fd, side.message(), dl));
  // A wrong code generally doesn't show here: each side simply gets a different key, which comes
  // to light when the proof is checked.
  auto key = side.finish(msg_a);
  if (!key) return Err("pairing failed");
  auto hello_text = TRY(read_frame(fd, dl));
  auto hello = util::parse_json(hello_text);
  if (!hello) return Err("pairing failed");
  std::string id = str_or_empty(*hello, "id"), name = str_or_empty(*hello, "name"),
              dept = str_or_empty(*hello, "dept");
  bool has_mac = hello->is_object() && hello->contains("mac") && (*hello)["mac"].is_string();
  // The proof covers the id, name and department as received, so changing one of them on the way
  // makes it fail.
  bool proof_ok = team::is_id(id) && has_mac &&
                  same_text((*hello)["mac"].get<std::string>(), mac(*key, {std::string(JOIN_LABEL), id, name, dept}));
  if (!proof_ok) {
    settle(true);
    return write_frame(fd, "BAD", dl);
  }
  // The code was right, so the reserved attempt is given back without a failure. The offer itself
  // stays until the answer has been written.
  settle(false);

  Profile me;
  bool in_team;
  {
    std::lock_guard l(in_->state_mu);
    me = in_->saved.profile;
    in_team = in_->saved.team.has_value();
  }
  std::optional<team::Roster> roster;
  if (in_team) {
    if (!is_admin()) return write_frame(fd, "NOT_ADMIN", dl);
    uint64_t t = in_->now();
    // This key signs for the team and hides the SPAKE2 key of the same name inside this block; the
    // proof in the answer uses the outer one.
    auto key = TRY(signing_key("Only the team's admin can change the team"));
    auto r = edit_roster([&](team::Roster& r) -> Status {
      // Pairing again is the one way back: the revocations every copy carries are lifted. It comes
      // back a plain member.
      if (r.is_revoked(id)) std::erase_if(r.granted, [&](const team::Grant& g) { return g.id == id; });
      // Lifts are made from the revocation entries, so this must run before the erasures below
      // remove them.
      for (const auto* list : {&r.revoked, &r.carried})
        for (const auto& x : *list)
          if (x.id == id && r.lifted.size() < team::MAX_CARRIED) r.lifted.push_back(team::Lift::make(key, x));
      std::erase_if(r.carried, [&](const team::Revoked& x) { return x.id == id; });
      std::erase_if(r.revoked, [&](const team::Revoked& x) { return x.id == id; });
      // The old entry goes first, so a machine that pairs twice appears once, with its latest name
      // and department.
      std::erase_if(r.members, [&](const team::Member& x) { return x.id == id; });
      r.members.push_back({id, cut_chars(name, 60), cut_chars(dept, 60), t});
      return Ok();
    });
    if (!r) return std::unexpected(r.error());
    roster = std::move(*r);
  }
  // The proof covers the roster's signature, or an empty string when there is no team, which ties
  // the roster sent along to this pairing.
  Json answer{{"dept", me.dept},
              {"id", in_->id},
              {"mac", mac(*key, {std::string(HOST_LABEL), in_->id, me.name, me.dept, roster ? roster->sig : ""})},
              {"name", me.name}};
  if (roster) answer["roster"] = team::to_json(*roster);
  TRY_STATUS(write_frame(fd, wire_text(answer), dl));
  {
    // A code pairs one machine. The joiner has its answer already and may
    // have been shown a new code since: only this one goes.
    std::lock_guard l(in_->offer_mu);
    if (in_->offer && in_->offer->code == code) in_->offer.reset();
  }
  // In a team the roster already lists the new machine, so a separate peer entry is added just for
  // pairing without one.
  if (!roster) add_peer(id, name, dept);
  emit("mesh-paired", Json{{"id", id}, {"name", name}, {"dept", dept}});
  sync_all({});
  return Ok();
}

// Joining side, mirroring serve_pairing. The host replies with plain words such as NO_OFFER or BAD
// where a step fails, and these are checked before the frame is taken as a key message or JSON.
Result<Peer> Node::join(const std::string& peer, const std::string& code_typed) {
  Fd fd(TRY(connect(peer)));
  Watched watched(*in_, fd.get());
  auto dl = Deadline::after(in_->opt.session_deadline, in_->opt.io_limit);
  TRY_STATUS(write_all(fd.get(), "P", dl));
  // Spaces around the typed code are dropped, since they would change the password and so the key.
  std::string code(util::trim(code_typed));
  spake2::Side side(true, code, ID_A, ID_B, in_->opt.random);
  TRY_STATUS(write_frame(fd.get(), side.message(), dl));
  auto msg_b = TRY(read_frame(fd.get(), dl));
  if (msg_b == "NO_OFFER") return Err("That machine isn't showing a pairing code");
  auto key = side.finish(msg_b);
  if (!key) return Err("pairing failed");
  Profile me;
  {
    std::lock_guard l(in_->state_mu);
    me = in_->saved.profile;
  }
  Json hello{{"dept", me.dept},
             {"id", in_->id},
             {"mac", mac(*key, {std::string(JOIN_LABEL), in_->id, me.name, me.dept})},
             {"name", me.name}};
  TRY_STATUS(write_frame(fd.get(), wire_text(hello), dl));
  auto answer_text = TRY(read_frame(fd.get(), dl));
  if (answer_text == "NOT_ADMIN") return Err("Only the team's admin can add machines");
  if (answer_text == "BAD") return Err("Wrong code");
  auto answer = util::parse_json(answer_text);
  if (!answer || !answer->is_object()) return Err("pairing failed");
  std::string id = str_or_empty(*answer, "id"), name = str_or_empty(*answer, "name"),
              dept = str_or_empty(*answer, "dept");
  std::optional<team::Roster> roster;
  // A roster that can't be read is treated as absent. The proof below is then computed over an
  // empty signature and won't match one made over a real signature, so this doesn't turn into a
  // pairing without a team.
  if (auto it = answer->find("roster"); it != answer->end())
    if (auto r = team::Roster::from_json(*it)) roster = std::move(*r);
  bool has_mac = answer->contains("mac") && (*answer)["mac"].is_string();
  // The id must be the machine that was dialled, and not just one that knew the code.
  if (id != peer || !has_mac ||
      !same_text((*answer)["mac"].get<std::string>(),
                 mac(*key, {std::string(HOST_LABEL), id, name, dept, roster ? roster->sig : ""})))
    return Err("That machine couldn't prove who it is");
  if (!roster) return add_peer(id, name, dept);

  // Even from a proven host, the roster must carry a valid signature, list this machine and name
  // the host as an admin.
  if (!roster->verify() || !roster->member(in_->id) || !roster->is_admin(id))
    return Err("The team list from that machine isn't valid");
  bool other_team;
  {
    std::lock_guard l(in_->state_mu);
    other_team = in_->saved.team && in_->saved.team->team != roster->team;
  }
  // Leaving the former team has to come before the new roster is applied, as a machine holds one
  // team at a time.
  if (other_team) forget_team();
  apply_roster(*roster);
  std::lock_guard l(in_->state_mu);
  // Applying the roster is what fills the peer list here; if the host isn't in it afterwards,
  // pairing is reported as failed.
  for (const auto& p : in_->saved.peers)
    if (p.id == id) return p;
  return Err("pairing failed");
}

// Replaces an existing entry with the same id, so pairing again updates a machine instead of
// listing it twice. Name and department are cut to 60 characters.
Peer Node::add_peer(const std::string& id, const std::string& name, const std::string& dept) {
  uint64_t t = in_->now();
  Peer p{id, cut_chars(name, 60), cut_chars(dept, 60), t, t};
  {
    std::lock_guard l(in_->state_mu);
    std::erase_if(in_->saved.peers, [&](const Peer& x) { return x.id == id; });
    in_->saved.peers.push_back(p);
  }
  (void)save();
  changed();
  return p;
}

// In a team, removal means revoking the member. Otherwise the entry is dropped from this machine's
// list, and an id that isn't there still returns Ok.
Status Node::remove_peer(const std::string& id) {
  bool in_team;
  {
    std::lock_guard l(in_->state_mu);
    in_team = in_->saved.team.has_value();
  }
  if (in_team) return revoke(id);
  {
    std::lock_guard l(in_->state_mu);
    std::erase_if(in_->saved.peers, [&](const Peer& x) { return x.id == id; });
  }
  (void)save();
  changed();
  return Ok();
}

}  // namespace mesh
