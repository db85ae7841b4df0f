// The router's rule stages: normalisation, extractors, domains, phrase
// rules, chat modes, slash commands, department requests, route finishing.
#include <gtest/gtest.h>

#include "assistant/agent_router.h"
#include "assistant/reminders.h"
#include "mesh/mesh.h"

using agent::Json;
using agent::RouteContext;

namespace {
using Opt = std::optional<std::string>;
}

TEST(AgentCatalogue, CandidateOrderAndPromptLines) {
  const auto& names = agent::candidate_names();
  // Positions are checked as well as the count, because the order of the names is part of what
  // this test fixes.
  ASSERT_EQ(names.size(), 18u);
  EXPECT_EQ(names[0], "write_blog");
  EXPECT_EQ(names[10], "reply");
  EXPECT_EQ(names[11], "remember_fact");
  EXPECT_EQ(names[17], "confirm");
  // `reply` alone has an empty argument description. A tool that takes nothing, such as
  // `ask_time`, still has a text for it, which shows as "No args." in the prompt.
  for (const auto& t : agent::TOOLS) EXPECT_EQ(t.args.empty(), t.name == "reply") << t.name;

  std::string p = agent::system_prompt(agent::domains({}));
  // The newlines on both sides make sure the entry fills one whole line of the prompt.
  EXPECT_NE(p.find("\n- ask_time: Asks the current time, today's date or weekday. Not advice about when to do "
                   "something. No args.\n"),
            std::string::npos);
  EXPECT_NE(p.find("- reply: Chat, greetings"), std::string::npos);
  // A domain without aliases prints just its label in brackets, and one with aliases adds them
  // after a colon.
  EXPECT_NE(p.find("The user's domains: general (General); everyday (Everyday conversation: daily conversation, "
                   "everyday, giao tiếp hằng ngày); "),
            std::string::npos);
  EXPECT_TRUE(p.ends_with("\nAnswer with JSON only: {\"tool\": ..., \"args\": {...}}"));
}

TEST(AgentRules, NormAndPhrases) {
  // Normalising lower-cases the text, drops punctuation and keeps Vietnamese accents, so later
  // phrase matching can work on plain words separated by single spaces.
  EXPECT_EQ(agent::norm("Dịch: 'Hello'!"), "dịch hello");
  EXPECT_EQ(agent::norm(" ?!. "), "");
  EXPECT_TRUE(agent::has_phrase(agent::norm("giúp mình sửa lỗi câu này"), "sửa lỗi"));
  // Phrases match on whole words: the extra letter in "lỗii" is enough to prevent a match.
  EXPECT_FALSE(agent::has_phrase(agent::norm("sửa lỗii"), "sửa lỗi"));
  // A phrase made of punctuation normalises to nothing, and an empty phrase must not match every
  // text.
  EXPECT_FALSE(agent::has_phrase("anything", "?!"));
  // Nine words go in; the first eight come out, with an ellipsis to show the cut.
  EXPECT_EQ(agent::first_words("one two three four five six seven eight nine"),
            "one two three four five six seven eight…");
  // Words are taken from the first line, which is empty here, so the later line does not count.
  EXPECT_EQ(agent::first_words("\nlater words"), "");
  // Codes are matched in lower case as they stand, and anything unknown falls back to English.
  EXPECT_EQ(agent::lang_name("VI"), "English");
  EXPECT_EQ(agent::lang_name("pt"), "English");
  EXPECT_EQ(agent::lang_name("ja"), "Japanese");
  EXPECT_TRUE(agent::is_vietnamese("Xin chào"));
  // Detection depends on Vietnamese letters or accents: the same greeting typed without them is
  // not recognised.
  EXPECT_FALSE(agent::is_vietnamese("Xin chao"));
}

TEST(AgentRules, Extractors) {
  struct LangCase { const char* text; Opt code; };
  // When several languages are named the last one wins, so "sang tiếng anh rồi sang tiếng nhật"
  // gives "ja". "anh" is also an everyday form of address, so it needs "sang" or "tiếng" before it
  // to count as English.
  for (const auto& c : std::vector<LangCase>{{"translate this in english", "en"},
                                             {"tiếng việt hay tiếng anh", "en"},
                                             {"dịch sang tiếng anh rồi sang tiếng nhật", "ja"},
                                             {"xin chào anh", std::nullopt},
                                             {"sang anh", "en"}})
    EXPECT_EQ(agent::language_in(c.text), c.code) << c.text;

  struct SrcCase { const char* text; Opt source; };
  // An address outranks the word "file": the first row names both and yields "url". The second row
  // shows what the same words give without the address.
  for (const auto& c : std::vector<SrcCase>{{"dịch file này http://x.org/a", "url"},
                                            {"dịch file này", "file"},
                                            {"tóm tắt đoạn đang chọn", "selection"},
                                            {"what I copied", "clipboard"},
                                            {"hello", std::nullopt}})
    EXPECT_EQ(agent::source_in(c.text), c.source) << c.text;

  // Closing brackets, full stops and commas at the end belong to the sentence and are cut from the
  // address.
  EXPECT_EQ(agent::find_url("see (http://a.b/c). ok"), "http://a.b/c");
  EXPECT_EQ(agent::find_url("go https://x.y/z., now"), "https://x.y/z");
  // The scheme is matched in lower case, so this one is not found.
  EXPECT_EQ(agent::find_url("HTTP://X.Y"), std::nullopt);

  // Both sides are required; a term without a translation is no pair.
  EXPECT_EQ(agent::term_pair("API ="), std::nullopt);
  EXPECT_EQ(agent::term_pair("X -> Y"), (std::pair<std::string, std::string>{"X", "Y"}));
  // The equals sign takes precedence over the colon, which stays inside the term.
  EXPECT_EQ(agent::term_pair("A: B = C"), (std::pair<std::string, std::string>{"A: B", "C"}));
  // "là" works as a separator too, and the typographic quotes around either side are removed.
  EXPECT_EQ(agent::term_pair("“API” là “giao diện”"), (std::pair<std::string, std::string>{"API", "giao diện"}));

  struct SplitCase { const char* text; std::string head; Opt payload; };
  for (const auto& c : std::vector<SplitCase>{
           {"Tóm tắt:\nline one\nline two", "Tóm tắt", "line one\nline two"},
           {"lúc 10:30 họp nhóm", "lúc 10:30 họp nhóm", std::nullopt},
           {"dịch “hello world friends” sang tiếng việt", "dịch sang tiếng việt", "hello world friends"},
           {"dịch “hello world” đi", "dịch “hello world” đi", std::nullopt},
           {"xem http://a.b/c nhé", "xem http://a.b/c nhé", std::nullopt},
           {"Sửa: he go to school", "Sửa", "he go to school"}}) {
    auto [head, payload] = agent::split_payload(c.text);
    EXPECT_EQ(head, c.head) << c.text;
    EXPECT_EQ(payload, c.payload) << c.text;
  }

  // The input starts just after an opening quote and may run past the closing one. Reading stops
  // at the first unescaped quote, so the trailing `, ` is ignored.
  EXPECT_EQ(agent::string_value(R"(say \"hi\"", )"), "say \"hi\"");
  EXPECT_EQ(agent::string_value(R"(a\\", )"), "a\\");  // an escaped backslash, then the closing quote
  // An unknown escape keeps its backslash, and a missing closing quote means the text runs to the
  // end.
  EXPECT_EQ(agent::string_value(R"(bad \q)"), "bad \\q");
  EXPECT_EQ(agent::string_value("abc\", "), "abc");
  // Accents are folded to plain letters, including "Đ" to "d", and each run of other characters
  // becomes one hyphen, with none left at the end.
  EXPECT_EQ(agent::slug("Điện tử (electronics)"), "dien-tu-electronics");
  // The star becomes no leading hyphen, and the hyphen already in the name is kept.
  EXPECT_EQ(agent::slug("★ Bi-a"), "bi-a");
}

TEST(AgentRules, Domains) {
  auto builtin = agent::domains({});
  ASSERT_EQ(builtin.size(), 14u);
  EXPECT_EQ(builtin[0].key, "general");
  // With no aliases, "general" cannot be picked by name, which is why "general things" finds no
  // domain further down.
  EXPECT_TRUE(builtin[0].aliases.empty());
  // The result is an index into the list passed in, so it is meaningful just with that same list.
  auto medical = agent::domain_in("dịch bài này về y khoa", builtin);
  ASSERT_TRUE(medical);
  EXPECT_EQ(builtin[*medical].key, "medical");
  EXPECT_EQ(agent::domain_in("general things", builtin), std::nullopt);
  // "business, marketing" is split into its two words
  EXPECT_TRUE(std::ranges::count(builtin[2].aliases, "marketing"));

  // Four domains are given and five come back: the custom list takes the place of the built-in
  // one, with one extra entry in front.
  auto custom = agent::domains({{"custom:1", "Bida", {}},
                                {"custom:2", "bida", {" cơ ", "x"}},
                                {"custom:", "★", {}},
                                {"finance", "whatever", {}}});
  ASSERT_EQ(custom.size(), 5u);
  EXPECT_EQ(custom[1].name, "bida");
  // Both labels give the slug "bida", so the second gets a number to keep the names distinct.
  EXPECT_EQ(custom[2].name, "bida2");
  // The label itself comes first as an alias, " cơ " is trimmed and the one-letter "x" is dropped.
  EXPECT_EQ(custom[2].aliases, (std::vector<std::string>{"bida", "cơ"}));
  // "★" has an empty slug, so the name is made from the position in the given list: the third.
  EXPECT_EQ(custom[3].name, "domain-3");
  EXPECT_EQ(custom[4].name, "finance");
  // A built-in key brings its own name and label, and the given "whatever" is disregarded.
  EXPECT_EQ(custom[4].label, "Finance, accounting");
}

TEST(AgentRules, PhraseRulesAndChatModes) {
  agent::chat_seam().remember_request = [](std::string_view t) -> std::optional<std::string> {
    std::string_view p = "hãy nhớ rằng ";
    if (t.substr(0, p.size()) != p) return std::nullopt;
    return std::string(t.substr(p.size()));
  };
  struct Case { const char* text; Opt tool; };
  // Polite words in front are skipped, and the command must then come first: "hay viết lại" starts
  // with another word and does not match. "dịch vụ" means "service", so it must not trigger a
  // translation. A request to remember something becomes `add_term` when it holds a term pair, and
  // is otherwise left to the other rules.
  for (const auto& c : std::vector<Case>{{"Làm ơn dịch giúp đoạn này", "translate"},
                                         {"dịch vụ này giá bao nhiêu", std::nullopt},
                                         {"dịch", "translate"},
                                         {"please", std::nullopt},
                                         {"please rewrite this", "rewrite"},
                                         {"viết lại", "rewrite"},
                                         {"hay viết lại", std::nullopt},
                                         {"hãy nhớ rằng “API” là “giao diện lập trình”", "add_term"},
                                         {"hãy nhớ rằng mình thích cà phê", std::nullopt}})
    EXPECT_EQ(agent::forced_tool(c.text), c.tool) << c.text;
  // Put back at once, so that tests running later in this process do not see the stub.
  agent::chat_seam().remember_request = nullptr;

  struct ModeCase { const char* tool; const char* text; Opt mode; };
  // An absent mode and an empty mode are different results. A request whose text lies elsewhere,
  // such as a selection or an address, has no mode, and nor does the pasted passage to summarise.
  // Summarising the conversation and asking the time give the empty string.
  for (const auto& c : std::vector<ModeCase>{{"rewrite", "sửa chính tả đoạn đang chọn", std::nullopt},
                                             {"rewrite", "câu này đúng chưa", "correct"},
                                             {"rewrite", "viết cho hay hơn", "improve"},
                                             {"translate", "dịch http://a.b/c", std::nullopt},
                                             {"translate", "dịch câu này", "translate"},
                                             {"summarize", "tóm tắt cuộc trò chuyện", ""},
                                             {"summarize", "Tóm tắt:\nmột đoạn dài", std::nullopt},
                                             {"explain_term", "KPI là gì", "explain"},
                                             {"ask_time", "mấy giờ", ""},
                                             {"set_reminder", "nhắc tôi", std::nullopt}})
    EXPECT_EQ(agent::chat_mode(c.tool, c.text), c.mode) << c.tool << " " << c.text;
}

TEST(AgentSlash, Commands) {
  // Three contexts shared by the rows below: nothing available, text selected, and text on the
  // clipboard. They decide the source when the command brings no text of its own.
  RouteContext none;
  RouteContext sel;
  sel.selection = "picked";
  RouteContext clip;
  clip.has_clipboard = true;
  struct Case {
    const char* text;
    // A pointer, so that many rows can refer to one context without copying it.
    const RouteContext* ctx;
    Opt tool;
    const char* args;  // JSON, or null to skip
  };
  // Command names ignore case and may be typed with or without accents, but must follow the slash
  // directly and be whole words. A language code after `/dich` is taken off when text follows it:
  // "en: hello" translates "hello" to English, while "vi" on its own is the text to translate.
  // `/luu` stores a term if it finds a pair, and a journal note if not.
  const Case cases[] = {
      {"/DICH xin chào", &none, "translate", R"({"domain":"general","source":"text","target_language":"auto","text":"xin chào"})"},
      {"/Dịch xin chào", &none, "translate", nullptr},
      {"/dịch: hi", &none, std::nullopt, nullptr},
      {"/", &none, std::nullopt, nullptr},
      {"/ dich", &none, std::nullopt, nullptr},
      {"/translateit x", &none, std::nullopt, nullptr},
      {"/luu API = giao diện lập trình", &none, "add_term",
       R"({"domain":"programming","term":"API","translation":"giao diện lập trình"})"},
      {"/luu đã sửa lỗi đăng nhập", &none, "journal_note", R"({"text":"đã sửa lỗi đăng nhập"})"},
      {"/dich sang tiếng anh", &sel, "translate",
       R"({"domain":"general","source":"selection","target_language":"English","text":""})"},
      {"/dich en: hello", &none, "translate", R"({"domain":"general","source":"text","target_language":"English","text":"hello"})"},
      {"/dich vi: hello there", &none, "translate",
       R"({"domain":"general","source":"text","target_language":"auto","text":"hello there"})"},
      {"/dich vi", &none, "translate", R"({"domain":"general","source":"text","target_language":"auto","text":"vi"})"},
      {"/dich en xin chào các bạn", &none, "translate",
       R"({"domain":"general","source":"text","target_language":"English","text":"xin chào các bạn"})"},
      {"/dich", &clip, "translate", R"({"domain":"general","source":"clipboard","target_language":"auto","text":""})"},
      {"/tomtat https://a.b/c", &none, "summarize",
       R"({"language":"English","source":"url","text":"https://a.b/c","url":"https://a.b/c"})"},
      {"/tomtat đoạn đang chọn", &none, "summarize",
       R"({"language":"Vietnamese","source":"selection","text":"","url":null})"},
      {"/tomtat please shorten what I copied right now", &none, "summarize",
       R"({"language":"English","source":"text","text":"please shorten what I copied right now","url":null})"},
      {"/viet lịch sự hơn", &none, "rewrite", R"({"source":"selection","text":"","tone":"lịch sự hơn"})"},
      {"/viet lịch sự hơn", &clip, "rewrite", R"({"source":"clipboard","text":"","tone":"lịch sự hơn"})"},
      {"/nhac khi nào rảnh thì gọi", &none, "set_reminder", R"({"due":null,"text":"khi nào rảnh thì gọi","when":""})"},
      {"/giaithich “API”", &none, "explain_term", R"({"domain":"general","language":"English","term":"API"})"},
      {"/help", &none, "reply", R"({"help":true})"},
      {"/?", &none, "reply", R"({"help":true})"},
      {"/trợgiúp anything", &none, "reply", R"({"help":true})"},
      {"/ghichu", &none, "create_note", R"({"content":"","title":""})"},
      {"/hoi hợp đồng y khoa", &none, "search_library", R"({"domain":"medical","question":"hợp đồng y khoa"})"},
  };
  for (const auto& c : cases) {
    auto r = agent::slash(c.text, *c.ctx);
    // Stops the test on a mismatch, because the lines below read either `r` or `c.tool` without
    // checking again.
    ASSERT_EQ(r.has_value(), c.tool.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->first, *c.tool) << c.text;
    if (c.args) {
      // Wrapped in a route so that the arguments are dumped by the normal serialiser. The expected
      // strings list their keys alphabetically, since the comparison is textual.
      agent::Route route{r->first, r->second};
      EXPECT_EQ(util::dump_json(agent::to_json(route)["args"]), c.args) << c.text;
    }
  }
}

TEST(AgentSlash, ReminderWithTime) {
  auto r = agent::slash("/nhac 9h sáng mai nộp báo cáo", {});
  ASSERT_TRUE(r);
  // The due time depends on the current day, so the expected value is computed by the same
  // reminder parser and not written as a constant.
  auto split = reminders::split_request_at("9h sáng mai nộp báo cáo", reminders::clock_now());
  ASSERT_TRUE(split);
  EXPECT_EQ(r->second["due"], split->first.at);
  // `when` keeps the whole request as typed, whereas `text` holds what is left after the time has
  // been split off.
  EXPECT_EQ(r->second["when"], "9h sáng mai nộp báo cáo");
  EXPECT_EQ(r->second["text"], split->second);
}

TEST(AgentDepartment, Requests) {
  // Each peer is an id, a machine name and a department, and either name may be empty. "Máy 2" and
  // "Máy 25" share a beginning, two peers share a department, and "p4" has nothing it could be
  // addressed by.
  std::vector<mesh::Peer> peers = {
      {"p1", "Máy 2", "Kế toán"}, {"p2", "Máy 25", ""}, {"p3", "Máy 5", "Kế toán"}, {"p4", "", ""}, {"p5", "", "Kho"},
      {"p6", "Máy 6", "IT"}};
  struct Case {
    const char* text;
    // Absent when the text must not be treated as a message to a peer; the fields after it are
    // then not compared.
    Opt message;
    const char* to = "";
    std::vector<std::string> all = {};
    const char* label = "";
  };
  // A department reaches all of its peers, with the first as `to`, while a machine name reaches
  // one. The label is the department with its machines in brackets, or whichever name exists. The
  // name must end at a word boundary, so "Kế toán2" is no match, and "ok" is too little to be a
  // message. Greetings, polite words and a lower-case "rằng" are cut, but a capital "Rằng" stays
  // in the message.
  const Case cases[] = {
      {"Vazode ơi, làm ơn nhắn cho bên kế toán rằng mai họp lúc 9h nhé!", "mai họp lúc 9h", "p1", {"p1", "p3"},
       "Kế toán (Máy 2, Máy 5)"},
      {"nhắn cho chị Kế toán mai nghỉ", "mai nghỉ", "p1", {"p1", "p3"}, "Kế toán (Máy 2, Máy 5)"},
      {"nhắn cho Kế toán2 mai nghỉ", std::nullopt},
      {"tell máy 25 hello there", "hello there", "p2", {"p2"}, "Máy 25"},
      {"tell máy 2 hello there", "hello there", "p1", {"p1"}, "Kế toán (Máy 2)"},
      {"nhắn cho kế toán ok", std::nullopt},
      {"nhắn cho kế toán ok!", std::nullopt},
      {"Nhắn cho kế toán Rằng mai nghỉ", "Rằng mai nghỉ", "p1", {"p1", "p3"}, "Kế toán (Máy 2, Máy 5)"},
      {"gửi tài liệu cho kế toán", std::nullopt},
      {"báo kho: hết hàng rồi", "hết hàng rồi", "p5", {"p5"}, "Kho"},
      // "it" after the verb is a pronoun unless typed as the department is stored
      {"send it to my email please", std::nullopt},
      {"tell it to me straight, is this plan any good?", std::nullopt},
      {"ask it again in French", std::nullopt},
      {"send IT the new VPN settings", "the new VPN settings", "p6", {"p6"}, "IT (Máy 6)"},
      // "İ" lower-cases to one byte more: the key and the message are still found in the request as written
      {"Kİ ơi, tell IT the new VPN settings", "the new VPN settings", "p6", {"p6"}, "IT (Máy 6)"},
      {"İİİ ơi, báo kho: hết hàng rồi", "hết hàng rồi", "p5", {"p5"}, "Kho"},
  };
  for (const auto& c : cases) {
    auto r = agent::department_request(c.text, peers);
    ASSERT_EQ(r.has_value(), c.message.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->first, "send_request");
    // Case and accents must come back as the user wrote them, although names are matched without
    // regard to case.
    EXPECT_EQ(r->second["text"], *c.message) << c.text;
    EXPECT_EQ(r->second["to"], c.to) << c.text;
    EXPECT_EQ(r->second["toAll"].get<std::vector<std::string>>(), c.all) << c.text;
    EXPECT_EQ(r->second["toLabel"], c.label) << c.text;
  }
  // With no peers there is nobody to match, so the same words that work below yield nothing.
  EXPECT_FALSE(agent::department_request("nhắn cho kế toán mai nghỉ", {}));

  // agent_route's answer: a department request is an offer, a slash command is not.
  auto offer = agent::route_rules("nhắn cho kế toán mai nghỉ", {}, peers);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->tool, "send_request");
  // `ask` marks a route that the user still has to confirm. For the slash command further down the
  // key is left out altogether and is not set to false.
  EXPECT_EQ(agent::to_json(*offer)["ask"], true);
  auto slash = agent::route_rules("/dich en xin chào", {}, peers);
  ASSERT_TRUE(slash);
  EXPECT_FALSE(agent::to_json(*slash).contains("ask"));
  EXPECT_FALSE(agent::route_rules("send it to my email please", {}, peers));
}

TEST(AgentFinish, Arguments) {
  // One custom domain is enough to show that the name "bida", as a model would answer it, is
  // turned into the stored key "custom:abc".
  auto doms = agent::domains({{"custom:abc", "Bida", {}}});
  RouteContext none, clip;
  clip.has_clipboard = true;
  struct Case {
    const char* tool;
    const char* args;
    const char* request;
    // Text that was split from the request beforehand. When present it replaces what the model put
    // in `text` or `content`.
    Opt payload;
    const RouteContext* ctx;
    const char* want;
  };
  // The model's arguments are corrected against the request. An unknown domain becomes "general",
  // "vi" becomes "Vietnamese" and the unknown "xx" becomes "English". If the model's text merely
  // repeats the instruction, as in "dịch câu này đi nhé", it is emptied and the source turns to
  // the clipboard when there is one, otherwise to the selection. Without an address, `url` is
  // null.
  const Case cases[] = {
      {"search_library", R"({"domain":"bida","question":"q"})", "q", std::nullopt, &none,
       R"({"domain":"custom:abc","question":"q"})"},
      {"search_library", R"({"domain":"nothing","question":"q"})", "q", std::nullopt, &none,
       R"({"domain":"general","question":"q"})"},
      {"translate", R"({"domain":"general","source":"text","target_language":"auto","text":"dịch câu này đi nhé"})",
       "dịch câu này đi nhé", std::nullopt, &none,
       R"({"domain":"general","source":"selection","target_language":"auto","text":""})"},
      {"translate", R"({"domain":"general","source":"text","target_language":"vi","text":"the selected paragraph"})",
       "translate the selected paragraph", std::nullopt, &clip,
       R"({"domain":"general","source":"clipboard","target_language":"Vietnamese","text":""})"},
      {"translate", R"({"domain":"general","source":"text","target_language":"xx","text":"good morning"})",
       "dịch good morning sang tiếng gì đó", std::nullopt, &none,
       R"({"domain":"general","source":"text","target_language":"English","text":"good morning"})"},
      {"summarize", R"({"language":"en","source":"url"})", "tóm tắt trang đó", std::nullopt, &none,
       R"({"language":"English","source":"url","text":"","url":null})"},
      {"rewrite", R"({"source":"text","tone":"formal"})", "Viết lại:\nfull payload", "full payload text", &none,
       R"({"source":"text","text":"full payload text","tone":"formal"})"},
      {"create_note", R"({"content":"x","title":"t"})", "t", "pasted", &none, R"({"content":"pasted","title":"t"})"},
      {"set_reminder", R"({"text":"gọi mẹ"})", "gọi mẹ khi rảnh", std::nullopt, &none,
       R"({"due":null,"text":"gọi mẹ","when":""})"},
  };
  for (const auto& c : cases) {
    agent::Route r{c.tool, *util::parse_json(c.args)};
    // Works on the route in place, so what is compared next is the same object that held the
    // model's raw arguments.
    agent::finish(r, c.request, c.payload, *c.ctx, doms);
    EXPECT_EQ(util::dump_json(agent::to_json(r)["args"]), c.want) << c.tool << " " << c.request;
  }

  // A request without a time of its own: the model's `when` gives the due time.
  {
    agent::Route r{"set_reminder", *util::parse_json(R"({"text":"gọi mẹ","when":"mai"})")};
    agent::finish(r, "gọi mẹ", std::nullopt, none, doms);
    auto now = reminders::clock_now();
    // "mai" means tomorrow, so the expected time comes from the reminder parser with the current
    // clock.
    auto tomorrow = reminders::parse_when_at("mai", now);
    ASSERT_TRUE(tomorrow);
    // A null here would make the numeric reads below throw, so the type is checked first and the
    // arguments are printed on failure.
    ASSERT_TRUE(r.args["due"].is_number_integer()) << r.args.dump();
    EXPECT_EQ(r.args["due"], tomorrow->at);
    int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    EXPECT_GT(r.args["due"].get<int64_t>(), t);
    // A time tomorrow lies less than two days ahead: 2 * 86400 = 172800 seconds.
    EXPECT_LT(r.args["due"].get<int64_t>(), t + 2 * 86400);
    EXPECT_EQ(r.args["when"], "mai");
  }

  // The request's own time wins over the model's `when`.
  agent::Route r{"set_reminder", *util::parse_json(R"({"text":"gọi mẹ","when":"mai"})")};
  agent::finish(r, "nhắc tôi gọi mẹ lúc 8h tối nhé", std::nullopt, none, doms);
  auto split = reminders::split_request_at("nhắc tôi gọi mẹ lúc 8h tối nhé", reminders::clock_now());
  ASSERT_TRUE(split);
  // The due time is the one for "8h tối" in the request. The model's "mai" stays in `when` but
  // does not affect it.
  EXPECT_EQ(r.args["due"], split->first.at);
  EXPECT_EQ(r.args["when"], "mai");
}
