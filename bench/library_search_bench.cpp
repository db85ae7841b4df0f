// library_search over 10^5 chunks of 1024-float vectors (1000 documents of
// 100 passages of about 300 words), against the flat scan of dot products
// alone, alternating, median of the rounds. Usage: library_search_bench [rounds]
#include "measure.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "library/search.h"
#include "library/store.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;


std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(library::kDim);
  double s = 0;
  for (auto& x : v) {
    x = n(rng);
    s += x * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  std::mt19937 rng(11);
  // A vocabulary with a Zipf-like spread: a few words everywhere, most rare.
  std::vector<std::string> vocab;
  for (int i = 0; i < 20000; ++i) vocab.push_back(fmt::format("w{}x{}", i % 97, i));
  std::vector<double> weights;
  for (int i = 0; i < 20000; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());
  library::DomainLib lib;
  lib.domain = "bench";
  for (int d = 0; d < 1000; ++d) {
    library::LibDoc doc;
    doc.id = fmt::format("doc{}", d);
    doc.title = fmt::format("Document {}", d);
    doc.status = "ready";
    doc.chunks = 100;
    lib.docs.push_back(doc);
    for (uint32_t c = 0; c < 100; ++c) {
      std::string text;
      for (int w = 0; w < 300; ++w) {
        if (w) text += ' ';
        text += vocab[static_cast<size_t>(zipf(rng))];
      }
      lib.chunks.push_back({doc.id, c, std::move(text), std::nullopt, std::nullopt, std::nullopt});
      auto v = random_unit(rng);
      lib.vectors.insert(lib.vectors.end(), v.begin(), v.end());
    }
  }
  lib.rebuild_lc();
  std::printf("%zu chunks, %.0f MB of vectors\n", lib.chunks.size(), lib.vectors.size() * 4 / 1e6);

  std::vector<double> full, flat;
  float sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto q = random_unit(rng);
    std::string query = fmt::format("how does {} relate to {} and {}", vocab[5], vocab[500], vocab[15000]);
    auto t0 = Clock::now();
    auto hits = lib.search_with(q, query, 12, 0.04f, 0.08f);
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
  std::printf("first search (builds the word index) %.1f ms\n", full[0]);
  full.erase(full.begin());
  flat.erase(flat.begin());
  std::printf("search_with median %.1f ms; flat dot-product scan median %.1f ms (sink %.3f)\n", median(full), median(flat), sink);
}
