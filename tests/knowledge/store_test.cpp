/*
 * Follows the store through its life on disk: start without a file, saving after an edit, recovery
 * from a damaged file, failed writes and the final flush. An edit changes memory first and writes
 * the file at once, while a lookup only raises counters, marks the store dirty and leaves the
 * writing to a flush. The tests watch both sides, the snapshot in memory and the files in the
 * test's folder. They run in one process on one store, so each starts by pointing it at a fresh
 * path.
 */
#include "knowledge/store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "knowledge/edits.h"
#include "knowledge_support.h"

namespace fs = std::filesystem;
using knowledge::Store;

namespace {

// The directory order is unspecified, so callers check that there is exactly one match before they
// use the first.
std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("knowledge.json.bad-")) out.push_back(e.path());
  return out;
}

size_t records(const Store& s) {
  return s.memories.size() + s.terms.size() + s.tm.size() + s.mistakes.size() + s.domains.size();
}

}  // namespace

TEST_F(KnowledgeTest, MissingFileStartsEmptyAndWritesNothingUntilAnEdit) {
  EXPECT_EQ(util::dump_json(to_json(knowledge::snapshot())),
            R"({"memories":[],"terms":[],"tm":[],"mistakes":[],"domains":[]})");
  // An earlier test in the process may have started the flusher already, so the lookup is checked
  // against this value and not against false.
  bool flusher = knowledge::detail::flusher_started();
  auto l = knowledge::lookup("anything at all here", "English", "Vietnamese", "");
  EXPECT_FALSE(l.exact);
  EXPECT_TRUE(l.pairs.empty());
  EXPECT_FALSE(knowledge::detail::dirty());
  EXPECT_EQ(knowledge::detail::flusher_started(), flusher);
  // The store is clean after a lookup without hits, so even an explicit flush creates no file.
  knowledge::flush();
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(knowledge::upsert_term({.source = "cue", .target = "tín hiệu"}));
  auto saved = knowledge::read_store_file(file_text());
  EXPECT_EQ(saved.problem, "");
  ASSERT_EQ(saved.store.terms.size(), 1u);
  // The temporary name used while writing must be gone once the edit returns.
  EXPECT_FALSE(fs::exists(dir.path / "knowledge.json.tmp"));
}

TEST_F(KnowledgeTest, WithoutAFileEveryEditSucceedsInMemory) {
  // Drops the path that SetUp gave. The edits below still report success, and the folder stays
  // empty.
  knowledge::init({});
  ASSERT_TRUE(knowledge::upsert_memory({.text = "likes green tea"}));
  ASSERT_TRUE(knowledge::record_correction("a b c", "x", "y", "English", "French", ""));
  EXPECT_EQ(knowledge::snapshot().memories.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// A damaged file is kept aside untouched and whatever could be read stays.
TEST_F(KnowledgeTest, DamagedFilesAreMovedAsideAndReadableRecordsKept) {
  const std::string term1 = R"({"id":"t1","source":"cue","target":"tín hiệu"})";
  const std::string term2 = R"({"id":"t2","source":"gain","target":"độ lợi"})";
  struct Case {
    const char* name;
    std::string text;
    size_t kept;       // records read
    bool damaged;
  };
  // Damage costs as little as possible. With streak -1 only that mistake goes, and the other
  // mistake and the term remain, which makes two. In the cut-off text the second term ends after
  // 20 bytes and the finished first one is kept. Unknown or absent keys are no damage, so those
  // two files must stay as they are.
  const Case cases[] = {
      {"sound, with unknown keys", R"({"terms":[)" + term1 + R"(],"extra":{"a":[1]},"memories":[{"text":"x","new":1}]})", 2, false},
      {"lacking keys", R"({"terms":[{"source":"only"}]})", 1, false},
      {"streak -1", R"({"mistakes":[{"wrong":"a","streak":-1},{"wrong":"b"}],"terms":[)" + term1 + "]}", 2, true},
      {"hits null", R"({"terms":[{"source":"bad","hits":null},)" + term2 + "]}", 1, true},
      {"key twice in a record", R"({"terms":[{"source":"a","source":"b"},)" + term1 + "]}", 1, true},
      {"list twice", R"({"terms":[)" + term1 + R"(],"terms":[)" + term2 + "]}", 1, true},
      {"list of the wrong kind", R"({"terms":{"a":1},"domains":[{"key":"k"}]})", 1, true},
      {"record of the wrong kind", R"({"tm":[5,[1],{"source":"s"}]})", 1, true},
      {"cut off", R"({"terms":[)" + term1 + "," + term2.substr(0, 20), 1, true},
      {"invalid UTF-8", R"({"terms":[)" + term1 + R"(,{"source":"a)" + "\xff" + R"("}]})", 1, true},
      {"trailing text", R"({"terms":[)" + term1 + "]} x", 1, true},
      {"not an object", "[1,2]", 0, true},
      {"empty", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::path f = d.path / "knowledge.json";
    ASSERT_TRUE(util::write_atomic(f, c.text));
    // Capturing starts before init, because the message about a damaged file is printed while it
    // loads.
    testing::internal::CaptureStderr();
    knowledge::init(f);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(records(knowledge::snapshot()), c.kept);
    auto aside = set_aside(d.path);
    if (!c.damaged) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(log, "");
      // A sound file is not rewritten on loading, even where it has unknown keys that a rewrite
      // would lose.
      EXPECT_EQ(*util::read_file(f), c.text);
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    // The copy set aside has the original bytes, including the invalid UTF-8, so nothing is lost
    // by the repair.
    EXPECT_EQ(*util::read_file(aside[0]), c.text);
    EXPECT_TRUE(log.starts_with("[knowledge] ")) << log;
    EXPECT_NE(log.find("moved to"), std::string::npos) << log;
    // What was kept is on disk again, in a sound file.
    auto now = knowledge::read_store_file(*util::read_file(f));
    EXPECT_EQ(now.problem, "");
    EXPECT_EQ(records(now.store), c.kept);
  }
  // The last case left the store on a path in its own folder; this returns it to the fixture's
  // file.
  knowledge::init(file);
}

TEST_F(KnowledgeTest, FailedWritesAnswerTheirMessageKeepTheChangeAndAreRetried) {
  ASSERT_TRUE(knowledge::upsert_term({.source = "one", .target = "un"}));
  // Something that is not a file took the store's place.
  fs::remove(file);
  // Puts a directory with something in it where the file was, so the write cannot succeed until
  // the whole tree is removed below.
  fs::create_directories(file / "inside");
  auto r = knowledge::upsert_term({.source = "two", .target = "deux"});
  ASSERT_FALSE(r);
  const std::string refused = "write knowledge: " + file.string() + ": not a regular file";
  EXPECT_EQ(r.error(), refused);
  // The error tells the caller that the file is behind, not that the edit was undone: both terms
  // are in memory, and the dirty flag keeps the second one due for writing.
  EXPECT_EQ(knowledge::snapshot().terms.size(), 2u);
  EXPECT_TRUE(knowledge::detail::dirty());

  // Each background flush reports the failure once and keeps trying.
  for (int tick = 0; tick < 2; ++tick) {
    testing::internal::CaptureStderr();
    knowledge::flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[knowledge] " + refused + "\n");
  }
  // With the obstacle gone, the next flush needs no new edit to bring both terms to disk.
  fs::remove_all(file);
  knowledge::flush();
  EXPECT_FALSE(knowledge::detail::dirty());
  EXPECT_EQ(knowledge::read_store_file(file_text()).store.terms.size(), 2u);
  // No temporary file of a failed write stays behind.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"knowledge.json"});
}

TEST_F(KnowledgeTest, ExitFlushWritesTheCountersOfLookupsAlone) {
  ASSERT_TRUE(knowledge::upsert_term({.source = "cue", .target = "tín hiệu", .source_lang = "English",
                                      .target_lang = "Vietnamese"}));
  // The term was added without an id, so the generated one is read back; the counter file below
  // uses it as its key.
  const std::string id = knowledge::snapshot().terms[0].id;
  auto l = knowledge::lookup("Take the cue.", "English", "Vietnamese", "");
  ASSERT_EQ(l.terms_used, 1u);
  EXPECT_TRUE(knowledge::detail::dirty());
  EXPECT_TRUE(knowledge::detail::flusher_started());
  EXPECT_EQ(knowledge::snapshot().terms[0].hits, 1u);
  // The lookup raised the hit count to 1 in memory only; this flush is what brings it to disk.
  knowledge::flush();
  EXPECT_FALSE(knowledge::detail::dirty());
  // The counter goes to its own small file; the store is not rewritten for it.
  const fs::path hits = dir.path / "knowledge_hits.json";
  EXPECT_EQ(knowledge::read_store_file(file_text()).store.terms[0].hits, 0u);
  EXPECT_EQ(*util::read_file(hits), R"({"terms":{")" + id + R"(":1},"tm":{}})");
  // Read back at the next start, even where the store file holds less.
  knowledge::init(file);
  EXPECT_EQ(knowledge::snapshot().terms[0].hits, 1u);
  // The next whole write takes the counter in and spends the file.
  ASSERT_TRUE(knowledge::upsert_domain({.name = "Audio"}));
  EXPECT_EQ(knowledge::read_store_file(file_text()).store.terms[0].hits, 1u);
  EXPECT_FALSE(fs::exists(hits));
}

TEST_F(KnowledgeTest, EditsThatChangeNothingWriteNothing) {
  ASSERT_TRUE(knowledge::upsert_term({.source = "cue", .target = "tín hiệu"}));
  // With the file gone, any write would bring it back, so its absence shows that none of the calls
  // below wrote.
  fs::remove(file);
  EXPECT_TRUE(knowledge::delete_record("term", "no-such-id"));
  EXPECT_TRUE(knowledge::delete_record("no-such-kind", knowledge::snapshot().terms[0].id));
  EXPECT_TRUE(knowledge::review_mistake("no-such-id", true));
  // An id that matches no record is not taken as a new one. The call reports success and adds
  // nothing, unlike the call without an id above.
  EXPECT_TRUE(knowledge::upsert_term({.id = "no-such-id", .source = "x"}));
  EXPECT_TRUE(knowledge::upsert_memory({.id = "no-such-id", .text = "x"}));
  EXPECT_FALSE(fs::exists(file));
  // The counter-check: a deletion that does remove a record writes the file again.
  EXPECT_TRUE(knowledge::delete_record("term", knowledge::snapshot().terms[0].id));
  EXPECT_TRUE(fs::exists(file));
}

TEST(KnowledgeIds, UniqueAcrossThreadsAndHexadecimal) {
  constexpr int kThreads = 8, kEach = 2000;
  // Sized before the threads start, and each thread fills only its own list, so no lock is needed
  // here and the only contention is inside new_id().
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(knowledge::new_id());
    });
  // All threads must be done before their lists are read.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : made)
    for (const auto& id : v) {
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      all.insert(id);
    }
  // A set drops duplicates, so 8 times 2000 ids must leave 16000 entries; one repeat would make it
  // 15999.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}
