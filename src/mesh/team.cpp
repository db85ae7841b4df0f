#include "mesh/team.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "mesh/records.h"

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

Result<Member> Member::from_json(const Json& v) {
  using mesh::records::field;
  TRY_STATUS(mesh::records::shape(v, "struct Member"));
  Member m;
  TRY_STATUS(field(v, 0, "id", m.id));
  TRY_STATUS(field(v, 1, "name", m.name));
  TRY_STATUS(field(v, 2, "dept", m.dept));
  TRY_STATUS(field(v, 3, "added", m.added));
  return m;
}

Result<Revoked> Revoked::from_json(const Json& v) {
  using mesh::records::field;
  TRY_STATUS(mesh::records::shape(v, "struct Revoked"));
  Revoked r;
  TRY_STATUS(field(v, 0, "id", r.id));
  TRY_STATUS(field(v, 1, "at", r.at));
  TRY_STATUS(field(v, 2, "sig", r.sig));
  return r;
}

Result<Move> Move::from_json(const Json& v) {
  using mesh::records::field;
  TRY_STATUS(mesh::records::shape(v, "struct Move"));
  Move m;
  TRY_STATUS(field(v, 0, "from", m.from));
  TRY_STATUS(field(v, 1, "to", m.to));
  TRY_STATUS(field(v, 2, "id", m.id));
  TRY_STATUS(field(v, 3, "at", m.at));
  TRY_STATUS(field(v, 4, "sig", m.sig));
  TRY_STATUS(field(v, 5, "by", m.by));
  TRY_STATUS(field(v, 6, "rank", m.rank));
  return m;
}

Result<Lift> Lift::from_json(const Json& v) {
  using mesh::records::field;
  TRY_STATUS(mesh::records::shape(v, "struct Lift"));
  Lift l;
  TRY_STATUS(field(v, 0, "id", l.id));
  TRY_STATUS(field(v, 1, "of", l.of));
  TRY_STATUS(field(v, 2, "sig", l.sig));
  return l;
}

Result<Grant> Grant::from_json(const Json& v) {
  using mesh::records::field;
  TRY_STATUS(mesh::records::shape(v, "struct Grant"));
  Grant g;
  TRY_STATUS(field(v, 0, "id", g.id));
  TRY_STATUS(field(v, 1, "sig", g.sig));
  return g;
}

Result<Roster> Roster::from_json(const Json& v) {
  using mesh::records::field;
  TRY_STATUS(mesh::records::shape(v, "struct Roster"));
  Roster r;
  TRY_STATUS(field(v, 0, "team", r.team));
  TRY_STATUS(field(v, 1, "name", r.name));
  TRY_STATUS(field(v, 2, "version", r.version));
  TRY_STATUS(field(v, 3, "admins", r.admins));
  TRY_STATUS(field(v, 4, "members", r.members));
  TRY_STATUS(field(v, 5, "revoked", r.revoked));
  TRY_STATUS(field(v, 6, "sig", r.sig));
  TRY_STATUS(field(v, 7, "moves", r.moves));
  TRY_STATUS(field(v, 8, "carried", r.carried));
  TRY_STATUS(field(v, 9, "lifted", r.lifted));
  TRY_STATUS(field(v, 10, "granted", r.granted));
  return r;
}

Json to_json(const Member& m) {
  return Json{{"id", m.id}, {"name", m.name}, {"dept", m.dept}, {"added", m.added}};
}
Json to_json(const Revoked& r) { return Json{{"id", r.id}, {"at", r.at}, {"sig", r.sig}}; }
Json to_json(const Move& m) {
  Json j{{"from", m.from}, {"to", m.to}, {"id", m.id}, {"at", m.at}, {"sig", m.sig}};
  if (!m.by.empty()) {
    j["by"] = m.by;
    j["rank"] = m.rank;
  }
  return j;
}
Json to_json(const Lift& l) { return Json{{"id", l.id}, {"of", l.of}, {"sig", l.sig}}; }
Json to_json(const Grant& g) { return Json{{"id", g.id}, {"sig", g.sig}}; }
Json to_json(const Roster& r) {
  Json members = Json::array(), revoked = Json::array();
  for (const auto& m : r.members) members.push_back(to_json(m));
  for (const auto& x : r.revoked) revoked.push_back(to_json(x));
  Json out;
  out["team"] = r.team;
  out["name"] = r.name;
  out["version"] = r.version;
  out["admins"] = r.admins;
  out["members"] = std::move(members);
  out["revoked"] = std::move(revoked);
  out["sig"] = r.sig;
  // A team that never moved keeps the record as it always was.
  if (!r.moves.empty()) {
    Json moves = Json::array();
    for (const auto& m : r.moves) moves.push_back(to_json(m));
    out["moves"] = std::move(moves);
  }
  if (!r.carried.empty()) {
    Json carried = Json::array();
    for (const auto& x : r.carried) carried.push_back(to_json(x));
    out["carried"] = std::move(carried);
  }
  if (!r.lifted.empty()) {
    Json lifted = Json::array();
    for (const auto& l : r.lifted) lifted.push_back(to_json(l));
    out["lifted"] = std::move(lifted);
  }
  if (!r.granted.empty()) {
    Json granted = Json::array();
    for (const auto& g : r.granted) granted.push_back(to_json(g));
    out["granted"] = std::move(granted);
  }
  return out;
}

// ---- signing ----

std::string Roster::body() const {
  std::string out(ROSTER_LABEL);
  out.push_back('\0');
  out += '{';
  put_key(out, "team");
  put_string(out, team);
  out += ',';
  put_key(out, "name");
  put_string(out, name);
  out += ',';
  put_key(out, "version");
  out += std::to_string(version);
  out += ',';
  put_key(out, "admins");
  out += '[';
  for (size_t i = 0; i < admins.size(); ++i) {
    if (i) out += ',';
    put_string(out, admins[i]);
  }
  out += "],";
  put_key(out, "members");
  out += '[';
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    if (i) out += ',';
    out += '{';
    put_key(out, "id");
    put_string(out, m.id);
    out += ',';
    put_key(out, "name");
    put_string(out, m.name);
    out += ',';
    put_key(out, "dept");
    put_string(out, m.dept);
    out += ',';
    put_key(out, "added");
    out += std::to_string(m.added);
    out += '}';
  }
  out += "],";
  put_key(out, "revoked");
  out += '[';
  for (size_t i = 0; i < revoked.size(); ++i) {
    const auto& x = revoked[i];
    if (i) out += ',';
    out += '{';
    put_key(out, "id");
    put_string(out, x.id);
    out += ',';
    put_key(out, "at");
    out += std::to_string(x.at);
    out += ',';
    put_key(out, "sig");
    put_string(out, x.sig);
    out += '}';
  }
  out += "],";
  if (!moves.empty()) {  // absent for a team that never moved: its bytes are what they always were
    put_key(out, "moves");
    out += '[';
    for (size_t i = 0; i < moves.size(); ++i) {
      const auto& m = moves[i];
      if (i) out += ',';
      out += '{';
      put_key(out, "from");
      put_string(out, m.from);
      out += ',';
      put_key(out, "to");
      put_string(out, m.to);
      out += ',';
      put_key(out, "id");
      put_string(out, m.id);
      out += ',';
      put_key(out, "at");
      out += std::to_string(m.at);
      out += ',';
      put_key(out, "sig");
      put_string(out, m.sig);
      if (!m.by.empty()) {
        out += ',';
        put_key(out, "by");
        put_string(out, m.by);
        out += ',';
        put_key(out, "rank");
        out += std::to_string(m.rank);
      }
      out += '}';
    }
    out += "],";
  }
  put_key(out, "sig");
  out += "\"\"}";  // the signature itself is never part of what it signs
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
