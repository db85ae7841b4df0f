// The voice speaker with a fake synthesiser and player, the speech settings
// argument, and the voice output's pure parts.
#include <gtest/gtest.h>

#include <cstring>

#include "live/voice_capture.h"
#include "live/voice_out.h"
#include "live/voice_speaker.h"
#include "live_support.h"
#include "speech/tts/supertonic_tts.h"

using namespace voice_speaker;
using namespace std::chrono_literals;

namespace {

// 10 samples per character at 24 kHz; records what it synthesised.
struct FakeTts {
  // The synthesiser runs on the speaker's thread, so a test that looks at the clauses meanwhile
  // must take this lock. After Rig::finish has joined the thread they can be read without it.
  std::mutex m;
  std::vector<std::string> clauses;
  std::optional<std::string> fail_on;  // this clause fails
  // The returned function holds a pointer to this object, which must therefore outlive the speaker
  // thread.
  Synthesize fn() {
    return [this](const std::string& clause, uint32_t) -> Result<std::pair<std::vector<float>, uint32_t>> {
      std::lock_guard lk(m);
      clauses.push_back(clause);
      if (fail_on && clause == *fail_on) return Err("synth broke");
      // The length is counted in UTF-8 bytes, so clips of accented text are longer than their
      // letter count suggests. Tests compute durations from the clips received, not from the text.
      return std::pair{std::vector<float>(clause.size() * 10, 0.1f), 24000u};
    };
  }
};

// Keeps only the length of each clip. The rate check shows that what the synthesiser returned
// reaches the player along with its samples.
struct FakePlayer {
  std::mutex m;
  std::vector<size_t> clips;
  Play fn() {
    return std::make_shared<const std::function<void(std::span<const float>, uint32_t)>>(
        [this](std::span<const float> s, uint32_t rate) {
          std::lock_guard lk(m);
          EXPECT_EQ(rate, 24000u);
          clips.push_back(s.size());
        });
  }
};

live_translate::TranslationEvent translation(uint64_t id, std::string source, std::string text, bool provisional,
                                             bool partial = false) {
  return {id, std::move(source), std::move(text), provisional, partial, std::nullopt};
}

// Connects the parts under test. Translations sent into the tapped sink go on to events and, where
// they are to be spoken, through tx to the speaker thread, which calls the fakes and reports
// SpeechEvents to the same events object. Call start, send, then finish, and check results after
// finish, when the thread has ended.
struct Rig {
  FakeTts tts;
  FakePlayer player;
  live_test::Events events;
  echo_guard::EchoGuard guard;
  std::shared_ptr<SpeakerTx> tx;
  live::JoinHandle thread;
  live::Sink sink;

  void start() {
    SpeakerSpec spec;
    spec.play = player.fn();
    spec.synthesize = tts.fn();
    auto sp = spawn(std::move(spec), events.sink());
    ASSERT_TRUE(sp);
    tx = sp->first;
    thread = std::move(sp->second);
    sink = tap(events.sink(), tx, guard);
  }
  void send(live_translate::TranslationEvent e) { (*sink)(live::LiveEvent(std::move(e))); }
  // Both the sink and tx must be let go before the join, or the thread would keep waiting for more
  // work. Jobs already queued are still handled, so finish also serves as the wait for all speech.
  void finish() {
    sink.reset();
    tx.reset();  // the last holder lets go: the thread ends once its queue is empty
    thread.join();
  }
  std::vector<SpeechEvent> speech() { return events.of<SpeechEvent>(); }
};

}  // namespace

TEST(Clauses, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> out;
  } cases[] = {
      {"Hi, how are you?", {"Hi, how are you?"}},
      {"I went to the market, bought some bread, and then I went home.",
       {"I went to the market,", "bought some bread, and then I went home."}},
      {"This is a long sentence. Yes.", {"This is a long sentence. Yes."}},
      {"When I arrived at the station the train had already left.",
       {"When I arrived", "at the station the train had already left."}},
      {"Xin chào các bạn, hôm nay chúng ta", {"Xin chào các bạn,", "hôm nay chúng ta"}},
      {"Hôm nay tôi muốn nói với các bạn về dự án mới.", {"Hôm nay tôi muốn nói", "với các bạn về dự án mới."}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(clauses(c.text), c.out) << c.text;
}

// A provisional translation's first clause is synthesised ahead and the
// final that starts with it plays it from the cache.
TEST(Speaker, PresynthesisedFirstClauseIsReused) {
  Rig r;
  r.start();
  r.send(translation(5, "hi", "Xin chào,", true, true));  // one clause of a partial: nothing yet
  r.send(translation(5, "hi", "Xin chào các bạn, hôm nay chúng ta", true, true));
  r.send(translation(5, "hi", "Xin chào các bạn, hôm nay chúng ta đi", true, true));  // same first clause
  // Without this wait the final could overtake the presynthesis job, as finals are taken first,
  // and the cache would never be used.
  ASSERT_TRUE(wait_until("the first clause to be synthesised ahead", [&] {
    std::lock_guard lk(r.tts.m);
    return !r.tts.clauses.empty();
  }, 60s));
  r.send(translation(5, "hi", "Xin chào các bạn, hôm nay chúng ta đi chợ.", false));
  r.finish();
  // Four translations lead to two syntheses: the first clause once, ahead of time, and the rest
  // once the final arrives. Both clips are still played.
  EXPECT_EQ(r.tts.clauses, (std::vector<std::string>{"Xin chào các bạn,", "hôm nay chúng ta đi chợ."}));
  ASSERT_EQ(r.player.clips.size(), 2u);
  auto sp = r.speech();
  ASSERT_EQ(sp.size(), 2u);
  EXPECT_EQ(sp[0], (SpeechEvent{5, "speaking", 0, 0, std::nullopt}));
  EXPECT_EQ(sp[1].state, "done");
  size_t samples = r.player.clips[0] + r.player.clips[1];
  // One "done" event covers the whole utterance, so its duration sums both clips, the cached one
  // included. At 24 kHz, 240 samples are 10 ms.
  EXPECT_EQ(sp[1].audio_ms, samples * 1000 / 24000);
  // Every event reaches the windows as well.
  EXPECT_EQ(r.events.of<live_translate::TranslationEvent>().size(), 4u);
}

// Finals are spoken before presynthesis, in order; a presynthesis job whose
// utterance was already spoken is dropped.
TEST(Speaker, StalePresynthesisIsDropped) {
  JobQueue q;
  auto now = std::chrono::steady_clock::now();
  // The presynthesis job is pushed first but taken last, while the two finals keep their own
  // order. The queue itself still hands out the job for utterance 5 after its final; dropping
  // stale work is the speaker thread's task, tested with the Rig below.
  q.push({"Năm sáu bảy tám.", now, 5, true});
  q.push({"Một hai ba bốn.", now, 5, false});
  q.push({"Chín mười mười một.", now, 6, false});
  auto taken = q.take();
  ASSERT_TRUE(taken && !taken->presynth && taken->id == 5);
  taken = q.take();
  ASSERT_TRUE(taken && !taken->presynth && taken->id == 6);
  taken = q.take();
  ASSERT_TRUE(taken && taken->presynth);
  // Only the newest presynthesis job survives when no final waits.
  q.push({"x y z.", now, 7, true});
  q.push({"p q r.", now, 8, true});
  taken = q.take();
  ASSERT_TRUE(taken && taken->id == 8u);

  Rig r;
  r.start();
  // The outcome does not depend on timing: whether the thread wakes before or after the second
  // send, the final for 6 is taken first, and the provisional 5 is then too old to synthesise.
  r.send(translation(6, "b", "Chín mười mười một.", false));
  r.send(translation(5, "a", "Năm sáu bảy tám, chín mười một hai.", true));  // older than what was spoken
  r.finish();
  EXPECT_EQ(r.tts.clauses, (std::vector<std::string>{"Chín mười mười một."}));
}

TEST(Speaker, EchoIsShownButNotSpoken) {
  Rig r;
  r.start();
  // The guard is primed with text that differs from the source below in case and punctuation,
  // which must not prevent the match.
  r.guard.remember("good morning everyone");
  // Capture starts before the send and ends after finish, so the log line is caught whichever
  // thread writes it.
  testing::internal::CaptureStderr();
  r.send(translation(3, "Good morning, everyone!", "Chào buổi sáng mọi người.", false));
  r.finish();
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.tts.clauses.empty());
  EXPECT_TRUE(r.speech().empty());
  EXPECT_EQ(r.events.of<live_translate::TranslationEvent>().size(), 1u);
  EXPECT_NE(log.find("[voice-speaker] #3: skipped, heard our own speech: \"Good morning, everyone!\""),
            std::string::npos)
      << log;
  // A spoken final is remembered, so hearing it back is an echo.
  Rig s;
  s.start();
  s.send(translation(4, "see you", "Hẹn gặp lại bạn nhé", false));
  s.finish();
  // What is remembered is the spoken translation, not its source. A lower-case fragment without
  // the last word is still recognised.
  EXPECT_TRUE(s.guard.is_echo("hẹn gặp lại bạn"));
}

TEST(Speaker, SynthesisErrorsEndTheJob) {
  Rig r;
  // Set before start, because the speaker thread reads it without a change being expected later.
  // Only the second clause fails, so the error comes after sound has already been played.
  r.tts.fail_on = "hôm nay chúng ta đi chợ.";
  r.start();
  r.send(translation(9, "x", "Xin chào các bạn, hôm nay chúng ta đi chợ.", false));
  r.finish();
  auto sp = r.speech();
  ASSERT_EQ(sp.size(), 2u);
  EXPECT_EQ(sp[1].state, "error");
  EXPECT_EQ(sp[1].error, "synth broke");
  EXPECT_EQ(r.player.clips.size(), 1u);  // the clause before it played
  EXPECT_EQ(sp[1].audio_ms, r.player.clips[0] * 1000 / 24000);
}

TEST(Speaker, EmptySupertonicSlot) {
  SpeakerSpec spec;  // an empty slot
  // Building the synthesiser from an empty slot works; the missing engine is reported as an error
  // when a clause is requested.
  auto synth = slot_synthesizer(spec);
  auto r = synth("hello", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Supertonic TTS is not loaded");
}

TEST(VoiceTtsConfig, ArgumentTable) {
  struct Case {
    const char* json;
    // Settings come as an object or as an array in the order voice, lang, speed, steps, and all
    // four are required. A whole number is accepted for speed, while a negative step count is
    // refused.
    bool ok;
  } cases[] = {
      {R"({"voice":"F1","lang":"vi","speed":1.05,"steps":5})", true},
      {R"(["M2","en",1,5])", true},
      {R"({"voice":"F1","lang":"vi","speed":1,"steps":-1})", false},
      {R"({"voice":"F1","lang":"vi","steps":5})", false},
      {R"(["M2","en",1])", false},
      {R"({"voice":1,"lang":"vi","speed":1,"steps":5})", false},
      {R"("F1")", false},
  };
  for (auto& c : cases) {
    auto j = util::parse_json(c.json);
    ASSERT_TRUE(j) << c.json;
    auto r = commands::VoiceTtsConfig::from_json(*j);
    EXPECT_EQ(bool(r), c.ok) << c.json << (r ? "" : ": " + r.error());
  }
  // The table only checks acceptance; this shows that each value lands in its own field.
  auto r = commands::VoiceTtsConfig::from_json(*util::parse_json(R"({"voice":"F3","lang":"ko","speed":0.9,"steps":7})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->voice, "F3");
  EXPECT_EQ(r->lang, "ko");
  EXPECT_FLOAT_EQ(r->speed, 0.9f);
  EXPECT_EQ(r->steps, 7u);
  EXPECT_EQ(commands::VoiceTtsConfig::from_json(*util::parse_json(R"({"voice":"F1","lang":"vi","steps":5})")).error(),
            "missing field `speed`");
}

TEST(VoiceOut, BytesAndResampling) {
  float vals[2] = {0.5f, -0.25f};
  // Copies the floats as they lie in memory, which matches the little-endian decoder on a
  // little-endian machine.
  std::string bytes(reinterpret_cast<const char*>(vals), 8);
  EXPECT_EQ(voice_out::decode_f32le(bytes.substr(0, 7)), std::vector<float>{0.5f});  // 7 bytes: one sample
  EXPECT_EQ(voice_out::decode_f32le(bytes), (std::vector<float>{0.5f, -0.25f}));
  EXPECT_TRUE(voice_out::decode_f32le("").empty());

  std::vector<float> ramp(24000);
  // Each sample equals its index, so an output value tells which source position it was read from.
  // Doubling the rate puts output 1 at position 0.5, halfway between 0 and 1. Output 47999 falls
  // at 23999.5, past the last sample, so it repeats 23999.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  auto up = voice_out::resample(ramp, 24000, 48000);
  ASSERT_EQ(up.size(), 48000u);
  EXPECT_FLOAT_EQ(up[1], 0.5f);
  EXPECT_FLOAT_EQ(up[47999], 23999.0f);  // the last neighbour is the last sample
  EXPECT_EQ(voice_out::resample(std::vector<float>(48000), 48000, 44100).size(), 44100u);
  // 1000 * 44100 / 48000 is 918.75, and the output length is rounded down.
  EXPECT_EQ(voice_out::resample(std::vector<float>(1000), 48000, 44100).size(), 918u);
}
