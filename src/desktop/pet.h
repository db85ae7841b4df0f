// The desktop pet's native side: its window "pet", placement on the
// monitors, click-through outside its hit rectangles, dragging, focus, the
// global key listener and the double Control+C trigger, and whether
// quick-translate results go to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "platform/monitors.h"
#include "util/json.h"
#include "util/result.h"

namespace pet {

// Where the pet stands (device pixels of the global desktop).
struct Placement {
  double center_x = 0, bottom_y = 0;
  bool on_edge = false;       // on its monitor's bottom edge
  bool bubble_below = false;  // no room above: bubbles go below the pet
  double visible_left = 0, visible_right = 0;  // the window's visible part, points from its left edge
};
util::Json to_json(const Placement& p);

extern std::atomic<bool> QUICK_BUBBLES;  // quick-translate results are shown by the pet
extern std::atomic<bool> KEYBOARD;       // the pet reacts to typing
extern std::atomic<bool> DOUBLE_COPY;    // the double Control+C trigger is on
extern std::atomic<uint64_t> LAST_COPY_MS;  // time of the last Control+C, 0 after a trigger

// The window's geometry for a placement.
struct Layout {
  Placement placement;
  double left = 0, top = 0;      // rounded device pixels
  double width = 0, height = 0;  // rounded device pixels
  double scale_factor = 1;
};
// Pure: the monitor chosen for (centerX, bottomY), the clamps, the bottom
// snap and the bubble side. "no monitor" for an empty list.
Result<Layout> layout(const std::vector<platform::monitors::Monitor>& monitors, double scale,
                      std::optional<double> center_x, std::optional<double> bottom_y);
double clamp_scale(double s);

// The window "pet" exists and is visible.
bool pet_visible(const host::AppHandle& app);
// Quick bubbles are on and the pet is visible.
bool handles_quick_translate(const host::AppHandle& app);

// The pet-key kind of a key press: "save", "undo", "enter", "space",
// "delete", "escape" or "normal" (Control stands for Command).
std::string key_kind(unsigned long keysym, bool control);
// A Control+C at `now_ms` (the X server's clock): true when it is the second of a pair less than
// 450 ms apart (the pair is then used up).
bool double_copy_at(uint64_t now_ms);

// The commands' bodies.
Result<Placement> place(const host::AppHandle& app, std::optional<double> center_x, std::optional<double> bottom_y);
Result<util::Json> show(const host::AppHandle& app, bool visible, double scale, std::optional<double> center_x,
                        std::optional<double> bottom_y);
Result<Placement> move(const host::AppHandle& app, double center_x, double bottom_y);
void set_hit(const std::vector<std::vector<double>>& rects, bool interactive);
Result<bool> drag_start(const host::AppHandle& app);
Status focus(const host::AppHandle& app);
void unfocus(const host::AppHandle& app, bool restore);

void start_key_listener(const host::AppHandle& app);
// Whether keys can be listened to (an X11 display with XInput 2; not under
// Wayland without X11).
bool key_permission();

}  // namespace pet
