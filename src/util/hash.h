// The standard 64-bit FNV-1a hash: stable across runs and machines, for keys
// that are stored (embedding caches) or seed deterministic choices.
#pragma once

#include <cstdint>
#include <string_view>

namespace util {

inline uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace util
