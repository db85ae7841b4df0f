/*
 * Checks how the recogniser's prompt is put together around the audio, how its output ids are
 * split into language and transcript, and how the encoder's window mask is laid out. Two small
 * tokenizers replace the real one: one maps bytes to ids reversibly, so expected id lists can be
 * written from plain text, and one fails on each call, which shows when the tokenizer is consulted
 * and that its error is passed on. The mask test needs no tokenizer and rebuilds the blocks from
 * the raw matrix.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "speech/asr/asr.h"

namespace {

// Byte-level stand-in for the recogniser's tokenizer: byte b is id 1000 + b;
// ids from 151643 up are special and skipped on decoding.
class ByteTokenizer : public asr::Tokenizer {
 public:
  Result<std::vector<uint32_t>> encode(std::string_view text) const override {
    std::vector<uint32_t> ids;
    for (unsigned char c : text) ids.push_back(1000 + c);
    return ids;
  }
  Result<std::string> decode(std::span<const uint32_t> ids) const override {
    std::string s;
    for (uint32_t id : ids) {
      // This test has to come before the range check, since the special ids also lie above 1255
      // and would otherwise be reported as unknown.
      if (id >= 151643) continue;
      if (id < 1000 || id > 1255) return Err("unknown token id {}", id);
      s.push_back(static_cast<char>(id - 1000));
    }
    return s;
  }
};

class FailingTokenizer : public asr::Tokenizer {
 public:
  Result<std::vector<uint32_t>> encode(std::string_view) const override { return Err("tokenizer broke"); }
  Result<std::string> decode(std::span<const uint32_t>) const override { return Err("tokenizer broke"); }
};

const ByteTokenizer tok;

std::vector<uint32_t> ids(std::string_view text) { return *tok.encode(text); }

std::vector<uint32_t> cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The audio tokens go between the two halves, so a prompt without a forced language has 9 + audio
// tokens + 6 ids.
const std::vector<uint32_t> kFirst{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
const std::vector<uint32_t> kSecond{151670, 151645, 198, 151644, 77091, 198};

}  // namespace

TEST(AsrPrompt, DetectedLanguageLeavesTheModelToSayIt) {
  // Blank input and "auto" in whatever case or padding must give the same ids as no language at
  // all.
  const std::optional<std::string> langs[] = {std::nullopt, "", "   ", "auto", "AUTO", " Auto ", "\tauto\n"};
  for (const auto& l : langs) {
    auto p = asr::prompt_halves(tok, l);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->first, kFirst) << l.value_or("<none>");
    EXPECT_EQ(p->second, kSecond) << l.value_or("<none>");
  }
}

TEST(AsrPrompt, ForcedLanguageEndsWithTheTranscriptMarker) {
  // The name is trimmed and its first character upper-cased, with the rest left as typed. "autos"
  // shows that "auto" is matched as a whole word, not as a prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"vietnamese", "language Vietnamese"},
      {"  English ", "language English"},
      {"fRENCH", "language FRENCH"},       // only the first character changes
      {"éclair", "language Éclair"},
      {"ßprache", "language SSprache"},    // full upper-case mapping
      {"autos", "language Autos"},
      {"\xC3", "language \xC3"},           // a malformed first byte stays, nothing is lost
      {"\xE4\xB8" "abc", "language \xE4\xB8" "abc"},
  };
  for (auto [given, text] : cases) {
    auto p = asr::prompt_halves(tok, std::string(given));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->first, kFirst);
    // A forced language only extends the second half: the usual six ids, the encoded text, then
    // the marker, so that decoding starts directly with the transcript.
    EXPECT_EQ(p->second, cat(cat(kSecond, ids(text)), {151704})) << given;
  }
  FailingTokenizer bad;
  auto err = asr::prompt_halves(bad, std::string("English"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "tokenizer broke");
  EXPECT_TRUE(asr::prompt_halves(bad, std::string("auto")));  // nothing to encode
}

TEST(AsrPrompt, OutputParsing) {
  struct Case {
    const char* what;
    std::vector<uint32_t> in;
    std::string text;
    std::optional<std::string> language;
    std::vector<uint32_t> tokens;
  };
  // The padding spaces show that the text is trimmed while the token list keeps the ids as they
  // came.
  const auto body = ids("  hello there ");
  // The first marker splits the ids. What precedes it is dropped from text and tokens, and yields
  // a language only if it reads "language" plus a name other than None; "Language English" is
  // dropped but names nothing. Later markers stay among the tokens.
  const Case cases[] = {
      {"no marker", body, "hello there", std::nullopt, body},
      {"header English", cat(cat(ids("language English"), {151704}), body), "hello there", "English", body},
      {"header padded", cat(cat(ids(" language  Vietnamese "), {151704}), body), "hello there", "Vietnamese", body},
      {"header None", cat(cat(ids("language None"), {151704}), body), "hello there", std::nullopt, body},
      {"word alone", cat(cat(ids("language"), {151704}), body), "hello there", std::nullopt, body},
      {"capital L", cat(cat(ids("Language English"), {151704}), body), "hello there", std::nullopt, body},
      {"marker alone", {151704}, "", std::nullopt, {}},
      {"forced run", cat({151704}, body), "hello there", std::nullopt, body},
      {"special ids kept", cat(cat({151704}, body), {151645}), "hello there", std::nullopt, cat(body, {151645})},
      {"second marker is text", cat(cat({151704}, ids("a")), cat({151704}, ids("b"))), "ab", std::nullopt,
       cat(cat(ids("a"), {151704}), ids("b"))},
      {"nothing", {}, "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto out = asr::parse_output(tok, c.in);
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    EXPECT_EQ(out->text, c.text) << c.what;
    EXPECT_EQ(out->language, c.language) << c.what;
    EXPECT_EQ(out->tokens, c.tokens) << c.what;
  }
  // Id 7 is neither a byte id nor special, so decoding fails, and the parser must return that
  // error unchanged.
  auto bad = asr::parse_output(tok, std::vector<uint32_t>{7});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown token id 7");
}

TEST(AsrPrompt, WindowMask) {
  auto blocks_of = [](const std::vector<size_t>& counts) {
    auto [mask, total] = asr::window_mask(counts);
    EXPECT_EQ(mask.size(), total * total);
    // The window of each token: equal rows form one block.
    std::vector<std::pair<size_t, size_t>> blocks;  // (start, size)
    for (size_t q = 0; q < total; ++q) {
      // These start values make a row without zeros fail the check that the token lies in its own
      // window, because lo stays at total.
      size_t lo = total, hi = 0;
      for (size_t k = 0; k < total; ++k) {
        float v = mask[q * total + k];
        EXPECT_TRUE(v == 0.0f || (std::isinf(v) && v < 0)) << q << "," << k;
        if (v == 0.0f) lo = std::min(lo, k), hi = k + 1;
      }
      for (size_t k = lo; k < hi; ++k) EXPECT_EQ(mask[q * total + k], 0.0f);  // contiguous
      EXPECT_TRUE(lo <= q && q < hi);
      // Rows of one window share their start, so a block is recorded only when the start changes.
      // Nine chunks of 13 tokens give rows 0 to 103 starting at 0 and rows 104 to 116 starting at
      // 104.
      if (blocks.empty() || blocks.back().first != lo) blocks.emplace_back(lo, hi - lo);
    }
    return std::pair{total, blocks};
  };
  using Blocks = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(blocks_of({}), (std::pair<size_t, Blocks>{0, {}}));
  EXPECT_EQ(blocks_of({13}), (std::pair<size_t, Blocks>{13, {{0, 13}}}));
  EXPECT_EQ(blocks_of(std::vector<size_t>(9, 13)), (std::pair<size_t, Blocks>{117, {{0, 104}, {104, 13}}}));
  EXPECT_EQ(blocks_of({13, 13, 5}), (std::pair<size_t, Blocks>{31, {{0, 31}}}));
  // Windows hold eight chunks, 8 * 13 = 104 tokens. Thirty chunks make 390 tokens: three full
  // windows and 390 - 312 = 78 left over.
  EXPECT_EQ(blocks_of(std::vector<size_t>(30, 13)).second,
            (Blocks{{0, 104}, {104, 104}, {208, 104}, {312, 78}}));  // 30 s of audio
}
