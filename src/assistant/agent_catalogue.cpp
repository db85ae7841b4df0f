// The router's fixed vocabulary and its records.
#include <algorithm>
#include <cmath>
#include <map>

#include "assistant/agent_router.h"
#include "util/record.h"

namespace agent {



// Each entry gives a name, a description and the arguments with their kinds. Free arguments carry
// a non-zero number, the other kinds 0. Names are matched literally elsewhere: finish compares
// tool names such as "rewrite" and reads arguments such as "source" and "when", so a rename has to
// reach that code too. The descriptions also repeat the argument names in prose and must stay in
// step with the lists.
const std::vector<Tool> TOOLS = {
    {"write_blog",
     "Write a blog post / article / weekly report about the user's project work. args: topic, language",
     {{"topic", ArgKind::Free, 120}, {"language", ArgKind::Language, 0}}},
    {"journal_note",
     "Save a note about what the user just did on a project (their project journal), for later posts. args: text",
     {{"text", ArgKind::Free, 300}}},
    {"search_library",
     "Answer a question from the user's own saved documents / papers of one research domain (\"my papers\", "
     "\"tài liệu của tôi\", \"theo các văn bản tôi đã lưu\") — only when they point at their saved files. General "
     "questions, and what was said earlier in this chat, are reply. args: question, domain",
     {{"question", ArgKind::Free, 200}, {"domain", ArgKind::Domain, 0}}},
    {"translate",
     "Translate a text into another language (also a paper's abstract or a selected paragraph). args: source "
     "(selection|clipboard|text), text (only when typed in the request), target_language, domain",
     {{"source", ArgKind::Source, 0}, {"text", ArgKind::Free, 300}, {"target_language", ArgKind::Language, 0}, {"domain", ArgKind::Domain, 0}}},
    {"explain_term",
     "Explain what a term or concept means, from general knowledge (\"what does X mean\", \"X là gì\"), or how a "
     "word / grammar point is used. args: term, domain, language",
     {{"term", ArgKind::Free, 80}, {"domain", ArgKind::Domain, 0}, {"language", ArgKind::Language, 0}}},
    {"add_term",
     "Remember how a term should be translated in a domain (glossary: \"X means / is translated as Y\"). args: "
     "term, translation, domain",
     {{"term", ArgKind::Free, 80}, {"translation", ArgKind::Free, 80}, {"domain", ArgKind::Domain, 0}}},
    {"summarize",
     "Make a text, page, file or the conversation shorter (summary, TL;DR, key points), in the same or another "
     "language. args: source (selection|clipboard|file|url|text), language of the summary",
     {{"source", ArgKind::Source, 0}, {"language", ArgKind::Language, 0}}},
    {"rewrite",
     "The user gives a text and asks to rewrite or polish it, or to check / correct its spelling or grammar (\"is "
     "this correct?\"), possibly in another tone. args: source (selection|clipboard|text), tone",
     {{"source", ArgKind::Source, 0}, {"tone", ArgKind::Free, 60}}},
    {"create_note", "Save a note or a to-do list. args: title, content", {{"title", ArgKind::Free, 80}, {"content", ArgKind::Free, 300}}},
    {"set_reminder", "Remind the user of something at a time. args: text, when",
     {{"text", ArgKind::Free, 160}, {"when", ArgKind::Free, 60}}},
    {"reply",
     "Chat, greetings, thanks, questions, advice, opinions, how-to help, questions about what was said earlier — "
     "anything answered in words by the assistant (Vazode). No args.",
     {}},
};

// Intents without arguments. They are candidates like the tools, but find_tool does not search
// them, so is_tool("ask_time") is false. Several descriptions also say what the intent is not, to
// mark the border with a neighbour; changing one may mean changing the other.
const std::vector<Intent> EXTRA_INTENTS = {
    {"remember_fact",
     "The user tells a fact or preference about themselves and wants it remembered (\"nhớ giùm\", \"keep in "
     "mind\"). Not a glossary term, not a note or to-do; asking what you remember is reply."},
    {"ask_time", "Asks the current time, today's date or weekday. Not advice about when to do something."},
    {"ask_location", "Asks where the user / device is now, or what is near them."},
    {"request_status",
     "Asks whether another department / colleague answered, accepted or handled a request sent to them."},
    {"lesson_start",
     "Asks the assistant to teach / tutor / quiz them in a foreign language, or to correct their language as they "
     "chat. Not other skills (Excel, sales)."},
    {"lesson_end",
     "Wants to stop the language lesson or stop being corrected (\"học vậy đủ rồi\", \"thôi dạy\"). Practice "
     "sentences, exercises, answers and questions about the language during the lesson are not this."},
    {"confirm",
     "Says yes to the action the assistant just offered (\"ừ làm đi\", \"ok\", \"yes please\"). \"No\" / \"không "
     "cần\" is reply."},
};

// Each entry holds a code, the English name and the words that can name the language. The words
// are all lower case, so text has to be lower-cased before comparing. Short forms can be everyday
// words as well: "anh" stands for English here but is also a Vietnamese form of address, so a bare
// match is weak evidence.
const std::vector<Language> LANGUAGES = {
    {"vi", "Vietnamese", {"tiếng việt", "vietnamese", "việt"}},
    {"en", "English", {"tiếng anh", "english", "anh"}},
    {"ja", "Japanese", {"tiếng nhật", "japanese", "nhật"}},
    {"zh", "Chinese", {"tiếng trung", "tiếng hoa", "chinese", "trung"}},
    {"ko", "Korean", {"tiếng hàn", "korean", "hàn"}},
    {"fr", "French", {"tiếng pháp", "french", "pháp"}},
    {"de", "German", {"tiếng đức", "german", "đức"}},
    {"es", "Spanish", {"tiếng tây ban nha", "spanish", "tây ban nha"}},
    {"ru", "Russian", {"tiếng nga", "russian", "nga"}},
    {"th", "Thai", {"tiếng thái", "thai", "thái"}},
    {"id", "Indonesian", {"tiếng indonesia", "indonesian", "indonesia"}},
};

// The union of the sources the tools offer: summarize takes all five, while translate and rewrite
// take only selection, clipboard and text.
const std::vector<std::string_view> SOURCES = {"selection", "clipboard", "file", "url", "text"};

// Words that point to one tool by naming its subject. Each first field has to equal a name in
// TOOLS. Phrases should be matched as whole words: "blog" contains "log", so a plain substring
// search would find journal_note in a request for write_blog.
const std::vector<NamingPhrases> NAMING_PHRASES = {
    {"journal_note", {"nhật ký", "nhật kí", "journal", "log", "dự án", "project"}},
    {"write_blog", {"blog", "bài viết", "bài đăng", "article", "post", "báo cáo", "report"}},
    {"create_note", {"ghi chú", "note", "notes", "to do", "todo", "việc cần làm", "danh sách", "list", "ghi lại"}},
    {"set_reminder", {"nhắc", "nhắc nhở", "remind", "reminder", "hẹn giờ", "báo thức", "alarm"}},
    {"search_library",
     {"tài liệu", "thư viện", "library", "paper", "papers", "document", "documents", "sách", "văn bản", "theo các"}},
};

const std::vector<std::string_view>& candidate_names() {
  // Built once, on the first call, and shared afterwards; C++ makes this initialisation
  // thread-safe. The 11 tools come first and the 7 extra intents follow, so "reply" is at index 10
  // and "remember_fact" at 11. A first call made while other globals are still being constructed
  // could find the tables empty and would keep that result.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& t : TOOLS) v.push_back(t.name);
    for (const auto& i : EXTRA_INTENTS) v.push_back(i.name);
    return v;
  }();
  return names;
}

// The pointer goes into the constant table and stays valid while the program runs. An unknown name
// and an extra intent both give null, so callers have to test it.
const Tool* find_tool(std::string_view name) {
  for (const auto& t : TOOLS)
    if (t.name == name) return &t;
  return nullptr;
}

bool is_tool(std::string_view name) { return find_tool(name) != nullptr; }

namespace {
// Object keys in byte order, as the front end and the route records expect.
Json sorted_keys(const Json& v) {
  // Arguments that are not an object, null included, pass through unchanged.
  if (!v.is_object()) return v;
  // std::map orders std::string keys by byte, so "toAll", "text", "to" come out as "text", "to",
  // "toAll". It holds pointers into v, which outlives it, so each value is copied only once, into
  // the result. Nested objects keep their own order.
  std::map<std::string, const Json*> m;
  for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [k, val] : m) out[k] = *val;
  return out;
}
}  // namespace

namespace {
// JSON has no notation for NaN or infinity, so a confidence that is not finite is sent as null.
Json finite_or_null(float v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The quoted names are the keys the front end sees, independent of the member names. Arguments
// pass through sorted_keys and confidence through finite_or_null. "ask" appears only when it is
// true, so a reader has to take a missing key as false.
constexpr util::Field<Route> kRouteFields[] = {
    util::write_only<&Route::tool>("tool"),
    util::write_only<&Route::args, &sorted_keys>("args"),
    util::write_only<&Route::via>("via"),
    util::write_only<&Route::ms>("ms"),
    util::write_only<&Route::stats>("stats"),
    util::write_only<&Route::confidence, &finite_or_null>("confidence"),
    util::write_only<&Route::ask>("ask", {.written_if = [](const Route& r) { return r.ask; }}),
};

// Unlike in Route, "ask" has no condition here and is written even when false.
constexpr util::Field<ChatIntent> kChatIntentFields[] = {
    util::write_only<&ChatIntent::kind>("kind"),
    util::write_only<&ChatIntent::mode>("mode"),
    util::write_only<&ChatIntent::route>("route"),
    util::write_only<&ChatIntent::intent>("intent"),
    util::write_only<&ChatIntent::via>("via"),
    util::write_only<&ChatIntent::ask>("ask"),
};

constexpr util::Field<DomainInfo> kDomainInfoFields[] = {
    util::read_only<&DomainInfo::key>("key"),
    util::read_only<&DomainInfo::label>("label"),
    util::read_only<&DomainInfo::aliases>("aliases"),
};

// The incoming keys are in camel case while the members are not: "hasClipboard" fills
// has_clipboard. A key changed on one side only would no longer reach its member.
constexpr util::Field<RouteContext> kRouteContextFields[] = {
    util::read_only<&RouteContext::selection>("selection"),
    util::read_only<&RouteContext::has_clipboard>("hasClipboard"),
    util::read_only<&RouteContext::ui_language>("uiLanguage"),
    util::read_only<&RouteContext::domains>("domains"),
};
}  // namespace

Json to_json(const Route& r) { return util::write_record(r, kRouteFields); }
Json to_json(const ChatIntent& c) { return util::write_record(c, kChatIntentFields); }

// Input that cannot be read comes back as an error in the Result, not as an exception for the
// caller to catch.
Result<DomainInfo> DomainInfo::from_json(const Json& v) {
  return util::read_record(v, kDomainInfoFields, {"struct DomainInfo"});
}

Result<RouteContext> RouteContext::from_json(const Json& v) {
  return util::read_record(v, kRouteContextFields, {"struct RouteContext"});
}

}  // namespace agent
