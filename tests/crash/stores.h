// The stores under the kill test. Each saves "generation g", a content that
// differs from every other generation in its records, their number and its
// size, and reads a folder back as the generation it holds whole: 0 for a
// store never saved, none for anything that is not exactly one generation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace crash {

namespace fs = std::filesystem;

struct StoreCase {
  const char* name;
  // In the child: the store as its owner opens it at start-up; the
  // generation it found (none: it did not read whole).
  std::optional<uint64_t> (*start)(const fs::path& dir);
  // In the child: one save of generation g through the owner's writer; false when it failed.
  bool (*save)(const fs::path& dir, uint64_t g);
  // In the parent: the folder read as the owner's reader reads it.
  std::optional<uint64_t> (*read)(const fs::path& dir);
};

// Every store, one line each in stores.cpp.
const std::vector<StoreCase>& store_cases();

// The texts of generation g: 1 to 40 of them, each naming g and its place,
// padded to a length that moves with g.
std::vector<std::string> generation_texts(uint64_t g);
// The generation these texts are exactly, if any (an empty list is 0).
std::optional<uint64_t> generation_of(const std::vector<std::string>& texts);

}  // namespace crash
