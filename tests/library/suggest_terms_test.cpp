// Glossary term suggestions: the passages, the lenient reader of the
// writer's answer, the checks, and the command with a cloud writer on
// 127.0.0.1 and with the tiny local model under the grammar.
#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "knowledge/store.h"
#include "library/app_support.h"
#include "library/lib_support.h"
#include "library/suggest_terms.h"
#include "runtimes/inference.h"
#include "runtimes/llama_fixture.h"
#include "runtimes/llm_support.h"
#include "test_support.h"
#include "util/text.h"

using namespace library;

namespace {

// Tests the way from a library's chunks to checked glossary suggestions, step by step and then as
// a whole. term_chunks picks passages within a token budget, terms_prompt words the request,
// parse_terms_json reads whatever objects it can from the reply, and validate_terms drops the
// unfit ones and adds language, document and example. The first tests call these steps directly on
// small tables. The Suggesting fixture then commits one English document and sends the real
// command through the dispatcher, with the writer played by a local stream server or by the tiny
// model.
std::vector<std::string> terms_of(const std::vector<SuggestedTerm>& ts) {
  std::vector<std::string> out;
  for (auto& t : ts) out.push_back(t.term);
  return out;
}

// Only what a writer supplies is filled in. The last four fields (language, document id, title,
// example) stay empty, so whatever they hold after validate_terms was put there by it.
SuggestedTerm sug(std::string term, std::string translation, std::string note = "") {
  return {std::move(term), std::move(translation), std::move(note), "", "", "", ""};
}

knowledge::Term gloss(std::string source, std::string target, std::string sl, std::string tl, std::string domain) {
  knowledge::Term t;
  t.source = std::move(source);
  t.target = std::move(target);
  t.source_lang = std::move(sl);
  t.target_lang = std::move(tl);
  t.domain = std::move(domain);
  return t;
}

// A space follows the last word too, and the sizes below count on it: words(45) is 45 * 6 = 270
// bytes, and the expected prompt text keeps that final space.
std::string words(size_t n, const std::string& w = "plain") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += w + " ";
  return s;
}

}  // namespace

TEST(TermSuggestions, ParserTable) {
  // Four complete objects with a comma after the last, so that a fifth, broken one can be appended
  // directly.
  const std::string four = R"({"term":"a","translation":"1","note":""},{"term":"b","translation":"2","note":""},)"
                           R"({"term":"c","translation":"3","note":""},{"term":"d","translation":"4","note":""},)";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
  };
  // The reader works object by object: a bad object costs only itself and never the whole answer.
  // With "[" + four and a fifth object cut inside its second key, a to d still come back. A
  // missing translation or note is no reason to drop an object here; an empty translation is
  // refused later by validate_terms. Text without a readable object gives an empty list, not an
  // error.
  const Case cases[] = {
      {"plain array", R"([{"term":"x","translation":"y","note":"z"}])", {"x"}},
      {"fenced with a sentence before", "Here are the terms:\n```json\n[{\"term\":\"x\",\"translation\":\"y\"}]\n```", {"x"}},
      {"fence only", "```json\n[{\"term\":\"x\"}]\n```", {"x"}},
      {"cut in the fifth object", "[" + four + R"({"term":"e","transl)", {"a", "b", "c", "d"}},
      {"stray words between objects", R"([{"term":"p"} and also {"term":"q","note":"n"}])", {"p", "q"}},
      {"a key twice spoils only its object", R"([{"term":"a","term":"b"},{"term":"c"}])", {"c"}},
      {"a value that is no string", R"([{"term":1},{"term":"d"}])", {"d"}},
      {"other keys are ignored", R"([{"term":"e","extra":{"k":1}}])", {"e"}},
      {"words after the array", R"([{"term":"f"}] That is all.)", {"f"}},
      {"nothing readable", "I found no terms.", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(terms_of(parse_terms_json(c.text)), c.terms) << c.name;
  // Only term, translation and note come from the writer's keys as given.
  auto one = parse_terms_json(R"([{"term":"t","translation":"u","note":"v","docId":"w"}])");
  ASSERT_EQ(one.size(), 1u);
  // The fifth field is docId, so the answer's "w" is carried through. Language, title and example
  // are still empty at this stage.
  EXPECT_EQ(one[0], (SuggestedTerm{"t", "u", "v", "", "w", "", ""}));
}

TEST(TermSuggestions, ValidatorTable) {
  LibDoc en = doc("d1", "Cue Sports Guide", "ready", 2);
  en.language = "English";
  LibDoc zh = doc("d2", "台球", "ready", 1);
  zh.language = "Chinese";
  // One sentence of 30 + 50 * 8 + 22 = 452 bytes with its only full stop at the end, so the
  // example taken from it has to be cut. It names the pocket speed twice, which gets the term past
  // the rule on single occurrences.
  std::string long_sentence = "At the table the pocket speed " + words(50, "matters") + "and pocket speed wins.";
  // The text is planted to match the table below: a term that should survive occurs at least
  // twice, "head rail" once, "snooker" only as part of "snookers", and "masse" once between
  // backticks.
  std::vector<Passage> passages = {
      {en, chunk("d1", 0,
                 "The break shot scatters the rack. A draw shot pulls the cue ball back. Every break shot needs "
                 "speed, and a draw shot needs spin. The cue ball stops. Cue sports reward practice. The masse is "
                 "rare; write `masse` in notes. The bank shot and the kick shot and the jump shot are common. A bank "
                 "shot, a kick shot, a jump shot. Players get snookers: snookers happen. The head rail.")},
      {en, chunk("d1", 1, long_sentence)},
      {zh, chunk("d2", 0, "白球要停住。白球很重要。")},
  };
  // Occurrences are counted in these lower-case texts, title first, one entry per chunk. The title
  // of d1 therefore counts twice, as that document has two chunks here.
  std::vector<std::string> lc;
  for (auto& p : passages) lc.push_back(util::to_lower(p.doc.title + "\n" + p.chunk.text));
  // "bank shot" is held back although its entry says "vietnamese" in lower case and has no domain:
  // case is ignored and an empty domain fits "billiards". "kick shot" is found through the target
  // side of its entry. The "legal" entry does not apply, so "jump shot" passes.
  std::vector<knowledge::Term> glossary = {
      gloss("bank shot", "cú băng", "English", "vietnamese", ""),
      gloss("cú đá", "Kick Shot", "Vietnamese", "English", "billiards"),
      gloss("jump shot", "cú nhảy", "English", "Vietnamese", "legal"),
  };
  // The order matters: results keep the order of this list, and of two terms that differ only in
  // case the earlier one wins. "break shot" therefore stands for "Break Shot" as well.
  std::vector<SuggestedTerm> in = {
      sug(" break shot ", " cú phá ", "  Opening shot of a rack.  "),
      sug("**draw shot**", "cú kéo"),
      sug("Break Shot", "cú phá"),              // same as the first but for case
      sug("", "x"),                             // no term
      sug("rack", " "),                         // no translation
      sug("config.yaml", "tệp cấu hình"),       // file name
      sug("cue_ball", "bi cái"),                // underscore
      sug("top spin (follow)", "xoáy trên"),    // parentheses
      sug("setPower", "lực"),                   // camel case without spaces
      sug("Cue Ball", "bi cái"),                // capitals with a space are fine
      sug("masse", "massé"),                    // written as code in a passage
      sug("head rail", "băng đầu"),             // only once in the library
      sug("snooker", "bi chặn"),                // only inside a longer word
      sug("bank shot", "cú băng"),              // in the glossary for this target
      sug("kick shot", "cú đá"),                // in the glossary the other way round
      sug("jump shot", "cú nhảy"),              // glossary term of another domain
      sug("cue sports", "thể thao cơ"),         // the title counts once per chunk
      sug("RACK", "rack"),                      // same as its translation
      sug("pocket speed", "tốc độ vào lỗ", std::string(200, 'n')),
      sug("白球", "bi cái"),
      sug("12345", "số"),                       // no letter
      sug("a b c d e f g", "bảy"),              // more than six word units
      sug(std::string(61, 'x'), "dài"),         // longer than 60 characters
  };
  auto out = validate_terms(in, passages, lc, "Vietnamese", "billiards", glossary);
  EXPECT_EQ(terms_of(out),
            (std::vector<std::string>{"break shot", "draw shot", "Cue Ball", "jump shot", "cue sports", "pocket speed", "白球"}));
  ASSERT_EQ(out.size(), 7u);
  // Spaces around the three written fields are trimmed. The example is the first sentence with the
  // term, not the whole chunk.
  EXPECT_EQ(out[0], (SuggestedTerm{"break shot", "cú phá", "Opening shot of a rack.", "English", "d1",
                                   "Cue Sports Guide", "The break shot scatters the rack."}));
  // A note that is too long is shortened from 200 to 160 characters; the term itself is kept.
  EXPECT_EQ(out[5].note, std::string(160, 'n'));
  EXPECT_EQ(out[5].docId, "d1");
  // Without this guard a shorter sentence would make the next check meaningless, since substr(0,
  // 240) would return it whole.
  ASSERT_GT(long_sentence.size(), 240u);
  EXPECT_EQ(out[5].example, long_sentence.substr(0, 240) + "…");
  EXPECT_EQ(out[6].docId, "d2");
  EXPECT_EQ(out[6].sourceLang, "Chinese");
  // The full-width stop ends a sentence as well, so only the first of the two Chinese sentences is
  // quoted.
  EXPECT_EQ(out[6].example, "白球要停住。");
  // A term that occurs once in the library is dropped; in the title of a
  // two-chunk document it counts twice.
  std::vector<std::string> titled = {"report\nthe torque wrench.", "report\nother words."};
  // One passage against two entries in titled: the count runs over the whole library, not just
  // over the passages shown to the writer.
  std::vector<Passage> one = {{doc("r", "Report"), chunk("r", 0, "the torque wrench.")}};
  EXPECT_TRUE(validate_terms({sug("torque wrench", "cờ lê")}, one, titled, "Vietnamese", "", {}).empty());
  EXPECT_EQ(terms_of(validate_terms({sug("Report", "báo cáo")}, {{doc("r", "Report"), chunk("r", 0, "the report.")}},
                                    titled, "Vietnamese", "", {})),
            std::vector<std::string>{"Report"});
}

TEST(TermSuggestions, PassagesForThePrompt) {
  TempDir tmp;
  DomainLib lib = DomainLib::load(tmp.path / "lib", "lib");
  LibDoc a = doc("a", "Alpha", "ready", 4);
  a.language = "English";
  LibDoc v = doc("v", "Viet", "ready", 1);
  v.language = "vietnamese";
  // No language is set for b. It still counts as a source, and the prompt shows "?" in place of
  // the language.
  LibDoc b = doc("b", "Beta", "ready", 2);
  LibDoc q = doc("q", "Queued", "queued", 1);
  // Long enough, yet nearly all symbols and single letters: a3 must be left out for looking like
  // code, not for its length.
  std::string code = words(45, "x = f(y);");
  // The brackets at the end of a0 make it slightly more code-like than a1, so a1 has to come first
  // in spite of its higher index. The vectors are zeros, kDim floats for each of the four chunks.
  ASSERT_TRUE(lib.commit(a, {chunk("a", 0, words(45) + "(a) {b}"), chunk("a", 1, words(45)), chunk("a", 2, "too short"),
                             chunk("a", 3, code)},
                         [] { std::vector<float> v(4 * kDim, 0.0f); return v; }()));
  ASSERT_TRUE(lib.commit(v, {chunk("v", 0, words(45))}, std::vector<float>(kDim)));
  ASSERT_TRUE(lib.commit(b, {chunk("b", 0, words(45, "other")), chunk("b", 1, words(45, "third"))},
                         std::vector<float>(2 * kDim)));
  ASSERT_TRUE(lib.commit(q, {chunk("q", 0, words(45))}, std::vector<float>(kDim)));
  // Writes a passage as document id and chunk index, so "a1" is chunk 1 of document a.
  auto ids = [](const std::vector<Passage>& ps) {
    std::vector<std::string> out;
    for (auto& p : ps) out.push_back(p.doc.id + std::to_string(p.chunk.idx));
    return out;
  };
  // Least code-like first, one chunk per document per pass; the target's own
  // language (any case) and unready documents stay out.
  EXPECT_EQ(ids(term_chunks(lib, "Vietnamese", 2600)), (std::vector<std::string>{"a1", "b0", "a0", "b1"}));
  // 45 words of "plain " are 2*270/7+1 = 78 tokens: the budget cuts after two.
  EXPECT_EQ(ids(term_chunks(lib, "Vietnamese", 160)), (std::vector<std::string>{"a1", "b0"}));
  // A first chunk above the whole budget is still taken, alone.
  EXPECT_EQ(ids(term_chunks(lib, "Vietnamese", 10)), (std::vector<std::string>{"a1"}));
  DomainLib only_en = DomainLib::load(tmp.path / "en", "en");
  ASSERT_TRUE(only_en.commit(a, {chunk("a", 0, words(45))}, std::vector<float>(kDim)));
  EXPECT_TRUE(term_chunks(only_en, "ENGLISH", 2600).empty());

  // The budget of 160 leaves exactly two passages, a1 and b0, which keeps the expected user text
  // short.
  auto p = terms_prompt(term_chunks(lib, "Vietnamese", 160), "Vietnamese", "billiards");
  EXPECT_TRUE(p.system.starts_with("You build a translation glossary for a specialist in billiards. From the passages, "
                                   "pick up to 12 specialist terms that a translator into Vietnamese must render"));
  EXPECT_NE(p.system.find("\nFor each term: \"term\" exactly as written in the passage (same language, same spelling); "
                          "\"translation\": the usual Vietnamese term professionals use; \"note\": at most 12 words, "
                          "written in Vietnamese, saying what it means here.\nAnswer with a JSON array only."),
            std::string::npos);
  EXPECT_TRUE(p.system.ends_with("Answer with a JSON array only."));
  EXPECT_EQ(p.user, "Passage 1 (Alpha, English):\n" + words(45) + "\n\nPassage 2 (Beta, ?):\n" + words(45, "other") +
                        "\n\nJSON array of specialist terms with their Vietnamese translation and a Vietnamese note:");
}

TEST(TermSuggestions, GrammarHoldsTheTinyModel) {
  auto engine = tiny::load();
  ASSERT_TRUE(engine);
  std::atomic<bool> stop{false};
  auto text = engine->generate_stream_with(llm::chatml("system", "user"), 48, std::string(TERMS_GRAMMAR), stop,
                                           [](std::string_view) { return true; }, 0.0f);
  ASSERT_TRUE(text) << text.error();
  // Random weights, yet the text is the start of an array of objects whose
  // first key is "term".
  std::string_view t = *text;
  // Has to be an ASSERT: the first character is removed next, and that is undefined on an empty
  // view.
  ASSERT_TRUE(t.starts_with("[")) << t;
  t.remove_prefix(1);
  t = util::trim(t);
  if (!t.empty()) {
    EXPECT_TRUE(t.starts_with("{")) << *text;
    t.remove_prefix(1);
    t = util::trim(t);
    // Read the other way round on purpose: the key must start with what was generated, as the text
    // may stop anywhere. The quoted key is six characters, so a full one is compared whole, while
    // a remainder such as "te after its opening quote, or nothing, passes too.
    EXPECT_TRUE(std::string_view("\"term\"").starts_with(t.substr(0, 6))) << *text;
  }
}

namespace {

// The library is filled in the constructor, before a test body runs. ASSERT_TRUE returns from the
// function it stands in, which a constructor does not allow; inside the lambda it compiles, but a
// failure leaves only the lambda.
struct Suggesting : LibraryApp {
  Suggesting() {
    fs::path dir = domain_dir(app, "Research").value();
    with_lib(dir, "Research", [&](DomainLib& lib) {
      LibDoc a = doc("a", "Cue Sports Guide", "ready", 1);
      a.language = "English";
      // "break shot" occurs twice, as validate_terms demands, and the 40 filler words keep the
      // chunk from being passed over as too short.
      ASSERT_TRUE(lib.commit(a, {chunk("a", 0, "The break shot opens. " + words(40) + "A break shot again.")},
                             std::vector<float>(kDim)));
    });
  }
  // Takes out the engine LocalWriter put in. This body runs before the base fixture is destroyed,
  // so the slot is empty by then.
  ~Suggesting() override { st->writer.lock_even_poisoned().take(); }
  // Without a writer the cloud one is used; LocalWriter passes its own.
  util::Json args(const std::string& target, util::Json writer = nullptr) {
    if (writer.is_null()) writer = cloud();
    return {{"domain", "Research"}, {"targetLanguage", target}, {"writer", writer}};
  }
};

}  // namespace

TEST_F(Suggesting, CloudAnswerIsReadAndChecked) {
  // The array is split over two events and wrapped in a sentence and a fence, so the pieces must
  // be joined before they can be parsed. The second term equals its translation and is also found
  // only once in the text, so it must not come out.
  server.stream("/v1/chat/completions",
                {{chat_event("Sure:\n```json\n[{\"term\":\"break shot\",\"translation\":\"cú phá\",\"note\":\"Cú mở\"},"), 0},
                 {chat_event("{\"term\":\"opens\",\"translation\":\"opens\",\"note\":\"\"}]\n```"), 10},
                 {"data: [DONE]\n\n", 10}});
  auto a = dispatch_answer(d, app, "library_suggest_terms", args("Vietnamese"));
  ASSERT_EQ(a.kind, host::Answer::Kind::Json) << a.error;
  EXPECT_EQ(util::dump_json(a.json),
            R"([{"term":"break shot","translation":"cú phá","note":"Cú mở","sourceLang":"English","docId":"a",)"
            R"("title":"Cue Sports Guide","example":"The break shot opens."}])");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = util::parse_json(reqs[0].body).value();
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("Passage 1 (Cue Sports Guide, English):\n"));

  // Every document already in the target language: no writer call.
  a = dispatch_answer(d, app, "library_suggest_terms", args("english"));
  EXPECT_EQ(util::dump_json(a.json), "[]");
  // Still the one request from the first call: with no passages to show, the writer is not asked.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Suggesting, CancelStopsAWaitingWriter) {
  // The answer stops in the middle of a string and no [DONE] follows, so the writer is left
  // waiting until it is cancelled.
  server.stream("/v1/chat/completions", {{chat_event("[{\"term\":\"break"), 0}}, false, 15000);
  auto started = std::chrono::steady_clock::now();
  auto f = dispatch_send(d, app, "library_suggest_terms", args("Vietnamese"));
  ASSERT_TRUE(f);
  // Wait for the run to be registered under its id first: a cancel sent earlier would find nothing
  // to stop.
  ASSERT_TRUE(wait_until("the suggestion to run", [&] { return asks().running(suggest_cancel_id("Research")); },
                         std::chrono::seconds(60)));
  // The writer's request has reached the server: it waits for the rest of the answer.
  ASSERT_TRUE(wait_until("the writer's request", [&] { return !server.requests().empty(); }, std::chrono::seconds(60)));
  dispatch_answer(d, app, "library_cancel", {{"id", suggest_cancel_id("Research")}});
  auto a = f->get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Cancelling is not reported as an error. The answer is an ordinary empty array, and the
  // half-received term is not in it.
  ASSERT_EQ(a.kind, host::Answer::Kind::Json) << a.error;
  EXPECT_EQ(util::dump_json(a.json), "[]");
  // A finished run must give up its id even when cancelled, or the domain would go on looking
  // busy.
  EXPECT_FALSE(asks().running(suggest_cancel_id("Research")));
}

TEST_F(Suggesting, LocalWriter) {
  // Asked before an engine is put in, so the command must answer with an error instead of waiting
  // for a model.
  auto a = dispatch_answer(d, app, "library_suggest_terms", args("Vietnamese", {{"kind", "local"}}));
  EXPECT_EQ(a.error, "The writing model isn't loaded");
  auto engine = tiny::load();
  ASSERT_TRUE(engine);
  st->writer.lock_even_poisoned().put(engine);
  a = dispatch_answer(d, app, "library_suggest_terms", args("Vietnamese", {{"kind", "local"}}));
  ASSERT_EQ(a.kind, host::Answer::Kind::Json) << a.error;
  // Only the shape is checked: the model's weights are random, so which terms come out, if any,
  // means nothing.
  EXPECT_TRUE(a.json.is_array());
}
