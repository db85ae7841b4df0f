// What depends on a window manager, under openbox on a private Xvfb: real
// terminals and Tk windows in front, the pet's window as the manager places
// and shapes it, the focus handed back, and whose selection counts.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "x11_support.h"

#include "desk_support.h"
#include "desktop/input_translate.h"
#include "platform/clipboard.h"

namespace {

using util::Json;
using namespace std::chrono_literals;

// A program started by the test, ended (and reaped) with it.
class Proc {
 public:
  explicit Proc(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Root window properties and pointer queries on a connection of the test's own.
struct X {
  Display* d = XOpenDisplay(nullptr);
  ~X() { XCloseDisplay(d); }
  Window root_window(const char* prop) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, prop, False), 0, 1, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success && data && n == 1)
      w = static_cast<Window>(*reinterpret_cast<long*>(data));
    if (data) XFree(data);
    return w;
  }
  Window active() { return root_window("_NET_ACTIVE_WINDOW"); }
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Xvfb with openbox running on it.
class OpenboxEnvironment : public XvfbEnvironment {
 public:
  void SetUp() override {
    XvfbEnvironment::SetUp();
    wm_ = std::make_unique<Proc>(std::vector<std::string>{"openbox", "--sm-disable"});
    X x;
    ASSERT_TRUE(eventually([&] { return x.root_window("_NET_SUPPORTING_WM_CHECK") != 0; })) << "openbox did not start";
    // Openbox announces itself a moment before it manages new windows (and
    // drops map requests meanwhile): until it frames a window of ours.
    Window probe = XCreateSimpleWindow(x.d, DefaultRootWindow(x.d), 0, 0, 10, 10, 0, 0, 0);
    ASSERT_TRUE(eventually(
        [&] {
          XMapWindow(x.d, probe);
          Window root = 0, parent = 0, *children = nullptr;
          unsigned n = 0;
          XQueryTree(x.d, probe, &root, &parent, &children, &n);
          if (children) XFree(children);
          return parent != root;
        },
        60s))
        << "openbox framed no window";
    XDestroyWindow(x.d, probe);
    XSync(x.d, False);
  }
  void TearDown() override {
    wm_.reset();
    XvfbEnvironment::TearDown();
  }

 private:
  std::unique_ptr<Proc> wm_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OpenboxEnvironment);

// The first window of the class (xdotool search), 0 when none shows in time.
Window find_window(const std::string& how, bool visible = true) {
  Window w = 0;
  eventually([&] {
    std::string out = run_output(std::string("xdotool search ") + (visible ? "--onlyvisible " : "") + how + " 2>/dev/null");
    w = out.empty() ? 0 : std::stoul(out);
    return w != 0;
  });
  return w;
}

// The pet's window lives as long as its process: a test that needs a new
// one runs in a process of its own. True in that process; the caller's own
// process only checks that it passed.
bool in_own_process() {
  if (std::getenv("PARLAVO_OWN_PROCESS")) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string cmd = "PARLAVO_OWN_PROCESS=1 /proc/" + std::to_string(::getpid()) + "/exe '" + filter + "'";
  int rc = 0;
  std::string out = run_output(cmd + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  return false;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Terminal, XtermIsNeverSentControlCOrControlZ) {
  Desk k;
  TempDir dir;
  auto log = (dir.path / "signals").string();
  // The job in the terminal writes down every interrupt and stop it gets,
  // and each line typed.
  std::string job = "trap 'echo INT >> " + log + "' INT; trap 'echo TSTP >> " + log + "' TSTP; : > " + log +
                    "; while :; do read -r l && echo \"LINE $l\" >> " + log + "; done";
  Proc term({"xterm", "-title", "job", "-e", "/bin/sh", "-c", job});
  Window w = find_window("--class XTerm");
  ASSERT_NE(w, 0u);
  X x;
  ASSERT_TRUE(eventually([&] { return x.active() == w && std::filesystem::exists(log); }));
  ASSERT_TRUE(platform::clipboard::restore(platform::clipboard::Snapshot{}));

  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}}),
            (Json{{"text", ""}, {"editable", "unknown"}, {"source", "none"}}));
  ASSERT_EQ(k.call("trigger_input_translate", {{"text", ""}}), nullptr);
  EXPECT_EQ(k.call("undo_replace"), "error: A terminal has no undo: no keys were sent (Control+Z would stop its program)");
  EXPECT_EQ(k.call("replace_selection", {{"text", "x"}}), "error: This terminal takes no paste key: nothing was pasted");
  // A line typed after the answers reaches the job after any key sent before them.
  ASSERT_EQ(std::system("xdotool type --delay 20 'sentinel' && xdotool key Return"), 0);
  ASSERT_TRUE(eventually([&] { return read_file(log).find("LINE sentinel") != std::string::npos; }, 60s))
      << read_file(log);
  EXPECT_EQ(read_file(log), "LINE sentinel\n");
}

TEST(Focus, UnfocusGivesTheFocusBackToAWindowWithoutAProcessId) {
  Desk k;
  // Tk sets no _NET_WM_PID on its windows.
  Proc tk({"wish", "-name", "tkapp"});
  Window w = find_window("--class tkapp");
  ASSERT_NE(w, 0u);
  X x;
  ASSERT_TRUE(eventually([&] { return x.active() == w; }));
  ASSERT_TRUE(k.call("pet_show", {{"show", true}, {"scale", 1}}).is_object());
  Window pet = find_window("--name 'Parlavo Pet'");  // mapped by the window manager: it can take the focus
  ASSERT_NE(pet, 0u);
  ASSERT_EQ(k.call("pet_focus"), nullptr);
  ASSERT_TRUE(eventually([&] { return x.active() == pet; })) << "the pet did not take the focus";
  ASSERT_EQ(k.call("pet_unfocus", {{"restore", true}}), nullptr);
  EXPECT_TRUE(eventually([&] { return x.active() == w; })) << "the focus stayed on " << x.active();
  ASSERT_EQ(k.call("pet_show", {{"show", false}, {"scale", 1}}), nullptr);
}

TEST(Selection, ABackgroundWindowsSelectionIsNotTheFrontOnes) {
  Desk k;
  Editor back("Hello world");
  back.cmd("select 0 5");  // offered on PRIMARY, then left behind
  Editor front("Other text");
  front.cmd("primary off");
  front.cmd("select 0 5");
  X x;
  ASSERT_TRUE(eventually([&] { return x.active() != 0; }));
  ASSERT_TRUE(platform::clipboard::restore(platform::clipboard::Snapshot{}));
  EXPECT_EQ(k.call("grab_selection", {{"fromClipboard", false}}),
            (Json{{"text", "Other"}, {"editable", "unknown"}, {"source", "copy"}}));
}

// The window's geometry as xwininfo reports it.
std::map<std::string, int> wininfo(Window w) {
  std::map<std::string, int> out;
  std::istringstream in(run_output("xwininfo -id " + std::to_string(w)));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    try {
      out[key] = std::stoi(line.substr(colon + 1));
    } catch (...) {
    }
  }
  return out;
}

// The deepest window under the pointer (the server honours input shapes);
// the pet's hit test follows the pointer on its own ticks, so callers wait
// for the answer they expect.
Window under_pointer(int x, int y) {
  move_pointer(x, y);
  X xs;
  Window w = DefaultRootWindow(xs.d), root = 0, child = 0;
  int rx, ry, wx, wy;
  unsigned mask;
  while (XQueryPointer(xs.d, w, &root, &child, &rx, &ry, &wx, &wy, &mask) && child != None) w = child;
  return w;
}

// The rectangles of a window's bounding shape.
std::vector<XRectangle> bounding(Window w) {
  X x;
  int n = 0, order = 0;
  XRectangle* r = XShapeGetRectangles(x.d, w, ShapeBounding, &n, &order);
  std::vector<XRectangle> out(r, r + n);
  if (r) XFree(r);
  return out;
}

TEST(PetWindow, StandsWhereItsPlacementSaysAndShowsOnlyWhatIsDrawn) {
  if (!in_own_process()) return;
  Desk k;
  Json p = k.call("pet_show", {{"show", true}, {"scale", 1}});
  ASSERT_TRUE(p.is_object()) << p;
  Window pet = find_window("--name 'Parlavo Pet'", false);
  ASSERT_NE(pet, 0u);
  // 1280 × 800: the window (460 × 530) around the pet's default place.
  EXPECT_TRUE(eventually([&] { return wininfo(pet)["Absolute upper-left X"] == 1194 - 230; }));
  auto info = wininfo(pet);
  EXPECT_EQ(info["Absolute upper-left Y"], 800 - 530);
  EXPECT_EQ(info["Width"], 460);
  EXPECT_EQ(info["Height"], 530);
  EXPECT_EQ(info["Depth"], 24);  // no compositing manager: no alpha channel to use
  EXPECT_TRUE(bounding(pet).empty()) << "nothing drawn yet, yet the window shows";

  ASSERT_TRUE(k.call("pet_move", {{"centerX", 600}, {"bottomY", 700}}).is_object());
  EXPECT_TRUE(eventually([&] { return wininfo(pet)["Absolute upper-left X"] == 600 - 230; }));
  EXPECT_EQ(wininfo(pet)["Absolute upper-left Y"], 700 - 530);

  // The pet's page draws (and takes clicks) in its bottom 160 × 130 points.
  ASSERT_EQ(k.call("pet_set_hit", {{"rects", {{150, 400, 160, 130}}}, {"interactive", false}}), nullptr);
  auto shape = bounding(pet);
  ASSERT_EQ(shape.size(), 1u);
  EXPECT_EQ(std::tuple(shape[0].x, shape[0].y, shape[0].width, shape[0].height), std::tuple(150, 400, 160, 130));
  EXPECT_TRUE(eventually([&] { return under_pointer(600, 640) == pet; })) << "a hit does not land on the pet";
  EXPECT_TRUE(eventually([&] { return under_pointer(400, 200) != pet; })) << "a click beside the pet lands on it";
  ASSERT_EQ(k.call("pet_show", {{"show", false}, {"scale", 1}}), nullptr);
}

TEST(PetWindow, TakesAnAlphaChannelUnderACompositingManager) {
  if (!in_own_process()) return;
  Proc compositor({"xcompmgr"});
  X x;
  ASSERT_TRUE(eventually([&] { return XGetSelectionOwner(x.d, XInternAtom(x.d, "_NET_WM_CM_S0", False)) != None; }));
  Desk k;
  ASSERT_TRUE(k.call("pet_show", {{"show", true}, {"scale", 1}}).is_object());
  Window pet = find_window("--name 'Parlavo Pet'", false);
  ASSERT_NE(pet, 0u);
  EXPECT_EQ(wininfo(pet)["Depth"], 32);
  ASSERT_EQ(k.call("pet_show", {{"show", false}, {"scale", 1}}), nullptr);
}

}  // namespace
