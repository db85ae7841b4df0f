/*
 * Runs the speech engine on a tiny model whose samples are a known function of the ids, the voice
 * row and the speed, so the wanted audio can be computed exactly. The suite builds one model
 * folder and the tests share it; the load test copies files out of it to leave out or spoil one
 * piece at a time. Wanted ids come from a second dictionary engine opened on the same folder, and
 * expected_chunk turns them into samples. The last test sends the same work through the command
 * dispatcher.
 */
#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "host/app_handle.h"
#include "speech/tts/kokoro_text.h"
#include "speech/tts/kokoro_tts.h"
#include "speech/tts/vi_g2p.h"
#include "test_support.h"
#include "tts_fixtures.h"

using kokoro_tts::KokoroTts;
using util::Json;
namespace fs = std::filesystem;

namespace {

// The fixture model answers float(id) * speed + style[0] for every framed
// id, and row r of the styles starts with 1000 * (r + 1).
std::vector<float> expected_chunk(const std::vector<int64_t>& ids, int row, float speed) {
  std::vector<float> out;
  float base = 1000.0f * float(row + 1);
  // The frame adds one id at each end whose sample equals the base, as an id of 0 would give. A
  // chunk is therefore two samples longer than its ids.
  out.push_back(base);
  for (auto id : ids) out.push_back(float(id) * speed + base);
  out.push_back(base);
  return out;
}

class KokoroTtsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first, since folder() reads dir_ and both steps below write into that folder.
    dir_ = new TempDir;
    tts_test::run_fixture_script("model " + folder().string());
    tts_test::make_dict(folder(), {{"merged", Json::array({Json::array({"xin", "sin1"}), Json::array({"chào", "ʧaːw2"}),
                                                           Json::array({"ba", "ba1"}), Json::array({"a", "a"})})}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path folder() { return dir_->path / "kokoro-tts"; }

  // A failed load is recorded as a test failure and comes back as null, so callers assert on the
  // pointer before using it.
  static std::unique_ptr<KokoroTts> load() {
    auto t = KokoroTts::load(folder().string());
    EXPECT_TRUE(t) << t.error();
    return t ? std::move(*t) : nullptr;
  }

  // The ids the engine will send for one sentence, from the same dictionary.
  static std::vector<int64_t> ids_of(std::string_view sentence) {
    auto g = vi_g2p::g2p::G2PEngine::open((folder() / "sea_g2p_v2.bin").string());
    return kokoro_tts::phoneme_ids(kokoro_tts::sentence_phonemes(**g, sentence));
  }

  static std::string long_sentence(const char* ending) {
    std::string s;
    // Each "ba " gives four ids (b, a, the tone arrow, the space), so 127 of them make 508. The
    // last "a" has no tone and adds one, and the ending adds one per mark: "." reaches 510 and
    // ".!" 511.
    for (int i = 0; i < 127; ++i) s += "ba ";
    return s + "a" + ending;
  }

  static TempDir* dir_;
};
TempDir* KokoroTtsTest::dir_ = nullptr;

}  // namespace

TEST_F(KokoroTtsTest, LoadReportsEachMissingPiece) {
  TempDir d;
  // Copies just the named files, so each folder below differs from a working one in a single
  // piece.
  auto copy_in = [&](const fs::path& to, std::initializer_list<const char*> names) {
    fs::create_directories(to);
    for (auto n : names) fs::copy_file(folder() / n, to / n);
  };
  auto no_model = KokoroTts::load((d.path / "none").string());
  ASSERT_FALSE(no_model);
  EXPECT_NE(no_model.error().find("kokoro_vi.onnx"), std::string::npos) << no_model.error();

  copy_in(d.path / "no-dict", {"kokoro_vi.onnx", "voices.bin"});
  EXPECT_EQ(KokoroTts::load((d.path / "no-dict").string()).error(), "g2p dict load: No such file or directory");

  copy_in(d.path / "bad-dict", {"kokoro_vi.onnx", "voices.bin"});
  // Longer than the 32-byte header, so it is the wrong magic that gets the file refused and not
  // its length.
  tts_test::write_bytes(d.path / "bad-dict" / "sea_g2p_v2.bin", "SEAX and more than thirty-two bytes.");
  EXPECT_EQ(KokoroTts::load((d.path / "bad-dict").string()).error(), "g2p dict load: Invalid dictionary format");

  copy_in(d.path / "no-styles", {"kokoro_vi.onnx", "sea_g2p_v2.bin"});
  EXPECT_EQ(KokoroTts::load((d.path / "no-styles").string()).error(),
            "voice styles load: " + (d.path / "no-styles" / "voices.bin").string() + ": No such file or directory");

  copy_in(d.path / "short-styles", {"kokoro_vi.onnx", "sea_g2p_v2.bin"});
  // The expected 14336 bytes are 14 voices of 1024 bytes, so this file holds enough for one voice
  // only.
  tts_test::write_bytes(d.path / "short-styles" / "voices.bin", std::string(1024, '\0'));
  EXPECT_EQ(KokoroTts::load((d.path / "short-styles").string()).error(),
            "voice styles load: " + (d.path / "short-styles" / "voices.bin").string() +
                " holds 1024 bytes, expected 14336");

  // The byte 0xff never occurs in UTF-8. The three files are present and intact, so the path alone
  // causes the error.
  const fs::path not_utf8 = d.path / "mod\xff";
  copy_in(not_utf8, {"kokoro_vi.onnx", "sea_g2p_v2.bin", "voices.bin"});
  EXPECT_EQ(KokoroTts::load(not_utf8.string()).error(), "bad dict path");
}

TEST_F(KokoroTtsTest, SentencesRunInTurnWithTheChosenVoice) {
  auto tts = load();
  ASSERT_TRUE(tts);
  auto first = ids_of("Xin chào.");
  auto second = ids_of("Ba a!");
  // Pins the ids to literal numbers. The other wanted values come from the same text code the
  // engine uses, and a change there would otherwise shift both sides together.
  ASSERT_EQ(first, (std::vector<int64_t>{61, 51, 56, 171, 16, 133, 43, 158, 65, 173, 4}));

  struct Case {
    const char* voice;
    // Voice names match exactly: an empty name, other capitals or a trailing space fall back to
    // row 0. Row 2 has base 3000, so the row used shows in each sample.
    float speed;
    int row;
  } cases[] = {{"vi_voice_03", 1.0f, 2}, {"vi_voice_14", 2.0f, 13}, {"", 1.0f, 0}, {"VI_VOICE_03", 0.5f, 0},
               {"vi_voice_03 ", 1.0f, 0}};
  for (const auto& c : cases) {
    auto want = expected_chunk(first, c.row, c.speed);
    auto tail = expected_chunk(second, c.row, c.speed);
    // Sentences are joined with nothing between them, so the closing sample of one chunk is
    // followed directly by the opening sample of the next.
    want.insert(want.end(), tail.begin(), tail.end());
    auto got = tts->synthesize("  Xin   chào.\n Ba a! ", c.voice, c.speed);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want) << c.voice;
  }
}

TEST_F(KokoroTtsTest, SentenceIdLimitAndEmptyText) {
  auto tts = load();
  ASSERT_TRUE(tts);
  const std::string fits = long_sentence(".");
  const std::string over = long_sentence(".!");
  ASSERT_EQ(ids_of(fits).size(), 510u);
  ASSERT_EQ(ids_of(over).size(), 511u);

  auto ok = tts->synthesize(fits, "vi_voice_01", 1.0f);
  ASSERT_TRUE(ok) << ok.error();
  // 510 ids plus the two of the frame: the limit counts the ids before framing.
  EXPECT_EQ(ok->size(), 512u);

  const std::string too_long = "phoneme chunk too long (511 > 510): " + over;
  EXPECT_EQ(tts->synthesize(over, "vi_voice_01", 1.0f).error(), too_long);
  // Audio already made for the first sentence is dropped with the failure.
  EXPECT_EQ(tts->synthesize("Xin chào. " + over, "vi_voice_01", 1.0f).error(), too_long);

  const char* none = "model produced no audio (empty phoneme sequence)";
  // Text without a sentence and text whose symbols have no id, such as "000" or "ggg", end in the
  // same error.
  for (const char* text : {"", "  \n\t", "000", "0-0*", "ggg"}) EXPECT_EQ(tts->synthesize(text, "", 1.0f).error(), none) << text;
  // A silent sentence is skipped, the rest still spoken; the engine stays usable.
  EXPECT_EQ(tts->synthesize("Xin chào. 000", "", 1.0f).value(), expected_chunk(ids_of("Xin chào."), 0, 1.0f));
}

TEST(KokoroTts, VoiceListIsFixed) {
  // The position in this list is the style row the id selects: "vi_voice_03" is entry 2 and speaks
  // with row 2. Entry 11 has its id as its label, so a label cannot be worked out from the number.
  auto v = KokoroTts::voice_list();
  ASSERT_EQ(v.size(), 14u);
  EXPECT_EQ(v[0], (std::pair<std::string, std::string>{"vi_voice_01", "Voice 1"}));
  EXPECT_EQ(v[9], (std::pair<std::string, std::string>{"vi_voice_10", "Voice 10"}));
  EXPECT_EQ(v[11], (std::pair<std::string, std::string>{"vi_voice_12", "vi_voice_12"}));
  EXPECT_EQ(v[13], (std::pair<std::string, std::string>{"vi_voice_14", "Voice 14"}));
}

TEST_F(KokoroTtsTest, SynthesizeCommand) {
  static auto st = std::make_shared<state::AppState>();
  host::AppHandle app;
  app.manage(st);
  dispatch::Dispatcher d;
  kokoro_tts::register_commands(d);
  auto call = [&](const char* json) {
    return dispatch_answer(d, app, "synthesize_kokoro_tts_segment", *util::parse_json(json));
  };

  // Has to run before the engine is put into the state below, as it checks the answer for an empty
  // slot.
  auto empty = call(R"({"text":"Xin chào.","voice":"vi_voice_02","speed":1})");
  ASSERT_EQ(empty.kind, host::Answer::Kind::Error);
  EXPECT_EQ(empty.error, "Kokoro-TTS model not loaded");

  st->kokoro.lock()->put(std::shared_ptr<KokoroTts>(load()));
  auto ok = call(R"({"text":"Xin chào.","voice":"vi_voice_02","speed":0.1})");
  ASSERT_EQ(ok.kind, host::Answer::Kind::Json) << ok.error;
  std::vector<float> want = expected_chunk(ids_of("Xin chào."), 1, 0.1f);
  ASSERT_EQ(ok.json.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ok.json[i].get<float>(), want[i]) << i;
  // Samples print as the shortest f32 decimal, not as their f64 widening.
  EXPECT_EQ(util::dump_json(ok.json[2]), "2005.1");

  auto silent = call(R"({"text":"  ","voice":"vi_voice_02","speed":1})");
  EXPECT_EQ(silent.error, "model produced no audio (empty phoneme sequence)");
  // The wrong type is caught while the arguments are read, and the message names both the argument
  // and the command.
  auto bad = call(R"({"text":"Xin","voice":"vi_voice_02","speed":"fast"})");
  EXPECT_EQ(bad.kind, host::Answer::Kind::Error);
  EXPECT_NE(bad.error.find("invalid args `speed` for command `synthesize_kokoro_tts_segment`"), std::string::npos)
      << bad.error;
}
