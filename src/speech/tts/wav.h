// WAV files: reading any PCM or float WAV into floats, and writing mono
// 16-bit PCM in pieces (header first, sizes filled in when finished).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

#include "util/result.h"

namespace wav {

struct Audio {
  uint16_t channels = 1;       // interleaved channel count
  uint32_t sample_rate = 0;    // frames per second
  std::vector<float> samples;  // interleaved; integers as value / (2^(bits-1) - 1)
};

// Integer PCM of 8 to 32 bits (8-bit unsigned as WAV stores it), 32- and
// 64-bit float, plain or extensible format. A data chunk that claims more
// than the file holds (a writer that never finished) is read as far as it goes.
Result<Audio> read(const std::filesystem::path& path);

// clamp(x, -1, 1) × 32767, rounded half away from zero; NaN is silence.
int16_t to_pcm16(float x);

// A mono 16-bit WAV file being written.
class Writer {
 public:
  static Result<Writer> create(const std::filesystem::path& path, uint32_t sample_rate);
  Writer(Writer&& o) noexcept;
  Writer& operator=(Writer&&) = delete;
  ~Writer();  // closes without finishing: the header keeps zero sizes

  Status write(std::span<const float> samples);
  // Fills in the header sizes, flushes and syncs to disk, closes.
  Status finish();

 private:
  Writer(std::FILE* f, std::filesystem::path path) : f_(f), path_(std::move(path)) {}
  std::FILE* f_ = nullptr;
  std::filesystem::path path_;
  uint64_t data_bytes_ = 0;
};

}  // namespace wav
