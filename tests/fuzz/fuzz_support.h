// What the harnesses share: the input as text, a private scratch folder for
// readers that take a path, and cutting one input into several parts.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One scratch folder per process, removed at exit by its own destructor (an
// atexit handler registered while the static was being made would run only
// after it was destroyed, and remove nothing).
inline const std::filesystem::path& scratch() {
  static const struct Scratch {
    std::filesystem::path dir;
    Scratch() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "parlavo-fuzz-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      dir = tmpl;
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } s;
  return s.dir;
}

// Writes `bytes` to `name` inside the scratch folder (folders made as needed).
inline std::filesystem::path put_file(const std::string& name, std::string_view bytes) {
  auto p = scratch() / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  return p;
}

// Empties the scratch folder between inputs, for readers of whole folders.
inline void clear_scratch() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch(), ec)) std::filesystem::remove_all(e.path(), ec);
}

// The input cut at each occurrence of a separator, so one input can feed
// several readers.
using util::split;

// A check the fuzzer must never see fail: abort, so it is reported as a crash.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);        \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

}  // namespace fuzz
