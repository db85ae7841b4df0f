// What the mesh tells the user: notification texts for its events, and the
// digest of team requests the assistant gets as context.
#include <ctime>

#include "mesh/commands.h"
#include "mesh/inner.h"
#include "util/text.h"

namespace mesh {

namespace {

// A payload that is not an object, a missing key and a value that is not a string all come back as
// an empty string, so callers need a single test for absence.
std::string str(const Json& p, const char* key) {
  if (!p.is_object()) return {};
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The department leads and the name follows in brackets: "Sales" and "Front desk" give "Sales
// (Front desk)". With one of them empty the other stands alone, and with both empty the result is
// empty.
std::string title_who(const std::string& dept, const std::string& name) {
  if (!dept.empty() && !name.empty()) return fmt::format("{} ({})", dept, name);
  return name.empty() ? dept : name;
}

std::string line_who(const std::string& dept, const std::string& name) {
  if (!name.empty()) return fmt::format("{} ({})", dept, name);
  return dept;
}

// Uses this machine's time zone. A time that can't be converted gives an empty string rather than
// an error. The pattern needs 11 characters plus the terminator, well within the buffer.
std::string local_when(uint64_t t) {
  time_t tt = static_cast<time_t>(t);
  tm parts{};
  if (!localtime_r(&tt, &parts)) return {};
  char buf[32];
  return strftime(buf, sizeof buf, "%d/%m %H:%M", &parts) ? std::string(buf) : std::string();
}

// Text from other machines goes into the assistant's prompt as quoted data:
// quotes and line breaks cannot end the quotation or start a line of their own.
std::string untrusted(std::string_view s) {
  std::string t(util::trim(s)), out = "\"";
  // The backslash needs escaping as much as the quote does: text ending in one would otherwise
  // swallow the closing quote. For example, say "hi" on one line and bye on the next becomes "say
  // \"hi\" bye".
  for (char c : t) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out + "\"";
}

}  // namespace

// Gives the title and body to show, or nullopt when the event deserves no notification. It works
// from the payload alone, reading the fields leniently through str, and vi picks Vietnamese over
// English.
std::optional<std::pair<std::string, std::string>> notification(const std::string& event, const Json& p, bool vi) {
  std::string who = title_who(str(p, "peerDept"), str(p, "peerName")), text = str(p, "text"), note = str(p, "note");
  // The format string depends on vi, so fmt can't check it at compile time and needs the runtime
  // wrapper. Each pair of translations must therefore keep the same placeholders.
  if (event == "mesh-request") return std::pair{fmt::format(fmt::runtime(vi ? "Yêu cầu từ {}" : "Request from {}"), who), text};
  if (event == "mesh-request-updated") {
    // Compared as JSON values, so a missing field or one that is not the boolean true counts as an
    // incoming request.
    bool outgoing = p.is_object() && p.value("outgoing", Json(false)) == Json(true);
    std::string state = str(p, "state");
    if (outgoing && state == "refused")
      return std::pair{fmt::format(fmt::runtime(vi ? "Không gửi được đến {}" : "Not delivered to {}"), who), text};
    // deliver_to emits this event for its own progress too, such as a request becoming "sent" or
    // this user's answer going out. Those are dropped here, leaving a colleague's accepted or
    // declined as the answers worth a notification.
    if (!outgoing || (state != "accepted" && state != "declined")) return std::nullopt;
    // The colleague's note comes first, with the original request under it as a reminder; without
    // a note the request is the whole body.
    std::string body = note.empty() ? text : note + "\n— " + text;
    if (state == "accepted") return std::pair{fmt::format(fmt::runtime(vi ? "{} đã tiếp nhận" : "{} accepted"), who), body};
    return std::pair{fmt::format(fmt::runtime(vi ? "{} đã từ chối" : "{} declined"), who), body};
  }
  if (event == "mesh-paired")
    return std::pair{std::string(vi ? "Đã ghép máy" : "Machine paired"),
                     fmt::format("{} ({})", str(p, "dept"), str(p, "name"))};
  if (event == "mesh-team-removed") {
    bool has = p.is_object() && p.contains("team");
    std::string team = str(p, "team");
    if (vi) return std::pair{std::string("Đã rời nhóm"), "Quản trị viên đã gỡ máy này khỏi nhóm " + team};
    return std::pair{std::string("Removed from the team"),
                     "The admin removed this machine from " + (has ? team : std::string("the team"))};
  }
  return std::nullopt;
}

// Builds one line per request for the assistant. Peer status is fetched first and the records are
// copied under the lock, so sorting and formatting work on private copies.
std::vector<std::string> Node::requests_digest() {
  auto st = status();
  uint64_t t = in_->now();
  // The times are unsigned, so subtracting a day from a smaller value would wrap to a huge cutoff
  // and hide closed records. With t = 100000 the cutoff is 13600; with t = 5000 it is 0 and
  // everything passes.
  uint64_t cutoff = t > 86400 ? t - 86400 : 0;
  std::vector<Request> list;
  {
    std::lock_guard l(in_->state_mu);
    // Records still in play are kept whatever their age, and accepted counts as one of them.
    // Declined, refused and done ones stay for a day after their last change.
    for (const auto& r : in_->saved.requests)
      if (r.updated >= cutoff || r.state == "sent" || r.state == "received" || r.state == "accepted" ||
          r.state == "queued")
        list.push_back(r);
  }
  // Newest activity first, and it must happen before the cut below, which keeps the front of the
  // list. Equal times keep their saved order.
  std::stable_sort(list.begin(), list.end(), [](const Request& a, const Request& b) {
    return std::max(a.created, a.updated) > std::max(b.created, b.updated);
  });
  if (list.size() > 6) list.resize(6);
  std::vector<std::string> lines;
  for (const auto& r : list) {
    std::string n(util::trim(r.note));
    // The note is free text, so it is quoted like the request itself; an empty one adds nothing to
    // the line.
    std::string note_part = n.empty() ? "" : ", their note: " + untrusted(n);
    std::string status;
    if (r.outgoing) {
      if (r.state == "sent") status = "delivered, they haven't accepted or declined yet";
      else if (r.state == "accepted") status = "they accepted it" + note_part;
      else if (r.state == "declined") status = "they declined it" + note_part;
      else if (r.state == "refused") status = "NOT delivered: their computer refused it";
      else if (r.state == "queued") {
        // A queued request is explained by what is known of the peer right now. One that is no
        // longer in the peer list is reported like one that is offline; the firewall hint needs
        // both a failure newer or greater than the last success and the kind "blocked".
        auto v = std::find_if(st.peers.begin(), st.peers.end(), [&](const PeerView& p) { return p.id == r.peer; });
        if (v == st.peers.end() || !v->online)
          status = "NOT delivered yet: their computer isn't on the network; it goes out by itself when it is back";
        else if (v->link.outOk < v->link.outFail && v->link.failKind == "blocked")
          status =
              "NOT delivered yet: their computer is on the network but doesn't answer — its firewall probably blocks "
              "it (the fix is on THEIR computer, not this one: there, Settings → Team → Firewall → \"Let my team "
              "connect\")";
        else status = "NOT delivered yet: still trying to reach their computer";
      } else {
        status = "done" + note_part;
      }
    } else {
      if (r.state == "received") status = "waiting for the user's answer (Requests tab)";
      else if (r.state == "accepted") status = "the user accepted it" + note_part;
      else if (r.state == "declined") status = "the user declined it" + note_part;
      else status = "done";
    }
    std::string who = line_who(r.peerDept, r.peerName);
    // A finished line reads like: - 05/03 14:20, the user asked Sales (Front desk): "Send the
    // report" — delivered, they haven't accepted or declined yet. The direction decides who is the
    // subject, so the assistant can't mix up asker and asked.
    if (r.outgoing)
      lines.push_back(fmt::format("- {}, the user asked {}: {} — {}", local_when(r.created), who, untrusted(r.text), status));
    else
      lines.push_back(fmt::format("- {}, {} asked the user: {} — {}", local_when(r.created), who, untrusted(r.text), status));
  }
  return lines;
}

namespace cmd {

// Returns the digest as prompt context when the user's text seems to be about requests, and an
// empty string otherwise, including when the mesh is off.
std::string requests_note(const std::string& text, const std::string& intent) {
  auto n = node();
  if (!n || !n->saved().enabled) return {};
  std::string lower = util::to_lower(text);
  auto reqs = n->requests();
  bool mention = false;
  for (const auto& r : reqs) {
    // Names under two characters are skipped: a single letter would match nearly any text, and an
    // empty string is found in every one.
    for (const auto* v : {&r.peerDept, &r.peerName})
      if (util::char_count(*v) >= 2 && lower.find(util::to_lower(*v)) != std::string::npos) mention = true;
    if (mention) break;
  }
  // Matched as substrings of the lowered text, so English entries are stems: "repl" finds both
  // "reply" and "replied", "declin" finds "declined".
  static const char* const words[] = {"yêu cầu", "nhắn",  "trả lời", "phản hồi", "tiếp nhận", "từ chối",
                                      "bộ phận", "phòng ", "đã gửi",  "gửi chưa", "request",   "repl",
                                      "answer",  "accept", "declin",  "department"};
  bool wanted = intent == "request_status" || mention;
  // The word list is a fallback for when no intent was recognised. With some other intent, a
  // mentioned peer is still enough but these words are not.
  if (intent.empty() && !wanted)
    for (const char* w : words)
      if (lower.find(w) != std::string::npos) wanted = true;
  if (!wanted || reqs.empty()) return {};
  auto lines = n->requests_digest();
  // Records can exist while the digest is empty, when each of them was closed more than a day ago.
  if (lines.empty()) return {};
  std::string out =
      "Requests passed between departments (newest first) — about these, answer only from this list, never guess "
      "whether someone replied:";
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

}  // namespace cmd

}  // namespace mesh
