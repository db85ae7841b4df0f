// The pet's X11 window: undecorated, above other windows, on every
// desktop, kept off the taskbar and pager; click-through by an XShape input
// region; the pointer and its left button. All X work runs on one thread
// of its own, which owns the window.
#pragma once

#include "util/result.h"

namespace platform::pet_window {

// Creates the window once, unmapped and click-through.
Status create(int width, int height);
Status set_geometry(int x, int y, int width, int height);
Status set_visible(bool visible);
// The whole window takes the mouse, or none of it.
Status set_input(bool whole);
// Gives the window the keyboard focus.
Status take_focus();

struct Pointer {
  int x = 0, y = 0;     // on the screen, pixels
  bool left = false;    // the left button is held
};
Result<Pointer> pointer();

}  // namespace platform::pet_window
