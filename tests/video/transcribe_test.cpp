/*
 * Runs the transcription command from start to end: audio is cut into chunks of 30 seconds, each
 * is sent to a scripted recogniser on a local server, and the texts become timed segments, a
 * subtitle file beside the video and progress events. The tests compare all three outputs with
 * each other, then cover a missing engine, cancelling, backups of earlier subtitles and failed
 * writes. The Rig fixture holds the script and the recorded events; its request counter runs on
 * across several transcriptions in one test, so replies must be planned for the whole test.
 */
#include "video/transcribe.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "speech/asr/asr_test_support.h"
#include "speech/asr/ctc_align.h"
#include "speech/asr/qwen3_asr_remote.h"
#include "translate/commands.h"
#include "util/files.h"
#include "video_support.h"

namespace {

namespace fs = std::filesystem;
using util::Json;

// The video commands and cancel_translation, with a scripted recogniser (the
// remote engine on a loopback server) in the slot and the events recorded.
struct Rig : VideoCommands {
  // Declared before the script and event members, and still running while the destructor body
  // empties the engine slot.
  asr_test::FakeAsrServer server;
  std::vector<std::string> replies;  // one per 30 s chunk
  // Called while a request is being answered, before its reply is returned, so a test can act in
  // the middle of a run.
  std::function<void(size_t)> on_chunk;
  std::mutex m;
  std::vector<std::string> events;

  Rig() {
    translate::register_commands(d);
    server.recognise = [this](const asr_test::Seen&) {
      // The current request is already counted, so the first one has index 0. The index does not
      // restart with a new run, and requests past the end of replies get an empty text.
      size_t i = server.count("/v1/audio/transcriptions") - 1;
      if (on_chunk) on_chunk(i);
      return asr_test::Reply{200, util::dump_json({{"text", i < replies.size() ? replies[i] : ""}})};
    };
    auto r = qwen3_asr_remote::RemoteAsr::connect({.url = server.base()});
    EXPECT_TRUE(r) << r.error();
    st->asr.lock()->put(std::make_shared<asr::AsrEngine>(std::make_shared<qwen3_asr_remote::RemoteAsr>(std::move(*r))));
    app.listen_any("transcribe_progress", [this](const std::string& payload) {
      std::lock_guard lk(m);
      events.push_back(payload);
    });
    st->cancel_flag->store(false);
  }
  // Takes the engine out and lowers the flag, undoing what the constructor and the test left in
  // the shared state.
  ~Rig() {
    (void)st->asr.lock()->take();
    st->cancel_flag->store(false);
  }

  // A tone of `secs` seconds made by sox.
  std::string wav(const std::string& name, double secs) {
    fs::path p = dir.path / name;
    // Tests pass names such as "media/talk.wav", and sox does not create the folder.
    fs::create_directories(p.parent_path());
    // Needs sox on the machine. It writes 16 kHz mono 16-bit audio; its messages are dropped, so a
    // failure shows only as a non-zero status.
    EXPECT_EQ(std::system(fmt::format("sox -n -r 16000 -c 1 -b 16 '{}' synth {} sine 440 2>/dev/null", p.string(), secs)
                              .c_str()),
              0);
    return p.string();
  }
  // A null language leaves the argument out altogether instead of sending null.
  Json transcribe(const std::string& path, Json lang = nullptr) {
    Json args{{"videoPath", path}};
    if (!lang.is_null()) args["sourceLang"] = lang;
    return call("transcribe_video_qwen3_asr", args);
  }
  // Returns a copy made under the lock, so callers can compare it while the listener may still
  // append.
  std::vector<std::string> seen() {
    std::lock_guard lk(m);
    return events;
  }
};

TEST(Transcribe, ChunksEventsAndFile) {
  Rig rig;
  // Lines past 15 bytes: a short string's text is held inside it, a longer
  // one's on the heap.
  rig.replies = {"Xin chào tất cả mọi người", "", "Tạm biệt và hẹn gặp lại"};
  // 65 seconds give three chunks: 0 to 30, 30 to 60 and 60 to 65.
  const std::string video = rig.wav("media/talk.wav", 65);
  Json r = rig.transcribe(video, "Vietnamese");
  ASSERT_TRUE(r.is_object()) << r;
  const std::string srt = (rig.dir.path / "media/talk_vi.srt").string();
  // The silent middle chunk yields no segment, yet the time is kept: the second segment is
  // numbered 2 and starts at one minute. The last one ends at 65 seconds, not at a full chunk.
  EXPECT_EQ(util::dump_json(r),
            R"({"segments":[{"index":1,"startTime":"00:00:00,000","endTime":"00:00:30,000","text":"Xin chào tất cả mọi người","translatedText":null},)"
            R"({"index":2,"startTime":"00:01:00,000","endTime":"00:01:05,000","text":"Tạm biệt và hẹn gặp lại","translatedText":null}],)"
            R"("language":"vi","language_name":"Vietnamese","srt_path":")" + srt + "\"}");
  EXPECT_EQ(*util::read_file(srt),
            "1\n00:00:00,000 --> 00:00:30,000\nXin chào tất cả mọi người\n\n"
            "2\n00:01:00,000 --> 00:01:05,000\nTạm biệt và hẹn gặp lại\n\n");
  // Without an aligner in its slot no aligning phase is announced.
  EXPECT_EQ(rig.seen(), (std::vector<std::string>{R"({"phase":"extracting"})", R"({"language":"vi","phase":"done"})"}));
}

TEST(Transcribe, AlignerRetimesWhatIsWritten) {
  Rig rig;
  auto aligner = ctc_align::CtcAligner::load(fs::path(PARLAVO_CTC_FIXTURES) / "masked");
  ASSERT_TRUE(aligner) << aligner.error();
  // Filling this slot is what adds the aligning step between recognition and writing.
  rig.st->ctc_aligner.lock()->put(*aligner);
  rig.replies = {"one two three. four five"};
  const std::string video = rig.wav("a.wav", 6);
  Json r = rig.transcribe(video, "English");
  (void)rig.st->ctc_aligner.lock()->take();
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(rig.seen(), (std::vector<std::string>{R"({"phase":"extracting"})", R"({"phase":"aligning"})",
                                                  R"({"language":"en","phase":"done"})"}));
  // Cut after the sentence's full stop: two lines, and the file holds exactly them.
  ASSERT_EQ(r["segments"].size(), 2u);
  EXPECT_EQ(r["segments"][0]["text"], "one two three.");
  // The aligner's times vary with the run; the answer carries them.
  const auto& s = r["segments"];
  auto t = [&](int i, const char* k) { return s[i][k].get<std::string>(); };
  // The expected file is built from the times in the answer, so the test holds for any timing and
  // fails if the file was written before the retiming.
  EXPECT_EQ(*util::read_file(r["srt_path"].get<std::string>()),
            "1\n" + t(0, "startTime") + " --> " + t(0, "endTime") + "\none two three.\n\n2\n" + t(1, "startTime") +
                " --> " + t(1, "endTime") + "\nfour five\n\n");
}

// Codes are matched exactly in lower case, and one that is not known, such as "th" or "VI", is
// named English.
TEST(Transcribe, LanguageNamesAndDetection) {
  EXPECT_EQ(commands::lang_code_to_name("zh-tw"), "Chinese");
  EXPECT_EQ(commands::lang_code_to_name("th"), "English");
  EXPECT_EQ(commands::lang_code_to_name("VI"), "English");
  EXPECT_EQ(commands::transcribe_srt_path("/v/clip", "en"), "/v/clip_en.srt");
  // The code is trimmed before it enters the file name, and a bare file name is placed in the
  // current folder.
  EXPECT_EQ(commands::transcribe_srt_path("talk.mp4", " en "), "./talk_en.srt");
  // A path without a file name falls back to the stem "video".
  EXPECT_EQ(commands::transcribe_srt_path("/v/", "en"), "/v/video_en.srt");

  Rig rig;
  rig.replies = {"hello"};
  const std::string video = rig.wav("a.wav", 2);
  // "AUTO", an empty string and no argument all ask for detection. Only the first run hears
  // "hello"; the later two get an empty text and must still come out as English.
  for (Json lang : {Json("AUTO"), Json(""), Json(nullptr)}) {
    Json r = rig.transcribe(video, lang);
    EXPECT_EQ(r["language"], "en") << lang;
    EXPECT_EQ(r["language_name"], "English");
    EXPECT_EQ(r["srt_path"], (rig.dir.path / "a_en.srt").string());
  }
  // Too short for a chunk: no segments, an empty file still written.
  Json r = rig.transcribe(rig.wav("tiny.wav", 0.2), "French");
  EXPECT_EQ(r["segments"], Json::array());
  // The fallback text tells a missing file apart from an empty one.
  EXPECT_EQ(util::read_file(rig.dir.path / "tiny_fr.srt").value_or("missing"), "");
}

TEST(Transcribe, NoEngine) {
  Rig rig;
  (void)rig.st->asr.lock()->take();
  EXPECT_EQ(rig.transcribe(rig.wav("a.wav", 1)), "error: Qwen3-ASR model not loaded");
  // The engine is looked up before any work starts, so neither an event nor a file appears.
  EXPECT_TRUE(rig.seen().empty());
  EXPECT_FALSE(fs::exists(rig.dir.path / "a_en.srt"));
}

TEST(Transcribe, CancelIsThisRunsOwn) {
  Rig rig;
  rig.replies = {"one", "two"};
  // 40 seconds make two chunks, which leaves a second one for the cancel to prevent.
  const std::string video = rig.wav("a.wav", 40);
  // A cancel left from before the run does not stop it, and the run does
  // not clear it for whoever it was meant for.
  rig.st->cancel_flag->store(true);
  EXPECT_TRUE(rig.transcribe(video).is_object());
  EXPECT_TRUE(rig.st->cancel_flag->load());
  // Removes the first run's output, otherwise the check that a cancelled run writes nothing would
  // find this older file.
  fs::remove(rig.dir.path / "a_en.srt");
  rig.st->cancel_flag->store(false);

  // cancel_translation while the first chunk is recognised stops it before the second.
  const size_t before = rig.server.count("/v1/audio/transcriptions");
  rig.on_chunk = [&](size_t i) {
    // The earlier run made two requests, so before is 2 and the next run's first chunk has index 2
    // as well.
    if (i == before) EXPECT_EQ(rig.call("cancel_translation"), nullptr);
  };
  EXPECT_EQ(rig.transcribe(video), "error: Cancelled");
  // Exactly one more request: the chunk in progress is finished and the second is not sent.
  EXPECT_EQ(rig.server.count("/v1/audio/transcriptions"), before + 1);
  EXPECT_FALSE(fs::exists(rig.dir.path / "a_en.srt"));
  auto ev = rig.seen();
  // A cancelled run sends no "done", so the last event is still its extracting one.
  EXPECT_EQ(ev.back(), R"({"phase":"extracting"})");
}

TEST(Transcribe, WriteFailuresAndEarlierFiles) {
  Rig rig;
  rig.replies = {"new"};
  const std::string video = rig.wav("sub/a.wav", 2);
  const fs::path srt = rig.dir.path / "sub/a_en.srt";
  // An existing subtitle file is moved aside to a ".bak-" name and not lost when the new one takes
  // its place.
  ASSERT_TRUE(util::write_atomic(srt, "old subtitles"));
  Json r = rig.transcribe(video);
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(*util::read_file(srt), "1\n00:00:00,000 --> 00:00:02,000\nnew\n\n");
  int backups = 0;
  for (auto& e : fs::directory_iterator(rig.dir.path / "sub"))
    if (e.path().filename().string().starts_with("a_en.srt.bak-")) {
      ++backups;
      EXPECT_EQ(*util::read_file(e.path()), "old subtitles");
    }
  EXPECT_EQ(backups, 1);

  // Two runs within one second: each earlier file keeps a backup of its own.
  ASSERT_TRUE(util::write_atomic(srt, "first"));
  for (const char* text : {"second", "third"})
    ASSERT_TRUE(commands::save_transcribe_srt(video, {srt::Segment{1, "00:00:00,000", "00:00:01,000", text, {}}}, "en"));
  std::multiset<std::string> kept;
  for (auto& e : fs::directory_iterator(rig.dir.path / "sub"))
    if (e.path().filename().string().starts_with("a_en.srt.bak-")) kept.insert(*util::read_file(e.path()));
  // Three backups for three replaced files; "third" is absent because it is the current file. A
  // multiset is used since directory order is unspecified.
  EXPECT_EQ(kept, (std::multiset<std::string>{"old subtitles", "first", "1\n00:00:00,000 --> 00:00:01,000\nsecond\n\n"}));
}

// A subtitle file that cannot be written costs nothing recognised: the
// segments come back with srt_path "" and the reason, and "done" is sent.
TEST(Transcribe, UnwritableSubtitlesKeepTheSegments) {
  Rig rig;
  // One reply for each case, because the second run continues at index 1.
  rig.replies = {"kept", "kept"};
  const std::string video = rig.wav("sub/a.wav", 2);
  const fs::path srt = rig.dir.path / "sub/a_en.srt";
  const std::string segments = R"([{"index":1,"startTime":"00:00:00,000","endTime":"00:00:02,000","text":"kept","translatedText":null}])";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string reason;
  };
  // The order of the cases matters: the second deletes the folder with the video in it, so no
  // further run could follow. It does so during recognition, when the audio has already been
  // extracted.
  for (const auto& c : std::vector<Case>{
           {"a folder in the way", [&] { fs::create_directories(srt); }, "Subtitles not written to " + srt.string() + ": "},
           {"the folder goes while recognising", [&] { rig.on_chunk = [&](size_t) { fs::remove_all(rig.dir.path / "sub"); }; },
            "Subtitles not written to " + srt.string() + ": No such file or directory"}}) {
    c.spoil();
    Json r = rig.transcribe(video);
    ASSERT_TRUE(r.is_object()) << c.what << ": " << r;
    EXPECT_EQ(util::dump_json(r["segments"]), segments) << c.what;
    EXPECT_EQ(r["language"], "en");
    EXPECT_EQ(r["srt_path"], "") << c.what;
    // Only the beginning is compared, so the first case leaves the system's own wording open.
    EXPECT_TRUE(r["srt_error"].get<std::string>().starts_with(c.reason)) << c.what << ": " << r["srt_error"];
    EXPECT_EQ(rig.seen().back(), R"({"language":"en","phase":"done"})") << c.what;
  }
}

}  // namespace
