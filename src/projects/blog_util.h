// Small string helpers shared by the blog writer's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace blog {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> heads);
bool ascii_digits(std::string_view s);
// "12. Done": the part before the first ". " is only ASCII digits.
bool numbered_item(std::string_view s);
using util::join;

inline uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace blog
