// The pet: placement on fake monitors; under Xvfb its window, a drag with
// xdotool, and the key listener's double Control+C.
#include <gtest/gtest.h>

#include <X11/keysym.h>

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

// Events of one window within a short wait.
std::vector<std::pair<std::string, Json>> events(host::Subscription& s, int ms) {
  std::vector<std::pair<std::string, Json>> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (auto e = s.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())))
    out.emplace_back(e->name, util::parse_json(e->payload).value());
  return out;
}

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
  EXPECT_EQ(events(*sub, 100).front(), (std::pair<std::string, Json>{"pet-placement", p}));

  // A click: the button goes down and up without moving.
  ASSERT_EQ(xdo("mousemove 1194 760 mousedown 1"), 0);
  EXPECT_EQ(k.call("pet_drag_start"), true);
  EXPECT_EQ(k.call("pet_drag_start"), true);  // the running watcher goes on
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(xdo("mouseup 1"), 0);
  auto click = events(*sub, 600);
  ASSERT_EQ(click.size(), 1u);
  EXPECT_EQ(click[0], (std::pair<std::string, Json>{"pet-drag-end", {{"moved", false}, {"placement", nullptr}}}));

  // A drag 300 pixels to the left and 100 up.
  ASSERT_EQ(xdo("mousemove 1194 760 mousedown 1"), 0);
  EXPECT_EQ(k.call("pet_drag_start"), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(xdo("mousemove 1044 710"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(xdo("mousemove 894 660"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(xdo("mouseup 1"), 0);
  auto drag = events(*sub, 800);
  ASSERT_FALSE(drag.empty());
  EXPECT_EQ(drag.front().first, "pet-placement");
  ASSERT_EQ(drag.back().first, "pet-drag-end");
  EXPECT_EQ(drag.back().second["moved"], true);
  EXPECT_EQ(drag.back().second["placement"]["centerX"], 1194 - 300);
  EXPECT_EQ(drag.back().second["placement"]["bottomY"], 700);

  EXPECT_EQ(k.call("pet_show", {{"show", false}, {"scale", 5}}), nullptr);
  EXPECT_FALSE(pet::pet_visible(k.app));
  EXPECT_FALSE(pet::handles_quick_translate(k.app));
}

TEST(PetKeys, DoubleControlCThroughTheListener) {
  Desk k;
  auto main = k.app.events().subscribe("main");
  EXPECT_EQ(k.call("pet_key_permission"), true);
  EXPECT_EQ(k.call("set_double_copy", {{"enabled", true}}), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the listener picks the switch up
  // One xdotool run spaces the presses itself: Control+C to Control+C takes
  // twice its delay.
  auto presses = [&](int n, int gap_ms) {
    std::string keys;
    for (int i = 0; i < n; ++i) keys += " ctrl+c";
    ASSERT_EQ(xdo("key --delay " + std::to_string(gap_ms / 2) + keys), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto triggers = [&] {
    int n = 0;
    for (auto& [name, payload] : events(*main, 200))
      if (name == "quick-translate-trigger" && payload == "double-copy") ++n;
    return n;
  };
  pet::LAST_COPY_MS = 0;
  presses(2, 300);
  EXPECT_EQ(triggers(), 1);
  pet::LAST_COPY_MS = 0;
  presses(2, 500);
  EXPECT_EQ(triggers(), 0);
  pet::LAST_COPY_MS = 0;
  presses(3, 300);
  EXPECT_EQ(triggers(), 1);
  pet::LAST_COPY_MS = 0;
  ASSERT_EQ(xdo("key --delay 50 ctrl+shift+c ctrl+shift+c"), 0);
  EXPECT_EQ(triggers(), 0);  // Shift held
  EXPECT_EQ(k.call("set_double_copy", {{"enabled", false}}), true);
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
  EXPECT_EXIT(end_with_the_pet_shown(), ::testing::ExitedWithCode(0), ".*");
}
