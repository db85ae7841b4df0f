#include <gtest/gtest.h>

#include "asr_test_support.h"
#include "speech/asr/asr.h"
#include "speech/asr/audio_io.h"
#include "speech/asr/qwen3_asr_remote.h"

using namespace asr_test;

namespace {

// A recogniser slot holding the remote engine on a fake server that answers
// each chunk with its sample count.
struct Rig {
  FakeAsrServer server;
  util::Slot<asr::AsrEngine> slot;
  TempDir dir;
  std::vector<std::string> replies;  // per request, in order; "" entries fall back to n=<samples>
  std::function<void(size_t)> on_request;

  Rig() {
    server.recognise = [this](const Seen& s) {
      size_t i = server.count("/v1/audio/transcriptions") - 1;
      if (on_request) on_request(i);
      std::string text = i < replies.size() ? replies[i] : fmt::format("n={}", wav_samples_of(s));
      return Reply{200, util::dump_json({{"text", text}})};
    };
    auto r = qwen3_asr_remote::RemoteAsr::connect({.url = server.base()});
    EXPECT_TRUE(r) << r.error();
    slot.lock()->put(std::make_shared<asr::AsrEngine>(std::make_shared<qwen3_asr_remote::RemoteAsr>(std::move(*r))));
  }
  std::string wav(size_t samples) {
    auto p = dir.path / fmt::format("a{}.wav", samples);
    write_bytes(p, audio_io::encode_wav_16k(std::vector<float>(samples, 0.25f)));
    return p.string();
  }
  size_t calls() const { return server.count("/v1/audio/transcriptions"); }
};

struct Seg {
  std::string start, end, text;
  bool operator==(const Seg&) const = default;
};

std::vector<Seg> segs(const asr::FileTranscript& t) {
  std::vector<Seg> out;
  for (size_t i = 0; i < t.segments.size(); ++i) {
    const auto& s = t.segments[i];
    EXPECT_EQ(s.index, i + 1);
    EXPECT_FALSE(s.translated_text);
    out.push_back({s.start_time, s.end_time, s.text});
  }
  return out;
}

auto no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace

// 30 s chunks; a last chunk under 4000 samples is skipped.
TEST(TranscribeFile, ChunksAndTimes) {
  struct Case {
    size_t samples;
    std::vector<Seg> expect;
    size_t calls;
  };
  const Case cases[] = {
      {48000, {{"00:00:00,000", "00:00:03,000", "n=48000"}}, 1},
      {480000, {{"00:00:00,000", "00:00:30,000", "n=480000"}}, 1},
      {483200, {{"00:00:00,000", "00:00:30,000", "n=480000"}}, 1},
      {484000, {{"00:00:00,000", "00:00:30,000", "n=480000"}, {"00:00:30,000", "00:00:30,250", "n=4000"}}, 2},
      {484800, {{"00:00:00,000", "00:00:30,000", "n=480000"}, {"00:00:30,000", "00:00:30,300", "n=4800"}}, 2},
      {3999, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    Rig rig;
    auto t = asr::transcribe_file(rig.slot, rig.wav(c.samples), std::nullopt, nullptr, no_cancel());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(segs(*t), c.expect);
    EXPECT_EQ(rig.calls(), c.calls);
    EXPECT_EQ(t->language_code, "en");
  }
}

TEST(TranscribeFile, EmptyChunksMakeNoSegmentAndUseNoIndex) {
  Rig rig;
  rig.replies = {"first", "", "third"};
  rig.replies[1] = "  ";  // blank after trimming
  auto t = asr::transcribe_file(rig.slot, rig.wav(3 * 480000), std::nullopt, nullptr, no_cancel());
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(segs(*t), (std::vector<Seg>{{"00:00:00,000", "00:00:30,000", "first"},
                                        {"00:01:00,000", "00:01:30,000", "third"}}));
}

// The given language unless blank or "auto"; else the first one the engine
// reports; else English. Names outside the table give "en".
TEST(TranscribeFile, LanguageChoice) {
  struct Case {
    std::optional<std::string> given;
    std::vector<std::string> replies;
    std::string code;
  };
  const Case cases[] = {
      {"auto", {"one", "language Vietnamese<asr_text>two", "language French<asr_text>three"}, "vi"},
      {std::nullopt, {"one", "two"}, "en"},
      {"  ", {"language Japanese<asr_text>one"}, "ja"},
      {"French", {"language Vietnamese<asr_text>one"}, "fr"},
      {"Klingon", {"one"}, "en"},
      {" French", {"one"}, "en"},  // used as passed: the padded name is not in the table
      {"AuTo", {"language Vietnamese<asr_text>one"}, "vi"},
      // Only the bare word defers: padded, it is a name like any other.
      {" auto ", {"language Vietnamese<asr_text>one"}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("<none>"));
    Rig rig;
    rig.replies = c.replies;
    auto t = asr::transcribe_file(rig.slot, rig.wav(480000 * (c.replies.size() - 1) + 16000), c.given, nullptr,
                                  no_cancel());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->language_code, c.code);
    EXPECT_EQ(t->segments.size(), c.replies.size());
  }
}

TEST(TranscribeFile, CancelTakesEffectAtTheNextChunk) {
  Rig rig;
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto before = asr::transcribe_file(rig.slot, rig.wav(3 * 480000), std::nullopt, nullptr, cancel);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Cancelled");
  EXPECT_EQ(rig.calls(), 0u);

  cancel->store(false);
  rig.on_request = [&](size_t i) {
    if (i == 0) cancel->store(true);  // raised while the first chunk is being recognised
  };
  auto during = asr::transcribe_file(rig.slot, rig.wav(3 * 480000), std::nullopt, nullptr, cancel);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "Cancelled");
  EXPECT_EQ(rig.calls(), 1u);
}

// Each chunk holds the MLX lock and then the slot; both are free again
// once the call is over.
TEST(TranscribeFile, LocksAreHeldPerChunk) {
  Rig rig;
  auto mlx = std::make_shared<std::mutex>();
  std::vector<std::pair<bool, bool>> held;  // (mlx lock, slot) taken by the call, per chunk
  rig.on_request = [&](size_t) {
    bool mlx_free = mlx->try_lock();
    if (mlx_free) mlx->unlock();
    bool slot_free = rig.slot.try_lock().has_value();
    held.emplace_back(!mlx_free, !slot_free);
  };
  auto t = asr::transcribe_file(rig.slot, rig.wav(2 * 480000), std::nullopt, mlx, no_cancel());
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(held, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
  EXPECT_TRUE(mlx->try_lock());
  mlx->unlock();
  EXPECT_TRUE(rig.slot.try_lock());
}

TEST(TranscribeFile, Errors) {
  Rig rig;
  auto missing = asr::transcribe_file(rig.slot, (rig.dir.path / "none.mp4").string(), std::nullopt, nullptr, no_cancel());
  EXPECT_EQ(missing.error(), "Audio extraction: open video: No such file or directory");

  auto video = rig.dir.path / "v.mp4";
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:d=1 -c:v mpeg4 " + q(video)));
  EXPECT_EQ(asr::transcribe_file(rig.slot, video.string(), std::nullopt, nullptr, no_cancel()).error(),
            "Audio extraction: No audio track found");

  // The engine's own error text, unchanged.
  rig.server.recognise = [](const Seen&) { return Reply{500, "boom", "text/plain"}; };
  EXPECT_EQ(asr::transcribe_file(rig.slot, rig.wav(16000), std::nullopt, nullptr, no_cancel()).error(),
            "ASR server HTTP 500 Internal Server Error: boom");

  util::Slot<asr::AsrEngine> empty;
  EXPECT_EQ(asr::transcribe_file(empty, rig.wav(16000), std::nullopt, nullptr, no_cancel()).error(),
            "Qwen3-ASR model not loaded");
  // Too short to recognise: no engine needed, no error.
  auto tiny = asr::transcribe_file(empty, rig.wav(100), std::string("Vietnamese"), nullptr, no_cancel());
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_TRUE(tiny->segments.empty());
  EXPECT_EQ(tiny->language_code, "vi");
}

TEST(TranscribeFile, SrtTimes) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "00:00:00,000"},    {3.0f, "00:00:03,000"},     {30.3f, "00:00:30,300"},
      {0.125f, "00:00:00,130"},  {59.999f, "00:01:00,000"},  {3725.125f, "01:02:05,130"},
      {90000.0f, "25:00:00,000"}, {-1.0f, "00:00:00,000"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(asr::srt_time(secs), text) << secs;
}
