#include "platform/key_listener.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is the error-value type

#include <atomic>
#include <chrono>
#include <set>

#include "platform/x11.h"
#include "util/tasks.h"

namespace platform::key_listener {

namespace {

std::atomic<bool> g_started{false};
std::atomic<bool> g_lost{false};

bool xi2(Display* d, int* opcode) {
  int ev = 0, er = 0, major = 2, minor = 2;  // 2.1 on: raw events reach every client, grabs or not
  return XQueryExtension(d, "XInputExtension", opcode, &ev, &er) && XIQueryVersion(d, &major, &minor) == Success;
}

void select_raw(Display* d, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  }
  XIEventMask m{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, DefaultRootWindow(d), &m, 1);
  XFlush(d);
}

void run(const std::stop_token& stop, x11::Conn* c, int opcode, const std::function<bool()>& wanted,
         const std::function<void(const Key&)>& on_key) {
  Display* d = c->get();
  bool listening = false;
  std::set<int> held;
  auto last_check = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_check >= std::chrono::milliseconds(100)) {
      last_check = now;
      bool want = wanted();
      if (want != listening) {
        select_raw(d, want);
        listening = want;
        held.clear();
      }
    }
    if (!XPending(d)) {
      x11::wait_event(*c, std::chrono::milliseconds(100));
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(d, &ev.xcookie)) continue;
    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
    int code = raw->detail;
    uint64_t time_ms = raw->time;
    bool press = ev.xcookie.evtype == XI_RawKeyPress;
    XFreeEventData(d, &ev.xcookie);
    if (!listening) continue;
    if (!press) {
      held.erase(code);
      continue;
    }
    if (!held.insert(code).second) continue;  // still held: an auto-repeat
    auto is_held = [&](KeySym a, KeySym b) {
      for (int k : held)
        if (k != code) {
          KeySym s = XkbKeycodeToKeysym(d, static_cast<KeyCode>(k), 0, 0);
          if (s == a || s == b) return true;
        }
      return false;
    };
    Key k;
    k.time_ms = time_ms;
    k.keysym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0);
    k.control = is_held(XK_Control_L, XK_Control_R);
    k.shift = is_held(XK_Shift_L, XK_Shift_R);
    k.alt = is_held(XK_Alt_L, XK_Alt_R) || is_held(XK_Meta_L, XK_Meta_R) || is_held(XK_ISO_Level3_Shift, NoSymbol);
    k.super = is_held(XK_Super_L, XK_Super_R);
    on_key(k);  // no key code or text leaves this thread but through the callback
  }
}

// The listener's connection and the thread that uses it belong to this
// module: made at its start, after the flags above; as the program ends the
// thread is stopped and joined, then the connection closed.
struct Listener {
  std::unique_ptr<x11::Conn> conn;
  util::Worker thread;
  ~Listener() {
    thread.stop();
    if (!conn) return;
    x11::forget_connection(conn->get());
    if (g_lost.load()) x11::keep_broken(std::move(conn));
  }
};
Listener& listener() {
  static Listener l;
  return l;
}

}  // namespace

bool available() {
  // Asked on the requests connection: a command opens no connection of its own.
  auto r = x11::request<bool>([](x11::Conn& c) -> Result<bool> {
    int op = 0;
    return xi2(c.get(), &op);
  });
  return r && *r;
}

Status start(std::function<bool()> wanted, std::function<void(const Key&)> on_key) {
  if (g_started.load()) return Ok();
  auto c = TRY(x11::open());
  int opcode = 0;
  if (!xi2(c->get(), &opcode)) return Err("The X server has no XInput 2");
  if (g_started.exchange(true)) return Ok();
  auto& l = listener();
  x11::end_thread_on_loss(c->get(), &g_lost);
  l.conn = std::move(c);
  auto st = l.thread.start("pet-keys", [conn = l.conn.get(), opcode, wanted = std::move(wanted),
                                        on_key = std::move(on_key)](std::stop_token stop) {
    run(stop, conn, opcode, wanted, on_key);
  });
  if (!st) {
    x11::forget_connection(l.conn->get());
    l.conn.reset();
    g_started = false;
  }
  return st;
}

}  // namespace platform::key_listener
