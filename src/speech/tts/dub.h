// Dubbing: a video's translated subtitle lines spoken by a pool of
// Supertonic engines into one timed 16-bit track "{stem}_dubbed.wav" beside
// the video, optionally re-dubbing only a time region of an existing track;
// the player's PCM stream of that track; the commands of both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace dispatch { class Dispatcher; }
namespace host { class AppHandle; }

namespace dub {

namespace fs = std::filesystem;

// One subtitle line: {"start", "end", "text"} or [start, end, text].
struct DubLine {
  double start = 0;  // seconds from the start of the video
  double end = 0;    // seconds
  std::string text;  // the translated text to speak

  static Result<DubLine> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:dub::DubLine";
};

// How every line of a dub is spoken.
struct VoiceSettings {
  std::string voice;   // "F1"…"F5", "M1"…"M5"
  std::string lang;    // language code of the text tag
  float speed = 1.0f;  // the user's speaking speed
  uint32_t steps = 1;  // denoising passes, at least 1
};

// Re-dub only the lines overlapping start … end; duration is the video's length.
struct Region {
  double start = 0;
  double end = 0;
  double duration = 0;
};

// The `req` of dub_generate: an object, or an array of the seven values.
struct DubRequest {
  std::vector<DubLine> lines;
  std::string voice;
  std::string lang;
  float speed = 1.0f;
  uint32_t steps = 0;
  std::string video_path;
  std::optional<Region> region;

  static Result<DubRequest> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:dub::DubRequest";
};

struct DubReport {
  std::string out_path;      // the track written (or kept)
  uint64_t lines = 0;        // lines in the job after dropping blank ones
  uint64_t sped_up = 0;      // spoken faster than the request speed
  uint64_t slowed_down = 0;  // spoken slower than the request speed
  uint64_t squeezed = 0;     // resampled to end before the next line
  bool cancelled = false;
  double seconds = 0;        // wall time, loading included
};
// Keys: outPath, lines, spedUp, slowedDown, squeezed, cancelled, seconds.
util::Json to_json(const DubReport& r);
// "DubReport { out_path: …, lines: …, … }" for the log line.
std::string debug_string(const DubReport& r);

// The player's stream of a dubbed track.
struct DubStream {
  std::string pcm_path;      // headerless mono signed 16-bit little-endian
  uint32_t sample_rate = 0;  // min(track rate, 22050)
  uint64_t samples = 0;      // samples in the file
};
// Keys: pcmPath, sampleRate, samples.
util::Json to_json(const DubStream& s);

// (done, total), called from the job's thread: (0, n) first, then once per placed line.
using ProgressSink = std::function<void(size_t, size_t)>;

// "{dir}/{stem}_dubbed.wav" ("video" when the path has no file stem).
fs::path dubbed_path(std::string_view video_path);
// The Supertonic model folder under the application's local data directory.
Result<fs::path> supertonic_dir(const host::AppHandle& app);

// One dubbing job. `memory_gb` is the machine's memory, which bounds the pool.
Result<DubReport> dub(const fs::path& model_dir, std::vector<DubLine> lines, const VoiceSettings& voice,
                      const std::string& video_path, std::optional<Region> region, const ProgressSink& progress,
                      double memory_gb);

// Stops every job running now; a later job is not affected.
void cancel_running();

// (mono samples, rate) of a WAV file; channels are averaged.
Result<std::pair<std::vector<float>, uint32_t>> read_wav(const fs::path& path);

// Box-filter downsampling to at most 22 050 Hz (a lower rate is kept).
std::vector<float> to_stream_rate(std::span<const float> samples, uint32_t rate);

// Writes the video's dubbed track as a new PCM file in `temp_dir`; none
// when the video has no dubbed track.
Result<std::optional<DubStream>> prepare_stream(const std::string& video_path, const fs::path& temp_dir);

// supertonic_synthesize, dub_generate, dub_cancel, prepare_dub_stream.
// `memory_gb` reads the machine's memory for the pool size.
void register_commands(dispatch::Dispatcher& d, std::function<double()> memory_gb);

}  // namespace dub
