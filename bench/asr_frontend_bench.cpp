// What a user waits for before recognition starts: decoding a long media
// file to 16 kHz mono (against the ffmpeg command line doing the same job)
// and the log-mel front end over it (one core).
//
//   asr_frontend_bench [minutes=10] [file]
//
// Without a file it makes a 48 kHz stereo AAC/MP4 of that length with ffmpeg.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "speech/asr/asr.h"
#include "speech/asr/audio_io.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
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
