// The knowledge vectors file: any bytes load as the whole records before the
// first damaged one, and never crash the reader.
#include "fuzz_support.h"
#include "knowledge/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzz::put_file("vectors.bin", fuzz::text(data, size));
  knowledge::detail::load_vectors(path);
  size_t floats = 0;
  knowledge::detail::with_vectors([&](const knowledge::detail::VectorMap& m) {
    for (const auto& [k, v] : m) floats += v.size();
  });
  FUZZ_CHECK(floats * 4 <= size);
  fuzz::clear_scratch();
  return 0;
}
