// The pet: placement on fake monitors; under Xvfb its window, a drag with
// xdotool, and the key listener's double Control+C.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desk_support.h"
#include "test_support.h"
#include "desktop/pet.h"

namespace {

using util::Json;
using platform::monitors::Monitor;

// A 1920 × 1080 primary at scale 1 and a 2880 × 1800 one at scale 2 to its right.
const std::vector<Monitor> kMonitors = {
    {0, 0, 1920, 1080, 1.0, true},
    {1920, 0, 2880, 1800, 2.0, false},
};

TEST(PetPlacement, Table) {
  struct Case {
    const char* what;
    double scale;
    std::optional<double> cx, by;
    double want_cx, want_by;
    bool on_edge, bubble_below;
  };
  const Case cases[] = {
      // Pet 160 × 130 points; right side 6 points from the right edge, on the bottom.
      {"default position", 1, std::nullopt, std::nullopt, 1920 - 6 - 80, 1080, true, false},
      {"20 points above the bottom snaps", 1, 500, 1060, 500, 1080, true, false},
      {"40 points above stays", 1, 500, 1040, 500, 1040, false, false},
      {"clamped into the left edge", 1, 10, 1080, 80, 1080, true, false},
      {"a monitor that is gone: the primary, clamped", 1, 9000, 5000, 1920 - 80, 1080, true, false},
      {"at the top the bubbles go below", 1, 500, 140, 500, 140, false, true},
      {"the second monitor at scale 2", 1, 3000, 1500, 3000, 1500, false, false},
      {"scale 2 pet on the second monitor's edge", 2, 4790, 1790, 4800 - 320, 1800, true, false},
  };
  for (const auto& c : cases) {
    auto l = pet::layout(kMonitors, c.scale, c.cx, c.by);
    ASSERT_TRUE(l) << c.what;
    EXPECT_DOUBLE_EQ(l->placement.center_x, c.want_cx) << c.what;
    EXPECT_DOUBLE_EQ(l->placement.bottom_y, c.want_by) << c.what;
    EXPECT_EQ(l->placement.on_edge, c.on_edge) << c.what;
    EXPECT_EQ(l->placement.bubble_below, c.bubble_below) << c.what;
  }
  // The window: max(160 s + 40, 460) by 130 s + 400 points; its top at the pet's top when the bubbles go below.
  auto top = *pet::layout(kMonitors, 1, 500, 140);
  EXPECT_EQ(std::pair(top.width, top.height), std::pair(460.0, 530.0));
  EXPECT_EQ(top.top, 10);
  auto big = *pet::layout(kMonitors, 3, std::nullopt, std::nullopt);
  EXPECT_EQ(std::pair(big.width, big.height), std::pair(520.0, 790.0));
  // Against the left edge the window reaches past the monitor: its visible part starts inside.
  auto left = *pet::layout(kMonitors, 1, 10, 1080);
  EXPECT_EQ(left.left, 80 - 230);
  EXPECT_DOUBLE_EQ(left.placement.visible_left, 150);
  EXPECT_DOUBLE_EQ(left.placement.visible_right, 460);
  EXPECT_EQ(pet::layout({}, 1, std::nullopt, std::nullopt).error(), "no monitor");
  EXPECT_EQ(pet::clamp_scale(5), 3);
  EXPECT_EQ(pet::clamp_scale(0.1), 0.5);
}

TEST(PetKeys, KindsAndDoubleCopy) {
  EXPECT_EQ(pet::key_kind(XK_s, true), "save");
  EXPECT_EQ(pet::key_kind(XK_s, false), "normal");
  EXPECT_EQ(pet::key_kind(XK_z, true), "undo");
  EXPECT_EQ(pet::key_kind(XK_KP_Enter, false), "enter");
  EXPECT_EQ(pet::key_kind(XK_Delete, false), "delete");
  EXPECT_EQ(pet::key_kind(XK_a, true), "normal");

  pet::LAST_COPY_MS = 0;
  struct Press {
    uint64_t at;
    bool triggers;
  };
  // The first press never triggers; a trigger uses the pair up; a clock that goes back counts as 0 ms.
  for (auto p : {Press{10000, false}, Press{10300, true}, Press{10600, false}, Press{10900, true}, Press{20000, false},
                 Press{20500, false}, Press{20449, true}})
    EXPECT_EQ(pet::double_copy_at(p.at), p.triggers) << p.at;
}

// Events of one window up to the first that `last` accepts (within a minute).
std::vector<std::pair<std::string, Json>> events_until(host::Subscription& s,
                                                       const std::function<bool(const std::string&, const Json&)>& last) {
  std::vector<std::pair<std::string, Json>> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    auto e = s.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (!e) break;
    out.emplace_back(e->name, util::parse_json(e->payload).value());
    if (last(out.back().first, out.back().second)) return out;
  }
  ADD_FAILURE() << "the awaited event did not come within 60 s";
  return out;
}
bool drag_end(const std::string& name, const Json&) { return name == "pet-drag-end"; }

int xdo(const std::string& args) { return std::system(("xdotool " + args).c_str()); }

TEST(PetWindow, ShowDragAndClick) {
  Desk k;
  EXPECT_EQ(k.call("pet_move", {{"centerX", 1}, {"bottomY", 1}}), "error: pet window missing");
  EXPECT_EQ(k.call("pet_show", {{"show", false}, {"scale", 1}}), nullptr);
  EXPECT_FALSE(k.app.windows().exists("pet"));
  auto sub = k.app.events().subscribe("pet");
  // The Xvfb screen is 1280 × 800: the pet's default place.
  Json p = k.call("pet_show", {{"show", true}, {"scale", 1}});
  EXPECT_EQ(p, (Json{{"centerX", 1280 - 6 - 80}, {"bottomY", 800}, {"onEdge", true}, {"bubbleBelow", false},
                     {"visibleLeft", 0}, {"visibleRight", 1280 - (1194 - 230)}}));
  EXPECT_TRUE(pet::pet_visible(k.app));
  EXPECT_EQ(events_until(*sub, [](const std::string& name, const Json&) { return name == "pet-placement"; }).front(),
            (std::pair<std::string, Json>{"pet-placement", p}));

  // A click: the button goes down and up without moving.
  ASSERT_EQ(xdo("mousemove 1194 760 mousedown 1"), 0);
  EXPECT_EQ(k.call("pet_drag_start"), true);
  EXPECT_EQ(k.call("pet_drag_start"), true);  // the running watcher goes on
  ASSERT_EQ(xdo("mouseup 1"), 0);
  auto click = events_until(*sub, drag_end);
  ASSERT_EQ(click.size(), 1u);
  EXPECT_EQ(click[0], (std::pair<std::string, Json>{"pet-drag-end", {{"moved", false}, {"placement", nullptr}}}));

  // A drag 300 pixels to the left and 100 up, measured from where the
  // pointer was when the drag began; each step is followed before the next.
  ASSERT_EQ(xdo("mousemove 1194 760 mousedown 1"), 0);
  EXPECT_EQ(k.call("pet_drag_start"), true);
  auto placed_at = [](double cx) {
    return [cx](const std::string& name, const Json& p) { return name == "pet-placement" && p["centerX"] == cx; };
  };
  ASSERT_EQ(xdo("mousemove 1044 710"), 0);
  auto drag = events_until(*sub, placed_at(1194 - 150));
  ASSERT_EQ(xdo("mousemove 894 660"), 0);
  auto rest = events_until(*sub, placed_at(1194 - 300));
  ASSERT_EQ(xdo("mouseup 1"), 0);
  auto end = events_until(*sub, drag_end);
  drag.insert(drag.end(), rest.begin(), rest.end());
  drag.insert(drag.end(), end.begin(), end.end());
  EXPECT_EQ(drag.front().first, "pet-placement");
  ASSERT_EQ(drag.back().first, "pet-drag-end");
  EXPECT_EQ(drag.back().second["moved"], true);
  EXPECT_EQ(drag.back().second["placement"]["centerX"], 1194 - 300);
  EXPECT_EQ(drag.back().second["placement"]["bottomY"], 700);

  EXPECT_EQ(k.call("pet_show", {{"show", false}, {"scale", 5}}), nullptr);
  EXPECT_FALSE(pet::pet_visible(k.app));
  EXPECT_FALSE(pet::handles_quick_translate(k.app));
}

// Key chords sent through XTest on a connection of the test's own, all in
// one flush: the server stamps their events within a few milliseconds of
// each other, however busy the machine. Each batch ends with a sentinel
// key, which the listener reports last (the pet shows every key it hears).
struct Keyboard {
  Display* d = XOpenDisplay(nullptr);
  ~Keyboard() { XCloseDisplay(d); }
  void tap(KeySym s, bool down) { XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), down, CurrentTime); }
  void send(const std::vector<std::vector<KeySym>>& chords, KeySym sentinel = XK_Escape) {
    for (const auto& chord : chords) {
      for (KeySym s : chord) tap(s, true);
      for (auto it = chord.rbegin(); it != chord.rend(); ++it) tap(*it, false);
    }
    tap(sentinel, true);
    tap(sentinel, false);
    XSync(d, False);
  }
};

// Waits for the pet to be told of a sentinel of that kind: every key before
// it has been handled by then, its triggers included.
bool sentinel_heard(host::Subscription& pet, std::chrono::milliseconds limit, const char* kind = "escape") {
  auto end = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    auto e = pet.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (e && e->name == "pet-key" && util::parse_json(e->payload).value() == kind) return true;
  }
  return false;
}

TEST(PetKeys, DoubleControlCThroughTheListener) {
  Desk k;
  auto main = k.app.events().subscribe("main");
  auto pet = k.app.events().subscribe("pet");
  EXPECT_EQ(k.call("pet_key_permission"), true);
  ASSERT_TRUE(k.call("pet_show", {{"show", true}, {"scale", 1}}).is_object());
  EXPECT_EQ(k.call("pet_configure", {{"keyboard", true}, {"quickBubbles", false}}), nullptr);
  EXPECT_EQ(k.call("set_double_copy", {{"enabled", true}}), true);
  Keyboard kb;
  // The listener selects keys on its own time: until it hears one (spaces,
  // so that one heard late is not taken for a later batch's Escape).
  bool listening = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !listening && std::chrono::steady_clock::now() < end;) {
    kb.send({}, XK_space);
    listening = sentinel_heard(*pet, std::chrono::milliseconds(500), "space");
  }
  ASSERT_TRUE(listening) << "the key listener heard no key within 60 s";
  const std::vector<KeySym> copy{XK_Control_L, XK_c}, shifted{XK_Control_L, XK_Shift_L, XK_c};
  auto triggers = [&](const std::vector<std::vector<KeySym>>& chords) {
    kb.send(chords);
    EXPECT_TRUE(sentinel_heard(*pet, std::chrono::seconds(60))) << "the listener did not report the sentinel";
    int n = 0;
    while (auto e = main->try_next())
      if (e->name == "quick-translate-trigger" && util::parse_json(e->payload).value() == "double-copy") ++n;
    return n;
  };
  pet::LAST_COPY_MS = 0;
  EXPECT_EQ(triggers({copy, copy}), 1);
  pet::LAST_COPY_MS = 0;
  EXPECT_EQ(triggers({copy, copy, copy}), 1);  // the third press starts a new pair
  pet::LAST_COPY_MS = 0;
  EXPECT_EQ(triggers({shifted, shifted}), 0);  // Shift held
  // Half a second apart on the server's clock: at least that long passes
  // between the first press being heard and the second being sent.
  pet::LAST_COPY_MS = 0;
  EXPECT_EQ(triggers({copy}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(triggers({copy}), 0);
  EXPECT_EQ(k.call("set_double_copy", {{"enabled", false}}), true);
  EXPECT_EQ(k.call("pet_configure", {{"keyboard", false}, {"quickBubbles", false}}), nullptr);
  EXPECT_EQ(k.call("pet_show", {{"show", false}, {"scale", 1}}), nullptr);
}

}  // namespace

// A program that ends with the pet shown and its key listener on leaves
// none of the pet's or the X connections' threads running as its statics
// go. The check is registered before any of them starts, so it runs after
// their owners' teardown; then it ends the display this process started.
void no_desktop_thread_left() {
  size_t left = 0;
  for (const auto& name : other_thread_names())
    if (name.starts_with("pet-") || name.starts_with("x11-")) ++left;
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    std::string stat;
    std::getline(std::ifstream(p.path() / "stat"), stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(Xvfb)") == std::string::npos) continue;
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) ::kill(std::atoi(p.path().filename().c_str()), SIGTERM);
  }
  if (left > 0) {
    std::fputs("a desktop thread was still running as the program ended\n", stderr);
    std::_Exit(3);
  }
}

[[noreturn]] void end_with_the_pet_shown() {
  std::atexit(no_desktop_thread_left);
  Desk k;
  if (!k.call("pet_show", {{"show", true}, {"scale", 1}}).is_object()) std::_Exit(4);
  if (k.call("set_double_copy", {{"enabled", true}}) != true) std::_Exit(5);
  if (!wait_until("the key listener", [] { return thread_state("pet-keys") != 0; })) std::_Exit(6);
  std::exit(0);
}

TEST(PetWindow, EndingTheProgramStopsThePetsThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_with_the_pet_shown(), ::testing::ExitedWithCode(0), any_output());
}
