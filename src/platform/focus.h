// Which application is in front, and giving the focus back to it, over
// EWMH (_NET_ACTIVE_WINDOW, _NET_WM_PID); synthesised Control shortcuts
// over XTest; the pointer's position.
#pragma once

#include <cstdint>
#include <optional>

#include "util/result.h"

namespace platform::focus {

struct App {
  unsigned long window = 0;     // the top-level window that was active
  std::optional<int32_t> pid;   // its _NET_WM_PID, when it tells
};

// The active window: _NET_ACTIVE_WINDOW, or without a window manager
// that sets it, the top-level window holding the input focus.
Result<std::optional<App>> frontmost();

// Asks the window manager to activate the window (as a pager would, so it
// is not refused for focus stealing); without one, gives it the focus.
Status activate(unsigned long window);

// Whether the window still exists.
Result<bool> alive(unsigned long window);

// Sends Control+<key> (press Control, click the key, release Control), or
// Control+Shift+<key>, through XTest; Control stands for Command. With a
// window, only while it is in front, checked just before the key events;
// else nothing is sent and the answer says so. Modifiers the user still
// holds (from the shortcut that started this) are waited for a moment,
// then released; when they stay down nothing is sent and the answer says
// so. Keys still held are released when a step fails.
Status control_chord(char key, bool shift = false, unsigned long window = 0);

// How a terminal window takes copy and paste: Control+C would interrupt
// its program and Control+Z stop it, so it has keys of its own, or none.
enum class TerminalKeys {
  ShiftKeys,  // Control+Shift+C / Control+Shift+V
  NoKeys,     // no copy or paste key (xterm, rxvt: the mouse does it)
};
// Whether the window is a terminal, by its class (the common terminals and
// the one x-terminal-emulator points to); none for other windows.
std::optional<TerminalKeys> terminal_keys(unsigned long window);

// The pointer's position on the screen, in pixels from the top left.
Result<std::pair<int, int>> pointer();

}  // namespace platform::focus
