#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "asr_test_support.h"
#include "speech/asr/audio_io.h"

using namespace asr_test;

namespace {

float rms(const std::vector<float>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
  return static_cast<float>(std::sqrt(s / double(to - from)));
}

std::vector<float> random_samples(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.9f, 0.9f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// (pos, size) of each audio packet, in file order, as the container lists them.
std::vector<std::pair<size_t, size_t>> packet_table(const std::filesystem::path& media) {
  TempDir dir;
  auto list = dir.path / "packets.csv";
  std::vector<std::pair<size_t, size_t>> packets;
  if (std::system(("ffprobe -v error -select_streams a -show_entries packet=pos,size -of csv=p=0 " + q(media) +
                   " > " + q(list)).c_str()) != 0)
    return packets;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // ffprobe writes size first, then pos.
    packets.emplace_back(std::stoul(line.substr(comma + 1)), std::stoul(line.substr(0, comma)));
  }
  return packets;
}

// A 16-bit mono WAV of these samples at `rate`, through the header our
// encoder writes.
std::string wav_s16(const std::vector<int16_t>& pcm, uint32_t rate = 16000) {
  std::string w = audio_io::encode_wav_16k(std::vector<float>(pcm.size()));
  std::memcpy(w.data() + 44, pcm.data(), 2 * pcm.size());
  put_u32(w, 24, rate);
  put_u32(w, 28, 2 * rate);
  return w;
}

// A 10 s stereo 48 kHz AAC tone in MP4 (1024-sample packets).
std::filesystem::path aac_tone(const TempDir& dir, const std::string& name, const std::string& extra = "") {
  auto p = dir.path / name;
  EXPECT_TRUE(ffmpeg("-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=10\" -ac 2 -c:a aac -b:a 96k " + extra +
                     " " + q(p)));
  return p;
}

}  // namespace

// Every container and codec a user's media may come in: 1 s of a 440 Hz tone
// at amplitude 0.5 decodes to about 16000 samples of the same loudness.
TEST(AudioDecode, ContainersAndCodecs) {
  struct Case {
    const char* file;
    const char* codec_args;
    int rate;
    int channels;
  };
  const Case cases[] = {
      {"pcm16.wav", "-c:a pcm_s16le", 16000, 1},
      {"u8.wav", "-c:a pcm_u8", 22050, 1},
      {"s24.wav", "-c:a pcm_s24le", 48000, 2},
      {"f64.wav", "-c:a pcm_f64le", 44100, 1},
      {"ima.wav", "-c:a adpcm_ima_wav", 16000, 1},
      {"ms.wav", "-c:a adpcm_ms", 22050, 2},
      {"be.aiff", "-c:a pcm_s16be", 44100, 2},
      {"alac.caf", "-c:a alac", 44100, 2},
      {"alac.m4a", "-c:a alac", 48000, 1},
      {"aac.mp4", "-c:a aac -b:a 96k", 48000, 2},
      {"aac.mov", "-c:a aac -b:a 96k", 44100, 1},
      {"adts.aac", "-c:a aac -b:a 96k", 44100, 2},
      {"flac.mkv", "-c:a flac", 48000, 2},
      {"vorbis.webm", "-c:a libvorbis", 48000, 2},
      {"native.flac", "-c:a flac", 32000, 1},
      {"vorbis.ogg", "-c:a libvorbis", 44100, 2},
      {"layer3.mp3", "-c:a libmp3lame -b:a 128k", 44100, 2},
      {"layer2.mp2", "-c:a mp2 -b:a 192k", 48000, 2},
  };
  // One ffmpeg run writes every file (its start-up is the slow part).
  TempDir dir;
  std::string args =
      "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=1\" "
      "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=1\"";
  for (const auto& c : cases)
    args += fmt::format(" -map {}:a -ar {} {} {}", c.channels - 1, c.rate, c.codec_args, q(dir.path / c.file));
  ASSERT_TRUE(ffmpeg(args));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = audio_io::decode_audio_16k((dir.path / c.file).string());
    ASSERT_TRUE(s) << s.error();
    // Codec priming and padding add or take at most a few frames.
    EXPECT_NEAR(double(s->size()), 16000.0, 1200.0);
    EXPECT_NEAR(rms(*s, 2000, 14000), 0.5f / std::sqrt(2.0f), 0.02f);
  }
}

TEST(AudioDecode, SixteenKilohertzMonoIsTakenAsIs) {
  TempDir dir;
  std::vector<int16_t> pcm(8000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
  write_raw(dir.path / "in.s16", pcm);
  ASSERT_TRUE(ffmpeg("-f s16le -ar 16000 -ac 1 -i " + q(dir.path / "in.s16") + " -c:a pcm_s16le " +
                     q(dir.path / "a.wav")));
  auto s = audio_io::decode_audio_16k((dir.path / "a.wav").string());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->size(), pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ((*s)[i], pcm[i] / 32768.0f) << i;
}

// A 16-bit mono WAV goes past the decoder, in large packets and small
// conversion blocks: every length around those edges gives each sample
// back as v / 32768 exactly, and a chunk after the samples is not audio.
TEST(AudioDecode, SixteenBitMonoWavIsExactAtEveryLength) {
  struct Case {
    size_t n;
    uint32_t rate;
    bool trailing_chunk;
  };
  const size_t packet = 1 << 19;  // samples in one 1 MiB packet
  const Case cases[] = {
      {1, 16000, false},        {15, 16000, false},          {17, 16000, false},
      {4095, 16000, false},     {4097, 16000, true},         {packet - 1, 16000, false},
      {packet + 1, 16000, true}, {2 * packet + 4097, 16000, false}, {packet + 4097, 22050, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} samples at {} Hz{}", c.n, c.rate, c.trailing_chunk ? ", LIST after the data" : ""));
    std::mt19937 rng(static_cast<uint32_t>(c.n));
    std::vector<int16_t> pcm(c.n);
    for (auto& v : pcm) v = static_cast<int16_t>(rng());
    pcm[0] = -32768;
    if (c.n > 1) pcm[1] = 32767;
    std::string w = wav_s16(pcm, c.rate);
    if (c.trailing_chunk) {
      std::string list("LIST\x0c\0\0\0INFOISFT\0\0\0\0", 20);
      w += list;
      put_u32(w, 4, static_cast<uint32_t>(w.size() - 8));
    }
    const auto path = dir.path / "a.wav";
    write_bytes(path, w);
    auto s = audio_io::decode_audio_16k(path.string());
    ASSERT_TRUE(s) << s.error();
    std::vector<float> in(c.n);
    for (size_t i = 0; i < c.n; ++i) in[i] = pcm[i] / 32768.0f;
    if (c.rate == 16000) {
      ASSERT_EQ(s->size(), c.n);
      for (size_t i = 0; i < c.n; ++i) ASSERT_EQ((*s)[i], in[i]) << i;
      continue;
    }
    const double ratio = c.rate / 16000.0;
    ASSERT_EQ(s->size(), static_cast<size_t>(double(c.n) / ratio));
    for (size_t i = 0; i < s->size(); ++i) {
      double p = double(i) * ratio;
      size_t k = static_cast<size_t>(p), k2 = std::min(k + 1, c.n - 1);
      ASSERT_EQ((*s)[i], in[k] + (in[k2] - in[k]) * static_cast<float>(p - double(k))) << i;
    }
  }
}

// The output is reserved once from the container's duration: a grown
// vector would hold about twice the samples while it moves (36 min is just
// past 2^25 samples, the worst case for doubling).
TEST(AudioDecode, ALongWavIsHeldOnceInMemory) {
  TempDir dir;
  const uint64_t n = 36 * 60 * 16000;
  sparse_wav(dir.path / "long.wav", n);
  HeldBytes held;
  const int64_t before = held.before;
  ASSERT_GT(before, 0);
  auto s = audio_io::decode_audio_16k((dir.path / "long.wav").string());
  const int64_t peak = held.peak();
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->size(), n);
  EXPECT_LT(peak - before, static_cast<int64_t>(n * sizeof(float) * 5 / 4)) << "peak " << peak << ", before " << before;
}

// A cancel raised while ten hours decode ends it where it is: the answer is
// "Cancelled", and far less than the 2.3 GB of samples was ever written.
TEST(AudioDecode, ACancelStopsALongDecodeWhereItIs) {
  TempDir dir;
  sparse_wav(dir.path / "long.wav", uint64_t(10) * 3600 * 16000);
  std::atomic<bool> cancel{false}, finished{false};
  Result<std::vector<float>> result;
  const int64_t before = vm_bytes("VmRSS");
  ASSERT_GT(before, 0);
  int64_t peak = before;
  auto sample = [&] { peak = std::max(peak, vm_bytes("VmRSS")); };
  std::thread decode([&] {
    result = audio_io::decode_audio_16k((dir.path / "long.wav").string(), &cancel);
    finished = true;
  });
  auto started = wait_until("the decode to write 64 MB of samples", [&] {
    sample();
    return finished || peak - before > (int64_t(64) << 20);
  });
  cancel = true;
  auto answered = wait_until("the cancelled decode to answer", [&] {
    sample();
    return finished.load();
  }, std::chrono::seconds(60));
  decode.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(answered);
  ASSERT_FALSE(result) << result->size() << " samples";
  EXPECT_EQ(result.error(), "Cancelled");
  EXPECT_LT(peak - before, int64_t(1) << 30);
}

// Streamed, ten hours pass through in blocks while the decode holds no more
// than it did at the start of the file: every sample arrives, in order.
TEST(AudioDecode, AStreamedDecodeHoldsTheSameWhateverTheLength) {
  TempDir dir;
  const uint64_t n = uint64_t(10) * 3600 * 16000;
  sparse_wav(dir.path / "long.wav", n);
  HeldBytes held;
  uint64_t got = 0;
  size_t largest = 0;
  int64_t first_peak = -1;
  auto s = audio_io::decode_audio_16k_stream((dir.path / "long.wav").string(), [&](std::span<const float> b) {
    if (got == 0) first_peak = held.peak();
    got += b.size();
    largest = std::max(largest, b.size());
    return Ok();
  });
  const int64_t peak = held.peak();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(got, n);
  EXPECT_LE(largest, audio_io::kDecodeBlock);
  // What one packet and the reading buffers take, not the 2.3 GB of samples.
  EXPECT_LT(first_peak - held.before, int64_t(32) << 20);
  EXPECT_LT(peak - held.before, int64_t(32) << 20) << "peak " << peak << ", before " << held.before;
}

// The cancel reaches inside a packet: past the first few, a 16 kHz WAV's
// packets are 1 MiB (512 Ki samples), and a cancel raised at a block in one
// of them ends the decode there. So does a receiver's own error, which is
// the decode's answer.
TEST(AudioDecode, ACancelOrAReceiversErrorEndsTheDecodeWithinABlock) {
  TempDir dir;
  sparse_wav(dir.path / "a.wav", 16000 * 240);
  std::atomic<bool> cancel{false};
  uint64_t got = 0;
  size_t blocks = 0, after = 0;
  auto c = audio_io::decode_audio_16k_stream((dir.path / "a.wav").string(), [&](std::span<const float> b) {
    after += cancel ? 1 : 0;
    got += b.size();
    if (got >= 1000000) cancel = true;
    return Ok();
  }, &cancel);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Cancelled");
  EXPECT_EQ(after, 0u) << got;

  auto e = audio_io::decode_audio_16k_stream((dir.path / "a.wav").string(), [&](std::span<const float>) -> Status {
    if (++blocks == 2) return Err("no room");
    return Ok();
  });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "no room");
  EXPECT_EQ(blocks, 2u);
}

// Linear resampling: position i * rate / 16000, the next sample clamped to
// the last one, for rates above and below 16 kHz.
TEST(AudioDecode, ResamplesByTheIndexRule) {
  struct Case {
    int rate;
    size_t n;
  };
  const Case cases[] = {{48000, 48000}, {44100, 44117}, {22050, 22051}, {8000, 8001}};
  TempDir dir;
  std::vector<std::vector<float>> inputs;
  std::string args;
  for (auto c : cases) {
    inputs.push_back(random_samples(c.n, static_cast<uint32_t>(c.rate)));
    auto raw = dir.path / fmt::format("{}.f32", c.rate);
    write_raw(raw, inputs.back());
    args += fmt::format(" -f f32le -ar {} -ac 1 -i {}", c.rate, q(raw));
  }
  for (size_t i = 0; i < std::size(cases); ++i)
    args += fmt::format(" -map {}:a -c:a pcm_f32le {}", i, q(dir.path / fmt::format("{}.wav", cases[i].rate)));
  ASSERT_TRUE(ffmpeg(args));
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    const auto c = cases[ci];
    const auto& in = inputs[ci];
    SCOPED_TRACE(c.rate);
    auto s = audio_io::decode_audio_16k((dir.path / fmt::format("{}.wav", c.rate)).string());
    ASSERT_TRUE(s) << s.error();
    const double ratio = c.rate / 16000.0;
    ASSERT_EQ(s->size(), static_cast<size_t>(double(c.n) / ratio));
    for (size_t i = 0; i < s->size(); ++i) {
      double p = double(i) * ratio;
      size_t k = static_cast<size_t>(p), k2 = std::min(k + 1, c.n - 1);
      float expect = in[k] + (in[k2] - in[k]) * static_cast<float>(p - double(k));
      ASSERT_EQ((*s)[i], expect) << i;
    }
    if (c.rate == 48000) {
      for (size_t i = 0; i < s->size(); ++i) ASSERT_EQ((*s)[i], in[3 * i]);
    }
  }
}

TEST(AudioDecode, OppositeChannelsCancelToSilence) {
  TempDir dir;
  auto path = dir.path / "x.wav";
  ASSERT_TRUE(ffmpeg("-f lavfi -i \"aevalsrc=0.8*sin(2*PI*300*t)|-0.8*sin(2*PI*300*t):s=48000:d=1\" -c:a pcm_s16le " +
                     q(path)));
  auto s = audio_io::decode_audio_16k(path.string());
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->size(), 16000u);
  for (float v : *s) ASSERT_EQ(v, 0.0f);
}

TEST(AudioDecode, TakesTheAudioTrackOfAVideo) {
  TempDir dir;
  auto both = dir.path / "both.mp4", video = dir.path / "video.mp4";
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:d=2 -f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2\" "
                     "-map 0:v -map 1:a -c:v mpeg4 -c:a aac " + q(both) + " -map 0:v -c:v mpeg4 " + q(video)));
  auto s = audio_io::decode_audio_16k(both.string());
  ASSERT_TRUE(s) << s.error();
  EXPECT_NEAR(double(s->size()), 32000.0, 1200.0);
  EXPECT_NEAR(rms(*s, 4000, 28000), 0.5f / std::sqrt(2.0f), 0.02f);

  auto none = audio_io::decode_audio_16k(video.string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No audio track found");
}

TEST(AudioDecode, ErrorsNameTheStepThatFailed) {
  TempDir dir;
  write_bytes(dir.path / "notes.txt", "these are not samples\n");
  write_bytes(dir.path / "empty.wav", "");
  write_bytes(dir.path / "silent.wav", audio_io::encode_wav_16k({}));

  auto missing = audio_io::decode_audio_16k((dir.path / "missing.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open video: No such file or directory");
  for (const char* f : {"notes.txt", "empty.wav"}) {
    auto r = audio_io::decode_audio_16k((dir.path / f).string());
    ASSERT_FALSE(r) << f;
    EXPECT_TRUE(r.error().starts_with("probe failed: ")) << r.error();
  }
  auto silent = audio_io::decode_audio_16k((dir.path / "silent.wav").string());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "decoded 0 samples (track=0, rate=16000, ch=1)");
}

// A file cut off in the middle of a packet keeps what was decoded before,
// and adds nothing after it.
TEST(AudioDecode, TruncatedFilesKeepTheirDecodedPart) {
  TempDir dir;
  auto wav = dir.path / "a.wav";
  std::vector<int16_t> pcm(32000, 1000);
  write_raw(dir.path / "in.s16", pcm);
  ASSERT_TRUE(ffmpeg("-f s16le -ar 16000 -ac 1 -i " + q(dir.path / "in.s16") + " -c:a pcm_s16le " + q(wav)));
  std::string bytes = read_bytes(wav);
  const size_t header = bytes.size() - 2 * pcm.size();
  write_bytes(dir.path / "cut.wav", bytes.substr(0, header + 2 * 12345 + 1));  // mid-sample
  auto w = audio_io::decode_audio_16k((dir.path / "cut.wav").string());
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(w->size(), 12345u);
  for (float v : *w) ASSERT_EQ(v, 1000 / 32768.0f);

  // Cut halfway through packet 200: its output is the clean file's first
  // ~200 packets, give or take the cut one, and no silence after them.
  auto clean = aac_tone(dir, "a.m4a", "-movflags +faststart");
  auto packets = packet_table(clean);
  ASSERT_GT(packets.size(), 300u);
  auto good = audio_io::decode_audio_16k(clean.string());
  ASSERT_TRUE(good) << good.error();
  std::string m = read_bytes(clean);
  write_bytes(dir.path / "cut.m4a", m.substr(0, packets[200].first + packets[200].second / 2));
  auto a = audio_io::decode_audio_16k((dir.path / "cut.m4a").string());
  ASSERT_TRUE(a) << a.error();
  // 200 whole packets less the 1024 priming samples, at a third of 48 kHz.
  const size_t frame = 1024 / 3, whole = (200 - 1) * 1024 / 3;
  EXPECT_LE(a->size(), whole + frame);
  EXPECT_GE(a->size() + frame, whole);
  const size_t n = std::min(a->size(), whole);
  for (size_t i = 0; i < n; ++i) ASSERT_NEAR((*a)[i], (*good)[i], 1e-5f) << i;
  // Whatever follows the last whole packet is the signal, not inserted zeros.
  if (a->size() > whole) {
    EXPECT_GT(rms(*a, whole, a->size()), 0.1f);
  }
}

// Damaged packets become silence of their own length: the signal after
// them stays where it was in time.
TEST(AudioDecode, DamagedPacketsLeaveAGapNotADrift) {
  TempDir dir;
  auto clean = aac_tone(dir, "clean.m4a");
  auto packets = packet_table(clean);
  ASSERT_GT(packets.size(), 300u);
  std::string bytes = read_bytes(clean);
  for (size_t i = 200; i < 210; ++i) std::memset(bytes.data() + packets[i].first, 0xff, packets[i].second);
  write_bytes(dir.path / "bad.m4a", bytes);

  auto good = audio_io::decode_audio_16k(clean.string());
  auto bad = audio_io::decode_audio_16k((dir.path / "bad.m4a").string());
  ASSERT_TRUE(good) << good.error();
  ASSERT_TRUE(bad) << bad.error();
  ASSERT_EQ(bad->size(), good->size());
  // Packets of 1024 samples at 48 kHz: 200-209 span about 4.27-4.48 s.
  const size_t gap_from = 200 * 1024 / 3, gap_to = 209 * 1024 / 3;
  for (size_t i = gap_from + 400; i < gap_to - 400; ++i) ASSERT_EQ((*bad)[i], 0.0f) << i;
  for (size_t i = 16000 * 5; i < bad->size(); ++i) ASSERT_NEAR((*bad)[i], (*good)[i], 1e-4f) << i;
}

// A crafted MP4 whose sample table makes every packet claim a minute while
// most of them are garbage: the silence put in for them stops at the
// stream's 10 s, instead of hours of zeros.
TEST(AudioDecode, SilenceForDamagedPacketsStaysWithinTheStreamsDuration) {
  TempDir dir;
  auto clean = aac_tone(dir, "clean.m4a", "-use_editlist 0");
  auto packets = packet_table(clean);
  ASSERT_GT(packets.size(), 300u);
  std::string bytes = read_bytes(clean);
  // stts: version/flags, entry count, then (sample count, sample delta) pairs.
  const size_t stts = bytes.find("stts");
  ASSERT_NE(stts, std::string::npos);
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  const uint32_t entries = be32(stts + 8);
  ASSERT_GE(entries, 1u);
  ASSERT_LE(entries, 4u);
  const uint32_t minute = 60 * 48000;
  for (uint32_t e = 0; e < entries; ++e) {
    const size_t at = stts + 12 + 8 * e + 4;
    for (int b = 0; b < 4; ++b) bytes[at + b] = char(minute >> (24 - 8 * b));
  }
  for (size_t i = 20; i + 20 < packets.size(); ++i)
    std::memset(bytes.data() + packets[i].first, 0xff, packets[i].second);
  write_bytes(dir.path / "crafted.m4a", bytes);

  auto s = audio_io::decode_audio_16k((dir.path / "crafted.m4a").string());
  ASSERT_TRUE(s) << s.error();
  // The 40 good packets decode; the silence before the last 20 takes the
  // total to at most the 10 s stream plus the slack (hours without a bound).
  EXPECT_GE(s->size(), 39u * 1024 / 3);
  EXPECT_LE(s->size(), 12u * 16000);
  EXPECT_GT(rms(*s, 1000, 19 * 1024 / 3), 0.1f);  // the good head is the tone
}

TEST(AudioWav, HeaderAndSampleConversion) {
  std::string empty = audio_io::encode_wav_16k({});
  ASSERT_EQ(empty.size(), 44u);
  auto u32 = [](const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u16 = [](const std::string& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(empty, 4), 36u);
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(empty, 16), 16u);
  EXPECT_EQ(u16(empty, 20), 1);
  EXPECT_EQ(u16(empty, 22), 1);
  EXPECT_EQ(u32(empty, 24), 16000u);
  EXPECT_EQ(u32(empty, 28), 32000u);
  EXPECT_EQ(u16(empty, 32), 2);
  EXPECT_EQ(u16(empty, 34), 16);
  EXPECT_EQ(empty.substr(36, 4), "data");
  EXPECT_EQ(u32(empty, 40), 0u);

  const float in[] = {2.0f, -2.0f, 0.5f, -0.5f, 1.0f, -1.0f, NAN};
  std::string w = audio_io::encode_wav_16k(in);
  ASSERT_EQ(w.size(), 44u + 2 * 7);
  EXPECT_EQ(u32(w, 4), 36u + 14);
  EXPECT_EQ(u32(w, 40), 14u);
  const int16_t expect[] = {32767, -32767, 16383, -16383, 32767, -32767, 0};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(static_cast<int16_t>(u16(w, 44 + 2 * i)), expect[i]) << i;

  // What the remote recogniser uploads is a file the decoder reads back.
  TempDir dir;
  auto samples = random_samples(1600, 7);
  write_bytes(dir.path / "r.wav", audio_io::encode_wav_16k(samples));
  auto back = audio_io::decode_audio_16k((dir.path / "r.wav").string());
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR((*back)[i], samples[i], 1.0f / 16384);
}

TEST(AudioWav, LanguageNamesToCodes) {
  const std::pair<const char*, const char*> known[] = {
      {"English", "en"}, {"Cantonese", "yue"}, {"Vietnamese", "vi"}, {"Filipino", "fil"}, {"Macedonian", "mk"},
      {"Persian", "fa"}, {"Malay", "ms"},      {"Greek", "el"},      {"Chinese", "zh"},   {"Czech", "cs"},
  };
  for (auto [name, code] : known) EXPECT_EQ(audio_io::name_to_lang_code(name), code) << name;
  for (const char* other : {"english", "en", "auto", " English", "English ", "", "Klingon"})
    EXPECT_FALSE(audio_io::name_to_lang_code(other)) << other;
}
