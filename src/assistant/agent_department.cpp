// Department requests: "nhắn cho phòng kế toán là …", "tell sales …" become
// a send_request route to the team peers named right after the verb. The
// route is only an offer; the front end delivers it through the mesh.
#include <algorithm>

#include "assistant/agent_router.h"
#include "mesh/mesh.h"
#include "util/text.h"

namespace agent {

namespace {

bool is_char_boundary(std::string_view s, size_t at) {
  return at == 0 || at == s.size() || (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80);
}

// Whether `a` begins with `key` as a whole word.
bool begins_with_key(std::string_view a, std::string_view key) {
  if (key.empty() || !a.starts_with(key)) return false;
  if (a.size() == key.size()) return true;
  auto cp = util::decode_utf8(a.substr(key.size(), std::max<size_t>(util::first_char_bytes(a.substr(key.size())), 1)));
  return cp.empty() || !util::is_alnum(cp[0]);
}

std::string key_of(std::string_view field) { return util::to_lower(util::trim(field)); }

// Words that follow "send", "tell" and "ask" as often as any department:
// "send it to my email". Such a key counts only when typed as it is stored
// ("IT").
bool pronoun(std::string_view key) {
  for (std::string_view p : {"it", "me", "us", "you", "him", "her", "them", "this", "that", "nó", "tôi", "mình", "họ"})
    if (key == p) return true;
  return false;
}

}  // namespace

std::optional<ToolArgs> department_request(std::string_view request, const std::vector<mesh::Peer>& peers) {
  if (peers.empty()) return std::nullopt;
  std::string_view o = util::trim(request);
  // Offsets found in the lower case go back to the request as written
  // through the map: lower-casing can change a character's byte length ("İ").
  const util::LowerMap low = util::lower_mapped(o);
  const std::string& lower = low.text;
  std::string_view l = lower;

  // Polite openings and a single word of address ("Vazode ơi").
  for (bool again = true; again;) {
    again = false;
    while (!l.empty()) {
      size_t n = std::max<size_t>(util::first_char_bytes(l), 1);
      auto cp = util::decode_utf8(l.substr(0, n));
      char32_t c = cp.empty() ? 0 : cp[0];
      if (util::is_space(c) || c == U',' || c == U'!' || c == U':') l.remove_prefix(n);
      else break;
    }
    for (std::string_view p : {"hãy", "làm ơn", "nhờ bạn", "giúp tôi", "giúp mình", "bạn", "please", "can you",
                               "could you"}) {
      if (l.starts_with(p) && l.size() > p.size() && l[p.size()] == ' ') {
        l.remove_prefix(p.size() + 1);
        again = true;
        break;
      }
    }
    if (again) continue;
    size_t oi = l.find(" ơi");
    if (oi != std::string_view::npos && l.substr(0, oi).find(' ') == std::string_view::npos) {
      l.remove_prefix(oi + std::string_view(" ơi").size());
      again = true;
    }
  }

  std::string_view a;
  bool verb = false;
  for (std::string_view v : {"nhắn tin cho", "nhắn cho", "nhắn", "gửi cho", "gửi", "báo cho", "báo", "bảo",
                             "nói với", "nhờ", "tell", "ask", "message", "ping", "send"}) {
    if (l.starts_with(v) && l.size() > v.size() && l[v.size()] == ' ') {
      a = l.substr(v.size());
      verb = true;
      break;
    }
  }
  if (!verb) return std::nullopt;
  while (!a.empty()) {
    size_t n = std::max<size_t>(util::first_char_bytes(a), 1);
    auto cp = util::decode_utf8(a.substr(0, n));
    if (!cp.empty() && util::is_space(cp[0])) a.remove_prefix(n);
    else break;
  }
  for (std::string_view w : {"bên ", "phòng ", "bộ phận ", "team ", "anh ", "chị ", "em ", "bạn ", "cô ", "chú "}) {
    if (a.starts_with(w)) {
      a.remove_prefix(w.size());
      break;
    }
  }

  const mesh::Peer* match = nullptr;
  bool by_dept = false;
  size_t key_len = 0;
  const size_t a_at = size_t(a.data() - lower.data());
  for (const auto& p : peers) {
    for (int field = 0; field < 2; ++field) {
      std::string_view stored = util::trim(field == 0 ? p.dept : p.name);
      std::string k = key_of(stored);
      if (!begins_with_key(a, k)) continue;
      if (pronoun(k) && (o.substr(low.to_orig_start(a_at), stored.size()) != stored || stored == k)) continue;
      if (!match || k.size() > key_len) {
        match = &p;
        by_dept = field == 0;
        key_len = k.size();
      }
    }
  }
  if (!match) return std::nullopt;

  // The message is cut from the request as written, where the key ends.
  size_t at = low.to_orig_end(size_t(a.data() - lower.data()) + key_len);
  std::string_view msg;
  if (at <= o.size() && is_char_boundary(o, at)) msg = o.substr(at);
  while (!msg.empty()) {
    size_t n = std::max<size_t>(util::first_char_bytes(msg), 1);
    auto cp = util::decode_utf8(msg.substr(0, n));
    char32_t c = cp.empty() ? 0 : cp[0];
    if (util::is_space(c) || c == U',' || c == U'-' || c == U':' || c == U'—') msg.remove_prefix(n);
    else break;
  }
  for (std::string_view c : {"là ", "rằng ", "that ", "to "}) {
    if (msg.starts_with(c)) {
      msg.remove_prefix(c.size());
      break;
    }
  }
  msg = util::trim(msg);
  for (;;) {
    if (!msg.empty() && (msg.back() == '.' || msg.back() == '!')) msg.remove_suffix(1);
    else break;
  }
  msg = util::trim(msg);
  if (msg.ends_with(" kìa")) msg.remove_suffix(std::string_view(" kìa").size());
  else if (msg.ends_with(" nhé")) msg.remove_suffix(std::string_view(" nhé").size());
  else if (msg.ends_with(" nha")) msg.remove_suffix(4);
  else if (msg.ends_with(" đi")) msg.remove_suffix(std::string_view(" đi").size());
  else if (msg.ends_with(" giúp")) msg.remove_suffix(std::string_view(" giúp").size());
  msg = util::trim(msg);
  if (util::char_count(msg) < 3) return std::nullopt;

  std::vector<const mesh::Peer*> to;
  if (by_dept) {
    std::string d = key_of(match->dept);
    for (const auto& p : peers)
      if (key_of(p.dept) == d) to.push_back(&p);
  } else {
    to.push_back(match);
  }
  std::string names;
  for (const auto* p : to) {
    if (p->name.empty()) continue;
    if (!names.empty()) names += ", ";
    names += p->name;
  }
  std::string label;
  if (names.empty()) label = match->dept;
  else if (match->dept.empty()) label = names;
  else label = fmt::format("{} ({})", match->dept, names);

  Json ids = Json::array();
  for (const auto* p : to) ids.push_back(p->id);
  Json args = Json::object();
  args["text"] = std::string(msg);
  args["to"] = match->id;
  args["toAll"] = std::move(ids);
  args["toLabel"] = label;
  return ToolArgs{"send_request", std::move(args)};
}

}  // namespace agent
