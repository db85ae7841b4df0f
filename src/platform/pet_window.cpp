#include "platform/pet_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Status  // Xlib's macro; ours is the error-value type

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "platform/x11.h"
#include "util/tasks.h"

namespace platform::pet_window {

namespace {

using namespace std::chrono_literals;

// One thread, one connection, the window: every request runs there.
x11::Window g_win = 0;  // touched on the worker's thread only

Result<std::shared_ptr<x11::Worker>> worker() {
  static std::mutex m;
  static std::shared_ptr<x11::Worker> w;
  static bool ready = false;
  std::lock_guard lk(m);
  if (!w || w->lost()) {
    g_win = 0;  // a new connection has no window yet (jobs of a lost one never run)
    w = TRY(x11::Worker::start("pet-window"));
    ready = false;
  }
  // Asked again on the same connection when it failed, never on a new one.
  if (!ready) {
    TRY_STATUS(w->call<bool>(
        [](x11::Conn& c) -> Result<bool> {
          int ev = 0, er = 0;
          if (!XShapeQueryExtension(c.get(), &ev, &er)) return Err("The X server has no Shape extension");
          return true;
        },
        2s));
    ready = true;
  }
  return w;
}

template <class R>
Result<R> run(std::function<Result<R>(x11::Conn&, x11::Window&)> f) {
  auto w = TRY(worker());
  auto r = w->call<R>([f = std::move(f)](x11::Conn& c) { return f(c, g_win); }, 2s);
  if (!r && r.error() == "The X11 display did not answer in time") return Err("The pet window did not answer in time");
  return r;
}

Status on_window(std::function<Status(x11::Conn&, x11::Window)> f) {
  auto r = run<bool>([f = std::move(f)](x11::Conn& c, x11::Window& win) -> Result<bool> {
    if (!win) return Err("The pet window has not been created");
    TRY_STATUS(f(c, win));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

void set_atoms(x11::Conn& c, x11::Window w, const char* prop, std::initializer_list<const char*> names) {
  std::vector<long> v;
  for (auto* n : names) v.push_back(static_cast<long>(c.atom(n)));
  XChangeProperty(c.get(), w, c.atom(prop), XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v.data()),
                  static_cast<int>(v.size()));
}

// Touched on the worker thread only: the window has an alpha channel.
bool g_argb = false;

// A compositing manager owns the screen's _NET_WM_CM_Sn selection.
bool compositing(x11::Conn& c) {
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(c.get()));
  return XGetSelectionOwner(c.get(), c.atom(name.c_str())) != None;
}

// The window manager places the window where it asks, not where it likes.
void position_hints(x11::Conn& c, x11::Window w, int x, int y, int width, int height) {
  XSizeHints h{};
  h.flags = USPosition | PPosition | USSize | PSize;
  h.x = x;
  h.y = y;
  h.width = width;
  h.height = height;
  XSetWMNormalHints(c.get(), w, &h);
}

void shape_input(x11::Conn& c, x11::Window w, bool whole, int width, int height) {
  XRectangle r{0, 0, static_cast<unsigned short>(width), static_cast<unsigned short>(height)};
  XShapeCombineRectangles(c.get(), w, ShapeInput, 0, 0, &r, whole ? 1 : 0, ShapeSet, Unsorted);
}

}  // namespace

Status create(int width, int height) {
  auto r = run<bool>([width, height](x11::Conn& c, x11::Window& win) -> Result<bool> {
    if (win) return true;
    Display* d = c.get();
    XSetWindowAttributes a{};
    a.background_pixel = 0;  // with an alpha channel: transparent
    a.border_pixel = 0;
    XVisualInfo vi{};
    g_argb = compositing(c) && XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &vi);
    if (g_argb) {
      a.colormap = XCreateColormap(d, c.root(), vi.visual, AllocNone);
      win = XCreateWindow(d, c.root(), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 32,
                          InputOutput, vi.visual, CWBackPixel | CWBorderPixel | CWColormap, &a);
    } else {
      win = XCreateWindow(d, c.root(), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWBorderPixel, &a);
      // Nothing is drawn yet: nothing shows.
      XShapeCombineRectangles(d, win, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    }
    position_hints(c, win, 0, 0, width, height);
    XStoreName(d, win, "Parlavo Pet");
    long pid = ::getpid();
    XChangeProperty(d, win, c.atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    set_atoms(c, win, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_UTILITY"});
    set_atoms(c, win, "_NET_WM_STATE",
              {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
    long all_desktops = 0xFFFFFFFF;
    XChangeProperty(d, win, c.atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&all_desktops), 1);
    long motif[5] = {2, 0, 0, 0, 0};  // decorations: none
    XChangeProperty(d, win, c.atom("_MOTIF_WM_HINTS"), c.atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(motif), 5);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;  // takes the focus only when asked (its text box)
    XSetWMHints(d, win, &hints);
    shape_input(c, win, false, width, height);
    XSync(d, False);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status set_geometry(int x, int y, int width, int height) {
  return on_window([=](x11::Conn& c, x11::Window w) -> Status {
    int wd = std::max(width, 1), ht = std::max(height, 1);
    position_hints(c, w, x, y, wd, ht);
    XMoveResizeWindow(c.get(), w, x, y, static_cast<unsigned>(wd), static_cast<unsigned>(ht));
    return Ok();
  });
}

Status set_visible(bool visible) {
  return on_window([=](x11::Conn& c, x11::Window w) -> Status {
    if (visible) {
      XMapRaised(c.get(), w);
    } else {
      // Withdrawn, not only unmapped: a map the window manager has not
      // carried out yet would otherwise still put it on screen.
      XWithdrawWindow(c.get(), w, DefaultScreen(c.get()));
    }
    XSync(c.get(), False);
    return Ok();
  });
}

Status set_input(bool whole) {
  return on_window([=](x11::Conn& c, x11::Window w) -> Status {
    XWindowAttributes a;
    if (!XGetWindowAttributes(c.get(), w, &a)) return Err("The pet window is gone");
    shape_input(c, w, whole, a.width, a.height);
    return Ok();
  });
}

Status set_drawn(const std::vector<Rect>& rects) {
  return on_window([rects](x11::Conn& c, x11::Window w) -> Status {
    if (g_argb) return Ok();
    std::vector<XRectangle> r;
    for (auto& x : rects)
      if (x.width > 0 && x.height > 0)
        r.push_back({static_cast<short>(x.x), static_cast<short>(x.y), static_cast<unsigned short>(x.width),
                     static_cast<unsigned short>(x.height)});
    XShapeCombineRectangles(c.get(), w, ShapeBounding, 0, 0, r.data(), static_cast<int>(r.size()), ShapeSet, Unsorted);
    return Ok();
  });
}

Status take_focus() {
  return on_window([](x11::Conn& c, x11::Window w) -> Status {
    XRaiseWindow(c.get(), w);
    XSetInputFocus(c.get(), w, RevertToParent, CurrentTime);
    XSync(c.get(), False);
    if (x11::take_error()) return Err("The pet window cannot take the focus while it is hidden");
    return Ok();
  });
}

Result<Pointer> pointer() {
  return run<Pointer>([](x11::Conn& c, x11::Window&) -> Result<Pointer> {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(c.get(), c.root(), &root, &child, &rx, &ry, &wx, &wy, &mask))
      return Err("The pointer is on another screen");
    return Pointer{rx, ry, (mask & Button1Mask) != 0};
  });
}

}  // namespace platform::pet_window
