// The audio device layer on Linux: the PulseAudio client library (also
// served by PipeWire). One Connection is a threaded main loop with its
// context; devices are sinks (outputs) and sources (inputs, among them each
// sink's monitor, which is how the system's output mix is captured).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace pulse {

enum class Format { S16, F32, Other };

struct StreamConfig {
  uint32_t channels = 0;
  uint32_t rate = 0;
  Format format = Format::Other;
  std::string format_name;  // "s16le", "float32le", "s24le", ...
};

struct Device {
  std::string name;            // the server's device name
  std::string description;     // what a user reads
  StreamConfig config;         // its own sample spec
  std::string monitor_source;  // sinks only: the source that captures its mix
  bool is_monitor = false;     // sources only: the monitor of a sink
};

// The data callback runs on the library's own thread with the interleaved
// bytes of one period, in the stream's format.
using DataFn = std::function<void(const void* data, size_t bytes)>;
// Called once, on the library's thread, when a started stream ends by
// itself: its device went away, or the sound server did (server_gone).
using EndFn = std::function<void(bool server_gone, std::string_view message)>;

// Why a stream ended by itself; set once, read from any thread.
class Ended {
 public:
  void set(std::string why, bool server_gone = false) {
    std::lock_guard lk(m_);
    if (set_.load()) return;
    why_ = std::move(why);
    server_gone_ = server_gone;
    set_.store(true);
  }
  bool is_set() const { return set_.load(); }
  bool server_gone() const {
    std::lock_guard lk(m_);
    return server_gone_;
  }
  std::optional<std::string> why() const {
    std::lock_guard lk(m_);
    return why_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> why_;
  bool server_gone_ = false;
  std::atomic<bool> set_{false};
};

// The windows' words for a stream that ended by itself.
std::string device_removed(std::string_view device_id);
std::string server_lost(std::string_view message);

class Connection;

// Fills `frames` interleaved frames of `channels` floats; runs on the
// library's thread and must not wait.
using RenderFn = std::function<void(float* out, size_t frames, uint32_t channels)>;

// An open record or playback stream.
class Stream {
 public:
  ~Stream();  // disconnects; no callback runs after it returns
  Stream(const Stream&) = delete;
  Stream() = default;
  struct Impl;
  std::unique_ptr<Impl> d_;  // opaque: only the layer's own code looks inside
};
using RecordStream = Stream;
using PlaybackStream = Stream;

class Connection {
 public:
  // Connects to the user's sound server (PULSE_SERVER / the runtime socket);
  // never spawns one. Every wait on the server, here and below, ends after
  // kAnswerLimit with kNoAnswer (kNoServer while connecting).
  static Result<std::unique_ptr<Connection>> open(std::string_view client_name);
  ~Connection();
  Connection(const Connection&) = delete;

  // Names of the default sink and source; empty when the server has none.
  Result<std::string> default_sink();
  Result<std::string> default_source();
  Result<Device> sink(const std::string& name);
  Result<Device> source(const std::string& name);
  Result<std::vector<Device>> sinks();
  Result<std::vector<Device>> sources();

  // A record stream on a source with the given spec (format S16 or F32),
  // started when this returns. It stays on that source: when the source
  // goes, the stream ends (never moved elsewhere by the server).
  Result<std::unique_ptr<RecordStream>> record(const std::string& source, const StreamConfig& cfg, DataFn data,
                                               EndFn ended);

  // A float playback stream on a sink with the sink's channel count and
  // rate, about 50 ms of buffering; started on return. A named sink pins it
  // like a record stream; empty means the default, which it follows.
  Result<std::unique_ptr<PlaybackStream>> play(const std::string& sink, uint32_t channels, uint32_t rate,
                                               RenderFn render, EndFn ended);

  // Counts the server's changes of its defaults (and other server facts);
  // a caller that follows a default compares it with the count it saw.
  uint64_t server_changes() const;

  // Loads a server module; answers its index.
  Result<uint32_t> load_module(const std::string& name, const std::string& args);

  struct Impl;

 private:
  Connection() = default;
  std::unique_ptr<Impl> d_;
};

inline constexpr auto kAnswerLimit = std::chrono::seconds(5);
inline constexpr const char* kNoServer = "No sound server (PulseAudio or PipeWire): timed out";
inline constexpr const char* kNoAnswer = "The sound server (PulseAudio or PipeWire) did not answer in time";

// A spec for a device's own format: the formats we read directly keep
// theirs; any other is delivered by the server as 32-bit floats.
StreamConfig readable(StreamConfig device);

}  // namespace pulse
