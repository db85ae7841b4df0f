#include "platform/focus.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; ours is the error-value type

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/x11.h"
#include "util/text.h"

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

// Terminals by the names in their window class (lower case).
constexpr const char* kShiftKeyTerminals[] = {
    "gnome-terminal", "gnome-terminal-server", "konsole", "xfce4-terminal", "terminator", "tilix", "terminix",
    "alacritty", "kitty", "lxterminal", "mate-terminal", "qterminal", "terminology", "foot", "footclient",
    "org.wezfurlong.wezterm", "wezterm", "sakura", "tilda", "guake", "kgx", "org.gnome.console", "ptyxis",
    "org.gnome.ptyxis", "st", "st-256color", "cool-retro-term", "deepin-terminal", "termite", "roxterm",
    "io.elementary.terminal", "blackbox", "com.raggesilver.blackbox", "contour", "tabby", "hyper"};
constexpr const char* kNoKeyTerminals[] = {"xterm", "uxterm", "lxterm", "koi8rxterm", "rxvt", "urxvt", "rxvt-unicode",
                                           "urxvt-unicode", "aterm", "eterm", "mrxvt", "kterm", "9term"};

// The program the desktop's x-terminal-emulator alternative points to.
const std::string& default_terminal() {
  static const std::string name = [] {
    std::error_code ec;
    auto p = std::filesystem::canonical("/usr/bin/x-terminal-emulator", ec);
    if (ec) return std::string();
    std::string n = util::ascii_lower(p.filename().string());
    if (n.ends_with(".wrapper")) n.resize(n.size() - 8);
    return n;
  }();
  return name;
}

std::optional<TerminalKeys> classify(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (std::ranges::find(kShiftKeyTerminals, name) != std::end(kShiftKeyTerminals)) return TerminalKeys::ShiftKeys;
  if (std::ranges::find(kNoKeyTerminals, name) != std::end(kNoKeyTerminals)) return TerminalKeys::NoKeys;
  if (name == default_terminal()) return TerminalKeys::NoKeys;  // a terminal whose keys we do not know
  return std::nullopt;
}

std::optional<TerminalKeys> class_keys(Display* d, x11::Window w) {
  XClassHint h{};
  if (!XGetClassHint(d, w, &h)) return std::nullopt;
  std::string name = h.res_name ? util::ascii_lower(h.res_name) : "", cls = h.res_class ? util::ascii_lower(h.res_class) : "";
  if (h.res_name) XFree(h.res_name);
  if (h.res_class) XFree(h.res_class);
  if (auto k = classify(name)) return k;
  return classify(cls);
}

}  // namespace

std::optional<TerminalKeys> terminal_keys(unsigned long window) {
  auto k = x11::request<std::optional<TerminalKeys>>([window](x11::Conn& c) -> Result<std::optional<TerminalKeys>> {
    Display* d = c.get();
    auto k = class_keys(d, window);
    if (!k) {
      // A frame of a window manager without EWMH: the client is a child.
      Window root = 0, parent = 0;
      Window* kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, window, &root, &parent, &kids, &n) && kids) {
        for (unsigned i = 0; i < n && !k; ++i) k = class_keys(d, kids[i]);
        XFree(kids);
      }
    }
    x11::take_error();
    return k;
  });
  return k ? *k : std::nullopt;
}

namespace {
// The active window: _NET_ACTIVE_WINDOW, else the top-level holding the focus.
x11::Window active_window(const x11::Conn& c) {
  x11::Window w = 0;
  if (auto a = x11::get_cardinal(c, c.root(), "_NET_ACTIVE_WINDOW")) {
    w = *a;
  } else {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(c.get(), &f, &revert);
    if (f != None && f != PointerRoot && f != c.root()) w = top_level(c, f);
  }
  x11::take_error();
  return w;
}

// How long modifiers still held from the user's shortcut are waited for
// before they are cleared for the chord.
constexpr auto kModifierRelease = std::chrono::milliseconds(600);

// The modifier keys down now, from the server's key map.
std::vector<KeyCode> held_modifiers(Display* d) {
  std::vector<KeyCode> out;
  char keys[32];
  XQueryKeymap(d, keys);
  XModifierKeymap* m = XGetModifierMapping(d);
  if (!m) return out;
  for (int i = 0; i < 8 * m->max_keypermod; ++i) {
    KeyCode k = m->modifiermap[i];
    if (k && (keys[k / 8] & (1 << (k % 8))) && std::ranges::find(out, k) == out.end()) out.push_back(k);
  }
  XFreeModifiermap(m);
  return out;
}
}  // namespace

Result<std::optional<App>> frontmost() {
  return x11::request<std::optional<App>>([](x11::Conn& c) -> Result<std::optional<App>> {
    x11::Window w = active_window(c);
    if (w == 0) return std::optional<App>{};
    return std::optional<App>{App{w, pid_of(c, w)}};
  });
}

Status activate(unsigned long window) {
  auto r = x11::request<bool>([window](x11::Conn& c) -> Result<bool> {
    Display* d = c.get();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: activate ignoring other applications
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    if (!x11::get_cardinal(c, c.root(), "_NET_SUPPORTING_WM_CHECK")) {
      // No window manager to carry out the request.
      XRaiseWindow(d, window);
      XSetInputFocus(d, window, RevertToParent, CurrentTime);
    }
    XSync(d, False);
    if (x11::take_error()) return Err("The window to activate is gone");
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<bool> alive(unsigned long window) {
  return x11::request<bool>([window](x11::Conn& c) -> Result<bool> {
    XWindowAttributes a;
    x11::take_error();
    int ok = XGetWindowAttributes(c.get(), window, &a);
    XSync(c.get(), False);
    return ok != 0 && !x11::take_error();
  });
}

Status control_chord(char key, bool shift, unsigned long window) {
  auto r = x11::request<bool>([key, shift, window](x11::Conn& c) -> Result<bool> {
    Display* d = c.get();
    int ev = 0, er = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &ev, &er, &major, &minor)) return Err("The X server has no XTest extension");
    char name[2] = {key, 0};
    KeySym sym = XStringToKeysym(name);
    std::vector<KeyCode> keys{XKeysymToKeycode(d, XK_Control_L)};
    if (shift) keys.push_back(XKeysymToKeycode(d, XK_Shift_L));
    keys.push_back(sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym));
    if (std::ranges::find(keys, 0) != keys.end()) return Err("No key for Control+{} in the keyboard layout", key);
    // A shortcut fires on its press: its Shift or Alt may still be down,
    // and would turn Control+C into another chord.
    auto held = held_modifiers(d);
    for (auto end = std::chrono::steady_clock::now() + kModifierRelease;
         !held.empty() && std::chrono::steady_clock::now() < end; held = held_modifiers(d))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Cleared as xdotool's --clearmodifiers does, but not pressed again
    // after: a key pressed by us stays down after the user lets go of it.
    for (KeyCode k : held) XTestFakeKeyEvent(d, k, False, CurrentTime);
    if (!held.empty() && !held_modifiers(d).empty()) return Err("Modifier keys stay held: no keys were sent");
    if (window && active_window(c) != window)
      return Err("The window the keys were meant for is no longer in front: no keys were sent");
    size_t down = 0;  // keys pressed and not yet released, in order
    auto release = [&] {
      while (down > 0) XTestFakeKeyEvent(d, keys[--down], False, CurrentTime);
      XSync(d, False);
    };
    for (; down < keys.size(); ++down)
      if (!XTestFakeKeyEvent(d, keys[down], True, CurrentTime)) return release(), Err("Key event failed");
    while (down > 0) {
      if (!XTestFakeKeyEvent(d, keys[down - 1], False, CurrentTime)) return release(), Err("Key event failed");
      --down;
    }
    XSync(d, False);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<std::pair<int, int>> pointer() {
  return x11::request<std::pair<int, int>>([](x11::Conn& c) -> Result<std::pair<int, int>> {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(c.get(), c.root(), &root, &child, &rx, &ry, &wx, &wy, &mask))
      return Err("The pointer is on another screen");
    return std::pair{rx, ry};
  });
}

}  // namespace platform::focus
