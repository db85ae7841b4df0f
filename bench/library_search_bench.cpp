// library_search over 10^5 chunks of 1024-float vectors (1000 documents of
// 100 passages of about 300 words), against the flat scan of dot products
// alone, alternating, median of the rounds. Usage: library_search_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "library/search.h"
#include "library/store.h"
#include "library_domain.h"
#include "measure.h"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  std::mt19937 rng(11);
  bench::Domain dom;
  auto t_build = Clock::now();
  library::DomainLib lib = dom.library(rng);
  std::printf("%zu chunks, %.0f MB of vectors (lc and word index built with the domain: %.0f ms)\n", lib.chunks.size(),
              lib.vectors.size() * 4 / 1e6, std::chrono::duration<double, std::milli>(Clock::now() - t_build).count());

  std::vector<double> full, flat;
  float sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto q = bench::random_unit(rng);
    auto t0 = Clock::now();
    auto hits = lib.search_with(q, dom.question(), 12, 0.04f, 0.08f);
    auto t1 = Clock::now();
    // The anchor: every dot product and a top-12 selection, nothing else.
    std::vector<std::pair<float, size_t>> s;
    s.reserve(lib.chunks.size());
    for (size_t i = 0; i < lib.chunks.size(); ++i) s.emplace_back(library::dot(q.data(), lib.vectors.data() + i * library::kDim), i);
    std::partial_sort(s.begin(), s.begin() + 12, s.end(), [](auto& a, auto& b) { return a.first > b.first; });
    auto t2 = Clock::now();
    sink += hits.empty() ? 0 : hits[0].score + s[0].first;
    full.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    flat.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("search_with median %.1f ms; flat dot-product scan median %.1f ms (sink %.3f)\n", bench::median(full),
              bench::median(flat), sink);
}
