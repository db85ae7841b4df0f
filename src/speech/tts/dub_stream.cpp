// The player's copy of a dubbed track: headerless 16-bit PCM at no more
// than 22 050 Hz, in a new file of the private temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "speech/tts/dub.h"
#include "speech/tts/wav.h"

namespace dub {

namespace {

constexpr uint32_t kStreamRate = 22050;

int64_t unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? ms : 0;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

}  // namespace

std::vector<float> to_stream_rate(std::span<const float> samples, uint32_t rate) {
  if (rate <= kStreamRate) return {samples.begin(), samples.end()};
  const double ratio = double(rate) / kStreamRate;
  const auto window = static_cast<size_t>(std::ceil(ratio));
  const auto count = static_cast<size_t>(std::floor(double(samples.size()) / ratio));
  std::vector<float> out(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t a = std::min(static_cast<size_t>(std::floor(double(k) * ratio)), samples.size());
    const size_t b = std::min(a + window, samples.size());
    float sum = 0;
    for (size_t i = a; i < b; ++i) sum += samples[i];
    out[k] = b > a ? sum / float(b - a) : 0.0f;
  }
  return out;
}

Result<std::optional<DubStream>> prepare_stream(const std::string& video_path, const fs::path& temp_dir) {
  const fs::path track = dubbed_path(video_path);
  struct stat st;
  if (::stat(track.c_str(), &st) != 0) return std::optional<DubStream>{};
  auto [samples, rate] = TRY(read_wav(track));
  const std::vector<float> stream = to_stream_rate(samples, rate);
  samples = {};

  std::string bytes(2 * stream.size(), '\0');
  for (size_t i = 0; i < stream.size(); ++i) {
    const auto v = static_cast<uint16_t>(wav::to_pcm16(stream[i]));
    bytes[2 * i] = char(v & 0xff);
    bytes[2 * i + 1] = char(v >> 8);
  }

  // A new file every call, never one that is already there: a name taken
  // within the same millisecond moves on to the next number.
  fs::path path;
  int fd = -1;
  int64_t stamp = unix_millis();
  for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt, ++stamp) {
    path = temp_dir / fmt::format("parlavo_dub_{}.pcm", stamp);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Err(std::strerror(errno));
  }
  if (fd < 0) return Err(std::strerror(EEXIST));
  Status w = write_all(fd, bytes);
  if (::close(fd) != 0 && w) w = Err(std::strerror(errno));
  if (!w) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(w.error()));
  }
  DubStream s;
  s.pcm_path = path.string();
  s.sample_rate = std::min(rate, kStreamRate);
  s.samples = stream.size();
  return std::optional<DubStream>(std::move(s));
}

}  // namespace dub
