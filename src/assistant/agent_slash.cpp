// Slash commands: "/dich …", "/tomtat …", "/nhac 9h sáng mai …" map their
// first word to a tool and fill its arguments from the rest of the line.
#include <algorithm>

#include "assistant/agent_router.h"
#include "assistant/reminders.h"
#include "util/text.h"

namespace agent {

namespace {

struct SlashRow {
  // Compared with the lower-cased first word, so aliases must be lower case and contain no space.
  std::vector<std::string_view> aliases;
  std::string_view tool;
};

// The lookup goes through all rows without stopping, so an alias listed twice would take the tool
// of the later row.
const std::vector<SlashRow> SLASH_ALIASES = {
    {{"blog", "viet-blog", "baiviet"}, "write_blog"},
    {{"hoi", "hỏi", "ask", "tim", "tìm", "search"}, "search_library"},
    {{"dich", "dịch", "translate", "tr"}, "translate"},
    {{"giaithich", "giảithích", "giai-thich", "explain", "nghia", "nghĩa"}, "explain_term"},
    {{"tomtat", "tómtắt", "tom-tat", "sum", "summary", "summarize", "tldr"}, "summarize"},
    {{"viet", "viết", "vietlai", "viếtlại", "rewrite", "sua", "sửa", "fix"}, "rewrite"},
    {{"ghichu", "ghichú", "ghi-chu", "note", "todo"}, "create_note"},
    {{"nhac", "nhắc", "remind", "reminder"}, "set_reminder"},
    {{"nhatky", "nhậtký", "journal", "log"}, "journal_note"},
    {{"thuatngu", "thuậtngữ", "term", "glossary"}, "add_term"},
    {{"luu", "lưu", "save"}, "save"},
    {{"help", "trogiup", "trợgiúp", "?"}, "reply"},
};

// Falls back to "selection" even when nothing is selected and the clipboard is empty, so the
// result is not proof that there is text.
std::string default_source(const RouteContext& ctx) {
  if (ctx.selection && !util::trim(*ctx.selection).empty()) return "selection";
  return ctx.has_clipboard ? "clipboard" : "selection";
}

// The interface language matters only when there is no text to judge by.
std::string default_language(std::string_view t, const RouteContext& ctx) {
  if (is_vietnamese(t) || (util::trim(t).empty() && ctx.ui_language == "vi")) return "Vietnamese";
  return "English";
}

bool is_code(std::string_view w) {
  return std::any_of(LANGUAGES.begin(), LANGUAGES.end(), [&](const Language& l) { return l.code == w; });
}

}  // namespace

// An unknown first word gives none, so text that merely starts with a slash, such as a path, is
// not taken as a command.
std::optional<ToolArgs> slash(std::string_view request, const RouteContext& ctx) {
  std::string_view t = util::trim(request);
  if (t.empty() || t.front() != '/') return std::nullopt;
  std::string_view after = t.substr(1);
  size_t end = 0;
  while (end < after.size()) {
    // At least one byte per step, so the loop cannot stall.
    size_t n = std::max<size_t>(util::first_char_bytes(after.substr(end)), 1);
    auto cp = util::decode_utf8(after.substr(end, n));
    if (!cp.empty() && util::is_space(cp[0])) break;
    end += n;
  }
  std::string word = util::to_lower(after.substr(0, end));
  std::string r(util::trim(after.substr(end)));
  std::string_view tool;
  for (const auto& row : SLASH_ALIASES)
    if (std::find(row.aliases.begin(), row.aliases.end(), word) != row.aliases.end()) tool = row.tool;
  if (tool.empty()) return std::nullopt;

  auto doms = domains(ctx.domains);
  auto domain_key = [&] {
    auto i = domain_in(r, doms);
    return i ? doms[*i].key : std::string("general");
  };
  Json a = Json::object();

  // Has to run before the branches, which have none for "save": "/luu cat = mèo" becomes a term,
  // while text without a pair goes to the journal.
  if (tool == "save") tool = term_pair(r) ? "add_term" : "journal_note";

  if (tool == "write_blog") {
    a["topic"] = r;
    auto l = language_in(r);
    a["language"] = l ? lang_name(*l) : default_language(r, ctx);
  } else if (tool == "rewrite") {
    auto [head, payload] = split_payload(r);
    if (payload) {
      a["tone"] = head;
      a["text"] = *payload;
      a["source"] = "text";
    } else if (util::count_words(r) > 6) {
      a["source"] = "text";
      a["text"] = r;
      a["tone"] = "";
    } else {
      a["tone"] = r;
      a["text"] = "";
      a["source"] = default_source(ctx);
    }
  } else if (tool == "add_term") {
    if (auto p = term_pair(r)) {
      a["term"] = p->first;
      a["translation"] = p->second;
    } else {
      a["term"] = r;
      a["translation"] = "";
    }
    a["domain"] = domain_key();
  } else if (tool == "translate") {
    auto [head, payload] = split_payload(r);
    std::optional<std::string> target;
    if (auto l = language_in(r)) target = lang_name(*l);
    std::string text = payload ? *payload : head;
    // A head of at most four words that names a language is only an instruction. Clearing it keeps
    // those words from being translated themselves and lets the source be chosen below.
    if (util::count_words(norm(head)) <= 4 && language_in(head) && target && text == head) text.clear();
    text = std::string(util::trim(text));
    std::string_view tv = text;
    size_t sp = std::string_view::npos;
    for (size_t i = 0; i < tv.size();) {
      size_t n = std::max<size_t>(util::first_char_bytes(tv.substr(i)), 1);
      auto cp = util::decode_utf8(tv.substr(i, n));
      if (!cp.empty() && util::is_space(cp[0])) { sp = i; break; }
      i += n;
    }
    if (sp != std::string_view::npos) {
      // split_payload leaves a single word after a colon unsplit, so the colon can still hang on
      // the code: if "vi" is a listed code, "vi: hello" gives that target and the text "hello".
      std::string_view first = tv.substr(0, sp);
      while (!first.empty() && first.back() == ':') first.remove_suffix(1);
      std::string code = util::to_lower(first);
      if (is_code(code)) {
        target = lang_name(code);
        // The new string is complete before `text` is replaced, which matters because `tv` points
        // into `text`.
        text = std::string(util::trim(tv.substr(sp)));
      }
    }
    // Text that came with the command beats a source named in it, and that beats the default.
    std::string source;
    if (!util::trim(text).empty()) source = "text";
    else if (auto s = source_in(r)) source = *s;
    else source = default_source(ctx);
    a["source"] = source;
    a["text"] = std::string(util::trim(text));
    a["target_language"] = target ? *target : std::string("auto");
    a["domain"] = domain_key();
  } else if (tool == "summarize") {
    if (auto url = find_url(r)) {
      a["source"] = "url";
      a["text"] = *url;
      a["url"] = *url;
    } else {
      // Written as null so that the key exists for every source.
      a["url"] = nullptr;
      auto s = source_in(r);
      if (r.empty()) {
        a["source"] = default_source(ctx);
        a["text"] = "";
      } else if (!s || util::count_words(r) > 6) {
        // Over six words, a word like "file" is probably part of the text itself; a shorter
        // request that mentions one names the source.
        a["source"] = "text";
        a["text"] = r;
      } else {
        a["source"] = *s;
        a["text"] = "";
      }
    }
    auto l = language_in(r);
    a["language"] = l ? lang_name(*l) : default_language(r, ctx);
  } else if (tool == "create_note") {
    auto [head, payload] = split_payload(r);
    if (payload) {
      a["title"] = head;
      a["content"] = *payload;
    } else {
      a["title"] = first_words(r);
      a["content"] = r;
    }
  } else if (tool == "journal_note") {
    a["text"] = r;
  } else if (tool == "explain_term") {
    // Quotes are removed from the term only; the domain and language are still read from the full
    // request.
    a["term"] = std::string(util::strip_affixes(r, {"'", "\"", "“", "”"}));
    a["domain"] = domain_key();
    if (auto l = language_in(r)) a["language"] = lang_name(*l);
    else if (ctx.ui_language == "vi" || is_vietnamese(r)) a["language"] = "Vietnamese";
    else a["language"] = "English";
  } else if (tool == "set_reminder") {
    // With a time found, the reminder text comes from the split while "when" keeps the whole
    // request. Otherwise everything is reminder text and "due" is null.
    if (auto split = reminders::split_request_at(r, reminders::clock_now())) {
      a["text"] = split->second;
      a["when"] = r;
      a["due"] = split->first.at;
    } else {
      a["text"] = r;
      a["when"] = "";
      a["due"] = nullptr;
    }
  } else if (tool == "search_library") {
    a["question"] = r;
    a["domain"] = domain_key();
  } else if (tool == "reply") {
    a["help"] = true;
  }
  return ToolArgs{std::string(tool), std::move(a)};
}

}  // namespace agent
