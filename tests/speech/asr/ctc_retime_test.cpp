/*
 * Checks how subtitle entries are cut into shorter lines with times taken from the audio, and how
 * they come back whole when that cannot be done. The first three tests pin the pure steps: reading
 * a timestamp, writing one, and cutting timed words into lines. The others run refine_segments end
 * to end on a media file. Most of these synthesize speech into a Rig's signal, so the frame of
 * each word is known and expected times are computed from it. The signal has to be finished before
 * media() encodes it.
 */
#include <gtest/gtest.h>

#include "asr_test_support.h"
#include "ctc_test_support.h"
#include "speech/asr/audio_io.h"
#include "speech/asr/ctc_align.h"

using namespace ctc_align;

namespace {

// Without the last argument the optional field is empty, which is what a line produced by cutting
// must carry.
srt::Segment seg(uint32_t index, std::string start, std::string end, std::string text,
                 std::optional<std::string> tr = std::nullopt) {
  return {index, std::move(start), std::move(end), std::move(text), std::move(tr)};
}

// A media file and the aligner to re-time it with.
struct Rig {
  TempDir dir;
  std::vector<float> signal;
  std::shared_ptr<CtcAligner> aligner;

  // A constructor cannot use ASSERT macros, since they return a value-less failure from the
  // function. A failed load therefore leaves aligner null, and each test asserts on it before
  // dereferencing.
  Rig() {
    auto a = CtcAligner::load(ctc_test::fixture("masked"));
    EXPECT_TRUE(a) << a.error();
    aligner = a.value_or(nullptr);
  }
  // Seconds of the file at a frame.
  static float at(size_t frame) { return static_cast<float>(frame) * kFrameSecs; }
  // Encodes the signal as it stands at the call, always to the same path, so samples added later
  // are not in the file.
  std::string media() {
    auto p = dir.path / "talk.wav";
    asr_test::write_bytes(p, audio_io::encode_wav_16k(signal));
    return p.string();
  }
};

}  // namespace

TEST(CtcRetime, SrtToSecs) {
  struct Case {
    const char* text;
    float secs;
  };
  // Exactly four fields are needed, so three or five give zero. A colon works in place of the
  // comma. A field that does not parse, such as "0x" or " 1", counts as zero while the others
  // still add up: "00:00:0x,100" is 0.1. Seconds may be fractional, so "1.5,250" gives 1.5 + 0.25
  // = 1.75.
  const Case cases[] = {
      {"00:01:02,500", 62.5f}, {"01:00:00,000", 3600.0f}, {"1:2:3", 0.0f},          {"", 0.0f},
      {"00:00:0x,100", 0.1f},  {"00:00:01:500", 1.5f},    {"10:00:00,000,0", 0.0f}, {"0:0: 1,0", 0.0f},
      {"0:0:1.5,250", 1.75f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(srt_to_secs(c.text), c.secs) << c.text;
}

TEST(CtcRetime, SecsToSrt) {
  struct Case {
    float secs;
    const char* text;
  };
  // Times round to hundredths before being split into fields, so 3599.996 carries all the way to
  // one hour instead of showing sixty seconds. Negatives clamp to zero, and hours grow past two
  // digits.
  const Case cases[] = {
      {3599.996f, "01:00:00,000"}, {0.004f, "00:00:00,000"}, {0.006f, "00:00:00,010"}, {62.5f, "00:01:02,500"},
      {-3.0f, "00:00:00,000"},     {1.234f, "00:00:01,230"}, {360000.0f, "100:00:00,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(secs_to_srt(c.secs), c.text) << c.secs;
}

TEST(CtcRetime, CutLines) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<WordTime> times;
    std::vector<srt::Segment> want;
  };
  std::vector<std::string> many;
  std::vector<WordTime> every_second;
  for (int i = 0; i < 17; ++i) many.push_back("w" + std::to_string(i)), every_second.push_back({i * 1.0f, i + 0.5f});
  // Sentence marks close a line only at the end of a word: "e.g" stays open, while the full-width
  // question mark and the ideographic full stop close. Numbering starts from the 4 passed below.
  const Case cases[] = {
      {"sentence punctuation",
       {"Hi.", "there", "you!", "e.g", "ok\xEF\xBC\x9F", "end\xE3\x80\x82", "so"},
       {{1, 1.5f}, {2, 2.5f}, {3, 3.5f}, {4, 4.5f}, {5, 5.5f}, {6, 6.5f}, {7, 7.5f}},
       {seg(4, "00:00:01,000", "00:00:01,500", "Hi."), seg(5, "00:00:02,000", "00:00:03,500", "there you!"),
        seg(6, "00:00:04,000", "00:00:05,500", "e.g ok？"), seg(7, "00:00:06,000", "00:00:06,500", "end。"),
        seg(8, "00:00:07,000", "00:00:07,500", "so")}},
      // Spoken over 16 s: a line closes on the first word ending 7 s or more after its start.
      {"seven seconds",
       many,
       every_second,
       {seg(4, "00:00:00,000", "00:00:07,500", "w0 w1 w2 w3 w4 w5 w6 w7"),
        seg(5, "00:00:08,000", "00:00:15,500", "w8 w9 w10 w11 w12 w13 w14 w15"),
        seg(6, "00:00:16,000", "00:00:16,500", "w16")}},
      {"exactly seven seconds closes",
       {"a", "b", "c"},
       {{0, 1}, {6, 7}, {8, 9}},
       {seg(4, "00:00:00,000", "00:00:07,000", "a b"), seg(5, "00:00:08,000", "00:00:09,000", "c")}},
      {"no words", {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_lines(c.words, c.times, 4), c.want) << c.name;
}

TEST(CtcRetime, SentencesBecomeLinesAndOthersStayFlat) {
  Rig rig;
  ASSERT_TRUE(rig.aligner);
  // The talk starts at 1.00 s (frame 50); its entry is the stretch 1.00-4.00.
  ctc_test::Speaker sp{rig.signal, 55};
  const auto hello = sp.say("hello"), world = sp.say("world"), how = sp.say("how");
  sp.say("are");
  const auto you = sp.say("you");
  // Frame 200 is 4.00 s at 320 samples a frame, the end of the spoken entry; speech beyond it
  // would fall outside the slice being aligned.
  ASSERT_LT(sp.frame, 200u);
  rig.signal.resize(16000 * 6, 0.0f);

  // One entry is split, and the rest stay flat for different reasons: no duration, too little
  // audio, no letters, blank text. Flat entries keep their last field, the split one loses it, and
  // all are renumbered from 1.
  std::vector<srt::Segment> in{
      seg(7, "00:00:00,500", "00:00:00,500", "Same start and end", "tr0"),
      seg(8, "00:00:01,000", "00:00:04,000", "Hello world. How\nare  you?", "dropped"),
      seg(9, "00:00:04,000", "00:00:04,100", "far too many letters for five frames", "tr2"),
      seg(10, "00:00:04,100", "00:00:05,000", "2024 ?!", "tr3"),
      seg(11, "00:00:05,000", "00:00:06,000", "  "),
  };
  testing::internal::CaptureStderr();
  auto out = refine_segments(*rig.aligner, rig.media(), in, "en");
  const std::string log = testing::internal::GetCapturedStderr();

  // Adds the entry's start to an offset within the slice: frame 55 is 5 frames in, so 1.0 + 0.10 =
  // 1.10 s.
  auto t = [](size_t frame) { return secs_to_srt(1.0f + Rig::at(frame - 50)); };
  const std::vector<srt::Segment> want{
      seg(1, "00:00:00,500", "00:00:00,500", "Same start and end", "tr0"),
      seg(2, t(hello.first), t(world.second), "Hello world."),
      seg(3, t(how.first), t(you.second), "How are you?"),
      seg(4, "00:00:04,000", "00:00:04,100", "far too many letters for five frames", "tr2"),
      seg(5, "00:00:04,100", "00:00:05,000", "2024 ?!", "tr3"),
      seg(6, "00:00:05,000", "00:00:06,000", "  "),
  };
  EXPECT_EQ(out, want);
  EXPECT_EQ(out[1].start_time, "00:00:01,100");  // the entry's start plus the first word's offset
  EXPECT_NE(log.find("[ctc-align] chunk align failed: audio too short to align (5 frames < 30 chars), "
                     "keeping flat chunk\n"),
            std::string::npos)
      << log;
}

TEST(CtcRetime, FortyFiveWordsMakeLinesOfTwentyTwentyAndFive) {
  Rig rig;
  ASSERT_TRUE(rig.aligner);
  // One tone frame, one gap and one extra gap per word make a two-letter word 5 frames long, so 45
  // words end at frame 2 + 225 = 227.
  ctc_test::Speaker sp{rig.signal, 2, 1, 1, 1};
  std::vector<std::string> words;
  std::vector<std::pair<size_t, size_t>> spoken;
  for (int i = 0; i < 45; ++i) {
    words.push_back(std::string(1, char('a' + i % 26)) + char('a' + (i + 7) % 26));
    spoken.push_back(sp.say(words.back()));
  }
  ASSERT_LE(sp.frame, 300u);  // within 6 s
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;

  // Twenty words span about 2 s and the text has no punctuation, so neither the seven-second rule
  // nor a sentence end can close these lines; only the word count does.
  auto out = refine_segments(*rig.aligner, rig.media(), {seg(1, "00:00:00,000", "00:00:06,000", text)}, "id");
  ASSERT_EQ(out.size(), 3u);
  size_t first = 0;
  for (size_t i = 0; i < 3; ++i) {
    const size_t n = i < 2 ? 20 : 5;
    std::string line;
    for (size_t w = first; w < first + n; ++w) line += (line.empty() ? "" : " ") + words[w];
    EXPECT_EQ(out[i], seg(i + 1, secs_to_srt(Rig::at(spoken[first].first)),
                          secs_to_srt(Rig::at(spoken[first + n - 1].second)), line));
    first += n;
  }
}

TEST(CtcRetime, UnalignableInputComesBackFlat) {
  Rig rig;
  ASSERT_TRUE(rig.aligner);
  ctc_test::Speaker sp{rig.signal, 10};
  sp.say("hello");
  rig.signal.resize(32000, 0.0f);
  const std::vector<srt::Segment> in{seg(5, "00:00:00,000", "00:00:02,000", "hello", "hi"),
                                     seg(9, "00:00:02,000", "00:00:04,000", "again")};

  // A language outside the romanizer's list: every entry flat, renumbered.
  auto ja = refine_segments(*rig.aligner, rig.media(), in, "ja");
  EXPECT_EQ(ja, (std::vector<srt::Segment>{seg(1, "00:00:00,000", "00:00:02,000", "hello", "hi"),
                                           seg(2, "00:00:02,000", "00:00:04,000", "again")}));

  // Media that cannot be decoded: the input as it was, indices included.
  for (const std::string& bad : {(rig.dir.path / "noise.mp4").string(), (rig.dir.path / "absent.wav").string()}) {
    // Only noise.mp4 is written; absent.wav never exists, so the loop covers both undecodable
    // content and a file that cannot be opened.
    asr_test::write_bytes(rig.dir.path / "noise.mp4", std::string(4096, '\x5a'));
    testing::internal::CaptureStderr();
    auto out = refine_segments(*rig.aligner, bad, in, "en");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, in) << bad;
    const auto at = log.find("[ctc-align] audio decode failed: ");
    ASSERT_NE(at, std::string::npos) << log;
    // The decode failure is reported once for the whole file, not once per entry.
    EXPECT_EQ(log.find("[ctc-align]", at + 1), std::string::npos) << log;
    EXPECT_NE(log.find(", keeping flat chunks\n", at), std::string::npos) << log;
  }
}

// A ten-hour recording is aligned as it streams: what is held is the slice
// of the entry being aligned, not the 2.3 GB signal and its 16-bit copy.
// The last entry runs past the end and is aligned up to it.
TEST(CtcRetime, ALongRecordingIsAlignedAsItStreams) {
  Rig rig;
  ASSERT_TRUE(rig.aligner);
  const auto path = rig.dir.path / "long.wav";
  asr_test::sparse_wav(path, uint64_t(10) * 3600 * 16000);
  const std::vector<srt::Segment> in{seg(1, "00:00:01,000", "00:00:04,000", "hello"),
                                     seg(2, "09:59:58,000", "10:00:05,000", "world")};
  asr_test::HeldBytes held;
  testing::internal::CaptureStderr();
  auto out = refine_segments(*rig.aligner, path.string(), in, "en");
  const std::string log = testing::internal::GetCapturedStderr();
  const int64_t peak = held.peak();
  // The allowance is 64 MiB of growth over the starting level. A 3 s slice is 48,000 floats, under
  // 200 KB, whereas the whole signal would exceed the limit many times over.
  EXPECT_LT(peak - held.before, int64_t(64) << 20) << "peak " << peak << ", before " << held.before;
  EXPECT_EQ(log.find("keeping flat"), std::string::npos) << log;
  ASSERT_EQ(out.size(), 2u);
  // The second entry starts at 35998 s and asks for audio until 36005 s, but the file ends at
  // 36000 s, so its times must stay within those last two seconds.
  EXPECT_GE(srt_to_secs(out[1].start_time), 35998.0f);
  EXPECT_LE(srt_to_secs(out[1].end_time), 36000.0f);
}
