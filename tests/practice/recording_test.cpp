/*
 * Runs spoken answers from a scripted microphone through recording, trimming, recognition and
 * scoring to the saved attempt, then checks when the morning notification is due and what it says.
 * Rig joins the pieces: an app with the practice commands registered, a fake recognition server
 * that replies with `transcript`, and a day file with one exercise of each spoken kind. Its
 * answer() starts the recorder, waits until the microphone's samples are taken, and stops through
 * the dispatcher, so a result is the command's JSON or an "error: ..." string. Progress is
 * followed through shared flags rather than fixed delays. The notification tests need only a
 * folder and a chosen local time.
 */
#include "practice/recording.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>

#include "core/dispatcher.h"
#include "dispatch_support.h"
#include "knowledge/edits.h"
#include "knowledge/store.h"
#include "live/trim_speech.h"
#include "practice/attempts.h"
#include "practice/commands.h"
#include "practice/notify.h"
#include "practice_support.h"
#include "runtimes/embedder.h"
#include "speech/asr/asr_test_support.h"
#include "speech/asr/qwen3_asr_remote.h"
#include "util/text.h"

namespace {

using Samples = std::vector<float>;

// 16000 samples make one second here and in the helpers below. Being a sine, its RMS is `amp` /
// √2, about 0.21 by default.
Samples tone(double secs, float amp = 0.3f) {
  Samples s(static_cast<size_t>(secs * 16000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = amp * std::sin(static_cast<float>(i) * 0.2f);
  return s;
}
Samples silence(double secs) { return Samples(static_cast<size_t>(secs * 16000), 0.0f); }
Samples concat(std::initializer_list<Samples> parts) {
  Samples out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A microphone that plays a script in 1600-sample chunks, `pause_ms` apart,
// then stays open (or goes away, as an unplugged device does).
struct ScriptedMic {
  Samples script;
  int pause_ms = 0;
  bool vanish = false;
  bool lockstep = false;  // each chunk waits until the last was taken, as a device's time would have it
  // Shared pointers, so the copy running on the capture thread and the test's own ScriptedMic see
  // the same counters.
  std::shared_ptr<std::atomic<size_t>> sent = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<bool>> read = std::make_shared<std::atomic<bool>>(false);  // all sent was taken

  // The returned function holds a copy of the whole microphone, so a temporary ScriptedMic may go
  // away before or during the capture.
  practice::CaptureStart start() {
    return [*this](const loopback::CaptureSource&, loopback::ChunkChannel::Sender tx)
               -> Result<loopback::LoopbackCapture> {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      return loopback::LoopbackCapture::run("test-capture", stop, [stop, tx = std::move(tx), script = script, pause = pause_ms, vanish = vanish,
                      lockstep = lockstep, sent = sent, read = read]() mutable {
        // Each chunk is a tenth of a second; the last may be shorter. `stop` is checked before
        // every chunk, so a stopped recorder ends the script early.
        for (size_t at = 0; at < script.size() && !*stop; at += 1600) {
          size_t n = std::min<size_t>(1600, script.size() - at);
          tx.send(loopback::Chunk(script.begin() + at, script.begin() + at + n));
          ++*sent;
          if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
          while (lockstep && !*stop && tx.unread() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (!*stop && tx.unread() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *read = tx.unread() == 0;
        // Returning here ends the capture by itself, as a lost device would. Otherwise the thread
        // idles until it is told to stop.
        if (vanish) return;
        while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    };
  }
};

// Use one Rig at a time: it changes the process environment and the recorder it stops is shared by
// the whole process.
struct Rig {
  TempDir data;
  host::AppHandle app;
  std::shared_ptr<state::AppState> st = std::make_shared<state::AppState>();
  dispatch::Dispatcher d;
  asr_test::FakeAsrServer asr;
  // Read by the fake server at each request, so a test may change it between answers.
  std::string transcript = "she live in london";
  // Must match the folder the commands derive from XDG_DATA_HOME, which the constructor points at
  // `data`.
  std::filesystem::path dir = data.path / "parlavo" / "practice";
  // Guards `events`, which listeners append to while the test's thread counts them.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;

  Rig() {
    // Set before anything else in the constructor, so that no lookup of the data folder can reach
    // the user's real one.
    setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    app.manage(st);
    practice::register_commands(d);
    asr.recognise = [this](const asr_test::Seen&) { return asr_test::Reply{200, util::dump_json({{"text", transcript}})}; };
    auto remote = qwen3_asr_remote::RemoteAsr::connect({.url = asr.base()});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a constructor.
    EXPECT_TRUE(remote) << remote.error();
    st->asr.lock()->put(std::make_shared<asr::AsrEngine>(std::make_shared<qwen3_asr_remote::RemoteAsr>(std::move(*remote))));
    // Events are kept in arrival order with their payloads; the limit test relies on that order.
    for (const char* name : {"practice-level", "practice-record", "knowledge-changed"})
      app.listen_any(name, [this, name](const std::string& payload) {
        std::lock_guard lk(m);
        events.emplace_back(name, payload);
      });
    // "MID" is swapped for a real mistake id by the review test, once the store has assigned one.
    write_text(dir / "days" / "2026-03-14.json", R"({"date":"2026-03-14","items":[
      {"id":"s1","kind":"shadowing","text":"She lives in London."},
      {"id":"y1","kind":"say_it","text":"Could you send the link again?"},
      {"id":"r1","kind":"review","text":"He goes to work.","mistake":{"id":"MID","wrong":"He go to work.","explanation":""}}]})");
  }
  // Stops a recorder that a failed test may have left running while the members its listeners use
  // still exist.
  ~Rig() {
    (void)practice::stop_recorder();
    unsetenv("XDG_DATA_HOME");
  }
  size_t count(const std::string& name) {
    std::lock_guard lk(m);
    return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == name; });
  }
  // Records the script until the microphone has sent it all, then stops.
  util::Json answer(ScriptedMic mic, const std::string& id = "s1") {
    EXPECT_TRUE(practice::record_start(app, std::nullopt, mic.start()));
    // The second condition covers the time limit: the recorder may then close the microphone
    // before the script is through, and `read` might never become true.
    EXPECT_TRUE(wait_until("the recorder to take all the microphone sent",
                           [&] { return mic.read->load() || count("practice-record") > 0; }));
    return json_or_error(dispatch_answer(d, app, "practice_record_stop", util::Json{{"date", "2026-03-14"}, {"exerciseId", id}}));
  }
};

TEST(Recording, TrimSpeech) {
  // Only the tone counts as voiced, yet the kept samples are longer: 16000 plus 4000 on each side.
  auto r = practice::trim_speech(concat({silence(1), tone(1), silence(1)}));
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->voiced_secs, 1.0f);
  EXPECT_EQ(r->samples.size(), 16000u + 8000u) << "a quarter second kept on each side";
  // Without speech the error is "silent", also for empty input below; speech that is there but
  // brief is "too-short".
  EXPECT_EQ(practice::trim_speech(silence(2)).error(), "silent");
  EXPECT_EQ(practice::trim_speech(concat({silence(1), tone(0.2), silence(1)})).error(), "too-short");
  EXPECT_EQ(practice::trim_speech({}).error(), "silent");
}

TEST(Recording, OutcomesOfOneRecording) {
  Rig rig;
  EXPECT_EQ(json_or_error(dispatch_answer(rig.d, rig.app, "practice_record_stop",
                                          util::Json{{"date", "2026-03-14"}, {"exerciseId", "s1"}})),
            "error: not-recording");
  // Cancelling with no recording answers null, whereas stopping with none is an error.
  EXPECT_EQ(json_or_error(dispatch_answer(rig.d, rig.app, "practice_record_cancel", util::Json::object())), nullptr);

  auto f = rig.answer({concat({silence(0.5), tone(1.2), silence(0.5)})});
  ASSERT_TRUE(f.is_object()) << f;
  EXPECT_EQ(f["heard"], "she live in london");
  // Scored against "She lives in London.", so one of the four words differs.
  EXPECT_EQ(f["score"], 88);
  // The pace uses the voiced time, not the 2.2 s that were recorded.
  EXPECT_EQ(f["pace"]["secs"], 1.2);
  EXPECT_EQ(f["pace"]["verdict"], "good");
  EXPECT_GT(rig.count("practice-level"), 0u);
  EXPECT_EQ(practice::read_attempts(rig.dir).size(), 1u);

  EXPECT_EQ(rig.answer({silence(1.5)}), "error: silent");
  EXPECT_EQ(rig.answer({concat({silence(0.5), tone(0.2), silence(0.5)})}), "error: too-short");
  // Comes last because the rig has no engine from here on. The audio is good, so the missing
  // engine is the only reason for the error.
  rig.st->asr.lock()->take();
  EXPECT_EQ(rig.answer({concat({silence(0.5), tone(1.2), silence(0.5)})}), "error: asr-not-loaded");
  EXPECT_EQ(practice::read_attempts(rig.dir).size(), 1u) << "failed answers save nothing";
}

// A quiet microphone: 1.5 s at RMS 0.005, above the silence floor but under
// every frame's threshold, counts as voiced throughout and is scored.
TEST(Recording, AQuietAnswerIsScored) {
  Rig rig;
  // Multiplying by √2 turns the wanted RMS of 0.005 into the sine's amplitude.
  auto quiet = rig.answer({tone(1.5, 0.005f * std::sqrt(2.0f))});
  ASSERT_TRUE(quiet.is_object()) << quiet;
  EXPECT_EQ(quiet["pace"]["secs"], 1.5);
  EXPECT_EQ(practice::read_attempts(rig.dir).size(), 1u);
}

TEST(Recording, ASecondStartDiscardsTheFirst) {
  Rig rig;
  ScriptedMic loud{concat({silence(0.5), tone(1.2), silence(0.5)})};
  ASSERT_TRUE(practice::record_start(rig.app, std::nullopt, loud.start()));
  // The first has taken its tone in: a second start must drop it.
  ASSERT_TRUE(wait_until("the first recording to take its audio in", [&] { return loud.read->load(); },
                         std::chrono::seconds(60)));
  // Had any of the first tone been kept, this would be scored instead of failing.
  EXPECT_EQ(rig.answer({silence(1)}), "error: silent");
}

TEST(Recording, ThirtySecondLimit) {
  Rig rig;
  // In step with the recorder: a closed microphone sends at most the chunk
  // already on its way.
  ScriptedMic mic{.script = tone(31), .lockstep = true};
  // Passes a copy, but `sent` is shared, so the count can be read from `mic` afterwards.
  auto f = rig.answer(mic);
  ASSERT_TRUE(f.is_object()) << f;
  EXPECT_EQ(rig.count("practice-record"), 1u);
  // The full script would be 310 chunks of a tenth of a second.
  EXPECT_LT(*mic.sent, 31u * 10) << "the microphone closes at the limit";
  // Locked only after the calls to answer() and count(), since count() takes this same mutex and
  // would deadlock.
  std::lock_guard lk(rig.m);
  auto limit = std::find_if(rig.events.begin(), rig.events.end(), [](auto& e) { return e.first == "practice-record"; });
  EXPECT_EQ(limit->second, R"({"state":"limit"})");
  // Once the limit is announced, no more level updates may follow.
  EXPECT_TRUE(std::none_of(limit + 1, rig.events.end(), [](auto& e) { return e.first == "practice-level"; }));
  EXPECT_NEAR(f["pace"]["secs"].get<double>(), 30.0, 0.05) << "the first 30 s are scored";
}

TEST(Recording, AVanishedMicrophoneKeepsWhatItGave) {
  Rig rig;
  ScriptedMic mic{concat({silence(0.5), tone(1.2), silence(0.5)})};
  mic.vanish = true;
  auto f = rig.answer(mic);
  ASSERT_TRUE(f.is_object()) << f;
  // The same score as a normal stop gives for this audio: losing the device costs nothing already
  // received.
  EXPECT_EQ(f["score"], 88);
}

TEST(Recording, SayItMeaningByEmbedderOrOverlap) {
  Rig rig;
  // A paraphrase of exercise y1, close in meaning but not in wording.
  rig.transcript = "Please send me the link once more";
  auto overlap = rig.answer({concat({silence(0.5), tone(1.2), silence(0.5)})}, "y1");
  // With no embedder loaded, meaning falls back to comparing words.
  EXPECT_EQ(overlap["meaningMethod"], "overlap");
  // Vectors at an angle whose cosine is 0.83: meaning 50.
  rig.st->embedder.lock()->put(std::make_shared<embedder::Embedder>([](std::string_view t) -> Result<std::vector<float>> {
    if (t.starts_with("Could")) return std::vector<float>{1, 0};
    // The second part makes the vector unit length, so its cosine with {1, 0} is exactly its first
    // part, 0.83.
    return std::vector<float>{0.83f, std::sqrt(1 - 0.83f * 0.83f)};
  }));
  auto by_vectors = rig.answer({concat({silence(0.5), tone(1.2), silence(0.5)})}, "y1");
  EXPECT_EQ(by_vectors["meaningMethod"], "embedder");
  EXPECT_EQ(by_vectors["meaning"], 50);
  // A shadowing answer carries a pace, a say_it answer has null.
  EXPECT_EQ(by_vectors["pace"], nullptr);
}

TEST(Recording, AReviewUpdatesItsMistakeOncePerDay) {
  Rig rig;
  // Points the knowledge store at a file in the temporary folder before anything is recorded.
  knowledge::init(rig.data.path / "knowledge.json");
  knowledge::Mistake m;
  m.wrong = "He go to work.";
  m.right = "He goes to work.";
  m.lang = "en";
  auto stored = knowledge::record_mistake(m);
  ASSERT_TRUE(stored) << stored.error();
  std::string day = read_text(rig.dir / "days" / "2026-03-14.json");
  // The id exists only after the mistake is stored, so the day file has to be rewritten here,
  // before the answer.
  write_text(rig.dir / "days" / "2026-03-14.json", util::replace_all(day, "MID", stored->id));
  rig.transcript = "He goes to work";
  auto first = rig.answer({concat({silence(0.5), tone(1.2), silence(0.5)})}, "r1");
  EXPECT_EQ(first["reviewed"], true);
  EXPECT_EQ(rig.count("knowledge-changed"), 1u);
  auto after = knowledge::snapshot().mistakes;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].streak, 1u) << "a score of 80 or more is remembered";
  // The same good answer again on the same day is still scored, but it must not raise the streak a
  // second time.
  auto second = rig.answer({concat({silence(0.5), tone(1.2), silence(0.5)})}, "r1");
  EXPECT_EQ(second["reviewed"], false);
  EXPECT_EQ(knowledge::snapshot().mistakes[0].streak, 1u);
}

// Builds the time in the machine's own zone, so the window tests hold wherever they run. Months
// count from 0, making 2 March, and -1 lets the library work out daylight saving.
int64_t local(int hour, int minute) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

TEST(Notification, MorningWindowOncePerUnpractisedDay) {
  PracticeDir p;
  struct Case {
    int h, m;
    bool due;
  } cases[] = {{7, 59, false}, {8, 0, true}, {11, 59, true}, {12, 0, false}};
  // The window includes 8:00 and excludes 12:00. An empty folder is enough to be due: no settings
  // file means notifications are on.
  for (auto c : cases) EXPECT_EQ(practice::should_notify(p.dir, local(c.h, c.m)), c.due) << c.h << ":" << c.m;

  // Holds the date last notified; a trailing newline is tolerated, and an earlier date doesn't
  // block today.
  write_text(p.dir / "notified", "2026-03-14\n");
  EXPECT_FALSE(practice::should_notify(p.dir, local(9, 0)));
  write_text(p.dir / "notified", "2026-03-13");
  EXPECT_TRUE(practice::should_notify(p.dir, local(9, 0)));
  write_text(p.dir / "attempts.jsonl", R"({"ts":1,"date":"2026-03-14","exerciseId":"d1","skipped":true})" "\n");
  EXPECT_FALSE(practice::should_notify(p.dir, local(9, 0))) << "a skip today counts as practice";
  // Removed so that only the setting can explain the next refusal.
  std::filesystem::remove(p.dir / "attempts.jsonl");
  write_text(p.dir / "settings.json", R"({"notify":false})");
  EXPECT_FALSE(practice::should_notify(p.dir, local(9, 0)));
}

TEST(Notification, TextFollowsLanguageAndHistory) {
  PracticeDir p;
  const int64_t now = local(9, 0);
  // Overwrites the file, so there is exactly one usage record, `hours_ago` old.
  auto usage_at = [&](int64_t hours_ago) {
    write_text(p.dir / "usage.jsonl",
               util::dump_json(util::Json{{"kind", "live"}, {"source", "Hello there."}, {"translation", ""},
                                          {"sourceLang", "en"}, {"targetLang", ""}, {"ts", now - hours_ago * 3600},
                                          {"meta", nullptr}}) + "\n");
  };
  // Just inside the limit, which lies between 47 and 49 hours: the text may speak of what was
  // heard and said.
  usage_at(47);
  using Text = std::pair<std::string, std::string>;
  const Text english{"Today\u2019s practice is ready",
                     "About 12 minutes of listening and speaking, made from what you heard and said yesterday."};
  EXPECT_EQ(practice::notification_text(p.dir, "en", now), english);
  // With no language given, the text is Vietnamese.
  EXPECT_EQ(practice::notification_text(p.dir, "", now).second,
            "Khoảng 12 phút luyện nghe nói, soạn từ những câu bạn đã nghe và nói hôm qua.");
  usage_at(49);
  // Without recent history the text names the language practised instead.
  EXPECT_EQ(practice::notification_text(p.dir, "en", now).second, "About 12 minutes of English listening and speaking.");
  // Fresh enough to count, so only the setting below can remove the mention of history.
  usage_at(1);
  write_text(p.dir / "settings.json", R"({"useHistory":false})");
  EXPECT_EQ(practice::notification_text(p.dir, "vi", now).second, "Khoảng 12 phút luyện nghe nói tiếng Anh.")
      << "no claim of history while history is off";
}

TEST(Notification, InterfaceLanguageFromItsEvent) {
  host::AppHandle app;
  app.manage(std::make_shared<state::AppState>());
  // Must come before the events are emitted, since this is what makes ui_lang() follow them.
  practice::start_for_app(app);
  (void)app.emit("ui-language", util::Json("en"));
  EXPECT_EQ(practice::ui_lang(), "en");
  (void)app.emit("ui-language", util::Json("vi"));
  EXPECT_EQ(practice::ui_lang(), "vi");
}

}  // namespace
