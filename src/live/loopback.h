// The one capture routine of the program: the system's output mix or a
// microphone, converted to 16 kHz mono float chunks sent into a channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <functional>
#include <vector>

#include "live/channel.h"
#include "live/pulse.h"
#include "util/json.h"
#include "util/result.h"
#include "util/tasks.h"

namespace loopback {

using Chunk = std::vector<float>;
using ChunkChannel = live::Channel<Chunk>;

struct CaptureSource {
  enum class Kind { Loopback, Mic };
  Kind kind = Kind::Loopback;
  std::optional<std::string> device;  // Mic only: none is the default input

  static CaptureSource loopback() { return {}; }
  static CaptureSource mic(std::optional<std::string> id) { return {Kind::Mic, std::move(id)}; }
  // "Loopback", "Mic(None)", "Mic(Some(\"id\"))": the log's form.
  std::string debug() const;
};

// A running capture: stopping raises the flag and waits for the thread,
// which closes the stream within about 50 ms.
class LoopbackCapture {
 public:
  // One with nothing running (a capture a test fed in advance).
  explicit LoopbackCapture(std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<pulse::Ended> ended = std::make_shared<pulse::Ended>())
      : stop_(std::move(stop)), ended_(std::move(ended)) {}
  // Runs `body` as the capture's worker, which raising `stop` ends.
  static Result<LoopbackCapture> run(std::string name, std::shared_ptr<std::atomic<bool>> stop,
                                     std::move_only_function<void()> body,
                                     std::shared_ptr<pulse::Ended> ended = std::make_shared<pulse::Ended>()) {
    LoopbackCapture c(std::move(stop), std::move(ended));
    c.worker_ = std::make_unique<util::Worker>();
    TRY_STATUS(c.worker_->start(std::move(name), [body = std::move(body)](std::stop_token) mutable { body(); }));
    return c;
  }
  LoopbackCapture(LoopbackCapture&&) = default;
  LoopbackCapture& operator=(LoopbackCapture&& o) noexcept {
    stop();
    stop_ = std::move(o.stop_);
    worker_ = std::move(o.worker_);
    ended_ = std::move(o.ended_);
    return *this;
  }
  ~LoopbackCapture() { stop(); }

  // Raising it ends the capture thread on its own; stop() also waits.
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  void stop() {
    if (stop_) stop_->store(true);
    worker_.reset();  // joins it
  }
  // Set when the capture ended by itself (its device or the sound server
  // went away), before its sender is released.
  const std::shared_ptr<pulse::Ended>& ended() const { return ended_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::unique_ptr<util::Worker> worker_;
  std::shared_ptr<pulse::Ended> ended_;
};

// Device data to 16 kHz mono: channel average, then linear interpolation
// whose read position carries over between calls.
class Converter {
 public:
  Converter(uint32_t channels, uint32_t device_rate);
  // The mono 16 kHz samples of one callback (valid until the next call).
  std::span<const float> push_f32(std::span<const float> interleaved);
  std::span<const float> push_s16(std::span<const int16_t> interleaved);

 private:
  std::span<const float> resample();
  uint32_t channels_;
  double ratio_;
  std::vector<float> mono_;
  std::vector<float> pending_;  // mono samples not yet consumed
  double pos_ = 0;
  std::vector<float> out_;
};

// Opens the source on the "loopback-capture" thread and returns once it
// runs (at most about 10 s); the sender is released when the thread ends.
// The stream stays on the device it opened, except that the system's output
// and the default microphone follow the default; when the device or the
// sound server goes, the capture ends and says why.
Result<LoopbackCapture> start_source(const CaptureSource& source, ChunkChannel::Sender tx);

inline constexpr const char* kStartTimeout = "Timed out starting audio capture (the sound server did not answer)";

struct LoopbackInfo {
  bool supported = true;
  std::string platform;
  std::string note;
};
util::Json to_json(const LoopbackInfo& i);
LoopbackInfo info();

}  // namespace loopback
