#include "platform/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // the server's resource mask
#undef Status  // Xlib's macro; ours is the error-value type
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "util/log.h"

namespace platform::x11 {

namespace {

thread_local bool g_error = false;

// Xlib's default handler ends the process on any error; a window that
// went away between two requests is an ordinary case here.
int on_x_error(Display*, XErrorEvent*) {
  g_error = true;
  return 0;
}

std::mutex g_owned_m;
std::vector<std::pair<Display*, std::atomic<bool>*>> g_owned;
std::function<void()> g_on_lost;
std::atomic<bool> g_told{false};

// Xlib ends the process when this returns, so it never does.
int on_io_error(Display* d) {
  std::atomic<bool>* lost = nullptr;
  std::function<void()> on_lost;
  {
    std::lock_guard lk(g_owned_m);
    for (auto& [dpy, flag] : g_owned)
      if (dpy == d) lost = flag;
    on_lost = g_on_lost;
  }
  if (!g_told.exchange(true)) {
    util::log("x11", "the connection to the X11 display {} was lost{}", DisplayString(d), on_lost ? "; shutting down" : "");
    if (on_lost) on_lost();
  }
  if (lost) {
    lost->store(true);
    pthread_exit(nullptr);
  }
  if (!on_lost) std::_Exit(1);  // what Xlib does itself, minus the atexit handlers of a broken process
  // Any other thread that used the display waits here for the shutdown.
  for (;;) ::pause();
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  // Again each time: a toolkit in the same process (the tray's GTK) puts
  // in handlers of its own that end the process.
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_io_error);
}

using Clock = std::chrono::steady_clock;

// The next event for `w` of `type` (and, for property events, `prop`),
// skipping others, until the deadline.
bool next_event_for(const Conn& c, Window w, int type, Atom prop, Clock::time_point deadline, XEvent& out) {
  Display* d = c.get();
  for (;;) {
    while (XPending(d)) {
      XNextEvent(d, &out);
      if (out.type != type) continue;
      if (type == SelectionNotify && out.xselection.requestor == w) return true;
      if (type == PropertyNotify && out.xproperty.window == w && out.xproperty.atom == prop &&
          out.xproperty.state == PropertyNewValue)
        return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    wait_event(c, left);
  }
}

}  // namespace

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

Result<std::unique_ptr<Conn>> open() {
  init_once();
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

bool available() { return open().has_value(); }

Status check() {
  auto c = open();
  if (!c) return std::unexpected(c.error());
  return Ok();
}

void on_display_lost(std::function<void()> f) {
  init_once();
  std::lock_guard lk(g_owned_m);
  g_on_lost = std::move(f);
}

void end_thread_on_loss(Display* d, std::atomic<bool>* lost) {
  std::lock_guard lk(g_owned_m);
  g_owned.emplace_back(d, lost);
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

std::optional<Property> get_property(const Conn& c, Window w, Atom prop, bool remove) {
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

Result<std::optional<Property>> convert_selection(const Conn& c, Atom selection, Atom target,
                                                  std::chrono::milliseconds limit) {
  Display* d = c.get();
  const auto none = std::optional<Property>{};
  if (XGetSelectionOwner(d, selection) == None) return none;
  Window w = XCreateSimpleWindow(d, c.root(), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  struct Drop {
    Display* d;
    Window w;
    ~Drop() { XDestroyWindow(d, w); XFlush(d); }
  } drop{d, w};
  Atom prop = c.atom("PARLAVO_SEL");
  XConvertSelection(d, selection, target, prop, w, CurrentTime);
  auto deadline = Clock::now() + limit;
  XEvent ev;
  if (!next_event_for(c, w, SelectionNotify, None, deadline, ev)) return Err("The selection's owner did not answer in time");
  if (ev.xselection.property == None) return none;
  auto first = get_property(c, w, prop, true);
  if (!first) return none;
  if (first->type != "INCR") return first;

  // INCR: the owner sends chunks as we delete each one; an empty chunk ends it.
  Property out;
  bool started = false;
  for (;;) {
    if (!next_event_for(c, w, PropertyNotify, prop, deadline, ev))
      return Err("The selection's owner stopped sending in the middle");
    auto chunk = get_property(c, w, prop, true);
    if (!chunk) continue;
    if (!started) {
      out.type = chunk->type;
      out.format = chunk->format;
      started = true;
    }
    if (chunk->bytes.empty()) break;
    out.bytes += chunk->bytes;
    deadline = Clock::now() + limit;  // the limit is per chunk: large data may take a while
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
