// The live pipeline on a private sound server: a clip played into the null
// sink reaches the recogniser through the monitor capture.
#include <gtest/gtest.h>

#include <httplib.h>

#include "http_support.h"
#include "live/live.h"
#include "live/voice_out.h"
#include "live_support.h"
#include "pulse_server.h"
#include "speech/asr/qwen3_asr_remote.h"

using namespace live_test;
using namespace std::chrono_literals;

namespace {

// A recognition server on loopback that answers every clip with one text.
struct FakeAsrServer {
  httplib::Server svr;
  std::thread th;
  int port = 0;
  std::atomic<int> requests{0};
  std::atomic<bool> fail{false};
  FakeAsrServer() {
    svr.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"id":"fake-asr"}]})", "application/json");
    });
    svr.Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      if (fail) {
        res.status = 500;
        res.set_content("broken", "text/plain");
        return;
      }
      res.set_content(R"({"text":"hello from the speaker"})", "application/json");
    });
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  ~FakeAsrServer() {
    svr.stop();
    th.join();
  }
  util::Slot<asr::AsrEngine> slot() {
    auto s = live_test::remote_asr_slot(port);
    EXPECT_TRUE(s.loaded_now());
    return s;
  }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// 48 kHz stereo: 1.5 s of tone then 1 s of silence.
std::string make_clip(const std::filesystem::path& dir) {
  auto path = (dir / "tone.wav").string();
  run_cmd("sox -n -r 48000 -c 2 -b 16 " + path + " synth 1.5 sine 440 vol 0.5 pad 0 1 2>&1");
  return path;
}

void play(const std::string& wav) { run_cmd("paplay --device=parlavo_test " + wav + " 2>&1"); }

}  // namespace

class LiveCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse = std::make_unique<PrivatePulse>("rate=48000 channels=2 format=float32le");
    ASSERT_TRUE(pulse->ready) << "private pulseaudio did not start";
  }
  std::unique_ptr<PrivatePulse> pulse;
};

TEST_F(LiveCapture, PlayedClipBecomesTranscripts) {
  FakeAsrServer asr;
  Events events;
  live::StartArgs a;
  a.sink = events.sink();
  a.asr = asr.slot();
  a.language = "English";
  auto s = live::start(std::move(a));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(pulse->source_outputs(), 1u);
  play(make_clip(pulse->dir.path));
  ASSERT_TRUE(eventually([&] { return !events.finals().empty(); })) << "no final transcript";
  auto f = events.finals()[0];
  EXPECT_EQ(f.text, "hello from the speaker");
  EXPECT_EQ(f.id, 1u);
  EXPECT_EQ(f.language, "English");
  EXPECT_FALSE(events.of<live::LevelEvent>().empty());
  (*s)->stop();
  auto st = events.of<live::StatusEvent>();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st.front().state, "running");
  EXPECT_EQ(st.back().state, "stopped");
  EXPECT_TRUE(eventually([&] { return pulse->source_outputs() == 0; }, 2000ms));
}

// A failing recogniser ends the worker with the error, and the capture is
// closed with it rather than left recording.
TEST_F(LiveCapture, WorkerFailureStopsTheCapture) {
  FakeAsrServer asr;
  auto slot = asr.slot();
  asr.fail = true;
  Events events;
  live::StartArgs a;
  a.sink = events.sink();
  a.asr = slot;
  auto s = live::start(std::move(a));
  ASSERT_TRUE(s) << s.error();
  play(make_clip(pulse->dir.path));
  ASSERT_TRUE(eventually([&] {
    auto st = events.of<live::StatusEvent>();
    return !st.empty() && st.back().state == "error";
  }));
  auto st = events.of<live::StatusEvent>().back();
  ASSERT_TRUE(st.message);
  EXPECT_NE(st.message->find("ASR server HTTP 500"), std::string::npos) << *st.message;
  EXPECT_TRUE(eventually([&] { return pulse->source_outputs() == 0; }, 2000ms));
  (*s)->stop();
}

TEST(LiveCaptureErrors, NoSoundServerAndNoRecogniser) {
  TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path / "none").string()).c_str(), 1);
  FakeAsrServer asr;
  Events events;
  live::StartArgs a;
  a.sink = events.sink();
  a.asr = asr.slot();
  auto s = live::start(std::move(a));
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("No sound server (PulseAudio or PipeWire): ", 0), 0u) << s.error();

  live::StartArgs b;
  b.sink = events.sink();
  auto none = live::start(std::move(b));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), live::kNoAsr);
  EXPECT_TRUE(events.all.empty());
}

// A recogniser that takes the clip and never answers: the stop cancels the
// request rather than waiting out its time limit, and the session ends as
// stopped, not failed.
TEST(LiveStop, StopCancelsARecognitionInFlight) {
  Gate asked, release;
  httplib::Server svr;
  svr.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"stuck-asr"}]})", "application/json");
  });
  svr.Post("/v1/audio/transcriptions", [asked, release](const httplib::Request&, httplib::Response& res) {
    asked.open();
    release.wait();
    res.set_content(R"({"text":"too late"})", "application/json");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  ServerThread serving(svr);
  OpenAtExit unblock{release};  // the handler returns before the server stops

  Events events;
  live::StartArgs a;
  a.sink = events.sink();
  a.asr = remote_asr_slot(port);
  a.capture = [](const loopback::CaptureSource&, loopback::ChunkChannel::Sender tx) -> Result<loopback::LoopbackCapture> {
    std::vector<float> clip = tone(0.3f, 24000);  // 1.5 s of speech, then the end of the utterance
    auto quiet = silence(16000);
    clip.insert(clip.end(), quiet.begin(), quiet.end());
    tx.send(std::move(clip));
    return loopback::LoopbackCapture(std::make_shared<std::atomic<bool>>(false));
  };
  auto s = live::start(std::move(a));
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(asked.wait_for(60s)) << "no recognition request arrived";

  const auto t0 = std::chrono::steady_clock::now();
  (*s)->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 15s) << "the stop waited for the request's time limit";
  auto st = events.of<live::StatusEvent>();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back().state, "stopped") << st.back().message.value_or("");
  EXPECT_EQ(st.back().message, std::nullopt);
}

// Each output's queue holds about a minute: a clip that would take it past
// that is refused with "busy", and one longer than that alone is refused
// outright, rather than queued without bound.
TEST_F(LiveCapture, VoiceOutQueueIsCapped) {
  auto v = voice_out::VoiceOut::start(std::string("PulseAudio:parlavo_test"), false);
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE((*v)->play(std::vector<float>(59 * 24000, 0.01f), 24000));
  EXPECT_GT((*v)->pending_secs(), 58.0f);
  auto again = (*v)->play(std::vector<float>(2 * 24000, 0.01f), 24000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "busy");
  (*v)->clear();
  EXPECT_EQ((*v)->pending_secs(), 0.0f);
  // 61 s at 8 kHz: the output would resample it to 48 kHz and more.
  auto whole = (*v)->play(std::vector<float>(61 * 8000, 0.01f), 8000);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "a clip of 61 s is longer than the 60 s an output queues");
  EXPECT_EQ((*v)->pending_secs(), 0.0f);
  EXPECT_TRUE((*v)->play(std::vector<float>(2400, 0.01f), 24000));
}
