// A listen-only global key listener: XInput2 raw key events on the root
// window (no grab, nothing is taken from other applications). Held keys
// are tracked to tell auto-repeat apart and to know the modifiers.
#pragma once

#include <cstdint>
#include <functional>

#include "util/result.h"

namespace platform::key_listener {

struct Key {
  unsigned long keysym = 0;  // level 0 of the key in the current layout
  bool control = false, shift = false, alt = false, super = false;
  uint64_t time_ms = 0;  // the X server's time of the press
};

// Whether keys can be listened to here (an X11 display with XInput 2).
bool available();

// Starts the listener thread once per process. It listens only while
// `wanted` answers true (checked every 100 ms) and calls `on_key` for each
// press that is not an auto-repeat, on its own thread.
Status start(std::function<bool()> wanted, std::function<void(const Key&)> on_key);

}  // namespace platform::key_listener
