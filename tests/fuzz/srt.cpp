// SubRip reading: no input crashes it, and the file it writes for what it
// read reads back as the same cues.
#include "fuzz_support.h"
#include "translate/srt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = srt::parse_srt(fuzz::text(data, size));
  if (!got) return 0;
  FUZZ_CHECK(!got->empty());
  auto again = srt::parse_srt(srt::write_srt(*got));
  FUZZ_CHECK(again && *again == *got);
  (void)util::dump_json(srt::to_json(*got));
  return 0;
}
