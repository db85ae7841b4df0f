// A project's embedding cache (embed.json and embed.bin, cut from the input
// at "\n==\n") of any bytes: reads as an empty cache or as whole vectors;
// what reads saves and reads back the same.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "projects/blog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clear_scratch();
  auto parts = fuzz::split(fuzz::text(data, size), "\n==\n", 2);
  fuzz::put_file("p/embed.json", parts[0]);
  fuzz::put_file("p/embed.bin", parts.size() > 1 ? parts[1] : std::string_view());
  auto dir = fuzz::scratch() / "p";
  auto cache = blog::load_cache(dir);
  std::vector<uint64_t> keys;
  for (const auto& [k, v] : cache.vecs) {
    FUZZ_CHECK(v.size() == blog::kDims);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  if (!blog::save_cache(dir, keys, cache.vecs)) return 0;
  auto again = blog::load_cache(dir);
  FUZZ_CHECK(again.vecs.size() == cache.vecs.size());
  for (const auto& [k, v] : cache.vecs) {
    auto it = again.vecs.find(k);
    // Bitwise, so that NaN payloads count as kept.
    FUZZ_CHECK(it != again.vecs.end() && std::memcmp(it->second.data(), v.data(), v.size() * sizeof(float)) == 0);
  }
  return 0;
}
