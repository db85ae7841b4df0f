// One position from GeoClue2 on the system bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "util/result.h"

namespace platform::geoclue {

struct Fix {
  double lat = 0, lon = 0, accuracy = 0;
  uint64_t time = 0;  // seconds since the Unix epoch
};
struct Denied {};  // the user or the system refused location access
struct NoFix {};   // no position within the limit
struct NoService {  // nothing to ask: no system bus, or no GeoClue on it
  std::string why;
};

using Answer = std::variant<Fix, Denied, NoFix, NoService>;

// Asks for a city-level position and waits at most `limit` for it.
Answer fix(std::chrono::milliseconds limit);

}  // namespace platform::geoclue
