// The X11 connections of the desktop stand-ins: opening a display with a
// clear message when there is none (Wayland without X11), the threads that
// own the long-lived connections, atoms, window properties, and reading a
// selection's conversion (INCR included). How they fit together is written
// at the top of x11.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/tasks.h"

typedef struct _XDisplay Display;
union _XEvent;

namespace platform::x11 {

using Window = unsigned long;
using Atom = unsigned long;

// Xlib's thread support and our error handlers, once for the process and
// before any other X use (open() calls it too).
void init();

// One connection, closed when dropped. Only the thread that owns it uses it.
class Conn {
 public:
  explicit Conn(Display* d) : dpy_(d) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Display* get() const { return dpy_; }
  Window root() const;
  Atom atom(const char* name) const;
  std::string atom_name(Atom a) const;

  // The window selection answers come to (made on first use), and the
  // property the next request is answered in: each request has its own.
  Window requestor();
  Atom next_property();

 private:
  Display* dpy_;
  Window requestor_ = 0;
  unsigned next_prop_ = 0;
};

// A connection of its own for a thread that keeps it (a worker, a listener).
Result<std::unique_ptr<Conn>> open();

// A long-lived connection and the one thread that uses it: jobs run there
// in order, events no job waits for go to `on_event`, `tick` runs about
// every 200 ms. Its users share it; the thread is stopped and joined, and
// the connection closed, as the program ends (end_all), and the last user
// to let go frees the rest.
class Worker {
 public:
  using EventHook = std::function<void(Conn&, _XEvent&)>;
  using Tick = std::function<void(Conn&)>;
  static Result<std::shared_ptr<Worker>> start(std::string name, EventHook on_event = {}, Tick tick = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `f` on the worker's thread and waits at most `limit` for it. A job
  // still queued when the wait gives up is dropped, never run late.
  template <class R>
  Result<R> call(std::function<Result<R>(Conn&)> f, std::chrono::milliseconds limit) {
    auto out = std::make_shared<std::optional<Result<R>>>();
    TRY_STATUS(run([out, f = std::move(f)](Conn& c) { *out = f(c); }, limit));
    return std::move(**out);
  }

  // From inside a job: hands every event already queued to `on_event`.
  void dispatch_pending();
  bool lost() const { return lost_.load(); }

  // Stops and joins the thread of every worker started and closes its
  // connection; run as the program ends. Jobs given later fail at once.
  static void end_all();

 private:
  struct JobState;
  struct Job {
    std::function<void(Conn&)> fn;
    std::shared_ptr<JobState> st;
  };
  Worker(std::unique_ptr<Conn> c, EventHook on_event, Tick tick);
  Status run(std::function<void(Conn&)> fn, std::chrono::milliseconds limit);
  void loop(const std::stop_token& stop);
  void fail_all(const std::string& why);
  void wake();
  // After the thread has ended: the connection is no longer ours to watch.
  void close_connection();

  std::unique_ptr<Conn> c_;
  EventHook on_event_;
  Tick tick_;
  int wake_[2] = {-1, -1};
  std::mutex m_;
  std::deque<Job> jobs_;
  std::shared_ptr<JobState> running_;
  std::atomic<bool> lost_{false};    // no job runs any more
  std::atomic<bool> broken_{false};  // the X server went away under it
  util::Worker thread_;
};

// The requests connection: queries, keystrokes and selection reads of
// every command go through its thread.
Result<std::shared_ptr<Worker>> requests();

// How long a command waits for the requests thread when nothing says else.
inline constexpr std::chrono::milliseconds kRequestLimit{10000};

template <class R>
Result<R> request(std::function<Result<R>(Conn&)> f, std::chrono::milliseconds limit = kRequestLimit) {
  auto w = TRY(requests());
  return w->call<R>(std::move(f), limit);
}

// Opens the requests connection now, at start-up: from then on the X
// server's going away is noticed, whether or not a command runs.
Status start();

// Whether $DISPLAY names a display that opens.
bool available();
// The same, with the reason when it does not.
Status check();

// A window property as raw bytes: format-32 values as 32-bit little-endian
// words (not the client's longs), so bytes can be compared and served again.
struct Property {
  std::string type;    // the property type's atom name
  int format = 8;      // 8, 16 or 32
  std::string bytes;
};
// Caps of what another client hands us in one read: a property, or one
// selection conversion (INCR chunks summed), and the whole time of that
// conversion, however steadily its owner sends.
inline constexpr size_t kSelectionMaxBytes = size_t{64} << 20;
inline constexpr std::chrono::milliseconds kSelectionTotalLimit{5000};
// The errors past the size cap and past the whole time.
std::string too_large_error();
std::string too_slow_error();

// None when the property is missing or larger than `max_bytes` (then
// `too_large` is set, when given).
std::optional<Property> get_property(const Conn& c, Window w, Atom prop, bool remove = false,
                                     size_t max_bytes = kSelectionMaxBytes, bool* too_large = nullptr);
// The first 32-bit value of a property (a window id, a pid).
std::optional<uint32_t> get_cardinal(const Conn& c, Window w, const char* prop);

// Asks the selection's owner to convert to `target` and reads the answer,
// following INCR transfers; on the thread that owns `c`. None when there is
// no owner or the owner refuses; an error when the owner falls silent for
// `idle` (between INCR chunks too), when the answer is not whole by `end`,
// or when it grows past kSelectionMaxBytes (nothing of it is kept). Only
// the answer to this request counts: one to an earlier request that
// arrives late is skipped.
Result<std::optional<Property>> convert_selection(Conn& c, Atom selection, Atom target, std::chrono::milliseconds idle,
                                                  std::chrono::steady_clock::time_point end);

// Whether two windows were made by the same client connection.
bool same_client(const Conn& c, Window a, Window b);

// Waits for the next event of the connection for at most `limit`.
bool wait_event(const Conn& c, std::chrono::milliseconds limit);

// Called once, when the first connection to the X server breaks (the
// server went away), on the thread that found it: the application shuts
// down through it. That thread never returns to its caller (a service
// thread ends, any other waits for the end of the process). Without it,
// the process ends at once with status 1.
void on_display_lost(std::function<void()> f);

// For a connection that only one thread of ours uses for good (a service
// thread): when it breaks (the X server went away), `lost` is raised and
// that thread ends, instead of Xlib ending the whole process.
void end_thread_on_loss(Display* d, std::atomic<bool>* lost);
// Before such a connection is closed: it is no longer watched.
void forget_connection(Display* d);
// Holds a connection whose server went away for the rest of the process:
// Xlib cannot close it (the lock of the thread that saw the loss is never
// let go, and closing waits for it).
void keep_broken(std::unique_ptr<Conn> c);

// Whether the last request on this thread raised an X error (BadWindow for
// a window that is gone, ...). Xlib's default handler would end the process.
bool take_error();

}  // namespace platform::x11
