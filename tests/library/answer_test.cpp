// Library answers: the passage decision, the prompts, and questions asked
// through the command with a streaming cloud writer on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "knowledge/edits.h"
#include "knowledge/store.h"
#include "library/app_support.h"
#include "library/ask.h"
#include "library/commands.h"
#include "library/lib_support.h"
#include "library/search.h"
#include "runtimes/embedder.h"
#include "runtimes/llm_support.h"
#include "test_support.h"

using namespace library;
using Clock = std::chrono::steady_clock;

namespace {

// The tilt that gives a vector this cosine with unit(0).
std::vector<float> at_cosine(float c) { return c >= 1 ? unit(0) : unit(0, std::sqrt(1 / (c * c) - 1)); }

// Describes one document to put in a library. The status matters: only "ready" documents may
// supply passages.
struct Spec {
  std::string doc, status;
  std::vector<std::pair<size_t, float>> chunks;  // (text length, cosine) per chunk
};

// A filler text of n characters that holds none of the questions' words.
std::string filler(size_t n, char salt) {
  std::string s;
  while (s.size() < n) s += std::string("alpha beta gamma ") + salt + " ";
  // Each round adds 19 characters, so the text overshoots and is cut. For n = 40 three rounds give
  // 57.
  return s.substr(0, n);
}

// Commits one document per spec. Chunk numbers follow the order of the pairs, so the ids expected
// below, such as "a0", can be read straight off the spec.
void fill(DomainLib& lib, const std::vector<Spec>& specs) {
  for (const Spec& s : specs) {
    std::vector<Chunk> cs;
    std::vector<float> vs;
    for (uint32_t i = 0; i < s.chunks.size(); ++i) {
      // The first letter of the document id salts the filler, so chunks of different documents
      // don't have the same text.
      cs.push_back(chunk(s.doc, i, filler(s.chunks[i].first, s.doc[0])));
      // For 0.5 the tilt is sqrt(1 / 0.25 - 1), about 1.732, and 1 / sqrt(1 + 3) gives 0.5 back.
      // Cosines have to be above 0: the formula divides by the square, which is zero at 0 and
      // loses a minus sign.
      auto v = at_cosine(s.chunks[i].second);
      // commit takes the vectors as one flat array, end to end in the order of the chunks.
      vs.insert(vs.end(), v.begin(), v.end());
    }
    ASSERT_TRUE(lib.commit(doc(s.doc, "Doc " + s.doc, s.status, cs.size()), cs, vs));
  }
}

// Writes each hit as document id and chunk number, "a0" for the first chunk of "a", so one
// comparison checks both the choice and its order.
std::vector<std::string> ids(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h.docId + std::to_string(h.chunk));
  return out;
}

// Only score and text length vary, the two things the selection tests set. The default 20
// characters cost 2*20/7+1 = 6 estimated tokens, far too few to reach a budget by accident.
Hit hit(float score, size_t chars = 20) {
  Hit h;
  h.docId = "d";
  h.text = std::string(chars, 'x');
  h.score = score;
  return h;
}

}  // namespace

TEST(LibraryAnswer, SelectSources) {
  struct Case {
    const char* name;
    std::vector<Hit> hits;
    uint64_t budget;
    std::vector<float> taken;  // scores of the hits taken
  };
  // The edge is worked out in float, so "exactly 0.1 below" means the rounded value of this
  // subtraction, and nextafter gives the very next float under it.
  float best = 0.9f, edge = best - 0.1f;
  // One more than the limit of six, all equally good and small, so only the limit can drop the
  // last one.
  std::vector<Hit> seven(7, hit(0.9f));
  // A hit that is too weak ends the selection, while one that is too long is only passed over.
  // That is why the second edge hit and the second 0.45 are not taken although they would qualify
  // by score. In the 0.42 case the best is 0.5, so 0.41 is within 0.1 of it and only the fixed
  // floor stops it. In the overflow case each 70-character hit costs 30 + 21 = 51 tokens, and both
  // fit.
  const Case cases[] = {
      {"no hits", {}, 3600, {}},
      {"best below 0.42", {hit(0.41f), hit(0.40f)}, 3600, {}},
      {"exactly 0.1 below the best stays", {hit(best), hit(edge), hit(std::nextafter(edge, 0.0f)), hit(edge)}, 3600,
       {best, edge}},
      {"stops below 0.42", {hit(0.5f), hit(0.45f), hit(0.41f), hit(0.45f)}, 3600, {0.5f, 0.45f}},
      // 2*7000/7+1 = 2001 tokens do not fit 30+2001 > 2000; the smaller one after it does.
      {"skips what overflows", {hit(0.9f, 70), hit(0.85f, 7000), hit(0.8f, 70)}, 2000, {0.9f, 0.8f}},
      {"six at most", seven, 3600, {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}},
  };
  for (const Case& c : cases) {
    std::vector<float> got;
    // Scores stand in for the hits here, since equal scores mean interchangeable hits in these
    // cases.
    for (auto& h : select_sources(c.hits, c.budget)) got.push_back(h.score);
    EXPECT_EQ(got, c.taken) << c.name;
  }
}

// The decision turns on three things: whether all ready text fits the budget, how strong the best
// hit is, and whether the question is about the documents themselves. Each case moves one of these
// and keeps the question vector the same.
TEST(LibraryAnswer, PassageDecision) {
  // 1500 characters are 2*1500/7+1 = 429 estimated tokens, 459 with the
  // passage overhead: seven fit 3600, eight do not.
  struct Case {
    const char* name;
    std::vector<Spec> lib;
    std::string question;
    std::vector<std::string> passages;
  };
  // Ten chunks of 1500 characters need 4590 tokens, so that library is large. The summary case
  // takes seven passages, 3213 tokens, shared as the first four of "a" and the first three of "b";
  // the limit of six holds only for ranked hits. In the strong case the best is 0.95, so a0 at 0.6
  // falls out. A small library is taken whole or not at all, and 0.29 as best hit is too weak
  // unless the question is about the documents. Queued documents are left out even at cosine 1.
  const Case cases[] = {
      {"no ready document", {{"a", "queued", {{40, 1.0f}}}}, "what is the rack", {}},
      {"large library, weak hits", {{"a", "ready", std::vector<std::pair<size_t, float>>(10, {1500, 0.35f})}},
       "what is the rack", {}},
      {"large library, question about the documents: reading order",
       {{"a", "ready", std::vector<std::pair<size_t, float>>(6, {1500, 0.35f})},
        {"b", "ready", std::vector<std::pair<size_t, float>>(6, {1500, 0.2f})}},
       "Please SUMMARIZE what you have",
       {"a0", "a1", "a2", "a3", "b0", "b1", "b2"}},
      {"large library, strong hits: ranked, six at most",
       {{"a", "ready", {{80, 0.6f}, {80, 0.95f}, {80, 0.9f}, {80, 0.92f}, {80, 0.93f}, {80, 0.94f}, {80, 0.91f}}},
        {"z", "ready", std::vector<std::pair<size_t, float>>(9, {1500, 0.1f})}},
       "what is the rack",
       {"a1", "a5", "a4", "a3", "a6", "a2"}},
      {"small library, cosine 0.3 or more: everything in reading order",
       {{"a", "ready", {{40, 0.31f}, {40, 0.30f}}}, {"b", "ready", {{40, 0.35f}}}, {"q", "queued", {{40, 1.0f}}}},
       "what is the rack",
       {"a0", "a1", "b0"}},
      {"small library, weak hits", {{"a", "ready", {{40, 0.29f}, {40, 0.2f}}}}, "what is the rack", {}},
      {"small library, question about the documents", {{"a", "ready", {{40, 0.1f}, {40, 0.1f}}}},
       "Tóm tắt tài liệu", {"a0", "a1"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, so no documents carry over from the case before.
    TempDir tmp;
    DomainLib lib = DomainLib::load(tmp.path / "lib", "lib");
    fill(lib, c.lib);
    // The question's vector is unit(0), so the cosine in each spec is the score its chunk gets.
    EXPECT_EQ(ids(plan_answer(lib, unit(0), c.question, 3600)), c.passages) << c.name;
  }
  // Passages taken in reading order keep their search scores.
  TempDir tmp;
  DomainLib lib = DomainLib::load(tmp.path / "lib", "lib");
  fill(lib, {{"a", "ready", {{40, 0.5f}, {40, 0.31f}}}});
  auto hits = plan_answer(lib, unit(0), "what is the rack", 3600);
  ASSERT_EQ(hits.size(), 2u);
  // The cosines went through a square root and back in float, so they are compared with a
  // tolerance.
  EXPECT_NEAR(hits[0].score, 0.5f, 1e-5);
  EXPECT_NEAR(hits[1].score, 0.31f, 1e-5);
}

TEST(LibraryAnswer, PromptGolden) {
  // The prompt takes glossary terms and fields from the global knowledge state, so it is reset
  // here and again at the end, which keeps this test's term out of later ones.
  knowledge::init({});
  // The two hits cover both label forms: a page range with a heading becomes "pp. 4–5, Break", and
  // a hit with neither is labelled with its title alone.
  Hit a;
  a.title = "Cue Sports Guide";
  a.language = "English";
  a.text = "The break shot opens the rack.";
  a.page = 4;
  a.pageEnd = 5;
  a.heading = "Break";
  Hit b;
  b.title = "Notes";
  b.language = "English";
  b.text = "Chalk the tip.";
  // An unknown field is put into the prompt as it stands and adds no vocabulary block, which the
  // exact comparison below would show.
  auto p = ask_prompt("What happens first?", {a, b}, "English", "no-such-field");
  // The whole text is pinned, so any change of wording in the prompt has to be made here too.
  EXPECT_EQ(p.system,
            "You are a research assistant. You always answer in English. Answer the question using only the numbered "
            "sources below, which come from the user's own documents about no-such-field.\n"
            "- Write the answer in English, whatever language the question and the sources are in. Translate what you "
            "take from the sources; keep technical terms, names, numbers and units exactly as they are.\n"
            "- After each sentence that uses a source, put its number in square brackets, like [1] or [2][3]. Only "
            "use the numbers of the sources given.\n"
            "- The question may use a practitioner's jargon or another language's name for what the sources describe "
            "(a Vietnamese player's term for a system explained in English, an abbreviation, a nickname). Match it to "
            "the sources by meaning before deciding they don't cover it.\n"
            "- A question about the documents themselves (\"introduce this book\", \"summarize\") is answered from "
            "what the sources say: their subject, purpose and main points.\n"
            "- If the sources don't contain the answer, say so in one sentence and don't guess. If they answer only "
            "part of the question, answer that part and say what is missing.\n"
            "- Be direct: a short answer first, then the details. No preamble, no closing summary, no list of sources "
            "at the end.");
  // Numbers start at 1 and follow the order of the hits. The citations in the answer refer to
  // these numbers, so the order can't change between prompt and source list.
  EXPECT_EQ(p.user,
            "Sources:\n\n"
            "[1] Cue Sports Guide — pp. 4–5, Break\nThe break shot opens the rack.\n\n"
            "[2] Notes\nChalk the tip.\n\n"
            "Question: What happens first?\n\nAnswer in English.");

  // A known field adds its vocabulary; sources in another language than the
  // answer add the glossary terms the question uses, and only those.
  knowledge::Term t;
  t.source = "cú phá";
  t.target = "break shot";
  t.source_lang = "Vietnamese";
  t.target_lang = "English";
  ASSERT_TRUE(knowledge::upsert_term(t));
  // The term runs from Vietnamese to English, the direction from this question to its English
  // source, and the question contains it.
  auto vi = ask_prompt("cú phá là gì?", {a}, "Vietnamese", "billiards");
  EXPECT_NE(vi.system.find("documents about billiards.\n"), std::string::npos);
  EXPECT_NE(vi.system.find("\n\nVocabulary of the field (for matching the question to the sources and for writing "
                           "the answer):\n"),
            std::string::npos);
  // ends_with also shows that the glossary is the last block and that this term is its only entry.
  EXPECT_TRUE(vi.system.ends_with("\n\nThe user's glossary (question term = term in the sources):\n- cú phá = break shot"))
      << vi.system;
  EXPECT_TRUE(vi.user.ends_with("Question: cú phá là gì?\n\nHãy trả lời bằng tiếng Việt."));
  // Same language as the sources: no glossary block even though the term matches.
  a.language = "Vietnamese";
  // Only the language of the source changed since the last call, so the missing block is due to
  // that alone.
  EXPECT_EQ(ask_prompt("cú phá là gì?", {a}, "Vietnamese", "billiards").system.find("The user's glossary"),
            std::string::npos);
  knowledge::init({});
}

TEST(LibraryAnswer, LanguageInstructionsAndLabels) {
  knowledge::init({});
  // Names are matched with their exact case. "vietnamese" therefore gets the general English
  // sentence with the name put in, as does Portuguese, which has no sentence of its own here.
  const std::pair<const char*, const char*> langs[] = {
      {"English", "Answer in English."},         {"Vietnamese", "Hãy trả lời bằng tiếng Việt."},
      {"vietnamese", "Answer in vietnamese."},   {"Japanese", "日本語で答えてください。"},
      {"Portuguese", "Answer in Portuguese."},   {"Russian", "Ответь на русском языке."},
  };
  for (auto& [lang, text] : langs) EXPECT_EQ(answer_in(lang), text) << lang;
  // Has to come before the label table, which uses the key this call creates.
  auto custom = knowledge::upsert_domain({.name = "Snooker clubs", .hint = "Club rules."});
  ASSERT_TRUE(custom);
  // Built-in keys are matched by exact case too, so "Legal" comes back unchanged. A key that is
  // not found, even one with the custom prefix, is its own label, and an empty key gives an empty
  // label.
  const std::pair<std::string, std::string> labels[] = {
      {"programming", "IT and programming"}, {"legal", "law"}, {"Legal", "Legal"}, {"", ""},
      {"custom:zzz", "custom:zzz"},          {custom->key, "Snooker clubs"},
  };
  for (auto& [key, label] : labels) EXPECT_EQ(domain_label(key), label) << key;
  // The phrase may stand anywhere in the question and in any case. The third question names a
  // subject in the documents, not the documents themselves.
  EXPECT_TRUE(about_documents("What's it about?"));
  EXPECT_TRUE(about_documents("Give me an OVERVIEW"));
  EXPECT_FALSE(about_documents("How hard is the break?"));
  knowledge::init({});
}

namespace {

// An application with its own data folder, an embedder that maps every text
// to unit(0), the library's commands and the "library-answer" events.
struct Asking : LibraryApp {
  // Guards events: the listener may add to it from a worker thread while a test is reading it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, util::Json>> events;

  Asking() {
    app.listen_any("library-answer", [this](const std::string& payload) {
      // The time is taken under the lock, so the times in the list never run backwards and the
      // span in the progress test can't be negative.
      std::lock_guard lock(mu);
      events.emplace_back(Clock::now(), util::parse_json(payload).value());
      cv.notify_all();
    });
    // The text is ignored, so a question's wording has no effect on scores; the vectors stored
    // with the chunks decide them.
    auto emb = std::make_shared<embedder::Embedder>(
        [](std::string_view) -> Result<std::vector<float>> { return unit(0); });
    st->embedder.lock().value().put(emb);
  }
  // Runs before the base class is torn down, while the state is still there to give the embedder
  // up.
  ~Asking() override { st->embedder.lock().value().take(); }

  // Doc "a" (two chunks) and doc "b" (one), small enough to be read whole.
  void small_library(const std::string& domain) {
    // The cosines are 1.0 for a0, 0.5 for a1 and 0.8 for b0. By score b0 would come before a1, so
    // a test can tell reading order from ranking.
    fs::path dir = domain_dir(app, domain).value();
    with_lib(dir, domain, [&](DomainLib& lib) {
      LibDoc a = doc("a", "Cue Sports Guide", "ready", 2);
      a.language = "English";
      Chunk a0 = chunk("a", 0, "The break shot opens the rack.", "Cue Sports Guide › Break");
      a0.page = 4;
      ASSERT_TRUE(lib.commit(a, {a0, chunk("a", 1, "Chalk the tip before each shot.")},
                             [] {
                               // Puts the vectors of both chunks into one array, a0 first, as
                               // commit expects them.
                               auto v = unit(0);
                               auto w = at_cosine(0.5f);
                               v.insert(v.end(), w.begin(), w.end());
                               return v;
                             }()));
      LibDoc b = doc("b", "Table Care", "ready", 1);
      b.language = "English";
      ASSERT_TRUE(lib.commit(b, {chunk("b", 0, "Brush the cloth toward the head rail.")}, at_cosine(0.8f)));
    });
  }
  // The arguments of a library_ask command with the cloud writer. The id ties the events and a
  // later cancel to the question, so tests pick different ones unless they mean to share it.
  util::Json ask_args(const std::string& id, const std::string& question, const std::string& domain = "Research") {
    return {{"id", id}, {"domain", domain}, {"question", question}, {"writer", cloud()}, {"answerLanguage", "English"}};
  }
  // Returns copies made under the lock, so a test can look at them while an answer is still
  // streaming.
  std::vector<util::Json> events_of(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<util::Json> out;
    for (auto& [t, e] : events)
      if (e["id"] == id) out.push_back(e);
    return out;
  }
  // Blocks until the command has finished. get() empties the future, so call this once for each.
  std::string answer_of(std::future<host::Answer>& f) {
    auto a = f.get();
    return a.kind == host::Answer::Kind::Error ? "error: " + a.error : util::dump_json(a.json);
  }
};

}  // namespace

TEST_F(Asking, SourcesThenProgressThenCitedFinish) {
  small_library("Research");
  // The pieces come 80 ms apart, longer than the 50 ms between progress events. The first citation
  // is split over two pieces. [9] names no source, since there are three, and is removed, [2-2]
  // becomes [2], and the source list the writer adds at the end is cut off.
  server.stream("/v1/chat/completions",
                {{chat_event("The break [1"), 0},
                 {chat_event("]"), 80},
                 {chat_event(" opens [9] the rack [2-2]."), 80},
                 {chat_event("\n\nSources:\n[1] Guide"), 80},
                 {"data: [DONE]\n\n", 80}});
  // Returns only when the answer is complete, so the events can be read without waiting.
  auto a = dispatch_answer(d, app, "library_ask", ask_args("ask-1", "What happens first?"));
  ASSERT_EQ(a.kind, host::Answer::Kind::Json) << a.error;
  EXPECT_TRUE(a.json.is_null());

  auto ev = events_of("ask-1");
  // At least the sources, one progress event and the finish; the loop and the index access below
  // rely on it.
  ASSERT_GE(ev.size(), 3u);
  // The sources come first, in reading order for a library this small.
  EXPECT_EQ(ev[0]["text"], "");
  EXPECT_EQ(ev[0]["done"], false);
  ASSERT_EQ(ev[0]["sources"].size(), 3u);
  // The full text of the object pins the field names, their order and the null for a missing end
  // page. cited is still false, because nothing has been written yet.
  EXPECT_EQ(util::dump_json(ev[0]["sources"][0]),
            R"({"n":1,"docId":"a","title":"Cue Sports Guide","location":"p. 4, Break","page":4,"pageEnd":null,)"
            R"("heading":"Break","snippet":"The break shot opens the rack.","source":"/notes/a.md","kind":"md",)"
            R"("language":"English","score":1.0,"cited":false})");
  EXPECT_EQ(ev[0]["sources"][2]["docId"], "b");
  std::vector<std::string> texts;
  // Leaves out the first and the last event. Those between repeat the same sources, so a listener
  // that missed the first event can still show them.
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["done"], false);
    EXPECT_EQ(ev[i]["sources"], ev[0]["sources"]);
    texts.push_back(ev[i]["text"]);
  }
  // A citation that is still open is passed on as it came; it is only judged once its bracket
  // closes.
  EXPECT_EQ(texts.front(), "The break [1");
  EXPECT_EQ(texts.back(), "The break [1] opens the rack [2].");
  // The invalid number must not show up even for a moment, so each progress text is checked and
  // not just the final one.
  for (auto& t : texts) EXPECT_EQ(t.find("[9]"), std::string::npos) << t;
  const util::Json& last = ev.back();
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["text"], "The break [1] opens the rack [2].");
  EXPECT_EQ(last["noMatch"], false);
  EXPECT_TRUE(last["error"].is_null());
  // The final text cites 1 and 2, so the third source stays uncited.
  std::vector<bool> cited;
  for (auto& s : last["sources"]) cited.push_back(s["cited"]);
  EXPECT_EQ(cited, (std::vector<bool>{true, true, false}));

  // The writer got the two prompts; the key went only in its header.
  auto reqs = server.requests();
  // Exactly one request: the question is put to the writer once, with both prompts in the same
  // body.
  ASSERT_EQ(reqs.size(), 1u);
  auto body = util::parse_json(reqs[0].body).value();
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(
      "You are a research assistant. You always answer in English."));
  EXPECT_EQ(body["messages"][1]["content"],
            "Sources:\n\n[1] Cue Sports Guide — p. 4, Break\nThe break shot opens the rack.\n\n"
            "[2] Cue Sports Guide\nChalk the tip before each shot.\n\n"
            "[3] Table Care\nBrush the cloth toward the head rail.\n\n"
            "Question: What happens first?\n\nAnswer in English.");
  // The id is released when the answer ends, not only when it is cancelled.
  EXPECT_FALSE(asks().running("ask-1"));
}

TEST_F(Asking, ProgressAtMostEvery50ms) {
  small_library("Research");
  std::vector<writer_test::Piece> pieces;
  // Forty pieces 5 ms apart take about 200 ms. At one event per 50 ms that is about five, well
  // under the bound of 20, while one event per piece would be 40.
  for (int i = 0; i < 40; ++i) pieces.push_back({chat_event("w "), 5});
  server.stream("/v1/chat/completions", pieces);
  auto a = dispatch_answer(d, app, "library_ask", ask_args("ask-fast", "What happens first?"));
  ASSERT_EQ(a.kind, host::Answer::Kind::Json) << a.error;
  std::vector<Clock::time_point> at;
  {
    std::lock_guard lock(mu);
    for (auto& [t, e] : events)
      if (e["id"] == "ask-fast" && e["done"] == false && e["text"] != "") at.push_back(t);
  }
  // Needed before front() and back(), which are undefined on an empty vector.
  ASSERT_GE(at.size(), 1u);
  EXPECT_LT(at.size(), 20u);
  // Counted over the span they came in, not gap by gap: on a loaded machine
  // the sink may note one event late and the next on time.
  const auto span = at.back() - at.front();
  // One of the two extra events is the first, which opens the span; the other allows for rounding
  // and delay. A span of 200 ms permits 2 + 4 = 6.
  EXPECT_LE(at.size(), 2 + static_cast<size_t>(span / std::chrono::milliseconds(50)))
      << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
  std::string all;
  for (int i = 0; i < 40; ++i) all += "w ";
  // The finished text is trimmed at the end, so the last space is taken off what is expected.
  all.pop_back();
  EXPECT_EQ(events_of("ask-fast").back()["text"], all);  // the finished event loses nothing
}

TEST_F(Asking, CancelMidStreamEndsWithTheTextSoFar) {
  small_library("Research");
  server.stream("/v1/chat/completions", {{chat_event("First part [1]."), 0}}, false, 15000);
  auto started = Clock::now();
  // Two questions under one id: one cancel stops both.
  auto f1 = dispatch_send(d, app, "library_ask", ask_args("ask-c", "What happens first?"));
  // Sent without waiting for the first, so both are running when the cancel arrives.
  auto f2 = dispatch_send(d, app, "library_ask", ask_args("ask-c", "What happens first?"));
  ASSERT_TRUE(f1 && f2);
  // Counts events with this exact text, not questions, as the shared id can't tell the two apart.
  auto streaming = [&] {
    int n = 0;
    for (auto& e : events_of("ask-c")) n += e["text"] == "First part [1].";
    return n;
  };
  ASSERT_TRUE(wait_until("both answers to stream", [&] { return streaming() >= 2; }, std::chrono::seconds(60)));
  // Has to be read before the cancel, because the finishing events carry the same text and would
  // be counted as well.
  ASSERT_EQ(streaming(), 2);
  ASSERT_EQ(dispatch_answer(d, app, "library_cancel", {{"id", "ask-c"}}).json, nullptr);
  // A cancelled question ends like a finished one, with null and no error.
  EXPECT_EQ(answer_of(*f1), "null");
  EXPECT_EQ(answer_of(*f2), "null");
  // The clock started before both questions were sent, so this limit covers the wait for the
  // stream as well as the cancel.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  int finished = 0;
  for (auto& e : events_of("ask-c"))
    if (e["done"] == true) {
      ++finished;
      EXPECT_EQ(e["text"], "First part [1].");
      // Citations are worked out for a cut-off answer too: [1] was already complete when the
      // cancel came.
      EXPECT_EQ(e["sources"][0]["cited"], true);
      EXPECT_TRUE(e["error"].is_null());
    }
  // One finishing event per question, so neither is left hanging and neither is ended twice.
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(asks().running("ask-c"));
  // An id no question uses: null, nothing changes.
  EXPECT_EQ(dispatch_answer(d, app, "library_cancel", {{"id", "nobody"}}).json, nullptr);
}

TEST_F(Asking, NoMatchAndFailures) {
  // An empty library: one no-match event, no writer call.
  auto a = dispatch_answer(d, app, "library_ask", ask_args("ask-none", "Anything?", "Empty"));
  EXPECT_TRUE(a.kind == host::Answer::Kind::Json && a.json.is_null()) << a.error;
  auto ev = events_of("ask-none");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(util::dump_json(ev[0]), R"({"id":"ask-none","text":"","done":true,"sources":[],"noMatch":true,"error":null})");
  EXPECT_TRUE(server.requests().empty());

  // The writer fails after the sources were sent: the last event carries the
  // error with no text and no sources, and the command fails with it.
  small_library("Research");
  server.reply("/v1/chat/completions", 500, R"({"error":"boom"})");
  a = dispatch_answer(d, app, "library_ask", ask_args("ask-err", "What happens first?"));
  ASSERT_EQ(a.kind, host::Answer::Kind::Error);
  EXPECT_TRUE(a.error.starts_with("Cloud writer: HTTP 500")) << a.error;
  ev = events_of("ask-err");
  // The sources were already sent when the request failed, so there are two events and no progress
  // between them. A listener has to replace the three sources with the empty list of the last
  // event.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["sources"].size(), 3u);
  EXPECT_EQ(ev[1]["done"], true);
  EXPECT_EQ(ev[1]["text"], "");
  EXPECT_EQ(ev[1]["sources"].size(), 0u);
  // Event and command carry the same message, so it doesn't matter which of them a caller shows.
  EXPECT_EQ(ev[1]["error"], a.error);

  // The local writer with no model loaded.
  auto args = ask_args("ask-local", "What happens first?");
  // Only the writer changes; the question and the library are the ones that worked up to the
  // writer before.
  args["writer"] = {{"kind", "local"}};
  a = dispatch_answer(d, app, "library_ask", args);
  EXPECT_EQ(a.error, "The writing model isn't loaded");
  EXPECT_EQ(events_of("ask-local").back()["error"], "The writing model isn't loaded");

  // Without the embedder nothing is chosen: only the failure event.
  st->embedder.lock().value().take();
  // The question has to be embedded before anything can be searched, so this fails earlier than
  // the two cases above.
  a = dispatch_answer(d, app, "library_ask", ask_args("ask-noemb", "What happens first?"));
  EXPECT_EQ(a.error, "embedder-not-loaded");
  ev = events_of("ask-noemb");
  // One event, where the failing cloud writer gave two: no sources were found, so none were
  // announced.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["error"], "embedder-not-loaded");
  // A question that fails early gives its id back as well.
  EXPECT_FALSE(asks().running("ask-noemb"));
}
