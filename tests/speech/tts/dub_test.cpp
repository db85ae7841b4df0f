/*
 * Checks WAV reading and writing, the whole dubbing job, the player's stream and the dispatcher
 * commands against files in a temporary directory. The job tests share one path: SetUp gives a
 * tiny model a voice of constant full-scale samples, run() dubs a list of lines, track() reads the
 * result back and expect_spans() compares it sample by sample. The model speaks at 1024 Hz, so a
 * time in seconds times 1024 is the sample index a test expects. DUB_INSTANCES and
 * cancel_running() act on the whole process, so tests set the variable before a job starts and
 * unset it at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "host/app_handle.h"
#include "speech/tts/dub.h"
#include "speech/tts/supertonic_fixtures.h"
#include "speech/tts/wav.h"

using util::Json;
namespace fs = std::filesystem;
namespace st = supertonic_test;

namespace {

// ---- WAV files made by hand ----

void put(std::string& s, uint64_t v, int bytes) {
  // Lowest byte first, as RIFF wants: put(s, 0x0102, 2) appends 02 then 01. Bits above the given
  // byte count are dropped.
  for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// `bits` counts the valid bits of a sample and `width` the bytes it takes up, so 20 bits in 3
// bytes can be described. The byte rate and the frame size come from `width`, never from `bits`.
std::string wav_image(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t width,
                      const std::string& data, bool extensible = false) {
  std::string fmt;
  put(fmt, extensible ? 0xFFFE : tag, 2);
  put(fmt, channels, 2);
  put(fmt, rate, 4);
  put(fmt, uint64_t(rate) * channels * width, 4);
  put(fmt, channels * width, 2);
  put(fmt, bits, 2);
  // The extensible form puts 0xFFFE in the tag field and moves the real tag to the first two bytes
  // of a 16-byte GUID. The 22 counts what follows it: 2 bytes of valid bits, 4 of channel mask, 2
  // of tag and 14 of fixed GUID tail.
  if (extensible) {
    put(fmt, 22, 2);
    put(fmt, bits, 2);
    put(fmt, 0, 4);
    put(fmt, tag, 2);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", then an 8-byte header plus body
  // for each of fmt, LIST (6 with its pad) and data.
  put(out, 4 + 8 + fmt.size() + 8 + 6 + 8 + data.size(), 4);
  out += "WAVEfmt ";
  put(out, fmt.size(), 4);
  out += fmt;
  out += "LIST";  // a chunk readers must skip
  // The odd size is deliberate: the pad byte is not counted in it, so a reader that moves on by 5
  // instead of 6 looks for "data" one byte too early.
  put(out, 5, 4);
  out += std::string("INFO\0\0", 6);  // 5 bytes and the pad byte
  out += "data";
  put(out, data.size(), 4);
  return out + data;
}

std::string le_floats(std::initializer_list<float> v) {
  std::string s;
  for (float f : v) {
    uint32_t u;
    // Copying the bits keeps the exact float pattern, and put() then fixes the byte order whatever
    // the host uses.
    std::memcpy(&u, &f, 4);
    put(s, u, 4);
  }
  return s;
}

// Replaces a track already at `p`. The ASSERT macros need a void function, and a failure here
// leaves only this helper, so the calling test goes on.
void write_track(const fs::path& p, const std::vector<float>& samples, uint32_t rate) {
  auto w = wav::Writer::create(p, rate);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->write(samples));
  ASSERT_TRUE(w->finish());
}

TEST(DubWav, ReadWav) {
  TempDir tmp;
  // Full scale is the largest positive value, so 0x7fff and 0x8001 read as 1 and -1. 8-bit samples
  // are centred on 128: 0xff gives 127 / 127. The half frame at the end counts its absent channel
  // as 0, giving (1 + 0) / 2. The 20-bit sample 0x7ffff0 is 524287 once its 4 low padding bits are
  // gone, exactly full scale. Float samples are not clamped: -2 stays -2.
  struct Case {
    const char* name;
    std::string image;
    std::vector<float> want;
    uint32_t rate;
  } cases[] = {
      {"16-bit mono", wav_image(1, 1, 16000, 16, 2, std::string("\xff\x7f\x01\x80\x00\x00", 6)),
       {1.0f, -1.0f, 0.0f}, 16000},
      {"16-bit stereo averaged, a trailing half frame too",
       wav_image(1, 2, 44100, 16, 2, std::string("\xff\x7f\x00\x00\x01\x80\x01\x80\xff\x7f", 10)),
       {0.5f, -1.0f, 0.5f}, 44100},
      {"8-bit unsigned", wav_image(1, 1, 8000, 8, 1, std::string("\xff\x80\x01", 3)), {1.0f, 0.0f, -1.0f}, 8000},
      {"24-bit", wav_image(1, 1, 48000, 24, 3, std::string("\xff\xff\x7f\x00\x00\xc0", 6)),
       {1.0f, -4194304.0f / 8388607.0f}, 48000},
      {"32-bit float, extensible", wav_image(3, 1, 22050, 32, 4, le_floats({0.25f, -2.0f}), true),
       {0.25f, -2.0f}, 22050},
      {"20 bits in 3 bytes", wav_image(1, 1, 8000, 20, 3, std::string("\xf0\xff\x7f", 3)), {1.0f}, 8000},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp.path / "t.wav";
    st::write_text(p, c.image);
    auto r = dub::read_wav(p);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->second, c.rate) << c.name;
    ASSERT_EQ(r->first.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(r->first[i], c.want[i]) << c.name << " " << i;
  }

  st::write_text(tmp.path / "bad.wav", "RIFF\0\0\0\0WAVX");
  EXPECT_FALSE(dub::read_wav(tmp.path / "bad.wav"));
  auto missing = dub::read_wav(tmp.path / "none.wav");
  ASSERT_FALSE(missing);
  // The front of the message is the full path and the rest is the system's text for the failed
  // open.
  EXPECT_EQ(missing.error(), (tmp.path / "none.wav").string() + ": No such file or directory");

  // 16-bit writing rounds half away from zero and clamps.
  const fs::path out = tmp.path / "w.wav";
  write_track(out, {0.5f, -0.5f, 2.0f, -2.0f, 0.25f, std::nanf("")}, 8000);
  auto back = wav::read(out);
  ASSERT_TRUE(back);
  const float q = 1.0f / 32767;
  // 0.5 × 32767 is 16383.5, which goes to 16384, and 0.25 × 32767 is 8191.75, which goes to 8192.
  // Clamping is symmetric, so -2 becomes -32767 and reads back as exactly -1. NaN is written as 0.
  EXPECT_EQ(back->samples, (std::vector<float>{16384 * q, -16384 * q, 1, -1, 8192 * q, 0}));
  // A 44-byte header and six samples of 2 bytes.
  EXPECT_EQ(fs::file_size(out), 44u + 12u);
}

// ---- the dubbing job on the tiny model ----

class DubJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asks for two engines, so the job tests also cover lines that are spoken side by side.
    setenv("DUB_INSTANCES", "2", 1);
    // A private copy, because write_style changes the voice files inside the model.
    model_ = st::model_copy(tmp_.path / "model" / "supertonic-3");
    // Full-scale speech for 0.5 s of "ab": spoken at 0.9 in a 1 s slot, 568 samples.
    st::write_style(model_, "F2", {0, 1}, {0, 0.5f / 11});
    // No video file is ever created: the job uses the path only to name the track beside it.
    video_ = (tmp_.path / "clip.mp4").string();
    out_ = tmp_.path / "clip_dubbed.wav";
  }
  void TearDown() override { unsetenv("DUB_INSTANCES"); }

  Result<dub::DubReport> run(std::vector<dub::DubLine> lines, std::optional<dub::Region> region = {},
                             const dub::ProgressSink& sink = {}) {
    // Cleared on each run, so progress_ describes the latest run only. Each call is recorded
    // before the test's own sink sees it, so a sink that cancels still leaves its call in the
    // list.
    progress_.clear();
    dub::VoiceSettings v{"F2", "en", 1.0f, 2};
    return dub::dub(model_, std::move(lines), v, video_, region,
                    [&](size_t done, size_t total) {
                      progress_.emplace_back(done, total);
                      if (sink) sink(done, total);
                    },
                    16.0);
  }

  std::vector<float> track() {
    auto r = dub::read_wav(out_);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(r->second, st::kRate);
    return r ? r->first : std::vector<float>{};
  }

  // [from, to) are all `v`, and nothing else in the track is loud.
  static void expect_spans(const std::vector<float>& t, std::vector<std::pair<size_t, size_t>> spans, float v = 1) {
    // `k` only moves forward, so the spans must be sorted and must not overlap. Samples outside
    // them must be exactly 0, not merely quiet.
    size_t k = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      while (k < spans.size() && i >= spans[k].second) ++k;
      const bool inside = k < spans.size() && i >= spans[k].first;
      if (inside) ASSERT_FLOAT_EQ(t[i], v) << i;
      else ASSERT_FLOAT_EQ(t[i], 0) << i;
    }
  }

  TempDir tmp_;
  fs::path model_;
  std::string video_;
  fs::path out_;
  std::vector<std::pair<size_t, size_t>> progress_;
};

TEST_F(DubJob, WholeVideo) {
  auto r = run({{0, 1, "ab"}, {1.5, 2.5, " \n "}, {2, 3, "ab"}, {3.5, 3.6, ""}, {4, 5, "ab"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out_path, out_.string());
  EXPECT_EQ(r->lines, 3u);  // blank lines are dropped before counting
  EXPECT_EQ(r->slowed_down, 3u);
  EXPECT_EQ(r->sped_up, 0u);
  EXPECT_EQ(r->squeezed, 0u);
  EXPECT_FALSE(r->cancelled);
  // One call with 0 comes before any line, then one for each line spoken. The count rises by one
  // each time, even with two engines at work.
  EXPECT_EQ(progress_, (std::vector<std::pair<size_t, size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_FALSE(fs::exists(out_.string() + ".part"));

  auto t = track();
  EXPECT_EQ(t.size(), 6u * st::kRate);  // the last line's end + 1 s
  // 0.5 s at speed 0.9 lasts 0.5556 s, or 568 whole samples. The starts are 0, 2 and 4 s times
  // 1024.
  expect_spans(t, {{0, 568}, {2048, 2048 + 568}, {4096, 4096 + 568}});

  // The report as the front end gets it, and the log form.
  EXPECT_EQ(util::dump_json(dub::to_json(dub::DubReport{"/v/a_dubbed.wav", 3, 1, 2, 0, false, 1.5})),
            R"({"outPath":"/v/a_dubbed.wav","lines":3,"spedUp":1,"slowedDown":2,"squeezed":0,"cancelled":false,"seconds":1.5})");
  // The log form has field names in snake case, quotes the path and keeps a decimal on whole
  // seconds, so 2 shows as 2.0.
  EXPECT_EQ(dub::debug_string(dub::DubReport{"/v/a_dubbed.wav", 3, 1, 2, 0, true, 2}),
            "DubReport { out_path: \"/v/a_dubbed.wav\", lines: 3, sped_up: 1, slowed_down: 2, squeezed: 0, "
            "cancelled: true, seconds: 2.0 }");
}

TEST_F(DubJob, LineEndingBeforeItStarts) {
  // Spoken at the user's speed (512 samples) from its start. A last line ending
  // before 0 s sizes the track at nothing; it still grows to hold every line.
  auto r = run({{0, 1, "ab"}, {2.25, 2, "ab"}, {3, -2, "ab"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->lines, 3u);
  // Only the first line has a usable slot. The other two have negative ones, so they keep speed 1
  // and count as neither slowed down nor sped up.
  EXPECT_EQ(r->slowed_down, 1u);
  EXPECT_EQ(r->sped_up, 0u);
  EXPECT_EQ(r->squeezed, 0u);
  EXPECT_EQ(progress_.back(), (std::pair<size_t, size_t>{3, 3}));
  auto t = track();
  // The third line starts at 3 × 1024 = 3072 and its 512 samples set the length. There is no
  // silent second here, because the track grew only as far as the speech.
  EXPECT_EQ(t.size(), 3072u + 512u);
  expect_spans(t, {{0, 568}, {2304, 2304 + 512}, {3072, 3072 + 512}});
}

TEST_F(DubJob, RefusedBeforeAnyEngineLoads) {
  model_ = tmp_.path / "no-model";  // loading would fail with "Supertonic file missing"
  // The missing model is what proves the order: a check made after loading would show the loader's
  // error instead. In the second case a line ends at 2 s, just where the region begins, and
  // touching the edge does not put it in the region.
  struct Case {
    std::vector<dub::DubLine> lines;
    std::optional<dub::Region> region;
    const char* error;
  } cases[] = {
      {{{0, 1, " "}, {1, 2, ""}}, {}, "No segments"},
      {{{0, 1, "ab"}, {1, 2, "ab"}}, dub::Region{2, 3, 10}, "No segments in selected region"},
      {{{0, 1e9, "ab"}}, {}, "Invalid times on line 1: start 0, end 1000000000"},
      {{{0, 1, "ab"}}, dub::Region{3, 2, 10}, "Invalid dubbing region: start 3, end 2, duration 10"},
  };
  for (const auto& c : cases) {
    auto r = run(c.lines, c.region);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A voice name holding a path is refused as unknown, again before the model is looked for.
  dub::VoiceSettings bad{"../../etc/F1", "en", 1, 1};
  auto r = dub::dub(model_, {{0, 1, "ab"}}, bad, video_, {}, [](size_t, size_t) {}, 16);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Unknown Supertonic voice")) << r.error();
  // progress_ still holds the loop's last run, since the call above has a sink of its own. A
  // refused job does not even report 0 done.
  EXPECT_TRUE(progress_.empty());
}

TEST_F(DubJob, FirstErrorWritesNoTrack) {
  auto r = run({{0, 1, "ab"}, {1, 2, "a~b"}, {2, 3, "ab"}, {3, 4, "ab"}});
  ASSERT_FALSE(r);
  // The engine's own message is fetched to compare with, since the job must pass it on unchanged,
  // with no line number added.
  auto direct = st::load(model_)->synthesize("a~b", "F2", "en", 1, 2, 1);
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error(), direct.error());
  // The first line can be spoken, but one failing line is enough to leave neither a track nor a
  // partial file.
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_FALSE(fs::exists(out_.string() + ".part"));
}

TEST_F(DubJob, RegionWithoutTrack) {
  auto r = run({{0, 1, "ab"}, {1.25, 1.875, "ab"}, {3, 4, "ab"}}, dub::Region{1, 2, 5});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->lines, 1u);
  // The total counts only the lines in the region, here one of three.
  EXPECT_EQ(progress_, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}}));
  auto t = track();
  EXPECT_EQ(t.size(), 6u * st::kRate);  // the video's length + 1 s
  // 1.25 s is sample 1280. The speech ends at 1848, before the region's end at 2048, so nothing is
  // squeezed.
  expect_spans(t, {{1280, 1280 + 568}});
}

TEST_F(DubJob, RegionOverExistingTrack) {
  write_track(out_, std::vector<float>(8 * st::kRate, 0.25f), st::kRate);
  // The line would run past the region's end: squeezed to end there.
  auto r = run({{0, 1, "ab"}, {1.75, 2.75, "ab"}}, dub::Region{1, 2, 5});
  ASSERT_TRUE(r) << r.error();
  // The line starts at sample 1792 and its 568 samples would reach 2360. The region ends at 2048,
  // which leaves room for 256.
  EXPECT_EQ(r->squeezed, 1u);
  auto t = track();
  ASSERT_EQ(t.size(), 8u * st::kRate);  // longer than the region needs: kept
  const float old = 8192.0f / 32767;
  for (size_t i = 0; i < t.size(); ++i) {
    // Inside the region the old sound is replaced by silence before the line is placed, so 1024 to
    // 1791 is 0. Outside it the old samples survive, as 0.25 rounded to 16 bits.
    const float want = i < 1024 || i >= 2048 ? old : i >= 1792 ? 1.0f : 0.0f;
    ASSERT_FLOAT_EQ(t[i], want) << i;
  }

  // The rate is compared even for a very short track, because old and new samples share one file
  // and must have the same rate.
  write_track(out_, std::vector<float>(100, 0.25f), 2048);
  auto other = run({{1, 2, "ab"}}, dub::Region{1, 2, 5});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "existing " + out_.string() + " is 2048 Hz, Supertonic speaks at 1024 Hz");
}

TEST_F(DubJob, CancelKeepsTheEarlierTrack) {
  // Cancelling from the progress call with 0 done stops the job at a fixed point, before any line
  // is spoken, so the test needs no timing.
  auto cancel_at_start = [](size_t done, size_t) {
    if (done == 0) dub::cancel_running();
  };
  const std::vector<dub::DubLine> lines = {{0, 1, "ab"}, {2, 3, "ab"}};
  // Both ways of writing are tried: a whole new track, and a region laid over the old one.
  for (std::optional<dub::Region> region : {std::optional<dub::Region>{}, std::optional(dub::Region{0, 4, 5})}) {
    write_track(out_, std::vector<float>(300, 0.5f), st::kRate);
    const auto before = fs::file_size(out_);
    auto r = run(lines, region, cancel_at_start);
    // A cancelled job is a success with `cancelled` set, not an error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->cancelled);
    EXPECT_EQ(fs::file_size(out_), before);
    // An equal file size would not show changed samples, so the content is compared too.
    expect_spans(track(), {{0, 300}}, 16384.0f / 32767);
  }

  // With no earlier track a cancelled dub keeps what it placed.
  fs::remove(out_);
  auto r = run(lines, {}, cancel_at_start);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  // The track has its planned length, the last end at 3 s plus 1 s, even though the job was
  // stopped before the first line.
  EXPECT_EQ(track().size(), 4u * st::kRate);

  // A cancel sent while no job runs does not reach the next job.
  dub::cancel_running();
  auto later = run(lines);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->cancelled);
}

TEST_F(DubJob, ASecondJobDoesNotUncancelTheFirst) {
  const std::string other_video = (tmp_.path / "other.mkv").string();
  // Starts as an error so that the test fails if the progress call never comes.
  Result<dub::DubReport> inner = Err("not run");
  auto r = run({{0, 1, "ab"}, {2, 3, "ab"}}, {}, [&](size_t done, size_t) {
    if (done != 0) return;
    dub::cancel_running();
    // Another job starts while the first is cancelled and still running.
    dub::VoiceSettings v{"F2", "en", 1.0f, 1};
    // The second job runs to its end inside the first one's progress call. The job must therefore
    // hold no lock there that cancel_running() or another dub needs, and each job needs a cancel
    // state of its own. The other video name keeps the two tracks apart.
    inner = dub::dub(model_, {{0, 1, "ab"}}, v, other_video, {}, [](size_t, size_t) {}, 16.0);
  });
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_FALSE(inner->cancelled);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(progress_, (std::vector<std::pair<size_t, size_t>>{{0, 2}}));  // no line was spoken
  EXPECT_TRUE(fs::exists(tmp_.path / "other_dubbed.wav"));
}

// Only the last extension is removed, so "a.b.mkv" keeps "a.b". A path with no file name falls
// back to "video", and a relative path stays relative.
TEST(DubPaths, DubbedPath) {
  EXPECT_EQ(dub::dubbed_path("/v/Lesson 1.mp4"), fs::path("/v/Lesson 1_dubbed.wav"));
  EXPECT_EQ(dub::dubbed_path("/v/a.b.mkv"), fs::path("/v/a.b_dubbed.wav"));
  EXPECT_EQ(dub::dubbed_path("/v/noext"), fs::path("/v/noext_dubbed.wav"));
  EXPECT_EQ(dub::dubbed_path("clip.mp4"), fs::path("clip_dubbed.wav"));
  EXPECT_EQ(dub::dubbed_path("/v/"), fs::path("/v/video_dubbed.wav"));
}

// ---- the player's stream ----

TEST(DubStream, StreamRate) {
  // 44100 Hz is exactly twice the stream's 22050 Hz, so each output sample is the mean of its own
  // pair of inputs, and neighbours share none.
  std::vector<float> x(441000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i % 7) * 0.1f;
  auto y = dub::to_stream_rate(x, 44100);
  ASSERT_EQ(y.size(), 220500u);
  for (size_t k : {size_t(0), size_t(1), size_t(12345), size_t(220499)})
    EXPECT_FLOAT_EQ(y[k], (x[2 * k] + x[2 * k + 1]) / 2) << k;

  // At a ratio of 2.1768 each output is the plain mean of every input its span touches, so
  // neighbours can share one: sample 2 counts in both z[0] and z[1]. The ramp makes each mean easy
  // to work out.
  std::vector<float> r(480);
  for (size_t i = 0; i < r.size(); ++i) r[i] = float(i);
  auto z = dub::to_stream_rate(r, 48000);
  ASSERT_EQ(z.size(), 220u);  // floor(480 / 2.1768…)
  EXPECT_FLOAT_EQ(z[0], 1);      // mean of 0, 1, 2
  EXPECT_FLOAT_EQ(z[1], 3);      // from floor(2.1768) = 2: 2, 3, 4
  EXPECT_FLOAT_EQ(z[10], 22.0f); // from floor(21.768) = 21
  EXPECT_FLOAT_EQ(z[219], 477);    // from floor(476.73) = 476

  // Rates of 22050 Hz or less come back unchanged; nothing is upsampled.
  EXPECT_EQ(dub::to_stream_rate(r, 16000), r);
  EXPECT_EQ(dub::to_stream_rate(r, 22050), r);
  EXPECT_TRUE(dub::to_stream_rate({}, 44100).empty());
}

TEST(DubStream, PrepareStream) {
  TempDir tmp;
  const fs::path streams = tmp.path / "streams";
  fs::create_directory(streams);
  const std::string video = (tmp.path / "talk.mp4").string();
  // With no dubbed track the call succeeds and holds nothing, so callers must test both the result
  // and the optional inside it.
  auto none = dub::prepare_stream(video, streams);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  std::vector<float> samples(44100);
  // The cast to int comes before the subtraction because i % 200 is unsigned and would wrap below
  // 100. The sawtooth runs from -1 to 0.99, so wrong signs or a shift by one sample show up.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(int(i % 200) - 100) / 100.0f;
  write_track(tmp.path / "talk_dubbed.wav", samples, 44100);
  auto a = dub::prepare_stream(video, streams);
  auto b = dub::prepare_stream(video, streams);
  ASSERT_TRUE(a && *a) << (a ? "none" : a.error());
  ASSERT_TRUE(b && *b);
  // Every call gets a file of its own, named as the player's clean-up expects.
  EXPECT_NE((*a)->pcm_path, (*b)->pcm_path);
  const fs::path p = (*a)->pcm_path;
  EXPECT_EQ(p.parent_path(), streams);
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(parlavo_dub_\d+\.pcm)"))) << p;
  struct stat sb;
  ASSERT_EQ(::stat(p.c_str(), &sb), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  EXPECT_EQ((*a)->sample_rate, 22050u);
  EXPECT_EQ((*a)->samples, 22050u);
  const std::string bytes = [&] {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  ASSERT_EQ(bytes.size(), 2 * 22050u);
  // The expected values start from the track as read back, not from `samples`: writing it has
  // already rounded to 16 bits, and averaging the unrounded values could differ by one step.
  const auto quantised = dub::read_wav(tmp.path / "talk_dubbed.wav")->first;
  const auto want = dub::to_stream_rate(quantised, 44100);
  for (size_t k = 0; k < want.size(); ++k) {
    // Each byte goes through uint8_t first, because a signed char would extend its sign over the
    // other byte. The low byte comes first.
    const auto v = int16_t(uint16_t(uint8_t(bytes[2 * k])) | uint16_t(uint8_t(bytes[2 * k + 1])) << 8);
    ASSERT_EQ(v, wav::to_pcm16(want[k])) << k;
  }
  EXPECT_EQ(util::dump_json(dub::to_json(**a)),
            fmt::format(R"({{"pcmPath":"{}","sampleRate":22050,"samples":22050}})", p.string()));

  // An empty track gives an empty file; a track at a low rate keeps it.
  write_track(tmp.path / "talk_dubbed.wav", {}, 16000);
  auto e = dub::prepare_stream(video, streams);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->samples, 0u);
  EXPECT_EQ((*e)->sample_rate, 16000u);
  EXPECT_EQ(fs::file_size((*e)->pcm_path), 0u);
}

// ---- the commands, through the dispatcher ----

TEST(DubCommands, GenerateCancelAndStream) {
  TempDir tmp;
  // Set before the model is copied and the commands run, since they look for the model below this
  // data directory.
  setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
  setenv("DUB_INSTANCES", "1", 1);
  st::model_copy(tmp.path / "data" / "parlavo" / "supertonic-3");
  const std::string video = (tmp.path / "movie.mp4").string();

  auto state = std::make_shared<state::AppState>();
  host::AppHandle app;
  app.manage(state);
  std::vector<Json> events;
  std::mutex m;
  app.listen_any("dub-progress", [&](const std::string& payload) {
    std::lock_guard lk(m);
    events.push_back(*util::parse_json(payload));
  });
  dispatch::Dispatcher d;
  // The callback stands in for the 16.0 that the job tests pass to dub() directly.
  dub::register_commands(d, [] { return 16.0; });
  auto call = [&](const char* name, Json payload) { return dispatch_answer(d, app, name, std::move(payload)); };

  auto stream_none = call("prepare_dub_stream", {{"videoPath", video}});
  ASSERT_EQ(stream_none.kind, host::Answer::Kind::Json) << stream_none.error;
  // No track yet is answered with null, not with an error.
  EXPECT_TRUE(stream_none.json.is_null());

  // The array form of the request, steps 0 raised to 1.
  Json req = Json::array({Json::array({Json::array({0, 1, "ab"}), Json{{"start", 1.5}, {"end", 2}, {"text", "ab"}}}),
                          "F1", "en", 1.0, 0, video, nullptr});
  // The fields go by position: lines, voice, lang, speed, steps, videoPath, region. A line may be
  // an array or an object, and one list may mix the two. The null region means the whole video.
  auto gen = call("dub_generate", {{"req", req}});
  ASSERT_EQ(gen.kind, host::Answer::Kind::Json) << gen.error;
  EXPECT_EQ(gen.json["outPath"], (tmp.path / "movie_dubbed.wav").string());
  EXPECT_EQ(gen.json["lines"], 2);
  EXPECT_EQ(gen.json["cancelled"], false);
  // The order of the keys is checked as well, so Json has to keep them as inserted; sorted keys
  // would begin with "cancelled".
  std::vector<std::string> keys;
  for (auto& [k, v] : gen.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"outPath", "lines", "spedUp", "slowedDown", "squeezed", "cancelled", "seconds"}));
  // Read without the lock, so every progress event must have been delivered before the command's
  // answer comes back.
  EXPECT_EQ(events, (std::vector<Json>{{{"done", 0}, {"total", 2}}, {{"done", 1}, {"total", 2}}, {{"done", 2}, {"total", 2}}}));

  auto stream = call("prepare_dub_stream", {{"videoPath", video}});
  ASSERT_EQ(stream.kind, host::Answer::Kind::Json) << stream.error;
  // 1024 Hz is below the stream's 22050 Hz, so the rate is kept and the sample count equals the
  // track's.
  EXPECT_EQ(stream.json["sampleRate"], st::kRate);
  EXPECT_EQ(stream.json["samples"], 3 * st::kRate);  // a silent second after the last line
  const fs::path pcm = stream.json["pcmPath"].get<std::string>();
  EXPECT_TRUE(fs::exists(pcm));

  auto cancel = call("dub_cancel", Json::object());
  // Cancelling with no job running is not an error.
  ASSERT_EQ(cancel.kind, host::Answer::Kind::Json);
  EXPECT_TRUE(cancel.json.is_null());

  // The array form needs all 7 elements, so a region must be given there, if only as null. Faults
  // deeper down, in a line or in the region, are reported in their own words without saying where
  // they sit.
  struct Bad {
    Json req;
    const char* error;
  } bad[] = {
      {Json{{"voice", "F1"}}, "missing field `lines`"},
      {Json::array({Json::array(), "F1", "en", 1.0, 1, video}), "invalid length 6, expected struct DubRequest with 7 elements"},
      {"x", "invalid type: string \"x\", expected struct DubRequest"},
      {Json{{"lines", Json::array({Json::array({0, 1})})}, {"voice", "F1"}, {"lang", "en"}, {"speed", 1}, {"steps", 1}, {"videoPath", video}},
       "invalid length 2, expected struct DubLine with 3 elements"},
      {Json{{"lines", Json::array()}, {"voice", "F1"}, {"lang", "en"}, {"speed", 1}, {"steps", 1}, {"videoPath", video}, {"region", Json::array({1, 2})}},
       "invalid length 2, expected a tuple of size 3"},
  };
  for (const auto& b : bad) {
    auto a = call("dub_generate", {{"req", b.req}});
    ASSERT_EQ(a.kind, host::Answer::Kind::Error);
    // The command's name and the argument's name come first, then the parser's message.
    EXPECT_EQ(a.error, std::string("invalid args `req` for command `dub_generate`: ") + b.error);
  }

  // Stream files still there go when the application ends.
  app.cleanup_before_exit();
  EXPECT_FALSE(fs::exists(pcm));
  unsetenv("DUB_INSTANCES");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
