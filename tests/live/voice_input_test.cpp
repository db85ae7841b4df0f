// The speech trimmer, the turn collector with injected chunks and clock,
// and whole turns over a scripted capture and a loopback recogniser.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http_support.h"
#include "live/trim_speech.h"
#include "live/voice_input.h"
#include "live_support.h"
#include "speech/asr/qwen3_asr_remote.h"
#include "test_support.h"

using namespace std::chrono_literals;
using live_test::silence;
using live_test::tone;

namespace {

// Frames of one constant level (a constant signal's level is its value).
std::vector<float> level_frames(float level, size_t frames) { return std::vector<float>(frames * 320, level); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TrimSpeech, Table) {
  struct Case {
    const char* name;
    std::vector<float> rec;
    const char* error;   // or nullptr
    // Sample positions in the recording, the end not included. For speech from sample 16000 to
    // 32000 the kept span is 12000 to 36000: 4000 samples, or 0.25 s, are left on each side, and
    // cut off where the recording ends.
    size_t from, to;     // kept span
    // Seconds counted in whole 20 ms frames. The short tail case has 20 loud frames and 100
    // samples more, and that rest counts as a full frame: 21 * 0.02 = 0.42.
    float voiced;
  };
  auto speech_mid = concat({level_frames(0.001f, 50), level_frames(0.5f, 50), level_frames(0.001f, 50)});
  auto speech_end = concat({level_frames(0.001f, 50), level_frames(0.5f, 50)});
  // The peak is 0.5, so 12 % of it is 0.06, and the two hums lie just either side of that. The
  // higher one turns the whole recording into speech, 3 s of it.
  auto hum_below = concat({level_frames(0.059f, 50), level_frames(0.5f, 50), level_frames(0.059f, 50)});
  auto hum_above = concat({level_frames(0.061f, 50), level_frames(0.5f, 50), level_frames(0.061f, 50)});
  // A loud last frame of 100 samples counts by its own length.
  auto short_tail = concat({level_frames(0.001f, 50), level_frames(0.5f, 20), std::vector<float>(100, 0.5f)});
  // A frame is voiced when it is above the larger of 0.006 and 12 % of the peak. If none is, a
  // recording over the silence floor counts as voiced throughout, which is why 50 frames at 0.005
  // are kept whole and 10 of them are too short.
  std::vector<Case> cases = {
      {"empty", {}, "silent", 0, 0, 0},
      {"below the floor", level_frames(0.003f, 100), "silent", 0, 0, 0},
      {"nothing above the 0.006 threshold keeps it all", level_frames(0.005f, 50), nullptr, 0, 16000, 1.0f},
      {"nothing above the threshold and short", level_frames(0.005f, 10), "too-short", 0, 0, 0},
      {"one voiced frame", concat({level_frames(0.001f, 50), level_frames(0.5f, 1), level_frames(0.001f, 50)}),
       "too-short", 0, 0, 0},
      {"speech from 1 s to 2 s of 3 s", speech_mid, nullptr, 12000, 36000, 1.0f},
      {"speech up to the end", speech_end, nullptr, 12000, 32000, 1.0f},
      {"hum under 12 % of the peak is cut", hum_below, nullptr, 12000, 36000, 1.0f},
      {"hum over 12 % of the peak is speech", hum_above, nullptr, 0, 48000, 3.0f},
      {"short last frame", short_tail, nullptr, 12000, 16000 + 6400 + 100, 0.42f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = practice::trim_speech(c.rec);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(r->voiced_secs, c.voiced, 1e-4);
    ASSERT_EQ(r->samples.size(), c.to - c.from);
    // Trimming may just cut: the samples kept must equal the same stretch of the recording, with
    // no change of gain and no fade.
    EXPECT_TRUE(std::equal(r->samples.begin(), r->samples.end(), c.rec.begin() + static_cast<long>(c.from)));
  }
}

// A clock that moves `step` on every reading.
voice_input::Timing stepping(std::chrono::milliseconds step) {
  // The time lives behind a shared pointer, so copies of the timing move one clock. A reading adds
  // the step first and then returns, so with 20 ms the readings are 20, 40, 60 and so on; with a
  // step of 0 the clock stands still.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  voice_input::Timing timing;
  timing.now = [t, step] { return *t += step; };
  timing.wait = 1ms;
  return timing;
}

struct Collect {
  loopback::ChunkChannel ch;
  // Must come after ch, from which it is made. Until a test releases it the channel stays open, so
  // the collector cannot take an empty channel for the end of the capture.
  loopback::ChunkChannel::Sender tx = ch.sender();
  std::vector<std::pair<bool, float>> levels;

  // Sends the samples in chunks of the given size, the last one shorter if they do not divide
  // evenly. The default of 320 is one 20 ms frame at 16 kHz.
  void push(const std::vector<float>& samples, size_t chunk = 320) {
    for (size_t at = 0; at < samples.size(); at += chunk)
      tx.send(std::vector<float>(samples.begin() + static_cast<long>(at),
                                 samples.begin() + static_cast<long>(std::min(at + chunk, samples.size()))));
  }
  Result<std::vector<float>> run(const voice_input::Timing& t) {
    return voice_input::collect_turn(ch, [this](bool heard, float level) { levels.emplace_back(heard, level); }, t);
  }
};

struct CollectTurn : ::testing::Test {
  // STATE is shared by the whole process and collect_turn takes stop and cancel requests from it,
  // so it must say listening before a turn. It goes back to idle because the Listen tests check
  // for that.
  void SetUp() override { voice_input::STATE = voice_input::kListening; }
  void TearDown() override { voice_input::STATE = voice_input::kIdle; }
};

TEST_F(CollectTurn, PauseEndsTheTurnByItsSamplesEvenWhenTheAudioArrivesAtOnce) {
  // The whole recording is buffered and the clock stands still: only the
  // samples can tell that 1.2 s of silence followed the speech.
  for (auto step : {0ms, 20ms}) {
    SCOPED_TRACE(step.count());
    Collect c;
    // Ten silent frames, 50 of tone and 200 silent ones. The turn ends at frame 121, so 139 frames
    // are left out, while the silence at the front is kept: cutting it is trim_speech's work.
    c.push(concat({silence(320 * 10), tone(0.3f, 320 * 50), silence(320 * 200)}));
    c.tx.release();
    auto r = c.run(stepping(step));
    ASSERT_TRUE(r) << r.error();
    // The first silent frame plus 60 more (1.2 s after it).
    EXPECT_EQ(r->size(), 320u * (10 + 50 + 61));
  }
}

TEST_F(CollectTurn, PartialFramesWaitForTheirRestAndTheLastIsDropped) {
  Collect c;
  // Chunks of 231 samples do not divide into frames of 320, so most frames are put together from
  // two or three chunks. The total is 6400 + 500 = 6900 samples, which is 21 frames and a rest of
  // 180.
  c.push(concat({tone(0.3f, 320 * 20), silence(500)}), 7 * 33);
  c.tx.release();  // the capture ended
  // Just one silent frame follows the tone, far from the pause that ends a turn. The end of the
  // capture finishes it instead, and the speech heard so far is a good result.
  auto r = c.run(stepping(20ms));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 320u * 21);  // 20 tone frames, one of silence; 180 samples dropped
  auto t = tone(0.3f, 320 * 20);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), r->begin()));
}

TEST_F(CollectTurn, NoSpeechAfterEightSecondsOfClock) {
  struct Feed {
    const char* name;
    bool chunks;
  };
  for (auto f : {Feed{"no chunks at all", false}, Feed{"silent chunks", true}}) {
    SCOPED_TRACE(f.name);
    Collect c;
    if (f.chunks) c.push(silence(16000 * 20));
    auto timing = stepping(100ms);
    auto base = timing.now;
    auto reads = std::make_shared<int>(0);
    // Counts the clock readings. The first one marks the start, so reading 81 is exactly 8.0 s
    // later, which is not yet past the limit, and reading 82 is at 8.1 s. The same count must come
    // out with and without chunks.
    timing.now = [base, reads] { ++*reads; return base(); };
    auto r = c.run(timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no-speech");
    // Ended on the first reading past 8 s: at 8.1 s of clock.
    EXPECT_EQ(*reads, 82);
  }
}

TEST_F(CollectTurn, ContinuousSpeechEndsAtSixtySeconds) {
  Collect c;
  // Two seconds more than the limit, in chunks of five frames. The clock does not move, so the
  // limit has to come from the samples: 60 * 16000 = 960000.
  c.push(tone(0.3f, 16000 * 62), 1600);
  auto r = c.run(stepping(0ms));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 960000u);
}

TEST_F(CollectTurn, HumUnderThreeTimesTheRisingFloorIsNotSpeech) {
  // 0.02 is speech against the starting floor, but the floor follows a
  // steady hum; a tone far above the capped floor still counts.
  Collect c;
  c.push(concat({level_frames(0.011f, 100)}));
  // At 100 ms a reading the 8 s pass after 81 chunks, before the 100 chunks run out, so the turn
  // ends by the clock and not for lack of audio.
  auto r = c.run(stepping(100ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no-speech");
  ASSERT_FALSE(c.levels.empty());
  for (auto [heard, level] : c.levels) EXPECT_FALSE(heard);

  Collect loud;
  // The 500 loud frames give the floor time to reach its cap of 0.05, which puts the speech limit
  // at 0.15, between the two levels that follow. Without a cap, long loud speech would lift the
  // floor towards its own level and stop counting as speech.
  loud.push(concat({level_frames(0.3f, 500), level_frames(0.16f, 5), level_frames(0.14f, 100)}));
  loud.tx.release();
  auto r2 = loud.run(stepping(0ms));
  ASSERT_TRUE(r2);
  // 0.3 raises the floor to its 0.05 cap: 0.16 frames are speech, 0.14 ones
  // are silence that ends the turn 61 frames in.
  EXPECT_EQ(r2->size(), 320u * (500 + 5 + 61));
}

TEST_F(CollectTurn, LevelEventsEverySixtyMillisecondsOfClock) {
  Collect c;
  // With an event for every three chunks, the first two fall in the six silent chunks and the
  // third in the tone. The turn reads 6 + 6 + 61 = 73 chunks, so about 24 events come.
  c.push(concat({silence(320 * 6), tone(0.05f, 320 * 6), silence(320 * 70)}));
  auto r = c.run(stepping(20ms));
  ASSERT_TRUE(r);
  // A reading every 20 ms: one event for every three chunks.
  ASSERT_GE(c.levels.size(), 20u);
  EXPECT_FALSE(c.levels[0].first);
  EXPECT_FLOAT_EQ(c.levels[0].second, 0.0f);
  EXPECT_TRUE(c.levels[2].first);
  // Six times the tone's level (0.05 / √2).
  EXPECT_NEAR(c.levels[2].second, 6 * 0.05f / std::sqrt(2.0f), 5e-3);
  // The turn ends in silence, yet the flag is still true: it tells that speech was heard at some
  // point in this turn, not that the present level is speech.
  EXPECT_TRUE(c.levels.back().first);
}

TEST_F(CollectTurn, StopAndCancelRequests) {
  {
    Collect c;
    c.push(tone(0.3f, 320 * 5));
    // The request is there before the first chunk is read, so the five waiting frames are not
    // taken. A stop is still a success, here with an empty recording, while a cancel is an error.
    voice_input::STATE = voice_input::kStopRequested;
    auto r = c.run(stepping(20ms));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  {
    Collect c;
    voice_input::STATE = voice_input::kCancelRequested;
    auto r = c.run(stepping(20ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
  }
}

// ---- whole turns ----

// A recogniser on loopback; records the length of each clip it was sent.
struct Recognizer {
  httplib::Server svr;
  std::thread th;
  int port = 0;
  // The recogniser's raw form: the language, a tag, then the text. The listener must take it apart
  // and trim the text, giving "hello there" and "English".
  std::string answer = R"({"text":"  language English<asr_text>hello there \n"})";
  std::mutex m;
  std::vector<size_t> clip_bytes;
  Recognizer() {
    svr.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"id":"fake-asr"}]})", "application/json");
    });
    svr.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the server's own threads, so the list of clip sizes is changed
      // under the lock.
      std::lock_guard lk(m);
      clip_bytes.push_back(req.get_file_value("file").content.size());
      res.set_content(answer, "application/json");
    });
    // The port is bound before the thread starts, so it is known and can take connections by the
    // time the constructor returns.
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  ~Recognizer() {
    // Stop must come before join: the thread sits in the server's listen loop and would not finish
    // by itself.
    svr.stop();
    th.join();
  }
  util::Slot<asr::AsrEngine> slot() {
    auto s = live_test::remote_asr_slot(port);
    EXPECT_TRUE(s.loaded_now());
    return s;
  }
};

// A capture that plays a script into the channel on its own thread, then
// (when `hold`) keeps the device open until stopped.
struct ScriptedMic {
  std::vector<float> audio;
  bool hold = true;
  std::function<void()> after;  // run once the audio is sent and read
  std::optional<std::string> gone;  // the device goes away after the audio, with this reason
  // A marker for a microphone that was not opened. It keeps that apart from nullopt, which means
  // it was opened without a device being named.
  std::optional<std::string> opened_with = "<never>";
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  // The function reads the script through a pointer to this object when the capture starts. Tests
  // can therefore change audio, hold or gone after SetUp has stored it, and the microphone must
  // outlive the capture.
  live::CaptureStart start() {
    return [this](const loopback::CaptureSource& src,
                  loopback::ChunkChannel::Sender tx) -> Result<loopback::LoopbackCapture> {
      opened_with = src.device;
      auto stop = std::make_shared<std::atomic<bool>>(false);
      auto why = std::make_shared<pulse::Ended>();
      // The sender moves into the capture's thread, which thereby decides when the channel ends.
      // The lambda is mutable because releasing the sender changes it.
      return loopback::LoopbackCapture::run("test-capture", stop, [this, stop, why, tx = std::move(tx)]() mutable {
        for (size_t at = 0; at < audio.size() && !*stop; at += 320)
          tx.send(std::vector<float>(audio.begin() + static_cast<long>(at),
                                     audio.begin() + static_cast<long>(std::min(at + 320, audio.size()))));
        if (after) {
          EXPECT_TRUE(wait_until("the collector to read the audio", [&] { return tx.unread() == 0; }));
          after();
        }
        while (hold && !gone && !*stop) std::this_thread::sleep_for(5ms);
        // The reason is set before the sender is released. The other way round, the listener could
        // see the channel end, find no reason and take the turn for complete.
        if (gone) why->set(*gone);
        tx.release();
        *ended = true;
      }, why);
    };
  }
};

struct Emitted {
  std::mutex m;
  std::vector<util::Json> events;
  voice_input::Emit fn() {
    return [this](const std::string& name, const util::Json& p) {
      // The name is checked on arrival, so the tests need to store just the payload.
      EXPECT_EQ(name, "voice-input");
      std::lock_guard lk(m);
      events.push_back(p);
    };
  }
};

struct Listen : ::testing::Test {
  // The server, microphone and event list stand before deps because its functions point into them.
  // Members go in reverse order, so deps is destroyed first.
  Recognizer server;
  ScriptedMic mic;
  Emitted emitted;
  voice_input::Deps deps;
  void SetUp() override {
    deps.asr = server.slot();
    deps.mlx_lock = std::make_shared<std::mutex>();
    deps.emit = emitted.fn();
    deps.capture = mic.start();
  }
  // Holds for each test here, whatever the turn's outcome: success, error or cancel, it must give
  // BUSY back and leave STATE idle, or the next turn would be refused.
  void TearDown() override {
    EXPECT_FALSE(voice_input::BUSY);
    EXPECT_EQ(voice_input::STATE, voice_input::kIdle);
  }
};

TEST_F(Listen, SpeechThenPauseIsTrimmedAndRecognised) {
  mic.audio = concat({silence(16000), tone(0.3f, 16000), silence(16000 * 3)});
  deps.timing = stepping(20ms);  // the audio comes at once; the clock says 20 ms a chunk
  deps.timing.wait = 100ms;
  auto r = voice_input::listen(deps, std::string("PulseAudio:mic"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(util::dump_json(to_json(*r)), R"({"text":"hello there","language":"English"})");
  EXPECT_EQ(mic.opened_with, "PulseAudio:mic");
  EXPECT_TRUE(*mic.ended);  // the capture was stopped before the answer
  // 1 s of speech with 0.25 s each side, as 16-bit WAV.
  ASSERT_EQ(server.clip_bytes.size(), 1u);
  // 1.5 s * 16000 samples * 2 bytes + 44 for the header = 48044 bytes. The tolerance of 700 allows
  // for about one frame of 640 bytes, since the cut falls on frame edges.
  EXPECT_NEAR(static_cast<double>(server.clip_bytes[0]), 1.5 * 16000 * 2 + 44, 700);
  ASSERT_GE(emitted.events.size(), 2u);
  EXPECT_EQ(util::dump_json(emitted.events.back()), R"({"state":"transcribing"})");
  EXPECT_EQ(emitted.events.front()["state"], "listening");
  // Compares just the start of the event, as the level after it depends on the audio. The
  // "transcribing" event has no level at all.
  EXPECT_EQ(util::dump_json(emitted.events.front()).find(R"({"state":"listening","level":)"), 0u);
}

// A microphone unplugged mid-turn answers why, rather than the turn cut short.
TEST_F(Listen, MicrophoneGoneMidTurnIsTheAnswer) {
  // The audio ends in the tone, so no pause has closed the turn when the device goes. A capture
  // that ends without a reason returns its speech; here the reason wins and nothing is sent to the
  // recogniser.
  mic.audio = concat({silence(8000), tone(0.3f, 16000)});
  mic.gone = "Audio device removed: PulseAudio:mic";
  auto r = voice_input::listen(deps, std::string("PulseAudio:mic"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Audio device removed: PulseAudio:mic");
  EXPECT_TRUE(server.clip_bytes.empty());
}

TEST_F(Listen, LanguageArgumentWhenTheRecogniserNamesNone) {
  // This answer has no language tag, so the argument is handed back as it came: "auto" is not
  // resolved to a real language, and no argument gives no language.
  server.answer = R"({"text":"bonjour"})";
  for (std::optional<std::string> lang : {std::optional<std::string>("auto"), std::optional<std::string>(),
                                          std::optional<std::string>("French")}) {
    mic.audio = concat({tone(0.3f, 16000), silence(16000 * 2)});
    auto r = voice_input::listen(deps, std::nullopt, lang);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->language, lang);
  }
  EXPECT_EQ(mic.opened_with, std::nullopt);
}

TEST_F(Listen, NoSpeechCases) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::string answer;
  };
  // In the first two cases the recogniser would answer "x", which would be a success, so the error
  // shows that it was not relied on. The click is 960 samples, 3 frames or 60 ms. In the third the
  // speech is fine but the text is blank once trimmed.
  std::vector<Case> cases = {
      {"a silent recording that ends", silence(16000), R"({"text":"x"})"},
      {"a click too short to be speech", concat({silence(8000), tone(0.3f, 960), silence(16000 * 2)}),
       R"({"text":"x"})"},
      {"white space from the recogniser", concat({tone(0.3f, 16000), silence(16000 * 2)}), R"({"text":" \n "})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    mic.audio = c.audio;
    // Without hold the capture ends after its script, so a silent recording finishes at once
    // rather than waiting for the 8 s limit.
    mic.hold = false;
    server.answer = c.answer;
    auto r = voice_input::listen(deps, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no-speech");
  }
}

TEST_F(Listen, BusyAndNotLoaded) {
  voice_input::BUSY = true;
  auto r = voice_input::listen(deps, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "busy");
  EXPECT_TRUE(voice_input::BUSY);  // the running turn keeps it
  // The test raised the mark itself, so it must lower it: no turn owns it, and the next call would
  // be refused as busy.
  voice_input::BUSY = false;

  deps.asr = util::Slot<asr::AsrEngine>();
  r = voice_input::listen(deps, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "asr-not-loaded");
  // Covers both calls above: being busy and having no recogniser are found before the microphone
  // is opened.
  EXPECT_EQ(*mic.opened_with, "<never>");
}

TEST_F(Listen, MicrophoneFailureIsAnsweredUnchanged) {
  // The capture fails after the turn has begun, so besides the unchanged message this relies on
  // TearDown to see that BUSY and STATE were put back.
  deps.capture = [](const loopback::CaptureSource&, loopback::ChunkChannel::Sender) -> Result<loopback::LoopbackCapture> {
    return Err("Could not open the microphone (Microphone permission required): denied");
  };
  auto r = voice_input::listen(deps, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not open the microphone (Microphone permission required): denied");
}

TEST_F(Listen, SecondTurnWhileListeningIsBusyAndCancelEndsTheFirst) {
  mic.audio = tone(0.3f, 16000);  // speech, then the device stays open and quiet
  std::promise<Result<voice_input::Heard>> first;
  std::thread t([&] { first.set_value(voice_input::listen(deps, std::nullopt, std::nullopt)); });
  // Without this wait the second call might come first and become the running turn itself.
  ASSERT_TRUE(wait_until("the first turn to listen", [] { return voice_input::STATE == voice_input::kListening; }));
  auto second = voice_input::listen(deps, std::nullopt, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "busy");
  uint8_t listening = voice_input::kListening;
  // The exchange succeeds just if the state is still listening, so it also shows that the refused
  // second call did not disturb the first turn's state.
  EXPECT_TRUE(voice_input::STATE.compare_exchange_strong(listening, voice_input::kCancelRequested));
  auto r = first.get_future().get();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  // The capture's thread sets this as its last step, so listen waited for the microphone to close
  // before it answered.
  EXPECT_TRUE(*mic.ended);
  EXPECT_TRUE(server.clip_bytes.empty());
}

TEST_F(Listen, StopAfterSpeechTranscribesWhatWasSaid) {
  mic.audio = tone(0.3f, 16000 * 2);  // still speaking when the stop comes
  // Runs on the capture's thread once the collector has taken the last chunk, so the stop cannot
  // cut off audio still waiting in the channel. The exchange leaves STATE alone if the turn is no
  // longer listening.
  mic.after = [] {
    uint8_t listening = voice_input::kListening;
    voice_input::STATE.compare_exchange_strong(listening, voice_input::kStopRequested);
  };
  auto r = voice_input::listen(deps, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "hello there");
  ASSERT_EQ(server.clip_bytes.size(), 1u);
  EXPECT_GT(server.clip_bytes[0], 16000u * 2);  // more than a second of it
}

}  // namespace
