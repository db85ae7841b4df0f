// The domain the library benchmarks share: 10^5 chunks of 1024 random unit
// floats (1000 documents of 100 passages of 300 words, a vocabulary with a
// Zipf-like spread: a few words everywhere, most rare).
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/store.h"

namespace bench {

inline std::vector<float> random_unit(std::mt19937& rng) {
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

struct Domain {
  std::vector<std::string> vocab;
  std::discrete_distribution<int> zipf;

  Domain() {
    std::vector<double> weights;
    for (int i = 0; i < 20000; ++i) {
      vocab.push_back(fmt::format("w{}x{}", i % 97, i));
      weights.push_back(1.0 / (i + 1));
    }
    zipf = std::discrete_distribution<int>(weights.begin(), weights.end());
  }

  // One ready document of `n` passages with its vectors, as indexing commits it.
  template <class Floats>
  void document(std::mt19937& rng, const std::string& id, uint32_t n, library::LibDoc& doc,
                std::vector<library::Chunk>& chunks, Floats& vectors) {
    doc = {};
    doc.id = id;
    doc.title = "Document " + id;
    doc.source = "/notes/" + id + ".md";
    doc.status = "ready";
    doc.chunks = n;
    for (uint32_t c = 0; c < n; ++c) {
      std::string text;
      for (int w = 0; w < 300; ++w) {
        if (w) text += ' ';
        text += vocab[static_cast<size_t>(zipf(rng))];
      }
      chunks.push_back({id, c, std::move(text), std::nullopt, std::nullopt, std::nullopt});
      auto v = random_unit(rng);
      vectors.insert(vectors.end(), v.data(), v.data() + v.size());
    }
  }

  // 1000 documents of 100 passages, `lc` and the word index built.
  library::DomainLib library(std::mt19937& rng) {
    library::DomainLib lib;
    lib.domain = "bench";
    lib.chunks.reserve(100000);
    lib.vectors.reserve(100000 * library::kDim);
    for (int d = 0; d < 1000; ++d) {
      library::LibDoc doc;
      document(rng, fmt::format("doc{}", d), 100, doc, lib.chunks, lib.vectors);
      lib.docs.push_back(std::move(doc));
    }
    lib.rebuild_lc();
    return lib;
  }

  // A question with a very common, a rare and a missing word.
  std::string question() const {
    return fmt::format("how does {} relate to {} and {}", vocab[5], vocab[500], vocab[15000]);
  }
};

}  // namespace bench
