// Section prompts, citations, the whole post from a scripted writer, the
// outline request, cancelling, and the blog commands behind a dispatcher.
#include <gtest/gtest.h>

#include <fstream>

#include "blog_support.h"
#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"

namespace fs = std::filesystem;
using namespace blog_test;

namespace {

blog::Source item(std::string id, std::string kind, std::string text, std::string diff = "") {
  blog::Source s;
  s.id = std::move(id);
  s.kind = std::move(kind);
  s.title = "T " + s.id;
  s.text = std::move(text);
  s.diff = std::move(diff);
  s.ref = "1a2b3c4";
  s.date = "2024-05-01";
  return s;
}

blog::Outline three_sections() {
  blog::Outline o;
  o.title = "Faster decoding";
  o.sections = {{"The slow decoder", {"It took 480 ms per frame."}, {}, {}},
                {"Caching the output", {"We cut latency from 480 ms to 120 ms."}, {}, {}},
                {"What we measured", {"It took 3 steps."}, {}, {}}};
  return o;
}

TEST(BlogSectionPrompt, MiddleSectionGolden) {
  auto o = three_sections();
  auto a = item("c-1", "commit", "The cache hit rate rose to 93%. Latency fell to 120 ms. It is simpler now.\n\nThe rate was 93% then.\n\nPlain words here too.",
                "+ cache.get(key)");
  auto tiny = item("n-2", "note", "Too short here");
  std::string p = blog::section_prompt(o, 1, {&a, &tiny}, "The old path decoded twice.", {"480 ms"}, true, 250);
  EXPECT_EQ(p,
            "Post: \"Faster decoding\"\nOutline of the whole post:\n"
            "1. The slow decoder\n2. Caching the output   ← this section\n3. What we measured\n"
            "\nMATERIAL FOR THIS SECTION:\n"
            // The line of removed sentences goes; the blank lines around it stay.
            "\n--- commit 1a2b3c4 · 2024-05-01 ---\nLatency fell to 120 ms. It is simpler now.\n\n\nPlain words here too.\nDiff excerpt:\n+ cache.get(key)\n"
            "\nEnd of the previous section (continue from it, don't repeat it):\n\"The old path decoded twice.\"\n"
            "\nNumbers already given in earlier sections (don't repeat them): 480 ms\n"
            "\nLater sections cover \"What we measured\": don't anticipate them.\n"
            "\nTASK: Write section 2: \"Caching the output\".\nPoints to cover:\n- We cut latency from 480 ms to 120 ms.\n\n"
            "About 250 words, body only (don't repeat the heading), in short paragraphs of 2 to 4 sentences. "
            "No tables. Don't open by summarising the previous section.");
}

TEST(BlogSectionPrompt, VietnameseEdgesAndBudget) {
  blog::Outline one;
  one.title = "Bài";
  one.sections = {{"Một phần", {"Làm 3 bước."}, {}, {}}};
  auto a = item("c-1", "commit", "Tỉ lệ trúng cache lên 93%. Độ trễ còn 120 ms.");
  std::string p = blog::section_prompt(one, 0, {&a}, "", {}, false, 220);
  // One section is both the opening and the last: the table is allowed, the
  // material is not filtered (the points state no notable number).
  EXPECT_EQ(p,
            "Bài viết: \"Bài\"\nDàn ý cả bài:\n1. Một phần   ← phần đang viết\n"
            "\nTƯ LIỆU CHO PHẦN NÀY:\n"
            "\n--- commit 1a2b3c4 · 2024-05-01 ---\nTỉ lệ trúng cache lên 93%. Độ trễ còn 120 ms.\n"
            "\nYÊU CẦU: Viết phần 1: \"Một phần\".\nCác ý cần có:\n- Làm 3 bước.\n\n"
            "Viết khoảng 220 từ, chỉ phần thân (không viết lại tiêu đề phần), bằng các đoạn văn ngắn 2 đến 4 câu. "
            "Nếu tư liệu có từ hai cặp số trước/sau trở lên thì được thêm một bảng Markdown nhỏ, chỉ với số có trong tư liệu. "
            "Đây là phần mở bài: vào thẳng vấn đề, không chào hỏi, không giới thiệu \"bài viết này sẽ…\".");
  // A glued number in the last section's points turns the filter on.
  auto o = three_sections();
  o.sections[2].points = {"Encoded as H264."};
  auto b = item("c-2", "commit", "Throughput rose to 93 fps. Encoded with H264 now.");
  EXPECT_NE(blog::section_prompt(o, 2, {&b}, "", {}, true, 200).find("\nEncoded with H264 now.\n"), std::string::npos);
  EXPECT_EQ(blog::section_prompt(o, 2, {&b}, "", {}, true, 200).find("93 fps"), std::string::npos);
  EXPECT_NE(blog::section_prompt(o, 2, {&b}, "", {}, true, 200).find("This is the last section"), std::string::npos);

  // The first item always goes in; a later one past 5200 bytes ends the material.
  auto big = item("d-1", "doc", words(1290, "x"));
  auto next = item("d-2", "doc", words(5, "y") + " " + std::string(4000, 'z'));
  auto after = item("d-3", "doc", "short but four words");
  std::string q = blog::section_prompt(o, 0, {&big, &next, &after}, "", {}, true, 200);
  EXPECT_NE(q.find("--- T d-1 ---"), std::string::npos);
  EXPECT_NE(q.find("--- T d-2 ---"), std::string::npos);  // 2600 + 1300 < 5200
  EXPECT_NE(q.find("--- T d-3 ---"), std::string::npos);
  auto huge = item("d-4", "doc", words(1300, "w"));
  std::string r = blog::section_prompt(o, 0, {&big, &huge, &huge, &huge, &after}, "", {}, true, 200);
  EXPECT_EQ(r.find("--- T d-3 ---"), std::string::npos);  // the fourth 1300-character item would pass 5200
}

struct Cite : ::testing::Test {
  // The paragraph embeds along axis 0; each item sits at a chosen cosine.
  std::string para = "This paragraph has exactly seven words.";
  FakeEmbedder emb{{{para, [] { std::vector<float> v(8, 0); v[0] = 1; return v; }()}}};
  blog::Pool pool;
  void items(const std::vector<float>& scores) {
    pool = {};
    for (size_t i = 0; i < scores.size(); ++i) {
      pool.sources.push_back(item("s" + std::to_string(i), "note", "plain text " + std::to_string(i)));
      pool.vecs.push_back(at_cosine(scores[i], 1 + i));
    }
  }
};

TEST_F(Cite, Thresholds) {
  struct Case {
    std::vector<float> scores;
    std::vector<std::string> cites;
  } cases[] = {
      {{0.41f}, {}},
      {{0.42f}, {"s0"}},
      {{0.60f, 0.56f}, {"s0", "s1"}},
      {{0.60f, 0.54f}, {"s0"}},
      {{0.30f, 0.60f, 0.58f}, {"s1", "s2"}},
  };
  for (const auto& c : cases) {
    items(c.scores);
    std::vector<size_t> all(c.scores.size());
    std::iota(all.begin(), all.end(), 0);
    auto b = blog::cite_blocks(para, all, pool, emb.slot);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ((*b)[0].cites, c.cites) << c.scores[0];
  }
  // Five words are neither embedded nor cited; six are.
  items({0.9f});
  int before = emb.count();
  auto five = blog::cite_blocks("one two three four five", {0}, pool, emb.slot);
  EXPECT_TRUE((*five)[0].cites.empty());
  EXPECT_EQ(emb.count(), before);
  ASSERT_TRUE(blog::cite_blocks("one two three four five six", {0}, pool, emb.slot));
  EXPECT_EQ(emb.count(), before + 1);
  blog::EmbedderSlot empty;
  EXPECT_EQ(blog::cite_blocks(para, {0}, pool, empty).error(), "The search model isn't loaded");
}

TEST_F(Cite, NumbersBringItemsAndTablesPassCitations) {
  // The 40th item holds 2.3 GB; the section's own item does not.
  std::string p = "Peak memory use fell to 2.3 GB today.";
  FakeEmbedder e{{{p, [] { std::vector<float> v(8, 0); v[0] = 1; return v; }()}}};
  items(std::vector<float>(40, 0.1f));
  pool.sources[39].text = "the heap now peaks at 2.3 GB";
  pool.vecs[39] = at_cosine(0.40f, 1);
  auto b = blog::cite_blocks(p, {0}, pool, e.slot);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0].cites, (std::vector<std::string>{"s39"}));  // 0.40 + 0.08 for the number

  // A table's citation goes to the prose before it, else after it, else nowhere.
  std::string table = "| before | after | gain | note | here | now |";
  FakeEmbedder t{{{table, [] { std::vector<float> v(8, 0); v[0] = 1; return v; }()}}};
  items({0.9f});
  auto cited = [&](const std::string& text) {
    std::vector<std::vector<std::string>> out;
    auto blocks = blog::cite_blocks(text, {0}, pool, t.slot);
    for (const auto& bl : *blocks) out.push_back(bl.cites);
    return out;
  };
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(cited("Intro.\n\n" + table), (V{{"s0"}, {}}));
  EXPECT_EQ(cited(table + "\n\n## Head\n\nAfter."), (V{{}, {}, {"s0"}}));
  EXPECT_EQ(cited(table), (V{{}}));
}

TEST_F(Cite, FillSectionSources) {
  items({0.9f, 0.44f, 0.5f, 0.46f});
  blog::OutlineSection s{"Head", {"point"}, {"S9", "s1"}, {}};
  FakeEmbedder e{{{"Head\npoint", [] { std::vector<float> v(8, 0); v[0] = 1; return v; }()}}};
  ASSERT_TRUE(blog::fill_section_sources(s, pool, std::nullopt, e.slot));
  EXPECT_EQ(s.source_ids, (std::vector<std::string>{"s1", "s0", "s2"}));
  blog::OutlineSection only{"Head", {"point"}, {"S9", "s1"}, {}};
  ASSERT_TRUE(blog::fill_section_sources(only, pool, std::vector<size_t>{1}, e.slot));
  EXPECT_EQ(only.source_ids, (std::vector<std::string>{"s1"}));
}

TEST(BlogAssemble, FootnotesInBothLanguages) {
  blog::Pool pool;
  pool.sources = {item("c-1", "commit", "x"), item("n-1", "note", "x"), item("m-1", "meeting", "x"),
                  item("d:docs/setup.md#0", "doc", "x"), item("d:README.md#0", "doc", "x")};
  pool.sources[3].title = "docs/setup.md › Install › macOS";
  pool.sources[3].ref = "docs/setup.md";
  pool.sources[4].title = "README.md";
  pool.sources[4].ref = "README.md";
  std::vector<blog::PostSection> secs(2);
  secs[0].heading = "One";
  secs[0].blocks = {{"Latency fell to 120 ms.  ", {"c-1", "n-1"}}, {"No source.", {}}};
  secs[1].heading = "Two";
  secs[1].blocks = {{"Again.", {"n-1", "m-1"}}, {"Docs.", {"d:docs/setup.md#0", "d:README.md#0"}}};
  auto [md, cited] = blog::assemble("Title", secs, pool, false);
  EXPECT_EQ(md,
            "# Title\n\n## One\n\nLatency fell to 120 ms.[^1][^2]\n\nNo source.\n\n## Two\n\nAgain.[^2][^3]\n\nDocs.[^4][^5]\n"
            "\n## Nguồn\n\n"
            "[^1]: Commit `1a2b3c4` (01/05/2024): T c-1\n"
            "[^2]: Ghi chú ngày 01/05/2024: T n-1\n"
            "[^3]: Buổi họp \"T m-1\", 01/05/2024\n"
            "[^4]: `docs/setup.md`, mục \"macOS\"\n"
            "[^5]: `README.md`\n");
  EXPECT_EQ(cited.size(), 5u);
  auto en = blog::assemble("Title", secs, pool, true).first;
  EXPECT_NE(en.find("[^1]: Commit `1a2b3c4` (2024-05-01): T c-1\n[^2]: Note, 2024-05-01: T n-1\n"), std::string::npos);
  EXPECT_NE(en.find("[^4]: `docs/setup.md`, section \"macOS\"\n"), std::string::npos);
  secs[0].blocks = {{"Plain.", {}}};
  secs[1].blocks = {};
  auto none = blog::assemble("T", secs, pool, true);
  EXPECT_EQ(none.first, "# T\n\n## One\n\nPlain.\n\n## Two\n\n\n");
  EXPECT_TRUE(none.second.empty());
}

// ---- whole requests over a project on disk ----

struct Requests : ::testing::Test {
  TempDir tmp;
  fs::path root = tmp.path / "data";
  fs::path folder = tmp.path / "repo";
  FakeEmbedder emb;
  ScriptedWriter writer;
  Events events;
  blog::Ctx ctx;

  void SetUp() override {
    util::Json meta = {{"date", "2024-05-01"}, {"diff", "+ cache.put(frame)"}, {"short", "1a2b3c4"}};
    auto p = project_with(
        root, folder,
        {entry("c-1", "commit", "Cache the decoder output", "The decoder cache cut latency from 480 ms to 120 ms.", 1714550000, meta),
         entry("m-1", "meeting", "Worker review", "We moved decoding into one worker thread.", 1714700000,
               {{"date", "2024-05-03"}}),
         entry("n-1", "note", "Memory budget", "Peak memory fell to 2.3 GB after the change.", 1714900000,
               {{"date", "2024-05-05"}})});
    write_file(folder / "docs/setup.md", "# Setup\n\n## Install\n\nRun make install to build the queue service.\n");
    ctx.root = root;
    ctx.project = p;
    ctx.embedder = emb.slot;
    ctx.emit = events.emit();
    ctx.gen = writer.generator();
  }
};

TEST_F(Requests, WholePostGolden) {
  blog::Outline o;
  o.title = "Faster decoding";
  o.sections = {{"The slow decoder", {"Latency was 480 ms."}, {"c-1"}, {}},
                {"One worker thread", {"Decoding moved into a worker."}, {"m-1", "S9", "c-1"}, {}},
                {"Memory after the change", {"Memory fell to 2.3 GB."}, {"n-1", "c-1"}, {}}};
  writer.say("## The slow decoder\n\nThe decoder cache cut latency from 480 ms to 120 ms [S1].\n\nShort one here.");
  writer.say("Decoding moved into one worker thread, which keeps the decoder off the loop.\n\n| decoder | worker | latency | cache |");
  writer.say("Peak memory fell to 2.3 GB after the change. It is a robust design.\n\nThe decoder cache and the worker thread stay.\n\n**Sources:**\n- c-1");
  auto post = blog::write_post(ctx, "run-1", o, blog::Lang::En, std::nullopt);
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->markdown,
            "# Faster decoding\n"
            "\n## The slow decoder\n\nThe decoder cache cut latency from 480 ms to 120 ms.[^1]\n\nShort one here.\n"
            "\n## One worker thread\n\nDecoding moved into one worker thread, which keeps the decoder off the loop.[^2][^1]\n\n"
            "| decoder | worker | latency | cache |\n"
            "\n## Memory after the change\n\nPeak memory fell to 2.3 GB after the change.[^3]\n\n"
            "The decoder cache and the worker thread stay.[^1]\n"
            "\n## Sources\n\n"
            "[^1]: Commit `1a2b3c4` (2024-05-01): Cache the decoder output\n"
            "[^2]: Meeting \"Worker review\", 2024-05-03\n"
            "[^3]: Note, 2024-05-05: Memory budget\n");
  ASSERT_EQ(post->sections.size(), 3u);
  EXPECT_FALSE(post->cancelled);
  EXPECT_EQ(post->sections[1].source_ids, (std::vector<std::string>{"m-1", "c-1"}));
  EXPECT_TRUE(post->sections[0].flags.empty());
  EXPECT_EQ(post->sections[2].text, "Peak memory fell to 2.3 GB after the change.\n\nThe decoder cache and the worker thread stay.");
  // The second prompt continues from the first section and knows its numbers.
  const auto& calls = *writer.calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].user.find("\"Short one here.\""), std::string::npos);
  EXPECT_NE(calls[1].user.find("(don't repeat them): 480 ms, 120 ms\n"), std::string::npos);
  EXPECT_TRUE(calls[0].system.ends_with("\n\nMatter-of-fact tone, first person (\"I\")."));
  EXPECT_EQ(calls[0].max_tokens, 720u);
  EXPECT_FLOAT_EQ(calls[0].temperature, 0.3f);
  auto progress = events.named("blog-progress");
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.back()["final"], true);
  EXPECT_EQ(progress.back()["sectionIndex"], -1);
  EXPECT_EQ(progress.back()["markdown"], post->markdown);
  EXPECT_EQ(util::dump_json(to_json(*post)).substr(0, 45), R"({"title":"Faster decoding","sections":[{"head)");
}

TEST_F(Requests, CancelInTheThirdSection) {
  blog::Outline o;
  o.title = "Five";
  for (int i = 0; i < 5; ++i) o.sections.push_back({"Part " + std::to_string(i), {"point"}, {"n-1"}, {}});
  for (int i = 0; i < 5; ++i) writer.say("Section text number " + std::to_string(i) + " is written here.");
  *writer.before = [](size_t k) {
    if (k == 2) blog::CANCEL = true;
  };
  auto post = blog::write_post(ctx, "run-2", o, blog::Lang::En, "formal");
  ASSERT_TRUE(post) << post.error();
  EXPECT_TRUE(post->cancelled);
  ASSERT_EQ(post->sections.size(), 3u);
  EXPECT_EQ(post->sections[2].text, "Section text number 2 is written here.");
  EXPECT_EQ(writer.calls->size(), 3u);
  EXPECT_TRUE((*writer.calls)[0].system.ends_with("first person plural (\"we\")."));
  std::vector<int> finished;
  for (const auto& p : events.named("blog-progress"))
    if (p["done"] == true) finished.push_back(p["sectionIndex"].get<int>());
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, -1}));
  EXPECT_EQ(events.named("blog-progress").back()["cancelled"], true);
  blog::CANCEL = false;
}

TEST_F(Requests, WriteFailures) {
  blog::Outline empty;
  empty.sections = {{"  ", {}, {}, {}}};
  EXPECT_EQ(blog::write_post(ctx, "r", empty, blog::Lang::En, std::nullopt).error(), "The outline has no sections.");
  // A failed generation ends the run; earlier sections are only in the events.
  auto o = three_sections();
  writer.say("First section is fine and long enough.");
  writer.replies->push_back(Err("Cloud writer: HTTP 500: boom"));
  EXPECT_EQ(blog::write_post(ctx, "r", o, blog::Lang::En, std::nullopt).error(), "Cloud writer: HTTP 500: boom");
  // A Vietnamese section that comes out in English is written once more.
  writer.say("This came out in English, sadly, again.");
  writer.say("Lần này viết bằng tiếng Việt rồi.");
  o.sections.resize(1);
  auto post = blog::write_post(ctx, "r", o, blog::Lang::Vi, std::nullopt);
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->sections[0].text, "Lần này viết bằng tiếng Việt rồi.");
  EXPECT_TRUE(writer.calls->back().user.ends_with(
      "\n\nViết bằng tiếng Việt (tư liệu tiếng Anh thì diễn đạt lại bằng tiếng Việt)."));
}

TEST_F(Requests, OutlineRetriesUnderTheGrammar) {
  writer.say("I think the post should cover the cache.");
  writer.say(R"({"title":"Caching The Decoder","sections":[{"heading":"The Slow Decoder","points":["Latency was 480 ms.","It used 9 GB."],"sources":["S1"]},{"heading":"## Results","points":["Down to 120 ms."],"sources":["S2","S3"]}]})");
  auto r = blog::make_outline(ctx, "  decoder cache ", blog::Lang::En, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const auto& calls = *writer.calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].grammar);
  EXPECT_FLOAT_EQ(calls[0].temperature, 0.3f);
  EXPECT_EQ(calls[1].grammar, std::string(blog::outline_grammar()));
  EXPECT_FLOAT_EQ(calls[1].temperature, 0.0f);
  EXPECT_TRUE(calls[1].user.ends_with(
      "\n\nThe previous reply was unusable (no JSON object in the reply). Reply with JSON in exactly the format above."));
  EXPECT_TRUE(calls[0].user.starts_with(
      "Project: Demo\nTopic of the post: decoder cache\n\nMATERIAL (each item has a code S1, S2, …):\n\n[S1] "));
  EXPECT_EQ(r->outline.title, "Caching The decoder");  // only the topic's own words are lowered
  EXPECT_EQ(r->outline.sections[0].heading, "The Slow decoder");
  EXPECT_EQ(r->outline.sections[1].heading, "Results");
  EXPECT_EQ(r->outline.sections[0].flags, (std::vector<std::string>{"9 GB"}));
  EXPECT_EQ(r->sources.size(), 3u);  // the journal items; the setup page is unrelated
  EXPECT_EQ(r->sources[0].id, "c-1");  // the commit names the decoder and the cache
  EXPECT_EQ(r->embedded, 4u);
  auto index = events.named("blog-index");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(util::dump_json(index[1]), R"({"projectId":"demo-abc123","done":4,"total":4})");

  // The second request embeds nothing and says nothing.
  writer.say(R"({"title":"T","sections":[{"heading":"A"},{"heading":"B"}]})");
  auto again = blog::make_outline(ctx, "decoder cache", blog::Lang::En, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->embedded, 0u);
  EXPECT_EQ(events.named("blog-index").size(), 2u);
}

TEST_F(Requests, OutlineFailures) {
  writer.say("nope");
  writer.say("still nope");
  EXPECT_EQ(blog::make_outline(ctx, "x", blog::Lang::En, std::nullopt).error(),
            "The writer didn't return a usable outline (no JSON object in the reply). Try again or pick another writer.");
  // The local runtime refusing the grammar: the second attempt runs free-form.
  writer.say("nope");
  writer.replies->push_back(Err("grammar: failed to parse"));
  writer.say(R"({"title":"T","sections":[{"heading":"A"},{"heading":"B"}]})");
  ASSERT_TRUE(blog::make_outline(ctx, "x", blog::Lang::En, std::nullopt));
  EXPECT_FALSE(writer.calls->back().grammar);
  // Documents always count; without them a late cut-off leaves nothing.
  ASSERT_TRUE(blog::make_outline(ctx, "x", blog::Lang::En, 1800000000).error().starts_with("script ran out"));
  fs::remove_all(folder / "docs");
  EXPECT_EQ(blog::make_outline(ctx, "x", blog::Lang::En, 1800000000).error(), "No journal entries in that period.");
}

// ---- the commands ----

struct Commands : ::testing::Test {
  TempDir tmp;
  host::AppHandle app;
  dispatch::Dispatcher d;
  void SetUp() override {
    setenv("XDG_DATA_HOME", tmp.path.c_str(), 1);
    static auto st = std::make_shared<state::AppState>();
    app.manage(st);
    blog::register_commands(d);
  }
  // Read as the bridge reads a body: a repeated key is kept for the reader.
  host::Answer call(const std::string& name, const std::string& json) {
    auto body = util::parse_json_lenient(json);
    auto req = invoke_request(name, body->value);
    req.duplicates = body->duplicates;
    auto a = dispatch_wait(d, app, std::move(req));
    return a ? std::move(*a) : host::Answer::of_error(kNotHandled);
  }
};

TEST_F(Commands, SaveCancelAndErrors) {
  fs::path target = tmp.path / "missing" / "folder" / "post.md";
  auto a = call("blog_save", util::dump_json({{"path", target.string()}, {"markdown", "# Post\n"}}));
  ASSERT_EQ(a.kind, host::Answer::Kind::Json) << a.error;
  EXPECT_EQ(a.json, target.string());
  std::ifstream f(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "# Post\n");
  // An existing file is replaced whole.
  call("blog_save", util::dump_json({{"path", target.string()}, {"markdown", "new"}}));
  std::ifstream g(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(g), {}), "new");
  fs::create_directories(tmp.path / "dir.md" / "x");
  auto bad = call("blog_save", util::dump_json({{"path", (tmp.path / "dir.md").string()}, {"markdown", "x"}}));
  EXPECT_EQ(bad.error, (tmp.path / "dir.md").string() + ": not a regular file");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 2);  // nothing left behind

  EXPECT_EQ(call("blog_cancel", "{}").kind, host::Answer::Kind::Json);
  EXPECT_TRUE(blog::CANCEL.load());
  blog::CANCEL = false;

  EXPECT_EQ(call("blog_outline", R"({"projectId":"none","topic":"x","language":"en","writer":{"kind":"local"}})").error,
            "Project not found");
  EXPECT_EQ(call("blog_write", R"({"projectId":"none","runId":"r","outline":[],"language":"en","writer":{"kind":"local"}})").error,
            "invalid args `outline` for command `blog_write`: invalid type: sequence, expected struct Outline");
  EXPECT_EQ(call("blog_write", R"({"projectId":"none","runId":"r","outline":{"title":"a","title":"b"},"language":"en","writer":{"kind":"local"}})").error,
            "invalid args `outline` for command `blog_write`: duplicate field `title`");
}

TEST_F(Commands, SaveRefusesAPathThatIsNotAbsolute) {
  fs::path here = fs::current_path();
  fs::path cwd = tmp.path / "cwd";
  fs::create_directories(cwd);
  fs::current_path(cwd);
  for (std::string path : {"", "post.md", "out/post.md"}) {
    auto a = call("blog_save", util::dump_json({{"path", path}, {"markdown", "x"}}));
    EXPECT_EQ(a.error, "save " + path + ": not an absolute path");
  }
  fs::current_path(here);
  EXPECT_TRUE(fs::is_empty(cwd));
}

}  // namespace
