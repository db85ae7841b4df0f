// Ranking and choosing material, the outline prompt, reading the writer's
// outline, and the outline request with a scripted writer.
#include <gtest/gtest.h>

#include "blog_support.h"

using namespace blog_test;

namespace {

// Pools are built by hand from sources and vectors of known cosine, so that scores can be worked
// out on paper. Ranking takes a pool, a query vector and terms and gives pairs of pool index and
// score; the selecting functions turn such pairs into pool indices. A list of chosen indices then
// sets the S1, S2 codes in the prompt, and the parser maps the codes of a reply back to source ids
// through the same list. JSON and prompt text are compared as exact strings or byte counts.
blog::Source src(std::string id, std::string kind, std::string ref = "", uint64_t ts = 100, std::string text = "t") {
  blog::Source s;
  s.id = std::move(id);
  s.kind = std::move(kind);
  s.ref = std::move(ref);
  s.ts = ts;
  s.title = s.id;
  s.text = std::move(text);
  return s;
}

// A pool whose item i scores scores[i] against axis 0.
blog::Pool scored_pool(std::vector<blog::Source> sources, const std::vector<float>& scores) {
  blog::Pool p;
  p.sources = std::move(sources);
  // Vectors run parallel to the sources, so scores needs one entry per source. For 0.6 the vector
  // is (0.6, 0.8, 0, …), of unit length, and its dot product with axis 0 gives 0.6 back.
  for (float s : scores) p.vecs.push_back(at_cosine(s));
  return p;
}

std::vector<std::string> ids_of(const blog::Pool& p, const std::vector<size_t>& idx) {
  std::vector<std::string> out;
  for (size_t i : idx) out.push_back(p.sources[i].id);
  return out;
}

TEST(BlogRank, ScoresTermsSinceAndDocuments) {
  // The documents have time 0, far before the cut-off of 100, and still rank: the time limit
  // applies to journal items.
  auto pool = scored_pool({src("c1", "commit", "", 99, "redis cache"), src("c2", "commit", "", 100, "alpha beta gamma delta epsilon zeta"),
                           src("d1", "doc", "a.md", 0), src("d2", "doc", "a.md", 0), src("d3", "doc", "a.md", 0)},
                          {0.1f, 0.1f, 0.50f, 0.40f, 0.20f});
  auto r = blog::rank(pool, axis(0), {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}, 100);
  ASSERT_EQ(r.size(), 4u);  // c1 is one second before the cut-off
  std::map<size_t, float> got(r.begin(), r.end());
  // A matching term adds 0.03 and the bonus stops at four terms: 4 × 0.03 = 0.12, not 0.18.
  EXPECT_NEAR(got[1], 0.1f + 0.12f, 1e-5);  // six terms count as four
  EXPECT_NEAR(got[2], 0.50f, 1e-5);
  // A chunk moves 0.3 of the way towards its document's best chunk: 0.40 + 0.3 × 0.10 = 0.43, and
  // for the next one 0.20 + 0.3 × 0.30 = 0.29.
  EXPECT_NEAR(got[3], 0.43f, 1e-5);
  EXPECT_NEAR(got[4], 0.29f, 1e-5);
  EXPECT_EQ(r[0].first, 2u);
  EXPECT_EQ(r.back().first, 1u);
  // Equal scores keep pool order.
  auto tie = scored_pool({src("a", "note"), src("b", "note"), src("c", "note")}, {0.3f, 0.5f, 0.3f});
  auto t = blog::rank(tie, axis(0), {}, std::nullopt);
  EXPECT_EQ((std::vector<size_t>{t[0].first, t[1].first, t[2].first}), (std::vector<size_t>{1, 0, 2}));
}

TEST(BlogRank, SelectForTopic) {
  struct Case {
    const char* name;
    std::vector<std::string> kinds;  // "d<doc>" for a chunk of that document, "j" for a journal item
    size_t limit;
    // Pool indices in answer order. Where chunks compete with journal items for room, up to a
    // third of the limit, rounded down, goes to the journal: 22 / 3 = 7 and 5 / 3 = 1.
    std::vector<size_t> want;
  };
  std::vector<std::string> six_a = {"da", "da", "da", "da", "da", "da", "j", "j"};
  std::vector<std::string> docs_then_journal;
  // Six documents of four chunks fill indices 0 to 23 and the journal items follow at 24 to 33.
  // With limit 22, 15 chunks stay and seven journal items take the other places.
  for (int d = 0; d < 6; ++d)
    for (int k = 0; k < 4; ++k) docs_then_journal.push_back("d" + std::to_string(d));
  for (int j = 0; j < 10; ++j) docs_then_journal.push_back("j");
  std::vector<std::string> three_journal = docs_then_journal;
  // Resizing to 24 keeps the chunks and drops the ten journal items. With just three put back, the
  // unused places return to chunks: 19 + 3 = 22.
  three_journal.resize(24);
  for (int j = 0; j < 3; ++j) three_journal.push_back("j");
  Case cases[] = {
      {"four chunks of one document at most", six_a, 22, {0, 1, 2, 3, 6, 7}},
      {"limit 5 wants one journal item", {"da", "db", "dc", "dd", "de", "df", "j"}, 5, {0, 1, 2, 3, 6}},
      {"journal only", {"j", "j", "j"}, 2, {0, 1}},
      {"seven journal items replace the last chunks", docs_then_journal, 22,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 24, 25, 26, 27, 28, 29, 30}},
      {"only three journal items", three_journal, 22,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 24, 25, 26}},
  };
  for (const auto& c : cases) {
    blog::Pool pool;
    blog::Ranked cands;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      bool doc = c.kinds[i][0] == 'd';
      pool.sources.push_back(src("s" + std::to_string(i), doc ? "doc" : "note", doc ? c.kinds[i].substr(1) : ""));
      // Scores fall by 0.01 an item, so candidate position and pool index are the same number.
      cands.emplace_back(i, 1.0f - 0.01f * static_cast<float>(i));
    }
    EXPECT_EQ(blog::select_for_topic(pool, cands, c.limit), c.want) << c.name;
  }
}

TEST(BlogRank, TopicWordsAndAnchor) {
  // Terms come back in lower case without filler words. A comma at the end goes while an inner dot
  // or underscore stays, which is why "with" survives inside "cache.with".
  EXPECT_EQ(blog::topic_words("Using Redis cache.with the node_modules, about tối ưu"),
            (std::vector<std::string>{"redis", "cache.with", "node_modules"}));
  EXPECT_TRUE(blog::topic_words("the post about this blog").empty());

  // "redis" is in two of ten items: the anchor. The head's later items and the
  // top-up need it; the first three are taken whatever they are.
  std::vector<blog::Source> s;
  std::vector<float> scores;
  for (int i = 0; i < 10; ++i) {
    s.push_back(src("n" + std::to_string(i), "note", "", 100, i == 4 || i == 8 ? "uses redis here" : "cache"));
    // The notes run from 0.90 down to 0.72; with 0.03 for one matching term, n0 stands at 0.93 and
    // n8 at 0.77.
    scores.push_back(0.9f - 0.02f * static_cast<float>(i));
  }
  s.push_back(src("d:x.md#0", "doc", "x.md", 0, "about redis"));
  s.push_back(src("d:x.md#1", "doc", "x.md", 0, "no word"));
  scores.push_back(0.2f);
  scores.push_back(0.1f);
  auto pool = scored_pool(s, scores);
  auto ranked = blog::rank(pool, axis(0), {"cache", "redis"}, std::nullopt);
  // n4 joins as an anchored item among the first six. n8 at 0.77 misses the head's 0.85 × 0.93 =
  // 0.79 but enters through the top-up, whose floor is 0.7 × 0.93 = 0.65.
  auto chosen = blog::choose_material(pool, ranked, {"cache", "redis"});
  // Head: the first six plus those within 0.85 of the best. Past the first
  // three, only items holding the anchor join, and the top-up stops below
  // 0.7 of the best, before the anchored document.
  EXPECT_EQ(ids_of(pool, chosen), (std::vector<std::string>{"n0", "n1", "n2", "n4", "n8"}));
  // Without an anchor (every item has the word) the first eight by score.
  auto plain = blog::choose_material(pool, ranked, {"cache"});
  EXPECT_EQ(plain.size(), 8u);
}

// Names are trimmed and compared whole, without regard to case: "vi" matches but the tag "vi-VN"
// does not. Whatever is not recognised, the empty string included, becomes English.
TEST(BlogOutline, Languages) {
  for (const char* vi : {"Vietnamese", "vi", "VI", "  tiếng Việt ", "vietnam"}) EXPECT_EQ(blog::parse_lang(vi), blog::Lang::Vi) << vi;
  for (const char* en : {"vi-VN", "English", "", "fr"}) EXPECT_EQ(blog::parse_lang(en), blog::Lang::En) << en;
}

TEST(BlogOutline, Parse) {
  blog::Pool pool;
  pool.sources = {src("c-1", "commit"), src("c-2", "commit"), src("n-3", "note"), src("n-4", "note")};
  // The pool has four sources but three are chosen, so S4 is out of range. Codes count from 1
  // along this list: S3 is chosen[2], which is n-3.
  std::vector<size_t> chosen = {0, 1, 2};
  // An outline needs at least two sections, so the section under test comes first and a valid
  // section B fills the second place.
  auto two = [](std::string s1, std::string s2 = R"({"heading":"B","points":["p"],"sources":["S2"]})") {
    return R"({"title":"T","sections":[)" + s1 + "," + s2 + "]}";
  };
  // In the codes case 2, "2" and "S2" name the same source, which is listed once. In the marks
  // case the blank point is dropped before the limit of five applies, so "a" is the fifth point
  // and "b" and "c" are cut; one kind of mark is stripped, which leaves the bullet of "- • Text".
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the first section as JSON, or the error
  } cases[] = {
      {"prose and a fence around it", "Sure!\n```json\n" + two(R"({"heading":"A","points":["x"],"sources":["S1"]})") + "\n```\nDone.",
       R"({"heading":"A","points":["x"],"sourceIds":["c-1"]})"},
      {"a brace inside a string", two(R"({"heading":"A } B","points":[],"sources":[]})"), R"({"heading":"A } B","points":[],"sourceIds":[]})"},
      {"a raw line feed is repaired", two("{\"heading\":\"A\",\"points\":[\"one\ntwo\"],\"sources\":[]}"),
       R"({"heading":"A","points":["one\ntwo"],"sourceIds":[]})"},
      {"a stray quote is escaped", two(R"({"heading":"A","points":["the "fast" path", "x"],"sources":[]})"),
       R"({"heading":"A","points":["the \"fast\" path","x"],"sourceIds":[]})"},
      {"codes in range, each once", two(R"({"heading":"A","points":[],"sources":["S1","S4",2,"2","S2",-1,2.0,"x"]})"),
       R"({"heading":"A","points":[],"sourceIds":["c-1","c-2"]})"},
      {"sourceIds when sources is missing", two(R"({"heading":"A","sourceIds":["S3"]})"), R"({"heading":"A","points":[],"sourceIds":["n-3"]})"},
      {"heading marks and point marks", two(R"({"heading":"## Results","points":["- Text","-- Text","•Text","- • Text"," ","a","b","c"]})"),
       R"({"heading":"Results","points":["Text","Text","Text","• Text","a"],"sourceIds":[]})"},
      {"no object", "I can't do that.", "no JSON object in the reply"},
      {"an unclosed object", R"({"title":"T")", "no JSON object in the reply"},
      {"no sections", R"({"title":"T","sections":{}})", "no \"sections\" array"},
      {"a blank title", R"({"title":" ","sections":[]})", "the outline has no title"},
      {"no title", R"({"sections":[]})", "the outline has no title"},
      {"a section without heading is dropped", two(R"({"heading":"  # "})"), "the outline has 1 section(s), at least 2 are needed"},
      {"beyond repair", R"({"title": [1 2]})", ""},
  };
  for (const auto& c : cases) {
    auto o = blog::parse_outline(c.reply, chosen, pool);
    if (!o) {
      // An empty want stands for an error whose tail comes from the JSON parser, so just the fixed
      // prefix is checked.
      if (c.want.empty()) EXPECT_TRUE(o.error().starts_with("bad JSON: ")) << c.name << ": " << o.error();
      else EXPECT_EQ(o.error(), c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(o->sections.empty()) << c.name;
    EXPECT_EQ(o->title, "T") << c.name;
    EXPECT_EQ(util::dump_json(to_json(o->sections[0])), c.want) << c.name;
  }
  // Nine sections are cut to seven.
  std::string nine = R"({"title":"T","sections":[)";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"heading":"H"})";
  EXPECT_EQ(blog::parse_outline(nine + "]}", chosen, pool)->sections.size(), 7u);
}

TEST(BlogOutline, RecordsRoundTrip) {
  // Missing lists become empty and the unknown key x is dropped, so the known shape is written
  // back in full.
  auto o = blog::Outline::from_json(util::Json::parse(R"({"title":"T","sections":[{"heading":"H","x":1}]})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(util::dump_json(to_json(*o)), R"({"title":"T","sections":[{"heading":"H","points":[],"sourceIds":[]}]})");
  o->sections[0].flags = {"75%"};
  EXPECT_EQ(util::dump_json(to_json(o->sections[0])), R"({"heading":"H","points":[],"sourceIds":[],"flags":["75%"]})");
  EXPECT_EQ(blog::Outline::from_json(util::Json::parse("[]")).error(), "invalid type: sequence, expected struct Outline");
  EXPECT_EQ(blog::Outline::from_json(util::Json::parse(R"({"sections":[5]})")).error(),
            "invalid type: integer `5`, expected struct OutlineSection");
  EXPECT_EQ(blog::Outline::from_json(util::Json::parse(R"({"title":3})")).error(), "invalid type: integer `3`, expected a string");
}

}  // namespace

namespace {

TEST(BlogOutline, VietnamesePromptGolden) {
  blog::Pool pool;
  pool.sources = {src("m-1", "meeting", "", 100, "  Bàn về cache.  "), src("d:a.md#0", "doc", "a.md", 0, std::string(600, 'x'))};
  pool.sources[0].title = "Họp tuần";
  pool.sources[0].date = "2024-05-03";
  pool.sources[1].title = "a.md › Cài đặt";
  // The list {1, 0} reverses pool order: codes follow the list, so the document becomes S1. The
  // last argument carries the error of an earlier reply and adds the closing retry paragraph.
  std::string p = blog::outline_prompt("Demo", "bộ nhớ đệm", false, pool, {1, 0}, std::string("bad JSON: x"));
  std::string head =
      "Dự án: Demo\nChủ đề bài viết: bộ nhớ đệm\n\nTƯ LIỆU (mỗi mục có mã S1, S2, …):\n"
      "\n[S1] a.md › Cài đặt\n" + std::string(520, 'x') + "…\n"
      "\n[S2] họp \"Họp tuần\" · 2024-05-03\nBàn về cache.\n"
      "\nYÊU CẦU: Lập dàn ý 3 đến 5 phần";
  EXPECT_EQ(p.substr(0, head.size()), head);
  EXPECT_TRUE(p.ends_with("\"sources\": [\"S1\", \"S4\"]}]}\n\nLần trước câu trả lời không dùng được (bad JSON: x). "
                          "Chỉ trả về JSON đúng định dạng trên."));
  // The task text as written: 1825 bytes in Vietnamese, 1089 in English.
  std::string bare = blog::outline_prompt("Demo", "t", false, pool, {}, std::nullopt);
  // Sizes are UTF-8 bytes, not characters, so a new wording needs new numbers here. With no error
  // passed, the task text runs to the end of the prompt.
  EXPECT_EQ(bare.size() - bare.find("\nYÊU CẦU"), 1825u);
  std::string en = blog::outline_prompt("Demo", "t", true, pool, {}, std::nullopt);
  EXPECT_EQ(en.size() - en.find("\nTASK:"), 1089u);
}

TEST(BlogOutline, LocalWriterNeedsItsModel) {
  blog::GenArgs a{"s", "u", std::nullopt, 0.3f, 10, {}};
  EXPECT_EQ(blog::gen(llm::WriterSel{}, llm::LlamaSlot{}, a).error(), "The writing model isn't loaded");
}

}  // namespace

namespace {

TEST(BlogOutline, WritingBriefs) {
  // The briefs as written (1155 and 1687 bytes), a blank line, the tone line.
  std::string formal = "Formal, objective tone, first person plural (\"we\").";
  EXPECT_EQ(blog::write_system(true, "formal").size(), 1155 + 2 + formal.size());
  EXPECT_TRUE(blog::write_system(true, "formal").ends_with("attaches the sources itself.\n\n" + formal));
  // Tone names match by exact case: "Formal" is not known and falls back to the matter-of-fact
  // line.
  EXPECT_TRUE(blog::write_system(true, "Formal").ends_with("Matter-of-fact tone, first person (\"I\")."));
  std::string vi = blog::write_system(false, "casual");
  EXPECT_EQ(vi.size(), 1687 + 2 + std::string("Giọng văn thân mật, xưng \"mình\", như kể cho đồng nghiệp nghe.").size());
}

}  // namespace

// What the blog commands answer, key for key: an outline section's flags
// only when it has some, blocks as [text, [ids]], a source without its
// text and diff.
TEST(BlogRecords, AnswersInKeyOrder) {
  blog::Source src;
  src.id = "c-1";
  src.kind = "commit";
  src.title = "Fix";
  src.snippet = "s";
  src.ref = "abc";
  src.date = "2026-01-02";
  // If text or diff were written out, the exact comparison below would show it.
  src.text = "never shown";
  src.diff = "never shown";
  src.ts = 9;
  blog::OutlineResult r;
  r.outline.title = "T";
  r.outline.sections = {{"H1", {"p"}, {"c-1"}, {}}, {"H2", {}, {}, {"42"}}};
  r.sources = {src};
  r.index_ms = 1;
  r.outline_ms = 2;
  r.embedded = 3;
  EXPECT_EQ(util::dump_json(blog::to_json(r)),
            R"({"outline":{"title":"T","sections":[{"heading":"H1","points":["p"],"sourceIds":["c-1"]},)"
            R"({"heading":"H2","points":[],"sourceIds":[],"flags":["42"]}]},)"
            R"("sources":[{"id":"c-1","kind":"commit","title":"Fix","snippet":"s","ref":"abc","date":"2026-01-02",)"
            R"("ts":9}],"indexMs":1,"outlineMs":2,"embedded":3})");
  blog::Post p;
  p.title = "T";
  // The numbers 4, 5 and 6 differ so that a swap of firstMs, totalMs and pieces would show. A
  // post's section writes its flags even when empty, unlike an outline's section.
  p.sections = {{"H", "text", {{"b", {"c-1"}}}, {"c-1"}, {}, 4, 5, 6}};
  p.markdown = "# T";
  p.sources = {src};
  p.cancelled = true;
  EXPECT_EQ(util::dump_json(blog::to_json(p)),
            R"({"title":"T","sections":[{"heading":"H","text":"text","blocks":[["b",["c-1"]]],"sourceIds":["c-1"],)"
            R"("flags":[],"firstMs":4,"totalMs":5,"pieces":6}],"markdown":"# T",)"
            R"("sources":[{"id":"c-1","kind":"commit","title":"Fix","snippet":"s","ref":"abc","date":"2026-01-02",)"
            R"("ts":9}],"cancelled":true})");
}
