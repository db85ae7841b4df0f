// Memory bandwidth for the decode benchmarks' physical bound: a copy of a
// buffer far larger than the caches, reads plus writes, best of five.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace bench {

inline double copy_bandwidth() {
  const size_t n = size_t(1) << 30;
  std::vector<char> a(n, 1), b(n, 0);
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    auto t = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), n);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    a[size_t(r)] = b[n - 1 - size_t(r)];  // keeps the copies observable
  }
  return 2.0 * double(n) / best;  // bytes per second
}

}  // namespace bench
