/*
 * Checks how the binary phoneme dictionary is opened, searched and cached, mostly through the
 * engine's cached lookups. Each test writes a file, either a bare header or one from make_dict
 * with chosen bytes then overwritten, and opens it. Damage to the header or table layout must fail
 * the load, while damage to a single string must cost only that string. The counters file_searches
 * and cache_sizes show whether an answer came from the file or from memory.
 */
#include <gtest/gtest.h>

#include "speech/tts/vi_g2p.h"
#include "test_support.h"
#include "tts_fixtures.h"

using tts_test::make_dict;
using tts_test::put_u32;
using tts_test::read_bytes;
using tts_test::write_bytes;
using util::Json;
using vi_g2p::g2p::G2PEngine;
using vi_g2p::g2p::PhonemeDict;

namespace {

// Builds the 32-byte header: four magic bytes, then seven 32-bit numbers at offsets 4 to 28. By
// default they are zero, which means empty tables.
std::string header(const char magic[4], std::array<uint32_t, 7> rest = {}) {
  std::string h(magic, 4);
  h.resize(32, '\0');
  for (size_t i = 0; i < rest.size(); ++i) put_u32(h, 4 + 4 * i, rest[i]);
  return h;
}

}  // namespace

TEST(PhonemeDict, RefusesMissingShortAndForeignFiles) {
  TempDir dir;
  auto missing = G2PEngine::open((dir.path / "absent.bin").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"31 bytes", header("SEAP").substr(0, 31)},
      {"wrong magic", header("PAES")},
  };
  for (const auto& c : cases) {
    auto p = dir.path / "d.bin";
    write_bytes(p, c.bytes);
    auto e = G2PEngine::open(p.string());
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error(), "Invalid dictionary format") << c.name;
  }
}

// Offsets and counts come from a downloaded file: tables reaching past the
// end are refused at load, string offsets past the end read as empty.
TEST(PhonemeDict, DamagedOffsetsNeverReadOutsideTheFile) {
  TempDir dir;
  auto p = make_dict(dir.path, {{"merged", Json::array({Json::array({"an", "an1"}), Json::array({"ba", "ba1"})})}});
  const std::string good = read_bytes(p);
  ASSERT_TRUE(G2PEngine::open(p.string()));

  struct Case {
    const char* name;
    // Byte offset of the header number to overwrite: 8, 12 and 16 hold the counts of strings,
    // merged and common entries, and 20, 24 and 28 hold where their tables start.
    size_t field;
    uint32_t value;
  } cases[] = {
      {"string count past the end", 8, 0x40000000},
      {"merged count past the end", 12, 0x7fffffff},
      {"common count past the end", 16, 3},
      {"string index past the end", 20, 0xfffffff0},
      {"merged table past the end", 24, uint32_t(good.size() - 4)},
      {"common table far away", 28, 0xffffffff},
  };
  for (const auto& c : cases) {
    // Starts from the intact bytes each time, so damage from one case does not carry into the
    // next.
    std::string bad = good;
    put_u32(bad, c.field, c.value);
    if (c.field == 28) put_u32(bad, 16, 1);  // a table that exists, placed out of the file
    write_bytes(p, bad);
    auto e = G2PEngine::open(p.string());
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error(), "Invalid dictionary format") << c.name;
  }

  // The first pool offset pointing far past the end: that string is empty,
  // the rest of the file still works.
  std::string bad = good;
  // Reads the string index offset from its two low bytes, which is enough while the file is this
  // small.
  const uint32_t index = uint32_t(uint8_t(good[20])) | uint32_t(uint8_t(good[21])) << 8;
  put_u32(bad, index, 0x7ffffff0);
  write_bytes(p, bad);
  auto g = G2PEngine::open(p.string());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)->dict().get_string(0), "");
  // An index beyond the string count reads as empty too, just like an offset beyond the file.
  EXPECT_EQ((*g)->dict().get_string(1000), "");
  EXPECT_EQ((*g)->cached_lookup_merged("ba"), "ba1");
}

TEST(PhonemeDict, EmptyTablesLoadAndEveryLookupMisses) {
  TempDir dir;
  auto p = dir.path / "d.bin";
  // A header with zero counts is a complete dictionary, so the file loads and lookups simply miss.
  write_bytes(p, header("SEAP"));
  auto g = G2PEngine::open(p.string());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)->cached_lookup_merged("an"), std::nullopt);
  EXPECT_EQ((*g)->cached_lookup_common("an"), std::nullopt);
  auto s = (*g)->cache_sizes();
  EXPECT_EQ(s.merged_miss, 1u);
  EXPECT_EQ(s.common_miss, 1u);
  // Misses are kept apart from hits, so a failed lookup leaves the hit cache empty.
  EXPECT_EQ(s.merged, 0u);
}

TEST(PhonemeDict, BinarySearchIsBytewiseAndCaseExact) {
  TempDir dir;
  auto p = make_dict(dir.path, {
      {"merged", Json::array({Json::array({"anh", "aɲ1"}), Json::array({"a", "a1"}), Json::array({"an", "an1"}),
                              Json::array({"ăn", "ăn1"}), Json::array({"bạn", "ɓaːn6"})})},
      {"common", Json::array({Json::array({"pin", "pin1", "<en>pˈɪn"}), Json::array({"game", "ɣem1", "<en>ɡˈeɪm"})})},
  });
  auto g = G2PEngine::open(p.string());
  ASSERT_TRUE(g) << g.error();
  struct Case {
    const char* word;
    std::optional<std::string> merged;
  } cases[] = {
      {"a", "a1"},   {"an", "an1"}, {"anh", "aɲ1"}, {"ăn", "ăn1"}, {"bạn", "ɓaːn6"},
      {"ang", {}},   {"A", {}},     {"", {}},       {"b", {}},     {"anhh", {}},
  };
  for (const auto& c : cases) EXPECT_EQ((*g)->cached_lookup_merged(c.word), c.merged) << c.word;
  EXPECT_EQ((*g)->cached_lookup_common("pin"), (std::pair<std::string, std::string>{"pin1", "<en>pˈɪn"}));
  EXPECT_EQ((*g)->cached_lookup_common("game"), (std::pair<std::string, std::string>{"ɣem1", "<en>ɡˈeɪm"}));
  EXPECT_EQ((*g)->cached_lookup_common("an"), std::nullopt);
}

TEST(PhonemeDict, HitsAndMissesAreSearchedOnce) {
  TempDir dir;
  auto p = make_dict(dir.path, {{"merged", Json::array({Json::array({"an", "an1"})})},
                                {"common", Json::array({Json::array({"pin", "pin1", "pˈɪn"})})}});
  auto g = std::move(*G2PEngine::open(p.string()));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(g->cached_lookup_merged("an"), "an1");
    EXPECT_EQ(g->cached_lookup_merged("xyz"), std::nullopt);
    EXPECT_TRUE(g->cached_lookup_common("pin"));
    EXPECT_FALSE(g->cached_lookup_common("xyz"));
  }
  // Two words in two tables make four searches in the first round; the second round adds none.
  EXPECT_EQ(g->file_searches(), 4u);
}

TEST(PhonemeDict, CachesStartAgainWhenFullAndMissesStopAtTheirBound) {
  TempDir dir;
  auto p = make_dict(dir.path, {{"merged", Json::array({Json::array({"an", "an1"})})}, {"filler", 10000}});
  auto g = std::move(*G2PEngine::open(p.string()));
  char w[16];
  // Fills the hit cache exactly to its bound with 10000 different words, each reading "f".
  for (int i = 0; i < 10000; ++i) {
    snprintf(w, sizeof w, "zz%05d", i);
    ASSERT_EQ(g->cached_lookup_merged(w), "f");
  }
  EXPECT_EQ(g->cache_sizes().merged, 10000u);
  EXPECT_EQ(g->cached_lookup_merged("an"), "an1");
  // A new hit on a full cache empties it first, so "an" is the only entry left.
  EXPECT_EQ(g->cache_sizes().merged, 1u);

  for (int i = 0; i < 50000; ++i) {
    snprintf(w, sizeof w, "q%d", i);
    ASSERT_FALSE(g->cached_lookup_merged(w));
  }
  // Misses behave differently at their bound: the set keeps what it has and takes nothing new.
  EXPECT_EQ(g->cache_sizes().merged_miss, 50000u);
  uint64_t before = g->file_searches();
  g->cached_lookup_merged("q0");          // remembered
  g->cached_lookup_merged("unseen");      // the set is full: searched ...
  g->cached_lookup_merged("unseen");      // ... every time
  EXPECT_EQ(g->file_searches() - before, 2u);
  EXPECT_EQ(g->cache_sizes().merged_miss, 50000u);
}

TEST(PhonemeDict, DamagedStringsReadAsEmptyOrToTheEnd) {
  TempDir dir;
  auto p = make_dict(dir.path, {{"merged", Json::array({Json::array({"hỏng", nullptr}), Json::array({"cuối", "kuəj3"}),
                                                        Json::array({"xấu", "sɤw3"})})},
                                {"last_unterminated", "kuəj3"}});
  // One string with a byte that is not UTF-8.
  std::string bytes = read_bytes(p);
  size_t at = bytes.find("s\xc9\xa4w3");
  ASSERT_NE(at, std::string::npos);
  // Replaces the first byte of the two-byte ɤ. The bad byte makes the whole reading empty, not
  // just that symbol.
  bytes[at + 1] = '\xff';
  write_bytes(p, bytes);

  auto g = std::move(*G2PEngine::open(p.string()));
  // An empty string is still a hit, unlike nullopt for a word that is not there.
  EXPECT_EQ(g->cached_lookup_merged("hỏng"), "");  // found, phonemes unresolvable
  EXPECT_EQ(g->cached_lookup_merged("cuối"), "kuəj3");
  EXPECT_EQ(g->cached_lookup_merged("xấu"), "");
  // The two empty readings are cached as hits along with the good one.
  EXPECT_EQ(g->cache_sizes().merged, 3u);
}
