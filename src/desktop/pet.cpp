#include "desktop/pet.h"

#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/input_translate.h"
#include "platform/key_listener.h"
#include "platform/pet_window.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"

namespace pet {

std::atomic<bool> QUICK_BUBBLES{true};
std::atomic<bool> KEYBOARD{true};
std::atomic<bool> DOUBLE_COPY{false};
std::atomic<uint64_t> LAST_COPY_MS{0};

namespace {
constexpr util::Field<Placement> kPlacementFields[] = {
    util::write_only<&Placement::center_x>("centerX"),
    util::write_only<&Placement::bottom_y>("bottomY"),
    util::write_only<&Placement::on_edge>("onEdge"),
    util::write_only<&Placement::bubble_below>("bubbleBelow"),
    util::write_only<&Placement::visible_left>("visibleLeft"),
    util::write_only<&Placement::visible_right>("visibleRight"),
};
}  // namespace

util::Json to_json(const Placement& p) { return util::write_record(p, kPlacementFields); }

double clamp_scale(double s) { return std::clamp(s, 0.5, 3.0); }

Result<Layout> layout(const std::vector<platform::monitors::Monitor>& monitors, double s,
                      std::optional<double> cx, std::optional<double> by) {
  const platform::monitors::Monitor* m = nullptr;
  if (cx) {
    for (auto& mon : monitors) {
      bool in_x = mon.x <= *cx && *cx < mon.x + static_cast<double>(mon.width);
      bool in_y = !by || (mon.y < *by && *by <= mon.y + static_cast<double>(mon.height) + 1);
      if (in_x && in_y) {
        m = &mon;
        break;
      }
    }
  }
  if (!m)
    for (auto& mon : monitors)
      if (mon.primary) {
        m = &mon;
        break;
      }
  if (!m && !monitors.empty()) m = &monitors.front();
  if (!m) return Err("no monitor");

  const double sf = m->scale, x = m->x, y = m->y, w = m->width, h = m->height;
  const double pw = 160 * s * sf, ph = 130 * s * sf;
  double center = cx.value_or(x + w - 6 * sf - pw / 2);
  // A monitor narrower than the pet keeps it at the monitor's left edge.
  center = std::max(std::min(center, x + w - pw / 2), x + pw / 2);
  double bottom = by.value_or(y + h);
  bottom = std::max(std::min(bottom, y + h), y + ph);
  if (y + h - bottom < 28 * sf) bottom = y + h;

  const double ww = std::max(160 * s + 40, 460.0) * sf, wh = (130 * s + 400) * sf;
  Layout out;
  out.scale_factor = sf;
  out.width = std::round(ww);
  out.height = std::round(wh);
  double top = bottom - wh;
  out.placement.bubble_below = top < y;
  if (out.placement.bubble_below) top = bottom - ph;
  out.left = std::round(center - ww / 2);
  out.top = std::round(top);
  out.placement.center_x = center;
  out.placement.bottom_y = bottom;
  out.placement.on_edge = bottom >= y + h - 0.5;
  out.placement.visible_left = std::max(x - out.left, 0.0) / sf;
  out.placement.visible_right = std::min(x + w - out.left, ww) / sf;
  return out;
}

namespace {

using namespace std::chrono_literals;
const std::string kPet = "pet";

bool debug() { return std::getenv("PET_DEBUG") != nullptr; }

// A test's latch between a show's change of the record and of the X
// window: while the file PARLAVO_PET_SHOW_LATCH names exists (10 s at most),
// the show waits there, so that a hide fired meanwhile meets that gap.
void show_latch() {
  const char* path = std::getenv("PARLAVO_PET_SHOW_LATCH");
  if (!path || !*path) return;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       ::access(path, F_OK) == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct Rect {
  double left, top, width, height;
};

std::mutex g_m;  // each lock for one read or write
double g_scale = 1.0;
std::pair<double, double> g_pos{0, 0};
std::pair<double, double> g_win_at{0, 0};
double g_sf = 1.0;
std::vector<Rect> g_hit;
std::atomic<bool> INTERACTIVE{false};
std::atomic<bool> DRAGGING{false};
std::atomic<bool> KEY_ALLOWED{false};
std::atomic<bool> HIT_THREAD{false};
// Whether the X window is mapped follows the logical window "pet": show()
// changes both under this lock, and the hit thread puts the X window right
// when the window API changed the logical one alone.
std::mutex g_show_m;
bool g_x_shown = false;  // what the X window was last told, under g_show_m

// The X window to the logical state, when they differ.
void follow_visibility(bool visible) {
  std::unique_lock lk(g_show_m, std::try_to_lock);
  if (!lk || g_x_shown == visible) return;  // a show() under way decides
  if (platform::pet_window::set_visible(visible)) g_x_shown = visible;
}

template <class T>
T locked_get(const T& v) {
  std::lock_guard lk(g_m);
  return v;
}
template <class T>
void locked_set(T& v, T x) {
  std::lock_guard lk(g_m);
  v = std::move(x);
}

// The pet's threads belong to this module: made at their first start, after
// the state above, they are stopped and joined before it goes.
struct Threads {
  util::Worker hit;   // follows the pointer over the drawn pet
  util::Worker drag;  // follows a drag
};
Threads& threads() {
  static Threads t;
  return t;
}


}  // namespace

namespace {

// The hit rectangles are where the page draws the pet: the window shows those.
Status apply_drawn() {
  double sf = locked_get(g_sf);
  std::vector<platform::pet_window::Rect> px;
  for (auto& r : locked_get(g_hit))
    px.push_back({static_cast<int>(std::lround(r.left * sf)), static_cast<int>(std::lround(r.top * sf)),
                  static_cast<int>(std::lround(r.width * sf)), static_cast<int>(std::lround(r.height * sf))});
  return platform::pet_window::set_drawn(px);
}

}  // namespace

Result<Placement> place(const host::AppHandle& app, std::optional<double> cx, std::optional<double> by) {
  auto monitors = TRY(platform::monitors::list());
  auto l = TRY(layout(monitors, locked_get(g_scale), cx, by));
  locked_set(g_pos, std::pair{l.placement.center_x, l.placement.bottom_y});
  locked_set(g_win_at, std::pair{l.left, l.top});
  locked_set(g_sf, l.scale_factor);
  TRY_STATUS(app.windows().set_size(kPet, l.width, l.height));
  TRY_STATUS(app.windows().set_position(kPet, l.left, l.top));
  TRY_STATUS(platform::pet_window::set_geometry(static_cast<int>(l.left), static_cast<int>(l.top),
                                                static_cast<int>(l.width), static_cast<int>(l.height)));
  return l.placement;
}

bool pet_visible(const host::AppHandle& app) {
  auto v = app.windows().is_visible(kPet);
  return v && *v;
}

bool handles_quick_translate(const host::AppHandle& app) { return QUICK_BUBBLES.load() && pet_visible(app); }

std::string key_kind(unsigned long keysym, bool control) {
  switch (keysym) {
    case XK_s: return control ? "save" : "normal";
    case XK_z: return control ? "undo" : "normal";
    case XK_Return: case XK_KP_Enter: return "enter";
    case XK_space: return "space";
    case XK_BackSpace: case XK_Delete: return "delete";
    case XK_Escape: return "escape";
    default: return "normal";
  }
}

bool double_copy_at(uint64_t now) {
  uint64_t prev = LAST_COPY_MS.exchange(now);
  uint64_t gap = now > prev ? now - prev : 0;  // a clock that went back counts as 0
  if (prev != 0 && gap < 450) {
    LAST_COPY_MS.store(0);  // a third press starts a new pair
    return true;
  }
  return false;
}

bool key_permission() { return platform::key_listener::available(); }

void start_key_listener(const host::AppHandle& app) {
  // Listening runs only while something uses it: keyboard reactions with
  // the pet shown, or the double copy.
  auto wanted = [app] { return DOUBLE_COPY.load() || (KEYBOARD.load() && pet_visible(app)); };
  // The pair's gap is measured on the X server's clock: the presses' own
  // times, whatever delays this process's thread.
  auto on_key = [app](const platform::key_listener::Key& k) {
    if (KEYBOARD.load() && pet_visible(app)) (void)app.emit_to(kPet, "pet-key", key_kind(k.keysym, k.control));
    bool control_alone = k.control && !k.shift && !k.alt && !k.super;
    if (control_alone && k.keysym == XK_c && DOUBLE_COPY.load() && double_copy_at(k.time_ms))
      (void)app.emit_to("main", "quick-translate-trigger", "double-copy");
  };
  if (auto st = platform::key_listener::start(wanted, on_key); !st) util::log("pet", "no key listener: {}", st.error());
}

namespace {

void start_hit_thread(const host::AppHandle& app) {
  if (HIT_THREAD.exchange(true)) return;
  auto st = threads().hit.start("pet-hit", [app](std::stop_token stop) {
    bool ignoring = true;
    for (uint64_t tick = 0; util::sleep_for(stop, 33ms); ++tick) {
      bool visible = pet_visible(app);
      follow_visibility(visible);
      if (!visible) continue;
      auto at = locked_get(g_win_at);
      double sf = locked_get(g_sf);
      bool hit = INTERACTIVE.load();
      auto ptr = hit ? Result<platform::pet_window::Pointer>(Err("")) : platform::pet_window::pointer();
      if (debug() && tick % 30 == 0 && ptr)
        util::log_raw(fmt::format("[pet] poll cursor=({}, {}) win=({}, {}) sf={}", ptr->x, ptr->y, at.first, at.second, sf));
      if (!hit && ptr) {
        double px = (ptr->x - at.first) / sf, py = (ptr->y - at.second) / sf;
        std::lock_guard lk(g_m);
        for (auto& r : g_hit)
          if (r.left <= px && px < r.left + r.width && r.top <= py && py < r.top + r.height) hit = true;
      }
      if (hit == ignoring) {
        if (platform::pet_window::set_input(hit)) ignoring = !hit;
        if (debug()) util::log_raw(fmt::format("[pet] ignore_cursor_events={} win=({}, {}) -> {}", !hit, at.first, at.second, hit));
      }
    }
  });
  if (!st) {
    HIT_THREAD.store(false);
    util::log("pet", "no hit-test thread: {}", st.error());
  }
}

// `first` and `origin`: the pointer and the pet's place when the drag began.
void drag_watch(const std::stop_token& stop, host::AppHandle app, const Result<platform::pet_window::Pointer>& first,
                std::pair<double, double> origin) {
  double sf = locked_get(g_sf);
  double threshold = 4 * sf;
  std::pair<double, double> start = first ? std::pair<double, double>(first->x, first->y) : std::pair(0.0, 0.0);
  bool moved = false;
  std::optional<Placement> last;
  auto began = std::chrono::steady_clock::now();
  while (!stop.stop_requested() && std::chrono::steady_clock::now() - began < 120s) {
    auto p = platform::pet_window::pointer();
    if (p && !p->left) break;
    if (p) {
      double dx = p->x - start.first, dy = p->y - start.second;
      if (moved || std::hypot(dx, dy) > threshold) {
        moved = true;
        if (auto pl = place(app, origin.first + dx, origin.second + dy)) {
          last = *pl;
          (void)app.emit_to(kPet, "pet-placement", to_json(*pl));
        }
      }
    } else if (!first) {
      break;  // no pointer at all: nothing to follow
    }
    if (!util::sleep_for(stop, 16ms)) break;
  }
  INTERACTIVE.store(false);
  DRAGGING.store(false);
  util::Json end = util::Json::object();
  end["moved"] = moved;
  end["placement"] = last ? to_json(*last) : util::Json(nullptr);
  (void)app.emit_to(kPet, "pet-drag-end", end);
}

}  // namespace

Result<util::Json> show(const host::AppHandle& app, bool visible, double scale, std::optional<double> cx,
                        std::optional<double> by) {
  double s = clamp_scale(scale);
  std::lock_guard show_lk(g_show_m);  // one show or hide at a time, the X window with the record
  locked_set(g_scale, s);
  bool exists = app.windows().exists(kPet);
  if (!visible) {
    if (exists) {
      (void)app.windows().hide(kPet);
      if (platform::pet_window::set_visible(false)) g_x_shown = false;
    }
    return util::Json(nullptr);
  }
  if (!exists) {
    double w = std::max(160 * s + 40, 460.0), h = 130 * s + 400;
    TRY_STATUS(platform::pet_window::create(static_cast<int>(w), static_cast<int>(h)));
    app.windows().create({kPet, w, h, std::nullopt, std::nullopt, false});
    (void)app.windows().set_all_workspaces(kPet, true);
    start_hit_thread(app);
    start_key_listener(app);
  }
  auto p = TRY(place(app, cx, by));
  TRY_STATUS(apply_drawn());
  TRY_STATUS(app.windows().show(kPet));
  show_latch();
  TRY_STATUS(platform::pet_window::set_visible(true));
  g_x_shown = true;
  (void)app.emit_to(kPet, "pet-placement", to_json(p));
  return to_json(p);
}

Result<Placement> move(const host::AppHandle& app, double cx, double by) {
  if (!app.windows().exists(kPet)) return Err("pet window missing");
  return place(app, cx, by);
}

void set_hit(const std::vector<std::vector<double>>& rects, bool interactive) {
  if (debug()) util::log_raw(fmt::format("[pet] hit rects={} interactive={}", rects.size(), interactive));
  std::vector<Rect> r;
  for (auto& v : rects)
    if (v.size() >= 4) r.push_back({v[0], v[1], v[2], v[3]});
  locked_set(g_hit, std::move(r));
  INTERACTIVE.store(interactive);
  (void)apply_drawn();  // no window yet: its creation applies them
}

Result<bool> drag_start(const host::AppHandle& app) {
  if (DRAGGING.exchange(true)) return true;
  if (!app.windows().exists(kPet)) {
    DRAGGING.store(false);
    return Err("pet window missing");
  }
  INTERACTIVE.store(true);
  // Where the drag began is read now, when the page asks: the watcher's
  // thread may start after the pointer has moved on.
  auto first = platform::pet_window::pointer();
  auto origin = locked_get(g_pos);
  if (auto st = threads().drag.start(
          "pet-drag", [app, first, origin](std::stop_token stop) { drag_watch(stop, app, first, origin); });
      !st) {
    INTERACTIVE.store(false);
    DRAGGING.store(false);
    return std::unexpected(st.error());
  }
  return true;
}

Status focus(const host::AppHandle& app) {
  if (!app.windows().exists(kPet)) return Err("pet window missing");
  INTERACTIVE.store(true);
  (void)platform::pet_window::set_input(true);
  if (!KEY_ALLOWED.exchange(true)) input_translate::record_frontmost_other_pid();
  TRY_STATUS(app.windows().focus(kPet));
  return platform::pet_window::take_focus();
}

void unfocus(const host::AppHandle& app, bool restore) {
  INTERACTIVE.store(false);
  KEY_ALLOWED.store(false);
  // Linux has no "deactivate this application": without a record the focus
  // stays where the window manager puts it.
  if (restore && input_translate::has_recorded_app()) input_translate::reactivate_recorded();
}

}  // namespace pet
