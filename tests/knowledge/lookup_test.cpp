/*
 * Checks how a text is looked up against stored terms and past corrections, from the word helpers
 * up to the full search. The small tests feed hand-made tables and compare the exact translation,
 * the ordered pairs and the counters. Later ones bring in the fake embedder, whose vectors arrive
 * through a background indexer, so they wait for it to go idle before they judge a result. The
 * last test runs random queries through the real lookup and through a slow scan written here,
 * which spells out the matching and ordering rules in one place. The store and the embedder slot
 * are shared by the process, so tests rely on the fixture's reset.
 */
#include "knowledge/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>

#include "knowledge/edits.h"
#include "util/text.h"
#include "knowledge_support.h"

using knowledge::Lookup;
using knowledge::Term;
using knowledge::TmEntry;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(KnowledgeWords, NormalizeKeyWordsAndContainment) {
  // Punctuation goes only at the ends: "Hello, world" keeps its comma, while the quotes and
  // brackets around "quoted" are dropped. Lower-casing reaches beyond ASCII, and a run of mixed
  // blanks, here an ideographic space and a tab, becomes one space.
  const std::pair<const char*, const char*> norm[] = {
      {"  Hello   WORLD!! ", "hello world"},
      {"Hello   World?!\u2026", "hello world"},
      {"Hello, world", "hello, world"},
      {"\u00C9T\u00C9\u3000\tSPL\u00C9NDIDE...", "\u00E9t\u00E9 spl\u00E9ndide"},
      {"\"(quoted)\"", "quoted"},
      {"\u00BFQu\u00E9?", "\u00BFqu\u00E9"},  // inverted question mark is not ASCII punctuation
      {"", ""},
  };
  for (auto [in, out] : norm) EXPECT_EQ(knowledge::normalize(in), out) << in;

  // Inner apostrophes and hyphens stay part of a word, so "cat's" is one key word, but the colon
  // and comma next to a word are cut off. "The" is dropped although "toy" is just as long, and so
  // are "a", "và", "12" and "ab".
  auto kw = knowledge::key_words("The CAT's well-known toy: a tôi-style đèn và 42nd, 12 ab");
  EXPECT_EQ(kw, (std::unordered_set<std::string>{"cat's", "well-known", "toy", "tôi-style", "đèn", "42nd"}));

  struct Case {
    const char* hay;
    const char* needle;
    bool found;
  };
  // A hyphen or apostrophe next to the match counts as part of the word, so "cue-ball" does not
  // hold "cue", while brackets and full stops end a word. Chinese characters and digits match
  // inside a run. In "xab ab ab" the first "ab ab" starts after the x and fails; the second starts
  // inside the first, so a search that resumes past the failed one never sees it. An empty needle
  // is not found.
  const Case cases[] = {
      {"take the cue.", "cue", true},   {"cues", "cue", false},
      {"rescue", "cue", false},         {"cue-ball", "cue", false},
      {"it's cue's", "cue", false},     {"(cue)", "cue", true},
      {"cue", "cue", true},             {"dược liệu", "dược", true},
      {"thuốc dượcphẩm", "dược", false}, {"我喜欢翻译软件", "翻译", true},
      {"version 12345", "234", true},   {"abc", "", false},
      // after an occurrence that does not count, the search resumes past it
      {"xab ab ab", "ab ab", false},    {"c++ code", "c++", true},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge::contains_term(c.hay, c.needle), c.found) << c.hay << " / " << c.needle;
}

namespace {

// Appends to the lists instead of replacing them, so a test can call it again to add newer
// entries. The ASSERT inside leaves only this helper when it fails; the calling test goes on.
void put(const std::vector<Term>& terms, const std::vector<TmEntry>& tm) {
  ASSERT_TRUE(knowledge::with_mut([&](knowledge::Store& s) {
    s.terms.insert(s.terms.end(), terms.begin(), terms.end());
    s.tm.insert(s.tm.end(), tm.begin(), tm.end());
  }));
}

// The counter is static, so ids stay distinct over all tests of one run. Vectors are kept by id,
// and a repeated id would mix up two records.
Term T(std::string source, std::string target, std::string sl = "English", std::string tl = "Vietnamese",
       std::string domain = "") {
  static int n = 0;
  return {.id = "t" + std::to_string(++n), .source = source, .target = target, .source_lang = sl,
          .target_lang = tl, .domain = domain};
}

TmEntry E(std::string source, std::string translation, uint64_t created = 0, std::string sl = "English",
          std::string tl = "Vietnamese") {
  static int n = 0;
  return {.id = "e" + std::to_string(++n), .source = source, .translation = translation, .source_lang = sl,
          .target_lang = tl, .created = created};
}

}  // namespace

TEST_F(KnowledgeTest, LookupCases) {
  struct Query {
    std::string text, sl = "English", tl = "Vietnamese", domain = "";
  };
  // Defaults mean that nothing was found, so a case that expects no hit writes just {}.
  struct Want {
    std::optional<std::string> exact;
    Pairs pairs;
    uint64_t terms_used = 0, corrections_used = 0;
  };
  struct Case {
    const char* name;
    std::vector<Term> terms;
    std::vector<TmEntry> tm;
    Query q;
    Want want;
  };
  // Nine words, "wx" up to "w" with nine x. Each is a prefix of the longer ones, but only whole
  // words match, so each term is found once, at its own place in the text.
  std::vector<Term> nine;
  std::string all_nine;
  for (int i = 1; i <= 9; ++i) {
    std::string w = "w" + std::string(static_cast<size_t>(i), 'x');
    nine.push_back(T(w, "v" + std::to_string(i)));
    all_nine = w + " " + all_nine;
  }
  // Longest first, from nine x down to two; the term "wx" is the one that falls outside the limit
  // of eight.
  Pairs eight;
  for (int i = 9; i >= 2; --i) eight.emplace_back("w" + std::string(static_cast<size_t>(i), 'x'), "v" + std::to_string(i));
  const auto none = std::nullopt;
  // No embedder is loaded here, so corrections are judged by shared key words alone. In the score
  // case "alpha beta gamma" shares three words with the query and comes first; the other two share
  // two each, so created 20 beats 10, and the third is cut by the limit of two. In the domain case
  // the medical "dose" precedes the longer "dose rate", which has no domain, and the finance term
  // is left out.
  const Case cases[] = {
      {"the later of two equal sources is the exact hit", {},
       {E("Good morning", "Chào buổi sáng"), E("good   morning!", "Xin chào")}, {"Good morning"}, {"Xin chào"}},
      {"an entry without source language matches, target language in other ASCII case", {},
       {E("hello world", "xin chào thế giới", 0, "", "vietnamese")}, {"Hello   World?!\u2026"},
       {"xin chào thế giới"}},
      {"inner punctuation is no exact hit; two shared key words make a correction", {},
       {E("hello world", "xin chào thế giới")}, {"Hello, world"},
       {none, {{"hello world", "xin chào thế giới"}}, 0, 1}},
      {"another target language is no hit", {}, {E("hello world", "bonjour le monde", 0, "English", "French")},
       {"hello world"}, {}},
      {"an exact hit hides the glossary", {T("cue", "tín hiệu")}, {E("Take the cue", "Nắm lấy tín hiệu")},
       {"take the cue"}, {"Nắm lấy tín hiệu"}},
      {"whole words only", {T("cue", "tín hiệu")}, {}, {"cues and rescue, cue-ball"}, {}},
      {"a whole word", {T("Cue", "tín hiệu")}, {}, {"Take the CUE."}, {none, {{"Cue", "tín hiệu"}}, 1}},
      {"characters without spaces match inside a run", {T("翻译", "translation", "Chinese", "English")}, {},
       {"我喜欢翻译软件", "Chinese", "English"}, {none, {{"翻译", "translation"}}, 1}},
      {"the lookup's domain first, then terms without domain",
       {T("dose rate", "suất liều"), T("dose", "liều", "English", "Vietnamese", "medical"),
        T("rate", "lãi suất", "English", "Vietnamese", "finance")},
       {}, {"the dose rate", "English", "Vietnamese", "medical"},
       {none, {{"dose", "liều"}, {"dose rate", "suất liều"}}, 2}},
      {"without a domain only terms without one",
       {T("dose rate", "suất liều"), T("dose", "liều", "English", "Vietnamese", "medical")}, {}, {"the dose rate"},
       {none, {{"dose rate", "suất liều"}}, 1}},
      {"a term found by its target, looked up the other way", {T("cue", "tín hiệu")}, {},
       {"Nhận tín hiệu", "Vietnamese", "English"}, {none, {{"tín hiệu", "cue"}}, 1}},
      {"nine terms give the eight longest", nine, {}, {all_nine}, {none, eight, 8}},
      {"two words: two shared key words make a correction", {}, {E("render pipeline stage", "giai đoạn")},
       {"render pipeline"}, {none, {{"render pipeline stage", "giai đoạn"}}, 0, 1}},
      {"one key word is never enough", {}, {E("render pipeline stage", "giai đoạn")}, {"the render"}, {}},
      {"corrections by score, then the newer", {},
       {E("alpha beta one", "a", 10), E("alpha beta gamma", "b", 5), E("alpha beta two", "c", 20)},
       {"alpha beta gamma delta"}, {none, {{"alpha beta gamma", "b"}, {"alpha beta two", "c"}}, 0, 2}},
      {"terms, then corrections", {T("pipeline", "đường ống")}, {E("render pipeline stage", "giai đoạn")},
       {"render pipeline now"}, {none, {{"pipeline", "đường ống"}, {"render pipeline stage", "giai đoạn"}}, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path gives an empty store without a file, so entries of the case before cannot leak
    // into this one.
    knowledge::init({});
    put(c.terms, c.tm);
    Lookup l = knowledge::lookup(c.q.text, c.q.sl, c.q.tl, c.q.domain);
    EXPECT_EQ(l.exact, c.want.exact);
    EXPECT_EQ(l.pairs, c.want.pairs);
    EXPECT_EQ(l.terms_used, c.want.terms_used);
    EXPECT_EQ(l.corrections_used, c.want.corrections_used);
    // This also holds for an exact hit, where the pairs are empty and both counters are zero.
    EXPECT_EQ(l.terms_used + l.corrections_used, l.pairs.size());
  }
}

TEST_F(KnowledgeTest, LookupCountsOnlyWhatItReturns) {
  put({T("cue", "tín hiệu")}, {E("Take the cue", "Nắm lấy tín hiệu")});
  auto l = knowledge::lookup("take the cue", "English", "Vietnamese", "");
  ASSERT_TRUE(l.exact);
  auto s = knowledge::snapshot();
  // The glossary term also occurs in the text, but the exact hit hid it, so its counter must stay
  // at zero.
  EXPECT_EQ(s.terms[0].hits, 0u);
  EXPECT_EQ(s.tm[0].hits, 1u);
  EXPECT_EQ(util::dump_json(to_json(l)), R"({"exact":"Nắm lấy tín hiệu","pairs":[],"termsUsed":0,"correctionsUsed":0})");
  knowledge::lookup("a cue", "English", "Vietnamese", "");
  // An empty source language matches a term of any source language, so this lookup counts as well
  // and brings the term to two hits.
  knowledge::lookup("a cue", "", "Vietnamese", "");
  EXPECT_EQ(knowledge::snapshot().terms[0].hits, 2u);
}

// Stored vectors outrank key words: a close vector is taken, a far one
// rejected however many words it shares; short texts are judged by words.
TEST_F(KnowledgeTest, SimilarCorrectionsByVector) {
  auto& fv = fake_vectors();
  const std::string query = "quick brown fox jumps high";
  {
    // The indexer thread reads this table through compute(), which takes the same mutex. The
    // entries outlive the test, because the fake is one static object.
    std::lock_guard lk(fv.m);
    fv.table[query] = axis(0);
    // This source shares four key words with the query, the other one shares none. The cosines are
    // set against the words, 0.71 to be rejected and 0.9 to be taken, so a result ranked by words
    // would give the opposite answer.
    fv.table["the quick brown fox jumps"] = at_cosine(0.71f);
    fv.table["entirely other words here"] = at_cosine(0.9f);
  }
  put({}, {E("the quick brown fox jumps", "far"), E("entirely other words here", "near")});
  load_fake_embedder();

  // Candidates without vectors start the indexer.
  knowledge::lookup(query, "English", "Vietnamese", "");
  // Vectors are made on another thread; without this wait the count and the second lookup would
  // race with it.
  wait_indexer_idle();
  ASSERT_EQ(vector_count(), 2u);

  auto second = knowledge::lookup(query, "English", "Vietnamese", "");
  EXPECT_EQ(second.pairs, (Pairs{{"entirely other words here", "near"}}));

  // Two words never embed: back to key words.
  int calls = fv.calls;
  // "quick" and "brown" are the two shared key words that a correction needs, so the entry
  // rejected by its vector now comes back. The unchanged call count shows that nothing was
  // embedded on the way.
  auto shorter = knowledge::lookup("quick brown", "English", "Vietnamese", "");
  EXPECT_EQ(shorter.pairs, (Pairs{{"the quick brown fox jumps", "far"}}));
  EXPECT_EQ(fv.calls, calls);

  // A candidate without a vector (judged by words) sorts after those judged by vector.
  put({}, {E("quick brown fox jumps high again", "words")});
  unload_embedder();  // keeps the new entry without a vector
  auto third = knowledge::lookup(query, "English", "Vietnamese", "");  // the query vector is cached
  // The new entry shares five key words with the query and still comes second. The entry at 0.71
  // stays out, since it has a vector and is not judged by its words.
  EXPECT_EQ(third.pairs, (Pairs{{"entirely other words here", "near"}, {"quick brown fox jumps high again", "words"}}));
}

TEST_F(KnowledgeTest, BusyEmbedderNeverHoldsUpALookup) {
  put({}, {E("alpha beta gamma", "x")});
  load_fake_embedder();
  // Two signals fix the order: "held" tells the test that the slot is locked, and "release" tells
  // the holder to let go. Without the first, the lookup could run before the lock was taken and
  // prove nothing.
  std::promise<void> held, release;
  std::thread holder([&] {
    auto g = test_slot().lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // The lookup runs on its own thread so that a blocked one shows up as a timeout instead of
  // hanging the test. Its text has five words, enough to ask for a vector, where two words would
  // never touch the embedder.
  auto fut = std::async(std::launch::async, [] { return knowledge::lookup("alpha beta gamma delta epsilon", "English", "Vietnamese", ""); });
  bool answered = fut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The holder sleeps until this signal, so it must come before the join below, which would
  // otherwise never return.
  release.set_value();
  ASSERT_TRUE(answered) << "the lookup waited for the busy embedder";
  EXPECT_EQ(fut.get().corrections_used, 1u);  // by key words
  holder.join();
}

// The indexed lookup answers exactly what a plain scan of the lists does.
TEST_F(KnowledgeTest, IndexedLookupMatchesAPlainScan) {
  // A fixed seed repeats the same sample on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Picked to collide: "cue" and "Cue" differ only in case, "rescue" contains "cue", the Chinese
  // words match without spaces, and "x", "the", "and" and "42" probe what counts as a key word.
  const std::vector<std::string> words = {"cue", "Cue", "rescue", "dose", "rate", "tín", "hiệu", "翻译", "软件", "alpha",
                                          "beta", "gamma", "it's", "well-known", "x", "the", "and", "42", "C++", "đèn"};
  const std::vector<std::string> langs = {"English", "english", "Vietnamese", ""};
  // The empty domain is listed twice, so about half of the records and queries have none.
  const std::vector<std::string> domains = {"", "", "medical", "law"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  // Gives one to max words. About one join in five is a comma and a space, and about one phrase in
  // four ends in "!", so normalizing has work to do.
  auto phrase = [&](size_t max) {
    std::string s;
    size_t n = 1 + rng() % max;
    for (size_t i = 0; i < n; ++i) s += (i ? (rng() % 5 ? " " : ", ") : "") + pick(words);
    if (rng() % 4 == 0) s += "!";
    return s;
  };
  knowledge::Store s;
  // With 300 corrections and only 50 creation times, ties are certain, and they test that equal
  // entries keep their list order.
  for (int i = 0; i < 300; ++i) {
    s.terms.push_back({.id = "t" + std::to_string(i), .source = phrase(2), .target = phrase(2), .source_lang = pick(langs),
                       .target_lang = pick(langs), .domain = pick(domains)});
    s.tm.push_back({.id = "e" + std::to_string(i), .source = phrase(5), .translation = "tr" + std::to_string(i),
                    .source_lang = pick(langs), .target_lang = pick(langs), .created = rng() % 50});
  }
  // The store gets a copy, and the local s stays as the data that the reference scan reads.
  ASSERT_TRUE(knowledge::with_mut([&](knowledge::Store& st) { st = s; }));

  auto eq = [](std::string_view a, std::string_view b) { return knowledge::detail::eq_ascii_ci(a, b); };
  // States the rules without any index. A change to the lookup's rules has to be made here too, or
  // the two will disagree.
  auto reference = [&](const std::string& text, const std::string& sl, const std::string& tl, const std::string& dom) {
    Lookup out;
    std::string norm = knowledge::normalize(text), lower = util::to_lower(text);
    // Walks backwards, so the latest of several equal sources wins, and returns at once, which
    // leaves the pairs empty.
    for (auto it = s.tm.rbegin(); it != s.tm.rend(); ++it)
      if ((it->source_lang.empty() || sl.empty() || eq(it->source_lang, sl)) && eq(it->target_lang, tl) &&
          knowledge::normalize(it->source) == norm) {
        out.exact = it->translation;
        return out;
      }
    struct M { const Term* t; bool rev; int prio; size_t len; };
    std::vector<M> ms;
    for (const auto& t : s.terms) {
      // Priority 0 is the query's own domain, 1 is no domain, and -1 is a foreign domain, which is
      // skipped. With an empty query domain, only terms without one remain.
      int prio = t.domain.empty() ? 1 : t.domain == dom ? 0 : -1;
      if (prio < 0) continue;
      // An empty source language on either side matches anything, but the target language must be
      // equal apart from ASCII case. The reverse direction is tried only when this one fails, so a
      // term gives at most one pair.
      if ((t.source_lang.empty() || sl.empty() || eq(t.source_lang, sl)) && eq(t.target_lang, tl) &&
          knowledge::contains_term(lower, util::to_lower(t.source)))
        ms.push_back({&t, false, prio, t.source.size()});
      else if ((t.target_lang.empty() || sl.empty() || eq(t.target_lang, sl)) && eq(t.source_lang, tl) &&
               knowledge::contains_term(lower, util::to_lower(t.target)))
        ms.push_back({&t, true, prio, t.target.size()});
    }
    // Domain first, then length in bytes of the side that matched. The sort is stable, so full
    // ties stay in store order, which the real lookup must reproduce.
    std::stable_sort(ms.begin(), ms.end(), [](auto& a, auto& b) { return a.prio != b.prio ? a.prio < b.prio : a.len > b.len; });
    for (size_t i = 0; i < ms.size() && i < 8; ++i)
      out.pairs.emplace_back(ms[i].rev ? ms[i].t->target : ms[i].t->source, ms[i].rev ? ms[i].t->source : ms[i].t->target);
    out.terms_used = out.pairs.size();
    auto kw = knowledge::key_words(text);
    std::vector<std::pair<uint64_t, const TmEntry*>> kept;
    for (const auto& e : s.tm) {
      if (!((e.source_lang.empty() || sl.empty() || eq(e.source_lang, sl)) && eq(e.target_lang, tl))) continue;
      // Counts distinct words, since key_words returns a set: a word repeated in the source adds
      // one.
      uint64_t overlap = 0;
      for (const auto& w : knowledge::key_words(e.source)) overlap += kw.contains(w);
      if (kw.size() >= 2 && overlap >= 2) kept.emplace_back(overlap, &e);
    }
    // More shared words first, then the newer entry; what is still equal keeps store order.
    std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) {
      return a.first != b.first ? a.first > b.first : a.second->created > b.second->created;
    });
    for (size_t i = 0; i < kept.size() && i < 2; ++i) out.pairs.emplace_back(kept[i].second->source, kept[i].second->translation);
    // The pairs hold the terms first, so the rest are corrections: ten pairs with eight terms give
    // two.
    out.corrections_used = out.pairs.size() - out.terms_used;
    return out;
  };

  int exact = 0, with_pairs = 0;
  for (int q = 0; q < 400; ++q) {
    // Every tenth query, 40 of the 400, reuses a stored source, because random phrases alone would
    // seldom hit one exactly. The languages are still random, so many of these are no exact hit
    // either.
    std::string text = q % 10 == 0 ? s.tm[rng() % s.tm.size()].source : phrase(8);
    std::string sl = pick(langs), tl = pick(langs), dom = pick(domains);
    Lookup want = reference(text, sl, tl, dom);
    Lookup got = knowledge::lookup(text, sl, tl, dom);
    ASSERT_EQ(got.exact, want.exact) << text;
    ASSERT_EQ(got.pairs, want.pairs) << text << " " << sl << ">" << tl << " " << dom;
    ASSERT_EQ(got.terms_used, want.terms_used) << text;
    exact += want.exact.has_value();
    with_pairs += !want.pairs.empty();
  }
  EXPECT_GT(exact, 5);  // the sample exercises every branch
  EXPECT_GT(with_pairs, 100);
}
