// The audio device layer on Linux: the PulseAudio client library (also
// served by PipeWire). One Connection is a threaded main loop with its
// context; devices are sinks (outputs) and sources (inputs, among them each
// sink's monitor, which is how the system's output mix is captured).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
using ErrorFn = std::function<void(std::string_view message)>;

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
  // never spawns one.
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
  // started when this returns.
  Result<std::unique_ptr<RecordStream>> record(const std::string& source, const StreamConfig& cfg, DataFn data,
                                               ErrorFn error);

  // A float playback stream on a sink (empty: the default) with the sink's
  // channel count and rate, about 50 ms of buffering; started on return.
  Result<std::unique_ptr<PlaybackStream>> play(const std::string& sink, uint32_t channels, uint32_t rate,
                                               RenderFn render, ErrorFn error);

  // Loads a server module; answers its index.
  Result<uint32_t> load_module(const std::string& name, const std::string& args);

  struct Impl;

 private:
  Connection() = default;
  std::unique_ptr<Impl> d_;
};

// A spec for a device's own format: the formats we read directly keep
// theirs; any other is delivered by the server as 32-bit floats.
StreamConfig readable(StreamConfig device);

}  // namespace pulse
