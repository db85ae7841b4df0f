// The desktop pet's native side: its window "pet", placement on the
// monitors, click-through outside its hit rectangles, dragging, focus, and
// whether quick-translate results go to it.
#pragma once

#include <atomic>

#include "host/app_handle.h"

namespace pet {

extern std::atomic<bool> QUICK_BUBBLES;  // quick-translate results are shown by the pet
extern std::atomic<bool> KEYBOARD;       // the pet reacts to typing

// The window "pet" exists and is visible.
bool pet_visible(const host::AppHandle& app);
// Quick bubbles are on and the pet is visible.
bool handles_quick_translate(const host::AppHandle& app);

}  // namespace pet
