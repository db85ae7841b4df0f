#include "platform/focus.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is the error-value type

#include "platform/x11.h"

namespace platform::focus {

namespace {

// The child of the root that contains `w` (the top-level or its frame).
x11::Window top_level(const x11::Conn& c, x11::Window w) {
  Display* d = c.get();
  for (;;) {
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

std::optional<int32_t> pid_of(const x11::Conn& c, x11::Window w) {
  if (auto p = x11::get_cardinal(c, w, "_NET_WM_PID"); p && *p > 0) return static_cast<int32_t>(*p);
  // A frame of a window manager without EWMH: the client is a child.
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  std::optional<int32_t> out;
  if (XQueryTree(c.get(), w, &root, &parent, &kids, &n) && kids) {
    for (unsigned i = 0; i < n && !out; ++i)
      if (auto p = x11::get_cardinal(c, kids[i], "_NET_WM_PID"); p && *p > 0) out = static_cast<int32_t>(*p);
    XFree(kids);
  }
  x11::take_error();
  return out;
}

}  // namespace

Result<std::optional<App>> frontmost() {
  auto c = TRY(x11::open());
  x11::Window w = 0;
  if (auto a = x11::get_cardinal(*c, c->root(), "_NET_ACTIVE_WINDOW")) {
    w = *a;
  } else {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(c->get(), &f, &revert);
    if (f != None && f != PointerRoot && f != c->root()) w = top_level(*c, f);
  }
  x11::take_error();
  if (w == 0) return std::optional<App>{};
  return std::optional<App>{App{w, pid_of(*c, w)}};
}

Status activate(unsigned long window) {
  auto c = TRY(x11::open());
  Display* d = c->get();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = c->atom("_NET_ACTIVE_WINDOW");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // from a pager: activate ignoring other applications
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, c->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  if (!x11::get_cardinal(*c, c->root(), "_NET_SUPPORTING_WM_CHECK")) {
    // No window manager to carry out the request.
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  if (x11::take_error()) return Err("The window to activate is gone");
  return Ok();
}

Result<bool> alive(unsigned long window) {
  auto c = TRY(x11::open());
  XWindowAttributes a;
  x11::take_error();
  int ok = XGetWindowAttributes(c->get(), window, &a);
  XSync(c->get(), False);
  return ok != 0 && !x11::take_error();
}

Status control_chord(char key) {
  auto c = TRY(x11::open());
  Display* d = c->get();
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &er, &major, &minor)) return Err("The X server has no XTest extension");
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  char name[2] = {key, 0};
  KeySym sym = XStringToKeysym(name);
  KeyCode k = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (ctrl == 0 || k == 0) return Err("No key for Control+{} in the keyboard layout", key);
  bool ctrl_down = false, key_down = false;
  auto release = [&] {
    if (key_down) XTestFakeKeyEvent(d, k, False, CurrentTime);
    if (ctrl_down) XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
  };
  if (!(ctrl_down = XTestFakeKeyEvent(d, ctrl, True, CurrentTime))) return release(), Err("Key event failed");
  if (!(key_down = XTestFakeKeyEvent(d, k, True, CurrentTime))) return release(), Err("Key event failed");
  key_down = !XTestFakeKeyEvent(d, k, False, CurrentTime);
  if (key_down) return release(), Err("Key event failed");
  ctrl_down = !XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  if (ctrl_down) return release(), Err("Key event failed");
  XSync(d, False);
  return Ok();
}

Result<std::pair<int, int>> pointer() {
  auto c = TRY(x11::open());
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(c->get(), c->root(), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return Err("The pointer is on another screen");
  return std::pair{rx, ry};
}

}  // namespace platform::focus
