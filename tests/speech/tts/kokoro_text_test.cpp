/*
 * Checks the steps that turn Vietnamese text into model input ids: cutting it into sentences,
 * rewriting dictionary phonemes into the model's alphabet, and mapping symbols to ids. The first
 * three tests feed each step by hand from a table of cases. The last runs a sentence through a
 * small dictionary and the rewriting together, so it also shows what a word's spelling adds to its
 * reading.
 */
#include <gtest/gtest.h>

#include "speech/tts/kokoro_text.h"
#include "speech/tts/vi_g2p.h"
#include "test_support.h"
#include "tts_fixtures.h"

using kokoro_tts::fix_phonemes;
using util::Json;

TEST(KokoroText, SplitsSentences) {
  // A terminator ends a sentence only when white space follows, so "3.5" and "triệu.Rồi" stay
  // whole. Closing quotes and brackets stay with the sentence they close. White space runs become
  // one space, and a line break alone does not split.
  struct Case {
    const char* text;
    std::vector<std::string> sentences;
  } cases[] = {
      {"", {}},
      {"  \n ", {}},
      {"xin chào bạn", {"xin chào bạn"}},
      {"Xin chào. Bạn khỏe không?", {"Xin chào.", "Bạn khỏe không?"}},
      {"Giá 3.5 triệu.Rồi", {"Giá 3.5 triệu.Rồi"}},
      {"Anh nói \"chào.\" Rồi đi", {"Anh nói \"chào.\"", "Rồi đi"}},
      {"Cô ấy hỏi “thật à?” Tôi gật (đúng vậy.) Xong", {"Cô ấy hỏi “thật à?”", "Tôi gật (đúng vậy.)", "Xong"}},
      {"a  \t b\n\nc.   d", {"a b c.", "d"}},
      {"Sao?! Vậy… Ừ... được", {"Sao?!", "Vậy…", "Ừ...", "được"}},
      {". . Xin", {".", ".", "Xin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kokoro_tts::split_sentences(c.text), c.sentences) << c.text;
}

TEST(KokoroText, FixesPhonemes) {
  struct Case {
    const char* phonemes;
    // The spelling as written, which decides the onset; without it only the symbol rewrites run.
    // "tʰat1" spelled "thật" becomes "θʰat→".
    std::optional<std::string_view> word;
    const char* fixed;
  } cases[] = {
      // Tone digits become contours; 0, 8 and 9 are left for the id map to drop.
      {"a1 a7 a2 a3 a4 a5 a6 a0 a8 a9", {}, "a→ a→ a↘ a↗ a↓ aʔ↗ aʔ↓ a0 a8 a9"},
      {"t\u0283a t\u032Aa e- \u025C \u0257a \u0290a", {}, "\u02A7a ta \u00E6 \u2197 da \u0292a"},
      {"a\u2013b*c/d&e 'f\u2019g\u2018h \u0111i\u0329 t\u032A\u032A", {}, "a\u2014bc d e fgh di t"},
      // Onsets by spelling, first occurrence only.
      {"tʰat1", "thật", "θʰat→"},
      {"tʰat1", "Thật", "θʰat→"},
      {"ʧa1ʧ", "tra", "ʈʂa→ʧ"},
      {"sa1 s", "sa", "ʂa→ s"},
      {"sa1", "sà", "ʂa→"},
      {"sta", "sta", "sta"},
      {"sa", "sla", "sa"},
      {"s", "s", "ʂ"},
      {"s", "S", "ʂ"},
      {"za2z", "già", "ʝa↘z"},
      {"zi2", "gì", "ʝi↘"},
      {"ɣa", "gha", "ɣa"},
      {"za", "ga", "za"},
      {"ta", "t", "ta"},
      {"zaz", "g", "zaz"},
  };
  for (const auto& c : cases) EXPECT_EQ(fix_phonemes(c.phonemes, c.word), c.fixed) << c.phonemes;
}

TEST(KokoroText, VocabMapsSymbolsToIds) {
  EXPECT_EQ(kokoro_tts::vocab_size(), 114u);
  struct Case {
    char32_t c;
    std::optional<int64_t> id;
  } cases[] = {
      {U';', 1},       {U'?', 6},       {U'—', 9},   {U' ', 16},     {U'\u0303', 17}, {U'A', 24},
      {U'Y', 41},      {U'a', 43},      {U'f', 48},  {U'h', 50},     {U'z', 68},      {U'æ', 72},
      {U'\u0261', 92},      {U'θ', 119},     {U'ʧ', 133}, {U'ʔ', 148},    {U'→', 171},     {U'↘', 173},
      {U'\u1D7B', 177}, {U'g', {}},     {U'B', {}},  {U'0', {}},     {U'\u0111', {}}, {U'\n', {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kokoro_tts::vocab_id(c.c), c.id) << uint32_t(c.c);
  // Symbols without an id are dropped silently: nine go in, seven ids come out, because ASCII g
  // and 0 have none while U+0261 has 92.
  EXPECT_EQ(kokoro_tts::phoneme_ids("sin→ g\u02610."), (std::vector<int64_t>{61, 51, 56, 171, 16, 92, 4}));
  EXPECT_TRUE(kokoro_tts::phoneme_ids("0 8 9").size() == 2);  // only the two spaces
}

TEST(KokoroText, SentencePhonemesGoThroughTheDictionary) {
  TempDir dir;
  auto p = tts_test::make_dict(dir.path, {{"merged", Json::array({Json::array({"xin", "sin1"}),
                                                                   Json::array({"chào", "ʧaːw2"}),
                                                                   Json::array({"thật", "tʰət6"}),
                                                                   Json::array({"it's", "<en>ɪts"}),
                                                                   Json::array({"trời", "ʧɤːj2"})})}});
  auto g = std::move(*vi_g2p::g2p::G2PEngine::open(p.string()));
  struct Case {
    const char* sentence;
    const char* phonemes;
  } cases[] = {
      {"Xin chào.", "sin→ ʧaːw↘."},
      {"Trời   thật!", "ʈʂɤːj↘ θʰətʔ↓!"},
      {"It’s 12/5 & 0", "ɪts →↘ ʔ↗   0"},
      {"xin-chào", "sin→ ʧaːw↘"},
      {" ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kokoro_tts::sentence_phonemes(*g, c.sentence), c.phonemes) << c.sentence;
}
