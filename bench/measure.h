// What the benchmarks share: the median of rounds, and the memory bandwidth
// for the decode benchmarks' physical bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

// The median of the rounds (the upper middle for an even count; 0 for none).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every hardware thread copies its share of a buffer far larger than the
// caches (one thread alone cannot saturate the memory bus); reads plus
// writes, best of five.
inline double copy_bandwidth() {
  const size_t n = size_t(1) << 30;
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<char> a(n, 1), b(n, 0);
  const size_t share = n / threads;
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    auto t = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i)
      pool.emplace_back([&, i] { std::memcpy(b.data() + i * share, a.data() + i * share, share); });
    for (auto& th : pool) th.join();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    a[size_t(r)] = b[n - 1 - size_t(r)];  // keeps the copies observable
  }
  return 2.0 * double(share * threads) / best;  // bytes per second
}

}  // namespace bench
