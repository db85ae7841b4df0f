// The monitors of the X screen (XRandR), in device pixels, with the scale
// factor the desktop asks for (Xft.dpi / 96, else 1).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/result.h"

namespace platform::monitors {

struct Monitor {
  int32_t x = 0, y = 0;           // top left on the global desktop
  uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool primary = false;
};

// In XRandR's order; the whole screen as one monitor without XRandR.
Result<std::vector<Monitor>> list();

// The primary monitor, else none.
Result<std::optional<Monitor>> primary();

}  // namespace platform::monitors
