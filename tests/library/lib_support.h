// Library records and vectors for the tests: documents, chunks, and unit
// vectors whose dot products the tests choose.
#pragma once

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "library/store.h"

namespace library {

// Bytes this process has written so far (the kernel's count of its write calls).
inline uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v)
    if (key == "wchar:") return v;
  return 0;
}

// A unit vector along `axis`, tilted towards the next axis by `other`: its
// dot product with unit(axis) is 1 / sqrt(1 + other²).
inline std::vector<float> unit(size_t axis, float other = 0) {
  std::vector<float> v(kDim, 0.0f);
  v[axis] = 1.0f;
  if (other != 0) {
    v[axis + 1] = other;
    float n = std::sqrt(1 + other * other);
    v[axis] /= n;
    v[axis + 1] /= n;
  }
  return v;
}

inline LibDoc doc(std::string id, std::string title, std::string status = "ready", uint64_t chunks = 0) {
  LibDoc d;
  d.id = std::move(id);
  d.title = std::move(title);
  d.source = "/notes/" + d.id + ".md";
  d.kind = "md";
  d.status = std::move(status);
  d.chunks = chunks;
  return d;
}

inline Chunk chunk(std::string docid, uint32_t idx, std::string text,
                   std::optional<std::string> heading = std::nullopt) {
  return Chunk{std::move(docid), idx, std::move(text), std::nullopt, std::nullopt, std::move(heading)};
}

}  // namespace library
