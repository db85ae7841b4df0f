// The pet's X11 window: undecorated, above other windows, on every
// desktop, kept off the taskbar and pager, at the position it asks the
// window manager for; transparent (an alpha channel under a compositing
// manager, else a bounding shape of what is drawn); click-through by an
// XShape input region; the pointer and its left button. All X work runs on
// one thread of its own, which owns the window.
#pragma once

#include <vector>

#include "util/result.h"

namespace platform::pet_window {

// Creates the window once, unmapped and click-through.
Status create(int width, int height);
Status set_geometry(int x, int y, int width, int height);
Status set_visible(bool visible);
// The whole window takes the mouse, or none of it.
Status set_input(bool whole);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;  // device pixels from the window's top-left corner
};
// Where the pet's page draws: without a compositing manager the window
// shows only these parts (with one, the rest is transparent already).
Status set_drawn(const std::vector<Rect>& rects);
// Gives the window the keyboard focus.
Status take_focus();

struct Pointer {
  int x = 0, y = 0;     // on the screen, pixels
  bool left = false;    // the left button is held
};
Result<Pointer> pointer();

}  // namespace platform::pet_window
