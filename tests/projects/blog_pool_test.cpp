// The material pool from a journal and documents on disk, with its
// embedding cache, against a counting embedder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "blog_support.h"

namespace fs = std::filesystem;
using namespace blog_test;

namespace {

// Projects are laid out in a temporary folder and built into pools, to fix how journal entries and
// documents become sources and when a vector comes from the cache. project_with writes the project
// and its journal, document files go into the project folder, and build then runs load_pool with
// the counting embedder. Keys lie in embed.json and vectors in embed.bin, so a test can damage one
// file and see whether the next build embeds again. The embedder's count adds up over the builds
// of one test, while the progress list starts afresh with each build.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> ids(const blog::Pool& p) {
  std::vector<std::string> out;
  for (const auto& s : p.sources) out.push_back(s.id);
  return out;
}

// Members are initialised in order, so tmp must stay ahead of root and folder, which use its path.
// GoogleTest makes a new fixture for each test, so counts start at zero.
struct PoolFixture : ::testing::Test {
  TempDir tmp;
  fs::path root = tmp.path / "data";
  fs::path folder = tmp.path / "repo";
  FakeEmbedder emb;
  std::vector<std::pair<size_t, size_t>> progress;

  void SetUp() override { fs::create_directories(folder); }
  Result<blog::Pool> build(const journal::Project& p) {
    progress.clear();
    return blog::load_pool(root, p, emb.slot, [&](size_t d, size_t t) { progress.emplace_back(d, t); });
  }
  fs::path cache(const char* name) { return journal::project_dir(root, "demo-abc123") / name; }
};

TEST_F(PoolFixture, JournalItems) {
  util::Json meta = {{"date", "2024-05-01"}, {"diff", std::string(1500, 'd')}, {"hash", "abc"}, {"short", "1a2b3c4"},
                     {"stat", "2 files changed"}};
  std::string long_body;  // 301 words over three lines
  for (int i = 0; i < 3; ++i) long_body += words(i == 2 ? 101 : 100) + "\n";
  // The limit is 300 words and long text is divided at line ends. n-1 with 300 words stays whole;
  // n-2 closes after 200, as its third line would bring 301; n-3 has its 301 words on a single
  // line and cannot be divided.
  auto p = project_with(root, folder,
                        {entry("c-1", "commit", "Speed up cache", "Line one\nline two", 1714550000, meta),
                         entry("c-2", "commit", "Bare commit", "", 1714550000),
                         entry("n-1", "note", "Short note", words(300), 1714550000),
                         entry("n-2", "note", "Long note", long_body, 1714550000),
                         entry("n-3", "note", "One line", words(301), 1714550000),
                         entry("m-1", "meeting", "Standup", "talked", 1714550000, {{"date", 5}})});
  auto pool = build(p);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(ids(*pool), (std::vector<std::string>{"c-1", "c-2", "n-1", "n-2#0", "n-2#1", "n-3", "m-1"}));
  const auto& c = pool->sources[0];
  EXPECT_EQ(c.text, "Speed up cache\n\nLine one\nline two\n\nFiles: 2 files changed");
  EXPECT_EQ(c.snippet, "Line one line two");
  // The short hash is preferred to the full one in meta.
  EXPECT_EQ(c.ref, "1a2b3c4");
  EXPECT_EQ(c.date, "2024-05-01");
  EXPECT_EQ(c.diff, std::string(1200, 'd') + "…");
  EXPECT_EQ(pool->sources[1].text, "Bare commit");
  EXPECT_EQ(pool->sources[1].snippet, "");
  // A date that is not a string: the local day of the time.
  EXPECT_EQ(pool->sources[6].date, blog::local_date(1714550000));
  EXPECT_EQ(pool->sources[3].text, util::trimmed(words(100) + "\n" + words(100)));
  EXPECT_EQ(pool->vecs.size(), pool->sources.size());
  EXPECT_EQ(pool->vecs[0].size(), blog::kDims);
}

TEST_F(PoolFixture, TheSecondBuildEmbedsNothing) {
  auto p = project_with(root, folder,
                        {entry("n-1", "note", "Cache", "the cache warms up", 1), entry("n-2", "note", "Queue", "a queue", 2)});
  write_file(folder / "README.md", "# Demo\n\nInstall it with make.\n");
  auto first = build(p);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(emb.count(), 3);
  // One call comes before the work starts and one after each embedded text.
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  std::string bin = read_all(cache("embed.bin"));
  // 1024 dimensions of four bytes make 4096 bytes a vector.
  EXPECT_EQ(bin.size(), 3u * 4096);
  auto index = util::parse_json(read_all(cache("embed.json")));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->dump().substr(0, 22), R"({"dims":1024,"keys":[")");
  // The key hashes title, one line feed and body, written as 16 hex digits, so editing either part
  // makes the item miss the cache.
  EXPECT_EQ((*index)["keys"][0], fmt::format("{:016x}", blog::fnv1a("Cache\nthe cache warms up")));
  auto stamp = fs::last_write_time(cache("embed.bin"));

  auto second = build(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(emb.count(), 3);  // nothing embedded again
  // With nothing left to embed the total is 0, yet progress is still reported once. The unchanged
  // time stamp checked next shows that the vectors are not rewritten.
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{0, 0}}));
  EXPECT_EQ(fs::last_write_time(cache("embed.bin")), stamp);
  EXPECT_EQ(second->vecs, first->vecs);

  // One byte short: the whole cache counts as empty.
  std::ofstream(cache("embed.bin"), std::ios::binary | std::ios::trunc) << bin.substr(0, bin.size() - 1);
  ASSERT_TRUE(build(p));
  EXPECT_EQ(emb.count(), 6);
  EXPECT_EQ(read_all(cache("embed.bin")).size(), 3u * 4096);

  // Vectors of the right size that are not the ones the index was written
  // with (a crash between the two writes): empty too, never read under the
  // wrong keys.
  bin = read_all(cache("embed.bin"));
  // Moving the first vector to the end keeps the size at 3 × 4096, so a size check cannot notice
  // it; the contents have to be tied to the index. The temporary stream closes at the end of the
  // statement, before the build reads the file.
  std::ofstream(cache("embed.bin"), std::ios::binary | std::ios::trunc) << bin.substr(4096) + bin.substr(0, 4096);
  auto third = build(p);
  ASSERT_TRUE(third);
  EXPECT_EQ(emb.count(), 9);
  EXPECT_EQ(third->vecs, first->vecs);
}

TEST_F(PoolFixture, CacheFollowsTheJournal) {
  // n-1 and n-2 have the same title and body, hence the same key.
  auto p = project_with(root, folder,
                        {entry("n-1", "note", "Same", "text", 1), entry("n-2", "note", "Same", "text", 2),
                         entry("n-3", "note", "Other", "text", 3)});
  ASSERT_TRUE(build(p));
  EXPECT_EQ(emb.count(), 3);  // both copies are embedded
  auto keys = util::parse_json(read_all(cache("embed.json")));
  EXPECT_EQ((*keys)["keys"].size(), 2u);  // listed once
  // Fewer vectors than items: every later build rewrites, embedding nothing.
  ASSERT_TRUE(build(p));
  EXPECT_EQ(emb.count(), 3);
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{0, 0}}));

  // A removed entry's key leaves the cache.
  ASSERT_TRUE(journal::save_journal(root, p.id, {entry("n-3", "note", "Other", "text", 3)}));
  ASSERT_TRUE(build(p));
  EXPECT_EQ(emb.count(), 3);
  EXPECT_EQ((*util::parse_json(read_all(cache("embed.json"))))["keys"].size(), 1u);
  EXPECT_EQ(read_all(cache("embed.bin")).size(), 4096u);
}

TEST_F(PoolFixture, Failures) {
  auto p = project_with(root, folder, {});
  EXPECT_EQ(build(p).error(), "Nothing to write from yet: the journal is empty and the project has no docs.");
  p = project_with(root, folder, {entry("n-1", "note", "A", "b", 1)});
  blog::CANCEL = true;
  EXPECT_EQ(build(p).error(), "cancelled");
  // CANCEL is global, so a flag left set would cancel the later builds too. The check above is not
  // fatal, which lets this reset run even after a mismatch.
  blog::CANCEL = false;
  EXPECT_FALSE(fs::exists(cache("embed.json")));
  blog::EmbedderSlot empty;
  EXPECT_EQ(blog::load_pool(root, p, empty, {}).error(), "The search model isn't loaded");
  // A cache that cannot be written fails the build with the writer's message.
  fs::create_directories(cache("embed.bin"));
  // A directory with something in it cannot be replaced by renaming a file over it, so the write
  // is bound to fail.
  fs::create_directories(cache("embed.bin") / "x");
  auto r = build(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cache("embed.bin").string() + ": not a regular file");
  // A failed write of the vectors must leave no index behind that names vectors which are not
  // there.
  EXPECT_FALSE(fs::exists(cache("embed.json")));
  // A pipe in the cache's place is not waited on: the cache reads as empty.
  fs::remove_all(cache("embed.bin"));
  // Opening a pipe for reading normally blocks until a writer appears, so the loader has to notice
  // the file type first.
  ASSERT_EQ(::mkfifo(cache("embed.json").c_str(), 0600), 0);
  EXPECT_FALSE(blog::load_cache(cache("embed.json").parent_path()).vecs.size());
}

TEST_F(PoolFixture, DocumentsAndChunks) {
  // In the top folder README.txt and CHANGELOG are taken, but not LICENSE.md or notes.txt; under
  // docs, code.txt is left out as it is not Markdown. Hidden folders and node_modules are passed
  // over.
  write_file(folder / "README.txt", "readme text\n");
  write_file(folder / "CHANGELOG", "changes\n");
  write_file(folder / "LICENSE.md", "license\n");
  write_file(folder / "notes.txt", "notes\n");
  write_file(folder / "empty.md", "  \n");
  write_file(folder / "docs/setup.md", "# Setup\n\n## Install\n\n### macOS\n\nbrew install\n\n## Run\n\nmake run\n");
  write_file(folder / "docs/node_modules/x.md", "x\n");
  write_file(folder / "docs/.hidden/x.md", "x\n");
  write_file(folder / "docs/1/2/3/4/5/deep.md", "five below\n");
  write_file(folder / "docs/1/2/3/4/5/6/deeper.md", "six below\n");
  write_file(folder / "docs/code.txt", "not markdown\n");
  auto docs = blog::collect_docs(folder);
  std::vector<std::string> paths;
  for (const auto& [rel, text] : docs) paths.push_back(rel);
  // Paths sort by byte value: capitals before small letters, digits before letters.
  EXPECT_EQ(paths, (std::vector<std::string>{"CHANGELOG", "README.txt", "docs/1/2/3/4/5/deep.md", "docs/setup.md"}));

  auto p = project_with(root, folder, {});
  auto pool = build(p);
  ASSERT_TRUE(pool) << pool.error();
  const auto& setup = pool->sources.back();
  EXPECT_EQ(setup.id, "d:docs/setup.md#0");
  EXPECT_EQ(setup.kind, "doc");
  EXPECT_EQ(setup.ref, "docs/setup.md");
  // The short chunks run on: one chunk, under the last heading path.
  EXPECT_EQ(setup.title, "docs/setup.md › Setup › Run");
  // The heading line goes and each line feed becomes a space: one after "brew install" and one for
  // each blank line around the removed "## Run" make three.
  EXPECT_EQ(setup.snippet, "brew install   make run");  // blank lines joined as they are
  EXPECT_EQ(setup.date, "");
  EXPECT_EQ(setup.ts, 0u);
}

TEST_F(PoolFixture, LinksAreNotFollowed) {
  write_file(folder / "README.md", "# Demo\n");
  write_file(folder / "docs/v2/guide.md", "# Guide\n");
  write_file(tmp.path / "elsewhere/secret.md", "# Not ours\n");
  fs::create_directory_symlink("v2", folder / "docs/latest");
  // These ten links lead back to their own folder, so following them would multiply the paths at
  // each level.
  for (int i = 0; i < 10; ++i) fs::create_directory_symlink(".", folder / ("docs/v2/self" + std::to_string(i)));
  fs::create_symlink("v2/guide.md", folder / "docs/again.md");
  fs::create_symlink(tmp.path / "elsewhere/secret.md", folder / "NOTES.md");
  fs::create_directory_symlink(tmp.path / "elsewhere", folder / "spec");
  std::vector<std::string> paths;
  for (const auto& [rel, text] : blog::collect_docs(folder)) paths.push_back(rel);
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "docs/v2/guide.md"}));
}

TEST(BlogChunks, Markdown) {
  // Shows a chunk as [heading path|word count]. Heading lines are part of the text, so "# A" adds
  // two words: 60 + 2 = 62.
  auto paths = [](std::string_view md) {
    std::string out;
    for (const auto& [h, t] : blog::chunk_markdown(md)) out += "[" + h + "|" + std::to_string(util::count_words(t)) + "]";
    return out;
  };
  std::string w60 = words(60);
  // A chunk of 60 words closes before the next heading.
  EXPECT_EQ(paths("# A\n" + w60 + "\n## B\n" + w60 + "\n### C\n" + w60 + "\n## D\nend\n"),
            "[A|62][A › B|62][A › B › C|62][A › D|3]");
  EXPECT_EQ(paths("# Only\n"), "[Only|2]");
  EXPECT_EQ(blog::chunk_markdown("# Only\n")[0].second, "# Only");
  // 50 + 2 = 52 words are too few to close at a heading, so they join the next chunk: 52 + 2 + 1 =
  // 55. The path follows the last heading, and B, on the same level, replaces A.
  EXPECT_EQ(paths("# A\n" + words(50) + "\n# B\nmore\n"), "[B|55]");
  // A # line inside a code fence opens no section; the six words include both fence marks.
  EXPECT_EQ(paths("```\n## not a heading\n```\n"), "[|6]");
  EXPECT_EQ(paths("## Trailing ##\ntext\n"), "[Trailing|4]");
  // 250 words wait for a blank line; 310 close before the line that passes 300.
  EXPECT_EQ(paths(words(150) + "\n" + words(100) + "\n" + words(10) + "\n\nnext\n"), "[|260][|1]");
  EXPECT_EQ(paths(words(150) + "\n" + words(100) + "\n" + words(60) + "\n"), "[|250][|60]");
  // A single line is not split, even past the limit.
  EXPECT_EQ(paths(words(400) + "\n"), "[|400]");
}

}  // namespace
