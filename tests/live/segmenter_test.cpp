// The recognition worker driven frame by frame with a scripted recogniser.
#include <gtest/gtest.h>

#include "live/echo_guard.h"
#include "live/live.h"
#include "live_support.h"

using namespace live_test;

namespace {

constexpr float kLoud = 0.5f;

struct Rig {
  Events events;
  Script script;
  std::shared_ptr<live_translate::Queue> queue;
  std::unique_ptr<live::Worker> w;

  explicit Rig(bool translate = false, std::string prefix = "live", std::shared_ptr<std::mutex> mlx = nullptr) {
    if (translate) queue = std::make_shared<live_translate::Queue>();
    live::WorkerParts p;
    p.tuning = live::tuning_for(prefix);
    p.sink = events.sink();
    p.recognize = script.fn();
    p.queue = queue;
    p.mlx_lock = std::move(mlx);
    w = std::make_unique<live::Worker>(std::move(p));
  }
  void frames(size_t n, float amp) {
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(w->feed(amp > 0 ? tone(amp) : silence()));
  }
  // Unvoiced frames fed until the first new final appears (0: none in `limit`).
  size_t silence_until_final(size_t limit = 80) {
    size_t before = events.finals().size();
    for (size_t i = 1; i <= limit; ++i) {
      EXPECT_TRUE(w->feed(silence()));
      if (events.finals().size() > before) return i;
    }
    return 0;
  }
  std::vector<live_translate::Job> drain_jobs() {
    queue->close();
    std::vector<live_translate::Job> out;
    while (auto work = queue->next())
      if (work->job) out.push_back(*work->job);
    return out;
  }
};

}  // namespace

// The required silence shrinks as the utterance grows (pre-roll 0.3 s
// included): under 3 s 30 frames, 3 s to 6 s 18, from 6 s on 10.
TEST(Segmenter, EndSilenceFollowsTheUtteranceLength) {
  struct Case {
    size_t speech_frames;
    size_t final_on;
  } cases[] = {{50, 30}, {175, 18}, {300, 10}};
  for (auto c : cases) {
    Rig r;
    r.frames(15, 0);
    r.frames(c.speech_frames, kLoud);
    EXPECT_EQ(r.silence_until_final(), c.final_on) << c.speech_frames << " frames of speech";
    auto finals = r.events.finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].id, 1u);
    EXPECT_EQ(finals[0].text, "hello world");
    EXPECT_EQ(finals[0].language, "English");
    // The utterance keeps 0.3 s of pre-roll: 14 silent frames and the first
    // voiced one, after the first frame was dropped.
    EXPECT_EQ(finals[0].start_ms, 20u);
  }
}

// The speculative result taken at 0.2 s of silence becomes the final without
// another recognition; its end leaves out nothing (the pause is 0.2 s).
TEST(Segmenter, SpeculativeResultBecomesTheFinal) {
  Rig r;
  r.frames(15, 0);
  r.frames(50, kLoud);
  size_t before = r.script.count();
  ASSERT_EQ(r.silence_until_final(), 30u);
  EXPECT_EQ(r.script.count(), before + 1);  // the speculative one only
  auto all = r.events.of<live::TranscriptEvent>();
  ASSERT_GE(all.size(), 2u);
  const auto& spec = all[all.size() - 2];
  EXPECT_FALSE(spec.is_final);
  EXPECT_EQ(spec.id, 1u);
  EXPECT_EQ(all.back().end_ms, spec.end_ms);
  EXPECT_EQ(spec.end_ms - spec.start_ms, (14u + 50 + 10) * 20);
}

TEST(Segmenter, ShortBurstMakesNoFinalAndUsesNoId) {
  Rig r;
  r.frames(15, 0);
  r.frames(10, kLoud);  // 0.2 s voiced
  EXPECT_EQ(r.silence_until_final(60), 0u);
  r.frames(50, kLoud);
  r.silence_until_final();
  auto finals = r.events.finals();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].id, 1u);
  // Interims of the utterance carry the id its final gets; the next one 2.
  for (auto& t : r.events.of<live::TranscriptEvent>()) EXPECT_EQ(t.id, 1u);
  r.frames(50, kLoud);
  r.silence_until_final();
  EXPECT_EQ(r.events.finals().back().id, 2u);
}

// Interims run once per second of new audio, not per frame.
TEST(Segmenter, InterimsOncePerSecond) {
  Rig r;
  r.frames(15, 0);
  r.frames(175, kLoud);  // 3.5 s of speech, 3.8 s of utterance
  auto all = r.events.of<live::TranscriptEvent>();
  EXPECT_EQ(all.size(), 3u);
  for (auto& t : all) EXPECT_FALSE(t.is_final);
}

// Continuous speech is cut at 9 s, in the middle of the quietest 100 ms of
// the last 2 s (leaving out the last 0.2 s); the rest continues with the
// next id and a start moved by the cut.
TEST(Segmenter, CutAtTheQuietestPointAfterNineSeconds) {
  Rig r;
  r.frames(15, 0);
  // Absolute frames 400..404 are quieter; the utterance starts at frame 1.
  size_t i = 15;
  for (; i < 600 && r.events.finals().empty(); ++i) ASSERT_TRUE(r.w->feed(tone(i >= 400 && i < 405 ? 0.3f : kLoud)));
  EXPECT_EQ(i, 451u);  // 450 frames of utterance: 9 s
  auto finals = r.events.finals();
  ASSERT_EQ(finals.size(), 1u);
  size_t cut = (399 + 2) * 320;
  EXPECT_EQ(r.script.calls.back(), cut);
  EXPECT_EQ(finals[0].id, 1u);
  EXPECT_EQ(finals[0].end_ms - finals[0].start_ms, cut / 16);
  // 49 frames remain; with 100 more the utterance nears 3 s, so its end
  // needs 0.36 s once it has grown past it.
  r.frames(100, kLoud);
  EXPECT_EQ(r.silence_until_final(), 18u);
  finals = r.events.finals();
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[1].id, 2u);
  EXPECT_EQ(finals[1].start_ms, finals[0].start_ms + cut / 16);
}

// Eight seconds of exact zeros warn once; one non-zero sample before that
// keeps it quiet.
TEST(Segmenter, ZeroAudioWarnsExactlyOnce) {
  auto warnings = [](Rig& r) {
    size_t n = 0;
    for (auto& s : r.events.of<live::StatusEvent>())
      if (s.message && *s.message == live::kNoAudioWarning) ++n;
    return n;
  };
  Rig silent;
  silent.frames(1000, 0);  // 20 s
  EXPECT_EQ(warnings(silent), 1u);
  Rig tick;
  auto f = silence();
  f[7] = 0.001f;
  ASSERT_TRUE(tick.w->feed(f));
  tick.frames(1000, 0);
  EXPECT_EQ(warnings(tick), 0u);
}

TEST(Segmenter, LevelsEveryFifthFrame) {
  Rig r;
  r.frames(20, kLoud);
  auto levels = r.events.of<live::LevelEvent>();
  ASSERT_EQ(levels.size(), 4u);
  // A 0.5 tone has an RMS of about 0.354: -9 dB, (60 - 9) / 60.
  EXPECT_NEAR(levels[0].rms, 0.85f, 0.01f);
  r.frames(5, 0);
  EXPECT_FLOAT_EQ(r.events.of<live::LevelEvent>().back().rms, 0.0f);
}

TEST(Segmenter, FlushGivesTheLastFinal) {
  Rig r;
  r.frames(15, 0);
  r.frames(40, kLoud);
  EXPECT_TRUE(r.events.finals().empty());
  ASSERT_TRUE(r.w->flush());
  ASSERT_EQ(r.events.finals().size(), 1u);
  // Too little voiced audio flushes nothing.
  Rig short_one;
  short_one.frames(15, 0);
  short_one.frames(10, kLoud);
  ASSERT_TRUE(short_one.w->flush());
  EXPECT_TRUE(short_one.events.finals().empty());
}

// Speech resuming a quarter second into a pause drops the speculative
// result and withdraws its translation; the utterance keeps its id.
TEST(Segmenter, ResumedSpeechCancelsTheSpeculativeResult) {
  Rig r(true);
  r.frames(15, 0);
  r.frames(50, kLoud);
  r.frames(12, 0);  // speculative at the 10th
  live_translate::Job spec{"hello world", "English", 1, true, false};
  EXPECT_FALSE(r.queue->superseded(spec));
  r.frames(10, kLoud);
  EXPECT_TRUE(r.queue->superseded(spec));
  ASSERT_EQ(r.silence_until_final(), 30u);
  EXPECT_EQ(r.events.finals()[0].id, 1u);
  auto jobs = r.drain_jobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_FALSE(jobs.back().speculative);
  EXPECT_EQ(jobs.back().id, 1u);
}

// Complete sentences of interims go ahead as sentence jobs, once each.
TEST(Segmenter, InterimSentencesQueuedOnce) {
  Rig r(true);
  r.script.texts = {"Hello there. How are you. I am", "Hello there. How are you. I am fine"};
  r.frames(15, 0);
  r.frames(135, kLoud);  // two interims
  ASSERT_EQ(r.script.count(), 2u);
  auto jobs = r.drain_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].text, "Hello there.");
  EXPECT_EQ(jobs[1].text, "How are you.");
  for (auto& j : jobs) {
    EXPECT_TRUE(j.sentence);
    EXPECT_EQ(j.id, 0u);
  }
}

// With the MLX recogniser and an MLX translation pending, interims wait;
// finals still run.
TEST(Segmenter, InterimsYieldToPendingMlxTranslations) {
  Rig r(false, "live", std::make_shared<std::mutex>());
  {
    live::PendingMlxTranslation pending;
    r.frames(15, 0);
    r.frames(100, kLoud);
    EXPECT_EQ(r.script.count(), 0u);
    EXPECT_EQ(r.silence_until_final(), 30u);
  }
  EXPECT_EQ(r.events.finals().size(), 1u);
}

// A recognition error ends the worker with that error.
TEST(Segmenter, RecognitionErrorEndsTheWorker) {
  Rig r;
  r.script.fail = "Qwen3-ASR model was unloaded";
  r.frames(15, 0);
  Status st = Ok();
  for (size_t i = 0; i < 60 && st; ++i) st = r.w->feed(tone(kLoud));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Qwen3-ASR model was unloaded");
}

// While the program's own speech plays audibly, the voice door hears
// silence in place of the microphone.
TEST(Segmenter, MutedAudioCountsAsSilence) {
  echo_guard::EchoGuard guard;
  guard.set_audible(true);
  guard.played(60.0f);
  Events events;
  Script script;
  live::WorkerParts p;
  p.tuning = live::tuning_for("voice");
  p.sink = events.sink();
  p.recognize = script.fn();
  p.muted = [&guard] { return guard.muted(); };
  live::Worker w(std::move(p));
  loopback::ChunkChannel ch;
  {
    auto tx = ch.sender();
    for (int i = 0; i < 100; ++i) tx.send(tone(kLoud));
  }
  std::atomic<bool> stop{false};
  ASSERT_TRUE(w.run(ch, stop));
  EXPECT_EQ(script.count(), 0u);
  for (auto& l : events.of<live::LevelEvent>()) EXPECT_EQ(l.rms, 0.0f);
  EXPECT_FALSE(events.of<live::LevelEvent>().empty());
}
