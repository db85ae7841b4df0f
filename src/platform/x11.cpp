// How the platform layer talks to X. The X server is reached through a
// few long-lived connections, each owned by one thread: the requests
// worker (every command's queries, keystrokes and selection reads), the
// clipboard service (owns and serves CLIPBOARD, counts changes), the pet
// window and the key listener. No connection is opened per command, and no
// other thread touches a connection it does not own.
// - init() runs first: XInitThreads, then our error handlers, once. No
//   toolkit runs in this process (the tray icon's GTK is a helper process
//   of its own), so nothing replaces the handlers, grabs the server while
//   holding Xlib's process-wide lock, or probes GL over our connections.
// - A selection request names a property of its own (a rotating set) and a
//   fresh server time; its answer is the SelectionNotify that matches
//   selection, target, property and time. A late answer to an earlier
//   request is skipped, never taken for this one.
// - The requests connection opens at start-up, so the server's loss is
//   seen at once; the thread that sees it logs, shuts the application
//   down the ordinary way and ends.
#include "platform/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // the server's resource mask
#undef Status  // Xlib's macro; ours is the error-value type
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "util/log.h"
#include "util/tasks.h"

namespace platform::x11 {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

thread_local bool g_error = false;

// Xlib's default handler ends the process on any error; a window that
// went away between two requests is an ordinary case here.
int on_x_error(Display*, XErrorEvent*) {
  g_error = true;
  return 0;
}

struct Owned {
  Display* d;
  std::atomic<bool>* lost;
  std::function<void()> on_loss;  // run on the owning thread before it ends
};
std::mutex g_owned_m;
std::vector<Owned> g_owned;
std::function<void()> g_on_lost;
std::atomic<bool> g_told{false};

// The workers started. Made at the first start, after the globals above,
// so that at exit their threads are joined before those go.
struct Started {
  std::mutex m;
  std::vector<std::shared_ptr<Worker>> all;
  bool ended = false;  // no worker starts after the end
  ~Started() { Worker::end_all(); }
};
Started& started_workers() {
  static Started s;
  return s;
}

// Xlib ends the process when this returns, so it never does.
int on_io_error(Display* d) {
  std::atomic<bool>* lost = nullptr;
  std::function<void()> on_loss, on_lost;
  {
    std::lock_guard lk(g_owned_m);
    for (auto& o : g_owned)
      if (o.d == d) lost = o.lost, on_loss = o.on_loss;
    on_lost = g_on_lost;
  }
  if (!g_told.exchange(true)) {
    util::log("x11", "the connection to the X11 display {} was lost{}", DisplayString(d), on_lost ? "; shutting down" : "");
    if (on_lost) on_lost();
  }
  if (lost) {
    lost->store(true);
    if (on_loss) on_loss();
    pthread_exit(nullptr);
  }
  if (!on_lost) std::_Exit(1);  // what Xlib does itself, minus the atexit handlers of a broken process
  // Any other thread that used the display waits here for the shutdown.
  for (;;) ::pause();
}

// The next event of `type` that `match` accepts, skipping others, until
// the deadline.
bool next_event(Conn& c, int type, const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                XEvent& out) {
  Display* d = c.get();
  for (;;) {
    while (XPending(d)) {
      XNextEvent(d, &out);
      if (out.type == type && match(out)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    wait_event(c, left);
  }
}

// The current server time: the time stamp of a change to our own window.
std::optional<Time> server_time(Conn& c, Clock::time_point deadline) {
  Display* d = c.get();
  Window w = c.requestor();
  Atom stamp = c.atom("PARLAVO_TIME");
  // The change made now, not one of an earlier call that gave up before
  // its event came: an older time may predate the owner's and be refused.
  unsigned long serial = NextRequest(d);
  XChangeProperty(d, w, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  auto is_stamp = [&](const XEvent& e) {
    return e.xproperty.window == w && e.xproperty.atom == stamp && e.xproperty.serial >= serial;
  };
  if (!next_event(c, PropertyNotify, is_stamp, deadline, ev)) return std::nullopt;
  return ev.xproperty.time;
}

constexpr unsigned kProperties = 32;  // answers in flight at most; older ones are long given up

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

Conn::~Conn() {
  if (dpy_) XCloseDisplay(dpy_);
}

Window Conn::root() const { return DefaultRootWindow(dpy_); }

Atom Conn::atom(const char* name) const { return XInternAtom(dpy_, name, False); }

std::string Conn::atom_name(Atom a) const {
  if (a == None) return {};
  char* n = XGetAtomName(dpy_, a);
  if (!n) return {};
  std::string s(n);
  XFree(n);
  return s;
}

Window Conn::requestor() {
  if (!requestor_) {
    requestor_ = XCreateSimpleWindow(dpy_, root(), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, requestor_, PropertyChangeMask);
  }
  return requestor_;
}

Atom Conn::next_property() {
  std::string name = "PARLAVO_SEL_" + std::to_string(next_prop_++ % kProperties);
  return atom(name.c_str());
}

Result<std::unique_ptr<Conn>> open() {
  init();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w)
      return Err("This needs X11: the Wayland session has no X11 display (DISPLAY is not set)");
    return Err("No X11 display (DISPLAY is not set)");
  }
  Display* d = XOpenDisplay(name);
  if (!d) return Err("Cannot open the X11 display {}", name);
  return std::make_unique<Conn>(d);
}

// Worker

struct Worker::JobState {
  enum Phase { Queued, Running, Done, Dropped };
  std::mutex m;
  std::condition_variable cv;
  Phase phase = Queued;
  std::string error;  // set when the job could not run (the display was lost)
};

Worker::Worker(std::unique_ptr<Conn> c, EventHook on_event, Tick tick)
    : c_(std::move(c)), on_event_(std::move(on_event)), tick_(std::move(tick)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Worker::~Worker() {
  thread_.stop();
  close_connection();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void Worker::close_connection() {
  if (!c_) return;
  forget_connection(c_->get());
  if (broken_.load()) keep_broken(std::move(c_));
  else c_.reset();
}

Result<std::shared_ptr<Worker>> Worker::start(std::string name, EventHook on_event, Tick tick) {
  auto conn = TRY(open());
  std::shared_ptr<Worker> w(new Worker(std::move(conn), std::move(on_event), std::move(tick)));
  if (w->wake_[0] < 0) return Err("Cannot make a pipe for the X11 worker");
  {
    std::lock_guard lk(g_owned_m);
    Worker* self = w.get();  // entries go before the worker does (close_connection)
    g_owned.push_back({self->c_->get(), &self->broken_, [self] {
                         self->lost_.store(true);
                         self->fail_all("The connection to the X11 display was lost");
                       }});
  }
  auto& started = started_workers();
  std::lock_guard lk(started.m);
  if (started.ended) return Err("The X11 worker has ended");
  Worker* self = w.get();
  TRY_STATUS(w->thread_.start(name, [self](std::stop_token stop) { self->loop(stop); }));
  started.all.push_back(w);
  return w;
}

void Worker::end_all() {
  auto& started = started_workers();
  std::lock_guard lk(started.m);
  started.ended = true;
  for (auto& w : started.all) {
    w->thread_.request_stop();
    w->wake();
  }
  // A job stuck in a call to a server that hangs holds the end no longer than this.
  auto end = Clock::now() + 5s;
  for (auto& w : started.all) {
    bool joined = w->thread_.stop_until(end);
    w->lost_.store(true);
    w->fail_all("The X11 worker has ended");
    if (joined) {
      w->close_connection();
      continue;
    }
    util::log("x11", "a worker still ran a job as the program ended");
    // Its thread still uses it: it is never freed.
    static auto* stuck = new std::vector<std::shared_ptr<Worker>>;
    stuck->push_back(w);
  }
  started.all.clear();
}

void Worker::wake() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

Status Worker::run(std::function<void(Conn&)> fn, std::chrono::milliseconds limit) {
  if (lost_.load()) return Err("The connection to the X11 display was lost");
  auto st = std::make_shared<JobState>();
  {
    std::lock_guard lk(m_);
    jobs_.push_back({std::move(fn), st});
  }
  wake();
  std::unique_lock lk(st->m);
  if (!st->cv.wait_for(lk, limit, [&] { return st->phase == JobState::Done || st->phase == JobState::Dropped; })) {
    if (st->phase == JobState::Queued) st->phase = JobState::Dropped;  // never runs late
    return Err("The X11 display did not answer in time");
  }
  if (st->phase == JobState::Dropped) return Err(st->error);
  return Ok();
}

void Worker::fail_all(const std::string& why) {
  std::deque<Job> jobs;
  std::shared_ptr<JobState> running;
  {
    std::lock_guard lk(m_);
    jobs.swap(jobs_);
    running = running_;
  }
  if (running) jobs.push_back({{}, running});
  for (auto& j : jobs) {
    std::lock_guard lk(j.st->m);
    if (j.st->phase == JobState::Done) continue;
    j.st->phase = JobState::Dropped;
    j.st->error = why;
    j.st->cv.notify_all();
  }
}

void Worker::dispatch_pending() {
  Display* d = c_->get();
  while (XPending(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (on_event_) on_event_(*c_, ev);
  }
}

void Worker::loop(const std::stop_token& stop) {
  Display* d = c_->get();
  auto next_tick = Clock::now();
  while (!stop.stop_requested()) {
    for (;;) {
      Job job;
      {
        std::lock_guard lk(m_);
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      {
        std::lock_guard lk(job.st->m);
        if (job.st->phase != JobState::Queued) continue;  // its caller gave up
        job.st->phase = JobState::Running;
      }
      {
        std::lock_guard lk(m_);
        running_ = job.st;
      }
      take_error();  // an error an earlier job left unread is not this job's
      job.fn(*c_);
      XFlush(d);
      {
        std::lock_guard lk(m_);
        running_.reset();
      }
      std::lock_guard lk(job.st->m);
      job.st->phase = JobState::Done;
      job.st->cv.notify_all();
    }
    XFlush(d);
    dispatch_pending();
    if (tick_ && Clock::now() >= next_tick) {
      tick_(*c_);
      next_tick = Clock::now() + 200ms;
    }
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    XFlush(d);
    if (XPending(d)) continue;
    ::poll(p, 2, tick_ ? 200 : -1);
    if (p[1].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }
}

Result<std::shared_ptr<Worker>> requests() {
  static std::mutex m;
  static std::shared_ptr<Worker> w;
  std::lock_guard lk(m);
  if (w && !w->lost()) return w;
  w = TRY(Worker::start("x11-requests"));
  return w;
}

Status start() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Ok();
  TRY(requests());
  return Ok();
}

bool available() { return check().has_value(); }

Status check() {
  TRY(requests());
  return Ok();
}

void on_display_lost(std::function<void()> f) {
  init();
  std::lock_guard lk(g_owned_m);
  g_on_lost = std::move(f);
}

void end_thread_on_loss(Display* d, std::atomic<bool>* lost) {
  std::lock_guard lk(g_owned_m);
  g_owned.push_back({d, lost, {}});
}

void keep_broken(std::unique_ptr<Conn> c) {
  static std::mutex m;
  static auto* kept = new std::vector<std::unique_ptr<Conn>>;
  std::lock_guard lk(m);
  kept->push_back(std::move(c));
}

void forget_connection(Display* d) {
  std::lock_guard lk(g_owned_m);
  std::erase_if(g_owned, [d](const Owned& o) { return o.d == d; });
}

bool take_error() {
  bool e = g_error;
  g_error = false;
  return e;
}

bool wait_event(const Conn& c, std::chrono::milliseconds limit) {
  Display* d = c.get();
  XFlush(d);
  if (XPending(d)) return true;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0))) > 0;
}

std::string too_large_error() {
  return fmt::format("The selection's owner sent more than {} MiB; nothing of it was kept", kSelectionMaxBytes >> 20);
}

std::string too_slow_error() {
  return fmt::format("The selection's owner did not send it whole within {} s", kSelectionTotalLimit.count() / 1000);
}

std::optional<Property> get_property(const Conn& c, Window w, Atom prop, bool remove, size_t max_bytes,
                                     bool* too_large) {
  Display* d = c.get();
  Property out;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Lengths are in 32-bit units; 1 MiB per round trip.
    int rc = XGetWindowProperty(d, w, prop, offset, 1 << 18, False, AnyPropertyType, &type, &format, &n, &after,
                                &data);
    if (rc != Success || type == None) {
      if (data) XFree(data);
      take_error();
      return std::nullopt;
    }
    if (out.bytes.size() + n * (format == 8 ? 1 : format == 16 ? 2 : 4) + after > max_bytes) {
      XFree(data);
      if (remove) XDeleteProperty(d, w, prop);
      if (too_large) *too_large = true;
      return std::nullopt;
    }
    if (offset == 0) {
      out.type = c.atom_name(type);
      out.format = format;
    }
    if (format == 8) {
      out.bytes.append(reinterpret_cast<char*>(data), n);
    } else if (format == 16) {
      auto* v = reinterpret_cast<short*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        uint16_t x = static_cast<uint16_t>(v[i]);
        out.bytes.push_back(static_cast<char>(x & 0xff));
        out.bytes.push_back(static_cast<char>(x >> 8));
      }
    } else if (format == 32) {
      auto* v = reinterpret_cast<long*>(data);  // Xlib hands 32-bit items as longs
      for (unsigned long i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(v[i]);
        for (int b = 0; b < 4; ++b) out.bytes.push_back(static_cast<char>((x >> (8 * b)) & 0xff));
      }
    }
    XFree(data);
    if (after == 0) break;
    offset += static_cast<long>(n * static_cast<unsigned long>(format) / 32);
  }
  if (remove) XDeleteProperty(d, w, prop);
  return out;
}

std::optional<uint32_t> get_cardinal(const Conn& c, Window w, const char* prop) {
  auto p = get_property(c, w, c.atom(prop));
  if (!p || p->format != 32 || p->bytes.size() < 4) return std::nullopt;
  uint32_t v = 0;
  std::memcpy(&v, p->bytes.data(), 4);
  return v;
}

Result<std::optional<Property>> convert_selection(Conn& c, Atom selection, Atom target, std::chrono::milliseconds idle,
                                                  Clock::time_point end) {
  Display* d = c.get();
  const auto none = std::optional<Property>{};
  if (XGetSelectionOwner(d, selection) == None) return none;
  Window w = c.requestor();
  Atom prop = c.next_property();
  auto deadline = (std::min)(Clock::now() + idle, end);
  auto time = server_time(c, deadline);
  if (!time) return Err("The selection's owner did not answer in time");
  XDeleteProperty(d, w, prop);  // what a late answer to an earlier request left there
  XConvertSelection(d, selection, target, prop, w, *time);
  // Owners that put no time in their answer are matched on the rest.
  auto ours = [&](const XEvent& e) {
    const auto& s = e.xselection;
    return s.requestor == w && s.selection == selection && s.target == target &&
           (s.property == prop || s.property == None) && (s.time == *time || (s.time == CurrentTime && s.property == prop));
  };
  XEvent ev;
  if (!next_event(c, SelectionNotify, ours, deadline, ev)) return Err("The selection's owner did not answer in time");
  if (ev.xselection.property == None) return none;
  bool too_large = false;
  auto first = get_property(c, w, prop, true, kSelectionMaxBytes, &too_large);
  if (too_large) return Err(too_large_error());
  if (!first) return none;
  if (first->type != "INCR") return first;

  // INCR: the owner sends chunks as we delete each one; an empty chunk ends
  // it. Our deletes stop at the first failure: the owner's transfer then
  // lapses on its side.
  auto chunk_ready = [&](const XEvent& e) {
    return e.xproperty.window == w && e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
  };
  Property out;
  bool started = false;
  for (;;) {
    deadline = (std::min)(Clock::now() + idle, end);
    if (!next_event(c, PropertyNotify, chunk_ready, deadline, ev)) {
      // By the limit that was nearer, not the clock: the wait ends up to a
      // millisecond early.
      if (deadline == end) return Err(too_slow_error());
      return Err("The selection's owner stopped sending in the middle");
    }
    // The property is left in place past the cap: no delete asks for more.
    auto chunk = get_property(c, w, prop, false, kSelectionMaxBytes - out.bytes.size(), &too_large);
    if (too_large) return Err(too_large_error());
    if (!chunk) continue;
    if (!started) {
      out.type = chunk->type;
      out.format = chunk->format;
      started = true;
    }
    if (chunk->bytes.empty()) {
      XDeleteProperty(d, w, prop);
      break;
    }
    out.bytes += chunk->bytes;
    XDeleteProperty(d, w, prop);
  }
  return out;
}

// Window ids carry their client's id in the bits above the resource mask,
// which the server gives every client alike.
bool same_client(const Conn& c, Window a, Window b) {
  if (a == 0 || b == 0) return false;
  XID mask = c.get()->resource_mask;
  return (a & ~mask) == (b & ~mask);
}

}  // namespace platform::x11
