#include "mesh/team.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "util/record.h"

namespace team {

namespace {

[[maybe_unused]] const int sodium_ready = sodium_init();

// Fixed labels that keep a roster signature from passing as a revocation and back.
constexpr std::string_view ROSTER_LABEL = "parlavo-rt";    // 10 bytes
constexpr std::string_view REVOKE_LABEL = "parlavo-rev";   // 11 bytes
constexpr std::string_view MOVE_LABEL = "parlavo-mv";      // 10 bytes
constexpr std::string_view MOVE2_LABEL = "parlavo-mv2";    // a move that names its mover
constexpr std::string_view LIFT_LABEL = "parlavo-lift";    // 12 bytes
constexpr std::string_view GRANT_LABEL = "parlavo-adm";    // 11 bytes

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u00{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void put_key(std::string& out, std::string_view k) {
  put_string(out, k);
  out.push_back(':');
}

std::string revoke_message(std::string_view team_id, std::string_view id, uint64_t at) {
  std::string m(REVOKE_LABEL);
  m.push_back('\0');
  m += team_id;
  m.push_back('\0');
  m += id;
  m.push_back('\0');
  m += std::to_string(at);
  return m;
}

std::string labelled(std::string_view label, std::initializer_list<std::string_view> parts) {
  std::string m(label);
  for (std::string_view part : parts) {
    m.push_back('\0');
    m += part;
  }
  return m;
}

std::string lift_message(std::string_view team_id, std::string_view id, std::string_view of) {
  return labelled(LIFT_LABEL, {team_id, id, of});
}

std::string move_message(const Move& mv) {
  std::string m(mv.by.empty() ? MOVE_LABEL : MOVE2_LABEL);
  for (std::string_view part : {std::string_view(mv.from), std::string_view(mv.to), std::string_view(mv.id)}) {
    m.push_back('\0');
    m += part;
  }
  if (!mv.by.empty()) {
    m.push_back('\0');
    m += mv.by;
    m.push_back('\0');
    m += std::to_string(mv.rank);
  }
  m.push_back('\0');
  m += std::to_string(mv.at);
  return m;
}

// The key of a team id, when it is 32 bytes of a usable point.
std::optional<std::string> team_public(std::string_view team_id) {
  auto pk = unhex(team_id);
  if (!pk || pk->size() != 32) return std::nullopt;
  if (!crypto_core_ed25519_is_valid_point(reinterpret_cast<const uint8_t*>(pk->data()))) return std::nullopt;
  return pk;
}

bool verify_sig(std::string_view pk, std::string_view sig_hex, std::string_view message) {
  auto sig = unhex(sig_hex);
  if (!sig || sig->size() != 64) return false;
  // libsodium's verification is the strict one: small-order keys and
  // non-canonical signatures are refused.
  return crypto_sign_verify_detached(reinterpret_cast<const uint8_t*>(sig->data()),
                                     reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                     reinterpret_cast<const uint8_t*>(pk.data())) == 0;
}

std::string sign_bytes(const Key& key, std::string_view message) {
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                       key.sk.data());
  return hex({reinterpret_cast<char*>(sig), sizeof sig});
}

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool is_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Key Key::from_seed(const std::array<uint8_t, 32>& seed) {
  Key k;
  k.seed = seed;
  crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
  return k;
}

std::string Key::team_id() const { return hex({reinterpret_cast<const char*>(pk.data()), pk.size()}); }

Key new_key() {
  (void)sodium_init();
  std::array<uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  Key k = Key::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

// ---- JSON ----

namespace {
// Saved and wire records: an object by key or an array by position; missing
// fields keep their defaults, unknown keys and extra elements are skipped.
constexpr util::RecordForm form(std::string_view expected) {
  return {.expected = expected, .seq = util::RecordForm::Seq::by_position};
}

constexpr util::Field<Member> kMemberFields[] = {
    util::field<&Member::id>("id"),
    util::field<&Member::name>("name"),
    util::field<&Member::dept>("dept"),
    util::field<&Member::added>("added"),
};

constexpr util::Field<Revoked> kRevokedFields[] = {
    util::field<&Revoked::id>("id"),
    util::field<&Revoked::at>("at"),
    util::field<&Revoked::sig>("sig"),
};

bool names_mover(const Move& m) { return !m.by.empty(); }

// A move made before movers were named is written as it always was.
constexpr util::Field<Move> kMoveFields[] = {
    util::field<&Move::from>("from"),
    util::field<&Move::to>("to"),
    util::field<&Move::id>("id"),
    util::field<&Move::at>("at"),
    util::field<&Move::sig>("sig"),
    util::field<&Move::by>("by", {.written_if = names_mover}),
    util::field<&Move::rank>("rank", {.written_if = names_mover}),
};

constexpr util::Field<Lift> kLiftFields[] = {
    util::field<&Lift::id>("id"),
    util::field<&Lift::of>("of"),
    util::field<&Lift::sig>("sig"),
};

constexpr util::Field<Grant> kGrantFields[] = {
    util::field<&Grant::id>("id"),
    util::field<&Grant::sig>("sig"),
};

// A team that never moved keeps the record as it always was.
constexpr util::Field<Roster> kRosterFields[] = {
    util::field<&Roster::team>("team"),
    util::field<&Roster::name>("name"),
    util::field<&Roster::version>("version"),
    util::field<&Roster::admins>("admins"),
    util::field<&Roster::members>("members"),
    util::field<&Roster::revoked>("revoked"),
    util::field<&Roster::sig>("sig"),
    util::field<&Roster::moves>("moves", {.omit_empty = true}),
    util::field<&Roster::carried>("carried", {.omit_empty = true}),
    util::field<&Roster::lifted>("lifted", {.omit_empty = true}),
    util::field<&Roster::granted>("granted", {.omit_empty = true}),
};
}  // namespace

Result<Member> Member::from_json(const Json& v) { return util::read_record(v, kMemberFields, form("struct Member")); }
Result<Revoked> Revoked::from_json(const Json& v) {
  return util::read_record(v, kRevokedFields, form("struct Revoked"));
}
Result<Move> Move::from_json(const Json& v) { return util::read_record(v, kMoveFields, form("struct Move")); }
Result<Lift> Lift::from_json(const Json& v) { return util::read_record(v, kLiftFields, form("struct Lift")); }
Result<Grant> Grant::from_json(const Json& v) { return util::read_record(v, kGrantFields, form("struct Grant")); }
Result<Roster> Roster::from_json(const Json& v) { return util::read_record(v, kRosterFields, form("struct Roster")); }

Json to_json(const Member& m) { return util::write_record(m, kMemberFields); }
Json to_json(const Revoked& r) { return util::write_record(r, kRevokedFields); }
Json to_json(const Move& m) { return util::write_record(m, kMoveFields); }
Json to_json(const Lift& l) { return util::write_record(l, kLiftFields); }
Json to_json(const Roster& r) { return util::write_record(r, kRosterFields); }
Json to_json(const Grant& g) { return util::write_record(g, kGrantFields); }

// ---- signing ----

namespace {
// The signature itself is never part of what it signs.
Json no_sig(const std::string&) { return ""; }

// What a roster's signature covers: its record without what was learnt
// from other copies, and the signature last.
constexpr util::Field<Roster> kSignedFields[] = {
    util::write_only<&Roster::team>("team"),
    util::write_only<&Roster::name>("name"),
    util::write_only<&Roster::version>("version"),
    util::write_only<&Roster::admins>("admins"),
    util::write_only<&Roster::members>("members"),
    util::write_only<&Roster::revoked>("revoked"),
    util::write_only<&Roster::moves>("moves", {.omit_empty = true}),
    util::write_only<&Roster::sig, &no_sig>("sig"),
};

// Compact, with strings as the bytes they hold (an older peer's invalid
// UTF-8 too), so the bytes signed are the same on every machine. Only
// records of ours come here, a few levels deep.
void put_value(std::string& out, const Json& v) {
  if (v.is_object()) {
    out += '{';
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out += ',';
      put_key(out, it.key());
      put_value(out, it.value());
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      put_value(out, v[i]);
    }
    out += ']';
  } else if (v.is_string()) {
    put_string(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();
  }
}
}  // namespace

std::string Roster::body() const {
  std::string out(ROSTER_LABEL);
  out.push_back('\0');
  put_value(out, util::write_record(*this, kSignedFields));
  return out;
}

void Roster::sign(const Key& key) {
  team = key.team_id();
  sig = sign_bytes(key, body());
}

const Revoked* Roster::revocation(std::string_view id) const {
  auto undone = [&](const Revoked& x) {
    return std::any_of(lifted.begin(), lifted.end(), [&](const Lift& l) { return l.id == x.id && l.of == x.sig; });
  };
  for (const auto* list : {&revoked, &carried})
    for (const auto& x : *list)
      if (x.id == id && !undone(x)) return &x;
  return nullptr;
}

bool Roster::is_revoked(std::string_view id) const { return revocation(id) != nullptr; }

namespace {
bool listed(const std::vector<Revoked>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const Revoked& r) { return r.id == id; });
}
}  // namespace

bool Roster::merge(const Roster& other) {
  if (!related(*this, other)) return false;
  auto keys = lineage();
  bool changed = false;
  auto known = [&](const Revoked& x) {
    for (const auto* list : {&revoked, &carried})
      if (std::any_of(list->begin(), list->end(), [&](const Revoked& y) { return y.sig == x.sig; })) return true;
    return false;
  };
  for (const auto* list : {&other.revoked, &other.carried})
    for (const auto& x : *list) {
      if (carried.size() >= MAX_CARRIED || known(x)) continue;
      if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return x.verify(k); })) continue;
      carried.push_back(x);
      changed = true;
    }
  for (const auto& l : other.lifted) {
    if (lifted.size() >= MAX_CARRIED || std::find(lifted.begin(), lifted.end(), l) != lifted.end()) continue;
    if (!l.verify(team)) continue;
    lifted.push_back(l);
    changed = true;
  }
  for (const auto& g : other.granted) {
    if (granted.size() >= MAX_CARRIED || std::find(granted.begin(), granted.end(), g) != granted.end()) continue;
    if (is_revoked(g.id) || !g.verify(team)) continue;
    granted.push_back(g);
    changed = true;
  }
  clean();
  return changed;
}

// A key the team moved on from is also held by the admin whose removal
// moved it: what that key signs now can remove a plain member, never one of
// the roster's admins (an admin goes only by a move, see Move).
void Roster::clean() {
  auto keys = lineage();
  std::erase_if(carried, [&](const Revoked& x) {
    if (x.verify(team)) return false;
    bool old_key = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return x.verify(k); });
    return !old_key || std::find(admins.begin(), admins.end(), x.id) != admins.end();
  });
  std::erase_if(lifted, [&](const Lift& l) { return !l.verify(team); });
  std::erase_if(granted, [&](const Grant& g) { return !g.verify(team); });
}

void Roster::fold() {
  for (auto it = carried.begin(); it != carried.end();) {
    bool undone = std::any_of(lifted.begin(), lifted.end(), [&](const Lift& l) { return l.of == it->sig; });
    if (!undone) {
      std::erase_if(members, [&](const Member& m) { return m.id == it->id; });
      std::erase(admins, it->id);
      std::erase_if(revoked, [&](const Revoked& x) { return x.id == it->id; });
      revoked.push_back(*it);
    }
    it = carried.erase(it);
  }
  for (const auto& g : granted)
    if (member(g.id) && std::find(admins.begin(), admins.end(), g.id) == admins.end()) admins.push_back(g.id);
}

const Member* Roster::member(std::string_view id) const {
  if (is_revoked(id)) return nullptr;
  for (const auto& m : members)
    if (m.id == id) return &m;
  return nullptr;
}

bool Roster::is_admin_listed(std::string_view id) const {
  return std::find(admins.begin(), admins.end(), id) != admins.end() ||
         std::any_of(granted.begin(), granted.end(), [&](const Grant& g) { return g.id == id; });
}

bool Roster::is_admin(std::string_view id) const { return member(id) && is_admin_listed(id); }

std::vector<std::string> Roster::admin_ids() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& id) {
    if (member(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& a : admins) add(a);
  for (const auto& g : granted) add(g.id);
  return out;
}

bool Roster::hands_key_to_revoked() const {
  return std::any_of(admins.begin(), admins.end(), [&](const std::string& a) { return is_revoked(a); });
}

size_t Roster::active_count() const {
  return std::count_if(members.begin(), members.end(), [&](const Member& m) { return !is_revoked(m.id); });
}

bool Roster::verify() const {
  auto pk = team_public(team);
  if (!pk) return false;
  auto s = unhex(sig);
  if (!s || s->size() != 64) return false;
  if (members.size() > MAX_MEMBERS) return false;
  if (admins.empty()) return false;
  // Only the signed records count here: the carried ones are checked each on its own.
  for (const auto& a : admins)
    if (listed(revoked, a) || std::none_of(members.begin(), members.end(), [&](const Member& m) { return m.id == a; }))
      return false;
  if (moves.size() > MAX_MOVES) return false;
  for (size_t i = 0; i < moves.size(); ++i) {
    if (i && moves[i].from != moves[i - 1].to) return false;
    if (!moves[i].verify()) return false;
  }
  if (!moves.empty() && moves.back().to != team) return false;
  return verify_sig(*pk, sig, body());
}

std::vector<std::string> Roster::lineage() const {
  std::vector<std::string> out;
  if (moves.empty()) return {team};
  out.push_back(moves.front().from);
  for (const auto& m : moves) out.push_back(m.to);
  return out;
}

Move Move::make(const Key& from, std::string_view to, std::string_view id, std::string_view by, uint64_t rank,
                uint64_t at) {
  Move m{from.team_id(), std::string(to), std::string(id), at, {}, std::string(by), rank};
  m.sig = sign_bytes(from, move_message(m));
  return m;
}

bool Move::verify() const {
  auto pk = team_public(from);
  if (!pk || !team_public(to)) return false;
  return verify_sig(*pk, sig, move_message(*this));
}

namespace {
// Where two lineages of one team part: the index of the first key they
// differ in (the length of the shorter when one is the other's start), or
// none for lineages of different teams.
std::optional<size_t> parting(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.front() != b.front()) return std::nullopt;
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}
}  // namespace

bool related(const Roster& a, const Roster& b) { return a.lineage().front() == b.lineage().front(); }

bool split(const Roster& a, const Roster& b) {
  if (a.team == b.team) return false;
  auto x = a.lineage(), y = b.lineage();
  auto i = parting(x, y);
  return i && *i < x.size() && *i < y.size();
}

namespace {

// Who one side of a split put out after it parted: the machines its moves
// removed and those its records revoke under a key of its own (which only
// that side holds). The key both sides left is not counted: the admin a
// move removes still holds it and can sign anything with it.
std::vector<std::string> put_out(const Roster& side, const std::vector<std::string>& side_keys, size_t parted,
                                 const Roster& a, const Roster& b, bool named_only) {
  std::vector<std::string> out;
  for (size_t j = parted - 1; j < side.moves.size(); ++j)
    if (!named_only || !side.moves[j].by.empty()) out.push_back(side.moves[j].id);
  if (named_only) return out;
  for (const auto* r : {&a, &b})
    for (const auto* list : {&r->revoked, &r->carried})
      for (const auto& x : *list)
        if (std::any_of(side_keys.begin() + parted, side_keys.end(), [&](const std::string& k) { return x.verify(k); }))
          out.push_back(x.id);
  return out;
}

bool among(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool replaces(const Roster& r, const Roster& held) {
  if (r.team == held.team)
    return r.version > held.version || (r.version == held.version && sig_greater(r.sig, held.sig));
  auto a = r.lineage(), b = held.lineage();
  auto parted = parting(a, b);
  if (!parted) return false;  // another team altogether
  // Both chains start at the team's first key; where they part, each took a
  // different move from the same key.
  size_t i = *parted;
  if (i == b.size()) return true;   // r moved on from held's key
  if (i == a.size()) return false;  // r is on a key held moved on from
  const Move& mine = r.moves[i - 1];
  const Move& theirs = held.moves[i - 1];
  // Never by `at`: a removed admin dates its move by its own clock, or as it likes.
  bool mine_named = !mine.by.empty(), theirs_named = !theirs.by.empty();
  if (mine_named != theirs_named) {
    // A move that does not name its mover may be the removed admin's: it loses to a named move
    // unless a named move of its own side removed that one's mover.
    const Move& named = mine_named ? mine : theirs;
    const Roster& unnamed_side = mine_named ? held : r;
    const auto& unnamed_keys = mine_named ? b : a;
    bool named_out = among(put_out(unnamed_side, unnamed_keys, i, r, held, true), named.by);
    return mine_named != named_out;
  }
  if (mine_named) {
    // Each mover is judged by all the other side did after the split, not only by its first move.
    bool mine_out = among(put_out(held, b, i, r, held, false), mine.by);
    bool theirs_out = among(put_out(r, a, i, r, held, false), theirs.by);
    if (mine_out != theirs_out) return theirs_out;
    if (mine.rank != theirs.rank) return mine.rank < theirs.rank;
  }
  return sig_greater(mine.sig, theirs.sig);
}

bool Move::fits(const Roster& base) const {
  if (by.empty() || base.team != from) return true;  // an unnamed move: replaces() ranks it last
  // The admins the key began with keep their places on every copy on it; those made admin on it
  // (each with a grant) stand after them, in an order two copies may not share.
  auto granted = [&](const std::string& id) {
    return std::any_of(base.granted.begin(), base.granted.end(), [&](const Grant& g) { return g.id == id; });
  };
  size_t settled = 0;
  while (settled < base.admins.size() && !granted(base.admins[settled])) ++settled;
  auto at = std::find(base.admins.begin(), base.admins.begin() + settled, by);
  if (at != base.admins.begin() + settled) return static_cast<uint64_t>(at - base.admins.begin()) == rank;
  return rank >= settled;
}

Revoked Revoked::make(const Key& key, std::string_view id, uint64_t at) {
  Revoked r{std::string(id), at, {}};
  r.sig = sign_bytes(key, revoke_message(key.team_id(), id, at));
  return r;
}

bool Revoked::verify(std::string_view team_id) const {
  auto pk = team_public(team_id);
  if (!pk) return false;
  return verify_sig(*pk, sig, revoke_message(team_id, id, at));
}

Lift Lift::make(const Key& key, const Revoked& of) {
  Lift l{of.id, of.sig, {}};
  l.sig = sign_bytes(key, lift_message(key.team_id(), l.id, l.of));
  return l;
}

bool Lift::verify(std::string_view team_id) const {
  auto pk = team_public(team_id);
  if (!pk) return false;
  return verify_sig(*pk, sig, lift_message(team_id, id, of));
}

Grant Grant::make(const Key& key, std::string_view id) {
  Grant g{std::string(id), {}};
  auto team_id = key.team_id();
  g.sig = sign_bytes(key, labelled(GRANT_LABEL, {team_id, id}));
  return g;
}

bool Grant::verify(std::string_view team_id) const {
  auto pk = team_public(team_id);
  if (!pk) return false;
  return verify_sig(*pk, sig, labelled(GRANT_LABEL, {team_id, id}));
}

bool sig_greater(std::string_view a, std::string_view b) { return a.compare(b) > 0; }

}  // namespace team
