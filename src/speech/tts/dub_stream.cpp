// The player's copy of a dubbed track: headerless 16-bit PCM at no more
// than 22 050 Hz, in a new file of the private temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "speech/tts/dub.h"
#include "speech/tts/wav.h"
#include "util/files.h"

namespace dub {

namespace {

constexpr uint32_t kStreamRate = 22050;

// One write may take only part of the data, so the loop drops what was accepted and offers the
// rest. A call interrupted by a signal is repeated. The descriptor stays open for the caller to
// close.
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

// Each output sample is the mean of a window of input samples, which softens the aliasing that
// plain skipping would give. At 44100 Hz the ratio is 2 and pairs are averaged. At 48000 Hz it is
// about 2.18, so the window is 3 and neighbouring windows can share a sample.
std::vector<float> to_stream_rate(std::span<const float> samples, uint32_t rate) {
  if (rate <= kStreamRate) return {samples.begin(), samples.end()};
  const double ratio = double(rate) / kStreamRate;
  const auto window = static_cast<size_t>(std::ceil(ratio));
  // Rounding down drops a tail too short for a full step.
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
  // A track that cannot be found is an empty answer, not an error.
  if (::stat(track.c_str(), &st) != 0) return std::optional<DubStream>{};
  auto [samples, rate] = TRY(read_wav(track));
  const std::vector<float> stream = to_stream_rate(samples, rate);
  samples = {};

  std::string bytes(2 * stream.size(), '\0');
  for (size_t i = 0; i < stream.size(); ++i) {
    // The unsigned type makes the shift plain: -2 is 0xFFFE, stored low byte first as FE, FF.
    const auto v = static_cast<uint16_t>(wav::to_pcm16(stream[i]));
    bytes[2 * i] = char(v & 0xff);
    bytes[2 * i + 1] = char(v >> 8);
  }

  // A new file every call, never one that is already there.
  auto created = util::create_exclusive(temp_dir, "parlavo_dub_", ".pcm");
  if (!created) return std::unexpected(std::move(created.error()));
  const auto& [fd, path] = *created;
  Status w = write_all(fd, bytes);
  // A failed close counts too, but does not replace an earlier write error. Either one removes the
  // file, so no partial track remains.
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
