// Stored progress records of any text decode or are refused; what decodes
// encodes and decodes the same.
#include "fuzz_support.h"
#include "video/progress.h"

namespace {
template <class T>
void check(std::string_view in) {
  auto r = progress::decode<T>(in);
  if (!r) return;
  auto again = progress::decode<T>(progress::encode(*r));
  FUZZ_CHECK(again && progress::encode(*again) == progress::encode(*r));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  check<progress::VideoProgress>(in);
  check<progress::CourseProgress>(in);
  check<progress::CourseItemProgress>(in);
  check<progress::EvolveItem>(in);
  return 0;
}
