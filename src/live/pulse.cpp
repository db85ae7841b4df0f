/*
 * Wraps PulseAudio's asynchronous, callback-based client API in blocking calls that return a
 * Result. A Connection owns one loop thread and one context. A call takes the loop lock, starts an
 * operation, and sleeps until a callback signals the loop or the time limit passes. Streams borrow
 * that loop: their data, render and end callbacks run on its thread with the lock held, so
 * changing their state under the lock excludes them. Since a Stream's destructor locks the loop
 * again, streams must be destroyed before their Connection.
 */
#include "live/pulse.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>

namespace pulse {

std::string device_removed(std::string_view device_id) { return fmt::format("Audio device removed: {}", device_id); }
std::string server_lost(std::string_view message) {
  return fmt::format("Lost the sound server (PulseAudio or PipeWire): {}", message);
}

namespace {

// Only the little-endian 16-bit and float layouts count as directly readable; big-endian S16, for
// instance, becomes Other.
Format format_of(pa_sample_format_t f) {
  if (f == PA_SAMPLE_S16LE) return Format::S16;
  if (f == PA_SAMPLE_FLOAT32LE) return Format::F32;
  return Format::Other;
}

StreamConfig config_of(const pa_sample_spec& ss) {
  // The library answers null for a format it does not know, and a std::string must not be built
  // from null.
  const char* n = pa_sample_format_to_string(ss.format);
  return {ss.channels, ss.rate, format_of(ss.format), n ? n : "invalid"};
}

// Other maps to float here, so a caller that must refuse it has to check first, as record() does.
pa_sample_format_t pa_format(Format f) { return f == Format::S16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE; }

// Locks the threaded loop for the scope.
struct LoopLock {
  pa_threaded_mainloop* m;
  // The library forbids taking this lock on the loop's own thread, so code that uses LoopLock must
  // not run inside a stream or context callback.
  explicit LoopLock(pa_threaded_mainloop* ml) : m(ml) { pa_threaded_mainloop_lock(m); }
  ~LoopLock() { pa_threaded_mainloop_unlock(m); }
};

}  // namespace

struct Connection::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  // Atomic because the loop thread increments it while server_changes() reads it without the loop
  // lock.
  std::atomic<uint64_t> server_changes{0};

  // The context keeps only its latest error, so read this right after the failing call and before
  // any cleanup.
  std::string error_text() const { return pa_strerror(ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN); }

  // Waits (loop locked) until `done` holds, at most kAnswerLimit. A timer on
  // the loop wakes the wait, so a server that never answers cannot hold it.
  template <class Done>
  bool wait_until(Done done) {
    // Lives on the waiter's stack. The plain bool is enough because the timer callback runs with
    // the loop lock held, and the waiter reads it under the same lock.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } t{loop};
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kAnswerLimit).count();
    auto* ev = pa_context_rttime_new(
        ctx, pa_rtclock_now() + static_cast<pa_usec_t>(limit),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
          auto* t = static_cast<Timer*>(p);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &t);
    while (!done() && !t.fired) pa_threaded_mainloop_wait(loop);
    // The event points at the local t, so it has to be freed before this frame ends, whether or
    // not it fired.
    if (ev) pa_threaded_mainloop_get_api(loop)->time_free(ev);
    // Tested once more rather than returning !fired: an answer that arrives together with the
    // timer still counts.
    return done();
  }

  // Waits (loop locked) until the operation is done; false when the server
  // did not answer in time (the operation is then cancelled).
  bool wait(pa_operation* op) {
    // A cancelled operation, as after a lost connection, also leaves the RUNNING state. True
    // therefore means settled, not succeeded, and results must start from values that read as
    // "nothing received".
    bool ok = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Cancelling keeps the callback from running later, when the caller's stack variables it
    // writes to are gone.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }
};

StreamConfig readable(StreamConfig device) {
  // A 24-bit device at 48000 Hz with 2 channels comes back as float32le with the same rate and
  // channels; S16 and F32 pass unchanged.
  if (device.format == Format::Other) {
    device.format = Format::F32;
    device.format_name = "float32le";
  }
  return device;
}

Result<std::unique_ptr<Connection>> Connection::open(std::string_view client_name) {
  std::unique_ptr<Connection> c(new Connection());
  c->d_ = std::make_unique<Impl>();
  auto& d = *c->d_;
  d.loop = pa_threaded_mainloop_new();
  if (!d.loop) return Err("Sound server: cannot create main loop");
  d.ctx = pa_context_new(pa_threaded_mainloop_get_api(d.loop), std::string(client_name).c_str());
  if (!d.ctx) return Err("Sound server: cannot create context");
  // Set before connecting so that no state change is missed; each one wakes the wait below, which
  // then looks at the state itself.
  pa_context_set_state_callback(
      d.ctx, [](pa_context*, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); },
      d.loop);
  if (pa_threaded_mainloop_start(d.loop) < 0) return Err("Sound server: cannot start main loop");
  // Needed from here on because the loop thread now runs. Declared after c, it is released first
  // on an early return, which matters because ~Connection must stop the loop without holding the
  // lock.
  LoopLock lk(d.loop);
  if (pa_context_connect(d.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Err("No sound server (PulseAudio or PipeWire): {}", d.error_text());
  bool settled = d.wait_until([&] {
    auto st = pa_context_get_state(d.ctx);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  // Not settled means the time limit passed; a settled context that is not READY was refused or
  // failed and has its own error text.
  if (!settled) return Err(kNoServer);
  if (pa_context_get_state(d.ctx) != PA_CONTEXT_READY)
    return Err("No sound server (PulseAudio or PipeWire): {}", d.error_text());
  // Changes of the defaults, for the streams that follow one.
  pa_context_set_subscribe_callback(
      d.ctx,
      [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* p) {
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
          static_cast<Impl*>(p)->server_changes.fetch_add(1);
      },
      &d);
  // The count moves only once the server has accepted this subscription, so open() waits for the
  // answer before handing out the connection.
  auto* op = pa_context_subscribe(
      d.ctx, PA_SUBSCRIPTION_MASK_SERVER,
      [](pa_context*, int, void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); },
      d.loop);
  if (!op) return Err("No sound server (PulseAudio or PipeWire): {}", d.error_text());
  if (!d.wait(op)) return Err(kNoAnswer);
  return c;
}

uint64_t Connection::server_changes() const { return d_->server_changes.load(); }

Connection::~Connection() {
  if (!d_) return;
  // The thread is stopped first, so no callback can run and the context can be torn down without
  // the lock. The loop is freed last because the context uses its API until it is released.
  if (d_->loop) pa_threaded_mainloop_stop(d_->loop);
  if (d_->ctx) {
    pa_context_disconnect(d_->ctx);
    pa_context_unref(d_->ctx);
  }
  if (d_->loop) pa_threaded_mainloop_free(d_->loop);
}

namespace {

struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::string sink, source;
};

struct DeviceQuery {
  pa_threaded_mainloop* loop;
  std::vector<Device> out;
};

// The info struct and its strings are valid only during the callback, so everything is copied. A
// missing description falls back to the name.
void fill(Device& d, const pa_sink_info& i) {
  d.name = i.name ? i.name : "";
  d.description = i.description ? i.description : d.name;
  d.config = config_of(i.sample_spec);
  d.monitor_source = i.monitor_source_name ? i.monitor_source_name : "";
}
void fill(Device& d, const pa_source_info& i) {
  d.name = i.name ? i.name : "";
  d.description = i.description ? i.description : d.name;
  d.config = config_of(i.sample_spec);
  // A source that monitors no sink carries PA_INVALID_INDEX here.
  d.is_monitor = i.monitor_of_sink != PA_INVALID_INDEX;
}

template <class Info>
void on_device(pa_context*, const Info* i, int eol, void* p) {
  auto* q = static_cast<DeviceQuery*>(p);
  if (eol == 0 && i) {
    Device d;
    fill(d, *i);
    q->out.push_back(std::move(d));
  }
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

}  // namespace

static Result<ServerQuery> server_info(Connection::Impl& d) {
  ServerQuery q{d.loop, {}, {}};
  LoopLock lk(d.loop);
  auto* op = pa_context_get_server_info(
      d.ctx,
      [](pa_context*, const pa_server_info* i, void* p) {
        auto* q = static_cast<ServerQuery*>(p);
        // A null info means the request failed; both names then stay empty.
        if (i) {
          q->sink = i->default_sink_name ? i->default_sink_name : "";
          q->source = i->default_source_name ? i->default_source_name : "";
        }
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &q);
  if (!op) return Err(d.error_text());
  if (!d.wait(op)) return Err(kNoAnswer);
  return q;
}

Result<std::string> Connection::default_sink() { return TRY(server_info(*d_)).sink; }
Result<std::string> Connection::default_source() { return TRY(server_info(*d_)).source; }

// Runs one device query (loop locked) and collects what it lists.
template <class Start>
static Result<std::vector<Device>> query(Connection::Impl& d, Start start) {
  // The callbacks fill this local through a pointer, which holds because wait() either sees the
  // operation settle or cancels it before the function returns.
  DeviceQuery q{d.loop, {}};
  LoopLock lk(d.loop);
  auto* op = start(&q);
  if (!op) return Err(d.error_text());
  if (!d.wait(op)) return Err(kNoAnswer);
  return std::move(q.out);
}

Result<std::vector<Device>> Connection::sinks() {
  return query(*d_, [&](DeviceQuery* q) { return pa_context_get_sink_info_list(d_->ctx, on_device<pa_sink_info>, q); });
}

Result<std::vector<Device>> Connection::sources() {
  return query(*d_,
               [&](DeviceQuery* q) { return pa_context_get_source_info_list(d_->ctx, on_device<pa_source_info>, q); });
}

Result<Device> Connection::sink(const std::string& name) {
  auto found = TRY(query(*d_, [&](DeviceQuery* q) {
    return pa_context_get_sink_info_by_name(d_->ctx, name.c_str(), on_device<pa_sink_info>, q);
  }));
  // A lookup by name uses the same list callback and yields one device at most, so an empty list
  // is the "not found" answer.
  if (found.empty()) return Err("No such sink: {}", name);
  return std::move(found.front());
}

Result<Device> Connection::source(const std::string& name) {
  auto found = TRY(query(*d_, [&](DeviceQuery* q) {
    return pa_context_get_source_info_by_name(d_->ctx, name.c_str(), on_device<pa_source_info>, q);
  }));
  if (found.empty()) return Err("No such source: {}", name);
  return std::move(found.front());
}

struct Stream::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_stream* stream = nullptr;
  DataFn data;      // record streams
  RenderFn render;  // playback streams
  EndFn ended;      // set once the stream runs
  uint32_t channels = 0;

  // Needs the loop lock and a non-null stream. The callbacks are cleared before the disconnect so
  // that a deliberate close is not reported through ended. The pointer is nulled, which tells
  // ~Stream that nothing is left to do.
  void release() {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(std::exchange(stream, nullptr));
  }
};

Stream::~Stream() {
  // A stream that was never created or failed to start has already been released or holds null.
  if (!d_ || !d_->stream) return;
  LoopLock lk(d_->loop);
  d_->release();
}

// A new stream (loop locked) whose state changes wake the waiting caller and
// whose end after the start reaches its end callback, once.
static Result<std::unique_ptr<Stream>> new_stream(Connection::Impl& d, const char* name, const pa_sample_spec& ss) {
  auto st = std::make_unique<Stream>();
  // The callbacks receive the address of this heap object, which stays the same while the owning
  // unique_ptr is moved to the caller.
  st->d_ = std::make_unique<Stream::Impl>();
  auto& r = *st->d_;
  r.loop = d.loop;
  r.channels = ss.channels;
  r.stream = pa_stream_new(d.ctx, name, &ss, nullptr);
  if (!r.stream) return Err(d.error_text());
  pa_stream_set_state_callback(
      r.stream,
      [](pa_stream* s, void* p) {
        auto* r = static_cast<Stream::Impl*>(p);
        auto st = pa_stream_get_state(s);
        if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && r->ended) {
          auto* c = pa_stream_get_context(s);
          // A lost server takes the context down with it; if the context is still READY, only this
          // stream ended.
          bool server_gone = pa_context_get_state(c) != PA_CONTEXT_READY;
          // The exchange empties ended before the call, so a later FAILED or TERMINATED change
          // finds nothing to report.
          std::exchange(r->ended, nullptr)(server_gone, pa_strerror(pa_context_errno(c)));
        }
        pa_threaded_mainloop_signal(r->loop, 0);
      },
      &r);
  return st;
}

// Waits (loop locked) for a connected stream to come up; a failed one is released.
static Status wait_ready(Connection::Impl& d, Stream::Impl& r, int connected) {
  if (connected < 0) {
    // Copied before release(), whose own calls could change the context's last error.
    std::string e = d.error_text();
    r.release();
    return Err(e);
  }
  bool settled = d.wait_until([&] {
    auto st = pa_stream_get_state(r.stream);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  if (settled && pa_stream_get_state(r.stream) == PA_STREAM_READY) return Ok();
  std::string e = settled ? d.error_text() : kNoAnswer;
  r.release();
  return Err(e);
}

Result<std::unique_ptr<RecordStream>> Connection::record(const std::string& source, const StreamConfig& cfg,
                                                         DataFn data, EndFn ended) {
  if (cfg.format == Format::Other) return Err("unsupported sample format {}", cfg.format_name);
  // Other was refused above, so pa_format's float fallback is never used for a format the caller
  // did not ask for.
  pa_sample_spec ss{pa_format(cfg.format), cfg.rate, static_cast<uint8_t>(cfg.channels)};
  if (!pa_sample_spec_valid(&ss)) return Err("invalid sample spec {}ch @ {} Hz", cfg.channels, cfg.rate);
  LoopLock lk(d_->loop);
  auto st = TRY(new_stream(*d_, "parlavo capture", ss));
  auto& r = *st->d_;
  r.data = std::move(data);
  pa_stream_set_read_callback(
      r.stream,
      [](pa_stream* s, size_t, void* p) {
        auto* r = static_cast<Stream::Impl*>(p);
        const void* buf = nullptr;
        size_t n = 0;
        // One callback may cover several fragments, so it reads until nothing is left. Each peeked
        // fragment, a hole included, must be dropped before the next peek; an empty peek (n 0)
        // must not be.
        while (pa_stream_readable_size(s) > 0) {
          if (pa_stream_peek(s, &buf, &n) < 0) return;
          if (n == 0) return;
          if (buf) r->data(buf, n);  // a hole (buf null) carries no samples
          pa_stream_drop(s);
        }
      },
      &r);
  // About 20 ms per period keeps chunks small and steady.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // For 48000 Hz stereo S16, 20 ms is 960 frames of 4 bytes, so 3840 bytes.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &ss));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  TRY_STATUS(wait_ready(*d_, r, pa_stream_connect_record(r.stream, source.c_str(), &attr, flags)));
  // The lock has been held since the stream became ready, so no end can slip in before this is
  // set. Failures before it come back as the returned error instead.
  r.ended = std::move(ended);  // only an end after the start is the caller's
  return st;
}

Result<std::unique_ptr<PlaybackStream>> Connection::play(const std::string& sink, uint32_t channels, uint32_t rate,
                                                         RenderFn render, EndFn ended) {
  pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, rate, static_cast<uint8_t>(channels)};
  if (!pa_sample_spec_valid(&ss)) return Err("invalid sample spec {}ch @ {} Hz", channels, rate);
  LoopLock lk(d_->loop);
  auto st = TRY(new_stream(*d_, "parlavo voice", ss));
  auto& r = *st->d_;
  r.render = std::move(render);
  pa_stream_set_write_callback(
      r.stream,
      [](pa_stream* s, size_t nbytes, void* p) {
        auto* r = static_cast<Stream::Impl*>(p);
        void* buf = nullptr;
        // In and out: the server's request goes in, and the library may hand back a buffer of
        // another size, so the frame count comes from n and not from nbytes.
        size_t n = nbytes;
        if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf) return;
        // Rounds down to whole frames: 4096 bytes of stereo floats are 512 frames. The write below
        // uses the same count, so no partial frame is sent.
        size_t frames = n / (sizeof(float) * r->channels);
        r->render(static_cast<float*>(buf), frames, r->channels);
        pa_stream_write(s, buf, frames * sizeof(float) * r->channels, nullptr, 0, PA_SEEK_RELATIVE);
      },
      &r);
  // About 50 ms buffered in the server, so the pending time is what is left to hear.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // For 48000 Hz stereo floats, 50 ms is 2400 frames of 8 bytes, so 19200 bytes. The fields set to
  // -1 leave the choice to the server.
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50000, &ss));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  const char* dev = sink.empty() ? nullptr : sink.c_str();
  auto flags = PA_STREAM_ADJUST_LATENCY;
  // Only a named sink is pinned; on the default, the server stays free to move the stream.
  if (dev) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  TRY_STATUS(wait_ready(*d_, r, pa_stream_connect_playback(r.stream, dev, &attr, flags, nullptr, nullptr)));
  r.ended = std::move(ended);
  return st;
}

Result<uint32_t> Connection::load_module(const std::string& name, const std::string& args) {
  struct Q {
    pa_threaded_mainloop* loop;
    // Starts at the value the server also sends for a failed load, so one test covers a failure
    // and a callback that never ran.
    uint32_t index = PA_INVALID_INDEX;
  } q{d_->loop};
  LoopLock lk(d_->loop);
  auto* op = pa_context_load_module(
      d_->ctx, name.c_str(), args.c_str(),
      [](pa_context*, uint32_t idx, void* p) {
        auto* q = static_cast<Q*>(p);
        q->index = idx;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &q);
  if (!op) return Err(d_->error_text());
  if (!d_->wait(op)) return Err(kNoAnswer);
  if (q.index == PA_INVALID_INDEX) return Err("Loading {}: {}", name, d_->error_text());
  return q.index;
}

}  // namespace pulse
