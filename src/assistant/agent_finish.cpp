// Route finishing: the model's short forms (domain names, language codes, a
// source word, an echo of the request) become what the front end runs.
#include "assistant/agent_router.h"
#include "assistant/reminders.h"
#include "util/text.h"

namespace agent {

// Changes route.args in place and leaves route.tool as it is. A payload, when given, takes
// precedence over text the model filled in.
void finish(Route& route, std::string_view request, const std::optional<std::string>& payload,
            const RouteContext& ctx, const std::vector<Dom>& doms) {
  Json& a = route.args;
  const std::string& tool = route.tool;

  if (auto it = a.find("domain"); it != a.end() && it->is_string()) {
    // The model answers with a domain's name and the front end gets its key; a name that matches
    // no entry becomes "general".
    std::string v = it->get<std::string>(), key = "general";
    for (const auto& d : doms)
      if (d.name == v) {
        key = d.key;
        break;
      }
    *it = key;
  }
  for (const char* k : {"language", "target_language"}) {
    auto it = a.find(k);
    if (it == a.end() || !it->is_string()) continue;
    std::string v = it->get<std::string>();
    // "auto" is kept as it stands, since it names no language to look up.
    if (v != "auto") *it = lang_name(v);
  }

  if (tool == "rewrite" || tool == "translate" || tool == "summarize") {
    std::string source = a.contains("source") && a["source"].is_string() ? a["source"].get<std::string>() : "text";
    std::string typed =
        a.contains("text") && a["text"].is_string() ? util::trimmed(a["text"].get<std::string>()) : "";
    bool has_selection = ctx.selection && !util::trim(*ctx.selection).empty();
    // The clipboard is chosen only when there is no selection with visible text; with neither, the
    // source is still "selection".
    std::string fallback = !has_selection && ctx.has_clipboard ? "clipboard" : "selection";
    std::string text;
    if (payload) {
      text = *payload;
    } else if (tool == "translate" && source == "text") {
      std::string r = norm(request), t = norm(typed);
      // Text that covers at least 60% of the request is the request repeated, not something to
      // translate: for 40 bytes, 24 count as an echo (240 >= 240) and 23 do not. It is dropped, as
      // are pointers like "this", and the source falls back below.
      bool echo = !t.empty() && r.find(t) != std::string::npos && 10 * t.size() >= 6 * r.size();
      bool pointer = t == "it" || t == "this" || t == "the selection" || t == "the selected text" ||
                     t == "the selected paragraph";
      text = !t.empty() && (echo || pointer) ? std::string() : typed;
    }
    // For rewrite and summarize without a payload, text is still empty here, so "text" turns into
    // the fallback.
    if (source == "text" && util::trim(text).empty()) source = fallback;
    if (source == "url") {
      auto url = find_url(request);
      a["url"] = url ? Json(*url) : Json(nullptr);
    }
    a["source"] = source;
    a["text"] = text;
  }
  if (tool == "create_note" && payload) a["content"] = *payload;
  if (tool == "set_reminder") {
    std::string when = a.contains("when") && a["when"].is_string() ? a["when"].get<std::string>() : "";
    auto now = reminders::clock_now();
    std::optional<int64_t> due;
    // The user's own wording is tried before the model's "when", both against the same clock
    // reading. If neither gives a time, due is null.
    if (auto split = reminders::split_request_at(request, now)) due = split->first.at;
    else if (auto p = reminders::parse_when_at(when, now)) due = p->at;
    a["due"] = due ? Json(*due) : Json(nullptr);
    a["when"] = when;
  }
  if (tool == "journal_note" && payload) a["text"] = *payload;
}

}  // namespace agent
