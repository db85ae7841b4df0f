// Quick translate: the application the user works in (recorded when a
// quick translation starts, given the focus back before a paste), the
// translate popup beside the pointer, the result events, synthesised
// copy/paste/undo, and replacing the selection with a translation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "host/app_handle.h"
#include "util/locked.h"
#include "util/result.h"

namespace input_translate {

// The previous application: its active window and process id.
struct PrevApp {
  unsigned long window = 0;
  std::optional<int32_t> pid;
};
// Overwritten by every recording; empty when there was nothing to record.
extern util::Locked<std::optional<PrevApp>> PREV_APP_PID;

void record_frontmost_pid();
// The same, but this process's own window is not recorded.
void record_frontmost_other_pid();
bool has_recorded_app();
void reactivate_recorded();

// Control+C / Control+V / Control+<key> through XTest (Control for Command),
// to `window` and only while it is in front (0: the window in front now).
// A terminal gets its own Control+Shift copy and paste keys, or none, and
// never Control+C or Control+Z.
Status simulate_copy(unsigned long window = 0);
Status simulate_keys(unsigned long window = 0);
Status cmd_key(char key, unsigned long window = 0);

// Grabs and replaces send keys and borrow the user's clipboard: they run
// one at a time. Empty when another has held it too long.
std::unique_lock<std::timed_mutex> exclusive_keys();
inline constexpr const char* kKeysBusy = "Another grab or replace is still running; nothing was done";

// Hands the focus back to the recorded window and waits 250 ms; refuses
// when none was recorded, when it has closed or when it did not come to
// the front, so that keys never go to another application.
Status activate_and_wait();

// Popup placement. Near the pointer (points): its top-left corner.
struct Point {
  double x = 0, y = 0;
};
Point popup_near_pointer(int x, int y);
// Centred on a monitor (physical pixels, scale factor): x = (width - w) / 2,
// y = height / 4, w the popup's 440 points in pixels.
Point popup_centered(uint32_t width, uint32_t height, double scale);

struct Finish {
  std::string original;
  std::optional<std::string> translated, error, source_lang, target_lang, mode, editable;
};
void trigger(const host::AppHandle& app, const std::string& text);
void finish(const host::AppHandle& app, const Finish& f);

Result<std::string> copy_selected_text(const host::AppHandle& app);
Status apply_clipboard_translation(const host::AppHandle& app, const std::string& translation);
Status simulate_paste_shortcut(const host::AppHandle& app);
Status replace_selection(const host::AppHandle& app, const std::string& text);
Status undo_replace(const host::AppHandle& app);

}  // namespace input_translate
