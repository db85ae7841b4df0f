// A tiny X11 "text editor" for the tests: one line of text with a
// selection it offers on PRIMARY, Control+C/V/Z for copy, paste and undo,
// a clipboard of several formats on request, an owner that answers late
// (serve-delay) and refuses requests timed before its claim, hostile
// clipboard owners (clip-mode: an INCR transfer that never ends, one that
// trickles, TARGETS refused or answered as bytes), a window that takes the
// front back whenever another one gets it (steal), and a window
// class of choice (to pass for a terminal). The Control chords it receives
// go to "<state>.keys", one a line, each clipboard request it holds back
// (serve-delay) to "<state>.requests", and each copy it makes on Control+C to
// "<state>.copies". It stands in for the
// application the user works in, and for the window manager's
// _NET_ACTIVE_WINDOW. Driven by lines on stdin ("ok" after each); its text
// goes to the state file after every change. Xlib only, on purpose: it
// shares no code with the program under test.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* d;
Window win, decoy = 0;
Atom A_CLIP, A_PRIMARY, A_TARGETS, A_UTF8, A_ACTIVE, A_PID, A_PASTE, A_STAMP;
std::string text, state_path;
size_t sel_start = 0, sel_len = 0;
bool primary_on = true;
int copy_delay_ms = 0;
std::vector<std::pair<std::string, size_t>> undo;  // text and caret before each paste
std::map<std::string, std::string> clip_offer, clip_serving, primary_serving;
long pending_copy_at = -1;
int serve_delay_ms = 0;
std::vector<std::pair<XSelectionRequestEvent, long>> held;  // requests answered late
Time clip_time = CurrentTime;  // when the clipboard was claimed
// How the clipboard's data is served: "normal", "endless <bytes a chunk>"
// (INCR chunks for ever), "trickle" (10 bytes every 300 ms for ever),
// "no-targets" (TARGETS refused), "targets8" (TARGETS answered in format 8).
std::string clip_mode = "normal";
size_t endless_chunk = 0;
struct Incr {
  Window requestor;
  Atom property, type;
  long next_at;  // when the next chunk goes, -1 until the last one is deleted
};
std::vector<Incr> incrs;
bool stealing = false;  // asks the window manager for the front whenever another window has it
long steal_asked_at = -1;

long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void save_state() {
  std::string tmp = state_path + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  std::rename(tmp.c_str(), state_path.c_str());
}

std::string selected() { return text.substr(sel_start, sel_len); }

void own_primary() {
  if (!primary_on || sel_len == 0) return;
  primary_serving = {{"UTF8_STRING", selected()}};
  XSetSelectionOwner(d, A_PRIMARY, win, CurrentTime);
}

// Claims the clipboard and learns the server's time of the claim (that of
// a change to our own window right after it).
void claim_clipboard() {
  XSetSelectionOwner(d, A_CLIP, win, CurrentTime);
  XChangeProperty(d, win, A_STAMP, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  XIfEvent(
      d, &ev,
      [](Display*, XEvent* e, XPointer) -> Bool { return e->type == PropertyNotify && e->xproperty.atom == A_STAMP; },
      nullptr);
  clip_time = ev.xproperty.time;
}

void set_active(Window w) {
  long v = static_cast<long>(w);
  XChangeProperty(d, DefaultRootWindow(d), A_ACTIVE, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&v), 1);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
}

// As a pager asks it (xdotool windowactivate does the same), so that the
// window manager does not refuse it as focus stealing.
void ask_front() {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = A_ACTIVE;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
}

Window active_window() {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  Window out = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), A_ACTIVE, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
          Success && data && n == 1)
    out = static_cast<Window>(*reinterpret_cast<long*>(data));
  if (data) XFree(data);
  return out;
}

// Stealing: the front back at once when another window has it, asked
// again every 100 ms while the window manager has not carried it out.
void steal_front() {
  if (!stealing || active_window() == win) return;
  if (steal_asked_at >= 0 && now_ms() - steal_asked_at < 100) return;
  ask_front();
  steal_asked_at = now_ms();
}

void serve(const XSelectionRequestEvent& r) {
  XSelectionEvent ev{};
  ev.type = SelectionNotify;
  ev.requestor = r.requestor;
  ev.selection = r.selection;
  ev.target = r.target;
  ev.time = r.time;
  ev.property = None;
  const auto& serving = r.selection == A_CLIP ? clip_serving : primary_serving;
  Atom prop = r.property == None ? r.target : r.property;
  // As Qt's owners do: a request timed before the claim is refused.
  if (r.selection == A_CLIP && r.time != CurrentTime && r.time < clip_time) {
  } else if (r.selection == A_CLIP && r.target == A_TARGETS && clip_mode == "no-targets") {
  } else if (r.selection == A_CLIP && r.target == A_TARGETS && clip_mode == "targets8") {
    std::string junk = "UTF8_STRING";
    XChangeProperty(d, r.requestor, prop, XA_ATOM, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(junk.data()),
                    static_cast<int>(junk.size()));
    ev.property = prop;
  } else if (r.selection == A_CLIP && r.target != A_TARGETS && (clip_mode == "endless" || clip_mode == "trickle")) {
    long size = 1 << 30;
    XSelectInput(d, r.requestor, PropertyChangeMask);
    XChangeProperty(d, r.requestor, prop, XInternAtom(d, "INCR", False), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    incrs.push_back({r.requestor, prop, r.target, -1});
    ev.property = prop;
  } else if (r.target == A_TARGETS) {
    std::vector<long> atoms{static_cast<long>(A_TARGETS)};
    for (auto& [t, _] : serving) atoms.push_back(static_cast<long>(XInternAtom(d, t.c_str(), False)));
    XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
    ev.property = prop;
  } else {
    char* name = XGetAtomName(d, r.target);
    auto it = serving.find(name ? name : "");
    if (name) XFree(name);
    if (it != serving.end()) {
      XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
      ev.property = prop;
    }
  }
  XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&ev));
}

void paste_arrived() {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, win, A_PASTE, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
          Success || !data)
    return;
  std::string got(reinterpret_cast<char*>(data), n);
  XFree(data);
  undo.push_back({text, sel_start});
  text.replace(sel_start, sel_len, got);
  sel_start += got.size();
  sel_len = 0;
  save_state();
}

void key(XKeyEvent& k) {
  if (!(k.state & ControlMask)) return;
  KeySym s = XLookupKeysym(&k, 0);
  if (IsModifierKey(s)) return;
  if (const char* name = XKeysymToString(s))
    std::ofstream(state_path + ".keys", std::ios::app) << ((k.state & ShiftMask) ? "ctrl+shift+" : "ctrl+") << name << "\n";
  if (s == XK_c) {
    if (sel_len == 0) return;
    pending_copy_at = now_ms() + copy_delay_ms;
  } else if (s == XK_v) {
    XConvertSelection(d, A_CLIP, A_UTF8, A_PASTE, win, CurrentTime);
  } else if (s == XK_z && !undo.empty()) {
    text = undo.back().first;
    undo.pop_back();
    save_state();
  }
}

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void handle_pending() {
  while (XPending(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == KeyPress) key(ev.xkey);
    else if (ev.type == SelectionRequest && ev.xselectionrequest.selection == A_CLIP && serve_delay_ms > 0) {
      held.emplace_back(ev.xselectionrequest, now_ms() + serve_delay_ms);
      std::ofstream(state_path + ".requests", std::ios::app) << "held\n";  // a test's sign that a read is under way
    }
    else if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
    else if (ev.type == SelectionNotify && ev.xselection.property == A_PASTE) paste_arrived();
    else if (ev.type == SelectionClear && ev.xselectionclear.selection == A_CLIP) clip_serving.clear();
    else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete)
      for (auto& t : incrs)
        if (t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom && t.next_at < 0)
          t.next_at = now_ms() + (clip_mode == "trickle" ? 300 : 0);
  }
}

// The next chunk of every INCR transfer whose reader has taken the last.
void send_chunks() {
  for (auto& t : incrs) {
    if (t.next_at < 0 || t.next_at > now_ms()) continue;
    std::string chunk(clip_mode == "trickle" ? 10 : endless_chunk, 'x');
    XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    t.next_at = -1;
  }
}

bool command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "quit") return false;
  if (cmd == "text") {
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    save_state();
  } else if (cmd == "select") {
    in >> sel_start >> sel_len;
    own_primary();
  } else if (cmd == "primary") {
    std::string v;
    in >> v;
    primary_on = v == "on";
    if (!primary_on && XGetSelectionOwner(d, A_PRIMARY) == win) XSetSelectionOwner(d, A_PRIMARY, None, CurrentTime);
    else own_primary();
  } else if (cmd == "sync") {
    // Every event the server sent before this round trip is handled
    // before "ok": keys another client sent earlier are in the .keys file.
    XSync(d, False);
    handle_pending();
  } else if (cmd == "copy-delay") {
    in >> copy_delay_ms;
  } else if (cmd == "activate") {
    set_active(win);
  } else if (cmd == "deactivate") {
    if (!decoy) {
      decoy = XCreateSimpleWindow(d, DefaultRootWindow(d), 500, 0, 50, 50, 0, 0, 0);
      XMapWindow(d, decoy);
      XSync(d, False);
      usleep(100000);
    }
    set_active(decoy);
  } else if (cmd == "steal") {
    std::string v;
    in >> v;
    stealing = v == "on";
    steal_asked_at = -1;
    if (stealing) steal_front();
  } else if (cmd == "serve-delay") {
    in >> serve_delay_ms;
  } else if (cmd == "class") {
    std::string name, cls;
    in >> name >> cls;
    XClassHint h{name.data(), cls.data()};
    XSetClassHint(d, win, &h);
  } else if (cmd == "clip") {
    std::string target, path;
    in >> target >> path;
    clip_offer[target] = read_file(path);
  } else if (cmd == "clip-mode") {
    in >> clip_mode;
    if (clip_mode == "endless") in >> endless_chunk;
    incrs.clear();
  } else if (cmd == "clip-own") {
    clip_serving = clip_offer;
    clip_offer.clear();
    claim_clipboard();
  }
  XSync(d, False);
  std::cout << "ok" << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  state_path = argv[1];
  d = XOpenDisplay(nullptr);
  if (!d) return 1;
  // A late answer may go to a requestor that has given up and gone.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  A_CLIP = XInternAtom(d, "CLIPBOARD", False);
  A_PRIMARY = XA_PRIMARY;
  A_TARGETS = XInternAtom(d, "TARGETS", False);
  A_UTF8 = XInternAtom(d, "UTF8_STRING", False);
  A_ACTIVE = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  A_PID = XInternAtom(d, "_NET_WM_PID", False);
  A_PASTE = XInternAtom(d, "EDITOR_PASTE", False);
  A_STAMP = XInternAtom(d, "EDITOR_STAMP", False);
  win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 100, 0, 0, 0xffffff);
  long pid = getpid();
  XChangeProperty(d, win, A_PID, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(d, win, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
  XMapWindow(d, win);
  XFlush(d);
  // A window manager still starting can drop a map request (openbox, under
  // load): ask again each second until the window is mapped.
  for (long again = now_ms() + 1000;;) {
    bool mapped = false;
    while (!mapped && XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      mapped = ev.type == MapNotify;
    }
    if (mapped) break;
    if (now_ms() >= again) {
      XMapWindow(d, win);
      XFlush(d);
      again = now_ms() + 1000;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 50);
  }
  set_active(win);
  save_state();
  XSync(d, False);
  std::cout << "ok" << std::endl;

  std::string buf;
  for (;;) {
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
    XFlush(d);
    if (!XPending(d)) poll(p, 2, 10);
    for (size_t i = 0; i < held.size();) {
      if (held[i].second > now_ms()) {
        ++i;
        continue;
      }
      serve(held[i].first);
      held.erase(held.begin() + static_cast<long>(i));
    }
    if (pending_copy_at >= 0 && now_ms() >= pending_copy_at) {
      pending_copy_at = -1;
      clip_serving = {{"UTF8_STRING", selected()}};
      claim_clipboard();
      XSync(d, False);
      std::ofstream(state_path + ".copies", std::ios::app) << "copy\n";  // the claim is at the server now
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char c[4096];
      ssize_t n = read(0, c, sizeof c);
      if (n <= 0) break;
      buf.append(c, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!command(line)) return 0;
      }
    }
    handle_pending();
    send_chunks();
    steal_front();
  }
  return 0;
}
