// What a user waits for before recognition starts: decoding a long media
// file to 16 kHz mono (against the ffmpeg command line doing the same job)
// and the log-mel front end over it (one core).
//
//   asr_frontend_bench [minutes=10] [file]
//   asr_frontend_bench --long-pcm [hours=10] [rounds=3]
//   asr_frontend_bench --stream [hours=10] [rounds=5] [rate=16000] [channels=1]
//
// Without a file it makes a 48 kHz stereo AAC/MP4 of that length with ffmpeg.
// --long-pcm decodes a sparse 16 kHz mono 16-bit WAV of that many hours (a
// long recording as a recorder leaves it), ours and `ffmpeg -f f32le`
// alternating, and reports the medians and our peak memory. ffmpeg writes to
// /dev/null and never touches fresh memory; ours must fill the samples, so a
// third contender fills a fresh buffer of the same size on one thread: what
// the kernel's page clearing alone costs.
// --stream does what file transcription does: the decode streamed, timed to
// its first 30 s chunk and to its end, against `ffmpeg -f f32le -ar 16000
// -ac 1 -` read from a pipe the same way, the two alternating; medians.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>

#include "measure.h"
#include "speech/asr/asr.h"
#include "speech/asr/audio_io.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A fresh buffer of `bytes`, advised to huge pages as the decoder's output
// is, written once; the free is not timed (nor is ours).
double first_touch_ms(size_t bytes) {
  auto* p = static_cast<char*>(std::malloc(bytes));
  if (!p) return -1;
  const auto a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (a + 4095) & ~uintptr_t(4095);
  ::madvise(reinterpret_cast<void*>(from), (a + bytes - from) & ~uintptr_t(4095), MADV_HUGEPAGE);
  const auto t0 = Clock::now();
  std::memset(p, 1, bytes);
  const double ms = ms_since(t0);
  volatile char keep = p[bytes / 2];
  (void)keep;
  std::free(p);
  return ms;
}

// A sparse 16-bit WAV of that many hours (at most the 4 GiB a RIFF size holds).
void sparse_wav(const std::string& file, int hours, uint32_t rate = 16000, uint16_t channels = 1) {
  const uint64_t want = uint64_t(hours) * 3600 * rate * 2 * channels;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(want, 0xffffffffu - 36) / (2 * channels) * 2 * channels);
  std::ofstream f(file, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + n);
  f.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(channels), u32(rate), u32(rate * 2 * channels), u16(2 * channels), u16(16);
  f.write("data", 4);
  u32(n);
  f.close();
  std::filesystem::resize_file(file, 44 + uint64_t(n));
}

int long_pcm(int hours, int rounds) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("asr-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "long.wav").string();
  sparse_wav(file, hours);
  std::printf("long PCM: %d h of 16 kHz mono 16-bit WAV (sparse), %d rounds, load average %s\n", hours, rounds,
              loadavg().c_str());
  const size_t expect = size_t(hours) * 3600 * 16000;
  std::vector<double> ours, ffmpeg, touch;
  size_t samples = 0;
  const long rss_before = peak_rss_kb();
  long ours_peak = 0;
  const std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -i '" + file + "' -f f32le - > /dev/null";
  auto run_ffmpeg = [&] {
    const auto t0 = Clock::now();
    if (std::system(ff.c_str()) != 0) return false;
    ffmpeg.push_back(ms_since(t0));
    return true;
  };
  // An ffmpeg run stands before each of ours and each first touch: memory
  // just freed is still backed by a virtual machine's host and refills far
  // faster than memory it took back meanwhile, so each allocation meets the
  // same state.
  for (int r = 0; r < rounds; ++r) {
    if (!run_ffmpeg()) return 1;
    auto t0 = Clock::now();
    auto s = audio_io::decode_audio_16k(file);
    ours.push_back(ms_since(t0));
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      return 1;
    }
    samples = s->size();
    if (r == 0) ours_peak = peak_rss_kb();  // before any first-touch buffer
    *s = std::vector<float>();
    if (!run_ffmpeg()) return 1;
    touch.push_back(first_touch_ms(expect * sizeof(float)));
  }
  const double o = bench::median(ours), f = bench::median(ffmpeg), z = bench::median(touch);
  std::printf("samples: %zu (%.2f GB as floats)\n", samples, samples * 4.0 / 1e9);
  auto list = [](const std::vector<double>& v) {
    std::string t;
    for (double x : v) t += (t.empty() ? "" : " ") + std::to_string(static_cast<long>(x));
    return t;
  };
  std::printf("rounds (ms): ours %s; ffmpeg %s; first touch %s\n", list(ours).c_str(), list(ffmpeg).c_str(),
              list(touch).c_str());
  std::printf("decode: ours %.0f ms, ffmpeg -f f32le %.0f ms (medians; ffmpeg ran twice a round), speed %.2fx ffmpeg\n",
              o, f, f / o);
  std::printf("first touch of %.2f GB on one thread: %.0f ms (median), %.0f%% of ours\n", expect * 4.0 / 1e9, z, 100.0 * z / o);
  std::printf("peak RSS: %.2f GB (%.2f GB before the first decode)\n", ours_peak / 1e6, rss_before / 1e6);
  std::printf("load average at the end: %s\n", loadavg().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}

struct Timing {
  double first_ms = -1, whole_ms = -1;
  uint64_t samples = 0;
};

// The product's path: the streamed decode into a receiver that only counts.
Timing ours_stream(const std::string& file) {
  Timing t;
  const auto t0 = Clock::now();
  auto s = audio_io::decode_audio_16k_stream(file, [&](std::span<const float> b) {
    t.samples += b.size();
    if (t.first_ms < 0 && t.samples >= asr::kChunkSamples) t.first_ms = ms_since(t0);
    return Ok();
  });
  t.whole_ms = ms_since(t0);
  if (!s) std::fprintf(stderr, "%s\n", s.error().c_str()), t.whole_ms = -1;
  return t;
}

// ffmpeg's 16 kHz mono floats read from a pipe in 64 KiB reads.
Timing ffmpeg_stream(const std::string& file) {
  Timing t;
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -i '" + file + "' -f f32le -ar 16000 -ac 1 -";
  const auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return t;
  static char buf[1 << 16];
  uint64_t bytes = 0;
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    bytes += n;
    if (t.first_ms < 0 && bytes >= asr::kChunkSamples * sizeof(float)) t.first_ms = ms_since(t0);
  }
  const int rc = ::pclose(p);
  t.whole_ms = rc == 0 ? ms_since(t0) : -1;
  t.samples = bytes / sizeof(float);
  return t;
}

int stream(int hours, int rounds, uint32_t rate, uint16_t channels) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("asr-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "long.wav").string();
  sparse_wav(file, hours, rate, channels);
  std::printf("stream: %d h of %u Hz %u-channel 16-bit WAV (sparse), %d rounds, load average %s\n", hours, rate,
              channels, rounds, loadavg().c_str());
  std::vector<double> of, ow, ff, fw;
  uint64_t ours_n = 0, ffmpeg_n = 0;
  const long rss_before = peak_rss_kb();
  for (int r = 0; r < rounds; ++r) {
    // Alternating, and which goes first alternates too.
    for (int side = 0; side < 2; ++side) {
      const bool mine = (side == 0) == (r % 2 == 0);
      const Timing t = mine ? ours_stream(file) : ffmpeg_stream(file);
      if (t.whole_ms < 0) return 1;
      (mine ? of : ff).push_back(t.first_ms);
      (mine ? ow : fw).push_back(t.whole_ms);
      (mine ? ours_n : ffmpeg_n) = t.samples;
    }
  }
  auto list = [](const std::vector<double>& v) {
    std::string t;
    for (double x : v) t += (t.empty() ? "" : " ") + std::to_string(static_cast<long>(x));
    return t;
  };
  const double a = bench::median(of), b = bench::median(ff), c = bench::median(ow), d = bench::median(fw);
  std::printf("samples: ours %llu, ffmpeg %llu\n", (unsigned long long)ours_n, (unsigned long long)ffmpeg_n);
  std::printf("first 30 s chunk: ours %.1f ms, ffmpeg %.1f ms, ratio %.2f (rounds: ours %s; ffmpeg %s)\n", a, b, b / a,
              list(of).c_str(), list(ff).c_str());
  std::printf("whole file: ours %.0f ms, ffmpeg %.0f ms, ratio %.2f (rounds: ours %s; ffmpeg %s)\n", c, d, d / c,
              list(ow).c_str(), list(fw).c_str());
  std::printf("peak RSS: %.1f MB (%.1f MB before the first decode)\n", peak_rss_kb() / 1e3, rss_before / 1e3);
  std::printf("load average at the end: %s\n", loadavg().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--stream")
    return stream(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 5,
                  argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 16000,
                  argc > 5 ? static_cast<uint16_t>(std::atoi(argv[5])) : 1);
  if (argc > 1 && std::string(argv[1]) == "--long-pcm")
    return long_pcm(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 3);
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("asr-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = argc > 2 ? argv[2] : (dir / "speech.mp4").string();
  if (argc <= 2) {
    std::printf("making %d min of 48 kHz stereo AAC in %s\n", minutes, file.c_str());
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"anoisesrc=c=pink:r=48000:a=0.2:d=" +
                      std::to_string(minutes * 60) + "\" -f lavfi -i \"sine=f=220:r=48000:d=" + std::to_string(minutes * 60) +
                      "\" -filter_complex \"[0][1]amix=inputs=2,aformat=channel_layouts=stereo\" -c:a aac -b:a 128k '" +
                      file + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the file\n");
      return 1;
    }
  }

  auto t0 = Clock::now();
  std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -i '" + file + "' -f f32le -ac 1 -ar 16000 - > /dev/null";
  if (std::system(ff.c_str()) != 0) return 1;
  const double ffmpeg_ms = ms_since(t0);

  t0 = Clock::now();
  auto samples = audio_io::decode_audio_16k(file);
  const double ours_ms = ms_since(t0);
  if (!samples) {
    std::fprintf(stderr, "%s\n", samples.error().c_str());
    return 1;
  }
  const double audio_s = double(samples->size()) / 16000.0;

  auto mel = audio_io::MelExtractor::create();
  if (!mel) return 1;
  // As the recognisers use it: one call per 30 s chunk.
  t0 = Clock::now();
  size_t frames = 0;
  for (size_t off = 0; off < samples->size(); off += asr::kChunkSamples) {
    size_t len = std::min(asr::kChunkSamples, samples->size() - off);
    frames += mel->log_mel(std::span(*samples).subspan(off, len)).second;
  }
  const double mel_ms = ms_since(t0);
  t0 = Clock::now();
  auto whole = mel->log_mel(*samples);
  const double mel_whole_ms = ms_since(t0);

  std::printf("audio: %.1f s (%zu samples at 16 kHz)\n", audio_s, samples->size());
  std::printf("decode to 16 kHz mono: ours %.0f ms, ffmpeg CLI %.0f ms, speed-up %.2fx\n", ours_ms, ffmpeg_ms,
              ffmpeg_ms / ours_ms);
  std::printf("log-mel in 30 s chunks: %.0f ms for %zu frames (%.3f%% of the audio's duration)\n", mel_ms, frames,
              100.0 * mel_ms / (audio_s * 1000.0));
  std::printf("log-mel in one call: %.0f ms for %zu frames\n", mel_whole_ms, whole.second);
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
