/*
 * Checks how vectors for corrections and memories are read from disk, written back, dropped when
 * their record changes and used for recall. Input files are built byte by byte with u32 and rec,
 * loaded through knowledge::init and compared as plain maps, while parse decodes saved files on
 * its own. Tests that embed text load a fake embedder, and those that index wait for the
 * background indexer to go idle before they look at results. The knowledge state is global, so a
 * test that points init at another folder has to point it back at the fixture's file.
 */
#include "knowledge/vectors.h"

#include <gtest/gtest.h>

#include <cstring>

#include "knowledge/edits.h"
#include "knowledge/recall.h"
#include "knowledge_support.h"

namespace fs = std::filesystem;
using knowledge::Memory;
using Map = std::map<std::string, std::vector<float>>;

namespace {

// Copies the value in the machine's own byte order, which is also how parse reads it back.
std::string u32(uint32_t v) {
  std::string b(4, '\0');
  std::memcpy(b.data(), &v, 4);
  return b;
}

// One record is key length in bytes, key, float count, raw floats. rec("a", {1, 2}) is 4 + 1 + 4 +
// 8 = 17 bytes.
std::string rec(const std::string& key, const std::vector<float>& v) {
  std::string b = u32(static_cast<uint32_t>(key.size())) + key + u32(static_cast<uint32_t>(v.size()));
  b.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  return b;
}

// An independent reader of the format, for checking what was written.
std::optional<Map> parse(const std::string& b) {
  Map m;
  size_t off = 0;
  // off stands at the start of a record on each round, so reaching the end exactly means the file
  // is whole. Empty input gives an empty map, not nullopt.
  while (off < b.size()) {
    if (b.size() - off < 4) return std::nullopt;
    uint32_t k;
    std::memcpy(&k, b.data() + off, 4);
    // The 8ull keeps the sum in 64 bits. In 32 bits a key length of 0xFFFFFFFF plus 8 would wrap
    // to 7 and pass the check.
    if (b.size() - off < 8ull + k) return std::nullopt;
    uint32_t n;
    std::memcpy(&n, b.data() + off + 4 + k, 4);
    // Checked before the vector is allocated, so a bogus count is refused without asking for
    // gigabytes.
    if (b.size() - off < 8ull + k + 4ull * n) return std::nullopt;
    std::vector<float> v(n);
    std::memcpy(v.data(), b.data() + off + 8 + k, 4ull * n);
    // A repeated key overwrites the earlier vector, the same rule the loader is held to below.
    m[b.substr(off + 4, k)] = v;
    off += 8ull + k + 4ull * n;
  }
  return m;
}

// Copies the vectors out while the callback runs, into an ordered map that compares directly with
// the expected one.
Map loaded() {
  Map m;
  knowledge::detail::with_vectors([&](const knowledge::detail::VectorMap& vm) { m = Map(vm.begin(), vm.end()); });
  return m;
}

// A failed ASSERT here leaves only this helper; the calling test goes on.
void store_ids(const fs::path& file, const std::vector<std::string>& tm_ids) {
  knowledge::Store s;
  for (const auto& id : tm_ids) s.tm.push_back({.id = id, .source = "source " + id});
  ASSERT_TRUE(knowledge::save(file, s));
}

}  // namespace

TEST_F(KnowledgeTest, VectorFileReading) {
  const std::vector<float> va{1, 2}, vb{0.5f, -0.25f, 3}, vc{7};
  // damaged stands for two outcomes at once: the file is set aside under a new name, and something
  // is logged.
  struct Case {
    const char* name;
    std::string bytes;
    Map want;
    bool damaged;
  };
  // Damage costs only the records from the break onwards. The record for "c" is 4 + 1 + 4 + 12 =
  // 21 bytes, so cutting it to 15 leaves one and a half of its three floats, and "a" and "b"
  // survive. The stray 0xFF byte in a key is replaced by U+FFFD, which is the three bytes EF BF
  // BD.
  const Case cases[] = {
      {"sound", rec("a", va) + rec("b", vb), {{"a", va}, {"b", vb}}, false},
      {"a key twice keeps the later vector", rec("a", va) + rec("a", vc), {{"a", vc}}, false},
      {"an empty vector", rec("a", {}), {{"a", {}}}, false},
      {"invalid UTF-8 in a key", rec("x\xff", va), {{"x\xEF\xBF\xBD", va}}, false},
      {"cut off inside a vector", rec("a", va) + rec("b", vb) + rec("c", {1, 2, 3}).substr(0, 15),
       {{"a", va}, {"b", vb}}, true},
      {"cut off inside a length", rec("a", va) + "\x01\x00", {{"a", va}}, true},
      {"a count of 0xFFFFFFFF", rec("a", va) + u32(1) + "c" + u32(0xFFFFFFFF) + std::string(12, '\0'), {{"a", va}}, true},
      {"a key length of 0xFFFFFFFF", rec("a", va) + u32(0xFFFFFFFF) + "abc", {{"a", va}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so a file set aside by one case can't be found by the next.
    TempDir d;
    fs::path f = d.path / "knowledge.json", vf = d.path / "knowledge_vectors.bin";
    store_ids(f, {"a", "b", "c"});
    ASSERT_TRUE(util::write_atomic(vf, c.bytes));
    testing::internal::CaptureStderr();
    // init gets only the JSON path; the vector file is found beside it. The capture has to
    // surround this call, because damage is reported while loading.
    knowledge::init(f);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded(), c.want);
    bool aside = false;
    for (auto& e : fs::directory_iterator(d.path)) aside |= e.path().filename().string().starts_with("knowledge_vectors.bin.bad-");
    EXPECT_EQ(aside, c.damaged);
    EXPECT_EQ(log.empty(), !c.damaged) << log;
    if (!c.damaged) continue;
    // The next save writes what was kept, whole.
    knowledge::save_vectors();
    auto written = parse(*util::read_file(vf));
    // A value here already proves that no partial record is left in the file.
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.want);
  }
  // The cases' folders are gone by now, so the global state goes back to the fixture's file.
  knowledge::init(file);
}

TEST_F(KnowledgeTest, IndexerFillsVectorsAndDeletesPruneThem) {
  load_fake_embedder();
  testing::internal::CaptureStderr();
  auto a = knowledge::record_correction("first source text", "m", "t1", "English", "Vietnamese", "");
  // Waiting between the two corrections gives each its own indexer run. Together they could be
  // embedded as one batch, and the log line below expects a count of 1.
  wait_indexer_idle();
  auto b = knowledge::record_correction("second source text", "m", "t2", "English", "Vietnamese", "");
  wait_indexer_idle();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[knowledge] embedded 1 corrections / memories\n"), std::string::npos) << log;
  ASSERT_TRUE(has_vector(a->id) && has_vector(b->id));
  auto vf = dir.path / "knowledge_vectors.bin";
  EXPECT_EQ(parse(*util::read_file(vf))->size(), 2u);  // the indexer saved them

  ASSERT_TRUE(knowledge::delete_record("tm", a->id));
  // The next check reads the disk, not the memory, so the flush has to come first.
  knowledge::flush();
  auto after = parse(*util::read_file(vf));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u);
  EXPECT_TRUE(after->contains(b->id));

  // A new start reads them back.
  knowledge::init(file);
  EXPECT_TRUE(has_vector(b->id));
  EXPECT_EQ(vector_count(), 1u);
}

TEST_F(KnowledgeTest, QueryCacheKeepsTheLastFour) {
  load_fake_embedder();
  auto& fv = fake_vectors();
  std::vector<std::string> texts;
  std::string run = knowledge::new_id();  // texts no earlier test cached
  for (int i = 0; i < 5; ++i) texts.push_back("cache probe " + run + " " + std::to_string(i));
  // Calls are counted from here, since the counter need not start at zero.
  int start = fv.calls;
  for (const auto& t : texts) ASSERT_TRUE(knowledge::embed_now(t));
  EXPECT_EQ(fv.calls, start + 5);
  // The fifth text pushed out texts[0], so these four are answered from the cache and the count
  // stays at start + 5.
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(knowledge::embed_now(texts[i]));
  EXPECT_EQ(fv.calls, start + 5);
  // A miss again: one more embedder call, which also puts texts[0] back for the last check.
  ASSERT_TRUE(knowledge::embed_now(texts[0]));
  EXPECT_EQ(fv.calls, start + 6);
  unload_embedder();
  EXPECT_FALSE(knowledge::embed_now("never embedded before"));
  EXPECT_TRUE(knowledge::embed_now(texts[0]));  // cached, no embedder needed
}

TEST_F(KnowledgeTest, ChangingAMemoryTextDropsItsVector) {
  load_fake_embedder();
  auto m = *knowledge::upsert_memory({.text = "likes green tea"});
  auto other = *knowledge::upsert_memory({.text = "works as a nurse"});
  knowledge::index_in_background();
  wait_indexer_idle();
  ASSERT_TRUE(has_vector(m.id));
  m.text = "cannot stand tea";
  ASSERT_TRUE(knowledge::upsert_memory(m));
  // Checked before the next indexer run, which would embed the new text and give the id a vector
  // again.
  EXPECT_FALSE(has_vector(m.id));
  // The second way to change a text, by naming the id to replace, has to drop the vector too.
  ASSERT_TRUE(knowledge::save_auto_memory("works nights as a nurse", "fact", other.id));
  EXPECT_FALSE(has_vector(other.id));
  // A kind change alone keeps it.
  knowledge::index_in_background();
  wait_indexer_idle();
  m.kind = "preference";
  ASSERT_TRUE(knowledge::upsert_memory(m));
  EXPECT_TRUE(has_vector(m.id));
}

namespace {

// Replaces the whole list, so a test decides ids, kinds and creation times itself.
void put_memories(const std::vector<Memory>& ms) {
  ASSERT_TRUE(knowledge::with_mut([&](knowledge::Store& s) { s.memories = ms; }));
}

std::vector<std::string> texts(const std::vector<Memory>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.text);
  return out;
}

}  // namespace

TEST_F(KnowledgeTest, CoreMemoriesAndRecallOrder) {
  std::vector<Memory> ms;
  for (int i = 1; i <= 12; ++i)
    ms.push_back({.id = "f" + std::to_string(i), .text = "fact " + std::to_string(i) + " about tea", .kind = "fact",
                  .created = static_cast<uint64_t>(i)});
  ms.push_back({.id = "s", .text = "answers briefly", .kind = "style", .created = 100});
  put_memories(ms);

  // The core holds ten: the style memory and the nine newest facts, oldest of them first. Facts 1
  // to 3 are left for recall.
  std::vector<std::string> core = {"answers briefly"};
  for (int i = 4; i <= 12; ++i) core.push_back("fact " + std::to_string(i) + " about tea");
  EXPECT_EQ(texts(knowledge::core_memories()), core);

  // One word: no embedding even with the embedder there; every older fact shares it.
  load_fake_embedder();
  EXPECT_EQ(texts(knowledge::recall_memories("Tea", 5)),
            (std::vector<std::string>{"fact 3 about tea", "fact 2 about tea", "fact 1 about tea"}));
  EXPECT_FALSE(fake_vectors().embedded("Tea"));
  EXPECT_EQ(texts(knowledge::recall_memories("tea", 2)), (std::vector<std::string>{"fact 3 about tea", "fact 2 about tea"}));
  EXPECT_TRUE(knowledge::recall_memories("tea", 0).empty());
  unload_embedder();

  // Five key words need two shared ones.
  ms[0].text = "green tea and jasmine";
  put_memories(ms);
  // The changed fact shares green, tea and jasmine with the question; facts 2 and 3 share only tea
  // and stay out.
  EXPECT_EQ(texts(knowledge::recall_memories("green tea, jasmine rice, noodles", 5)),
            (std::vector<std::string>{"green tea and jasmine"}));
  EXPECT_TRUE(knowledge::recall_memories("tea coffee water juice milk", 5).empty());

  // Ten memories or fewer are all core: nothing to recall.
  ms.resize(10);
  put_memories(ms);
  EXPECT_TRUE(knowledge::recall_memories("tea", 5).empty());
}

TEST_F(KnowledgeTest, RecallByVectorRejectsFarMemories) {
  std::vector<Memory> ms;
  // Ten style memories fill the core, which leaves "far" and "near" as the candidates for recall.
  for (int i = 0; i < 10; ++i) ms.push_back({.id = "c" + std::to_string(i), .text = "core", .kind = "style"});
  ms.push_back({.id = "far", .text = "drinks green tea daily", .kind = "fact"});
  ms.push_back({.id = "near", .text = "unrelated words entirely", .kind = "fact"});
  put_memories(ms);
  {
    auto& fv = fake_vectors();
    // The table is filled under its lock and before indexing, so the indexer picks up these
    // vectors.
    std::lock_guard lk(fv.m);
    fv.table["green tea drinker"] = axis(0);
    fv.table["drinks green tea daily"] = at_cosine(0.49f);
    fv.table["unrelated words entirely"] = at_cosine(0.6f);
  }
  load_fake_embedder();
  knowledge::index_in_background();
  wait_indexer_idle();
  // The cut-off lies between 0.49 and 0.6. "far" is rejected although it shares two words with the
  // question, and "near" is taken although it shares none.
  EXPECT_EQ(texts(knowledge::recall_memories("green tea drinker", 5)), (std::vector<std::string>{"unrelated words entirely"}));
  // A single word is matched by words alone, so here the result is the other way round.
  EXPECT_EQ(texts(knowledge::recall_memories("tea", 5)), (std::vector<std::string>{"drinks green tea daily"}));
}

TEST_F(KnowledgeTest, AutomaticMemories) {
  // The outer result tells whether the save worked, the inner one whether a memory was added or
  // changed.
  auto m = knowledge::save_auto_memory("  Likes green tea. ", "preference", std::nullopt);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->text, "Likes green tea.");
  EXPECT_EQ((*m)->origin, "auto");
  EXPECT_EQ((*m)->kind, "preference");
  // Case, spacing and punctuation don't count when texts are compared, so this is a duplicate and
  // nothing is added.
  EXPECT_FALSE(*knowledge::save_auto_memory("likes   GREEN tea!!", "fact", std::nullopt));

  // With the file gone, any write would create it again, which shows that blank text saves
  // nothing.
  fs::remove(file);
  EXPECT_FALSE(*knowledge::save_auto_memory(" \t ", "fact", std::nullopt));
  EXPECT_FALSE(fs::exists(file));

  // Replacing by id changes the text but keeps the id and the old kind, even though "fact" is
  // passed.
  auto upd = knowledge::save_auto_memory("Prefers oolong tea", "fact", std::string_view((*m)->id));
  ASSERT_TRUE(upd && *upd);
  EXPECT_EQ((*upd)->id, (*m)->id);
  EXPECT_EQ((*upd)->kind, "preference");
  EXPECT_EQ((*upd)->origin, "auto");

  // The first entry repeats the updated text and is skipped, an empty kind is kept as it is, and
  // an unknown id adds a new memory. With the one already there that makes three.
  auto saved = knowledge::save_auto_memories({{"prefers OOLONG tea", "fact", std::nullopt},
                                              {"Has a cat", "", std::nullopt},
                                              {"Has two cats", "fact", std::string("no-such-id")}});
  EXPECT_EQ(texts(saved), (std::vector<std::string>{"Has a cat", "Has two cats"}));
  EXPECT_EQ(saved[0].kind, "");
  EXPECT_EQ(knowledge::snapshot().memories.size(), 3u);
}
