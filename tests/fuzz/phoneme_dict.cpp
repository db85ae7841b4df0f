// The pronunciation dictionary: a file of any bytes opens or is refused;
// lookups and string reads on one that opens stay inside the mapping.
#include <string>

#include "fuzz_support.h"
#include "speech/tts/vi_g2p.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzz::put_file("dict.bin", fuzz::text(data, size));
  auto dict = vi_g2p::g2p::PhonemeDict::open(path.string());
  if (!dict) return 0;
  for (uint32_t i = 0; i < 64 && i < dict->string_count + 2; ++i) (void)dict->get_string(i);
  for (const char* w : {"xin", "chào", "hello", "", "zzzz", "a"}) {
    (void)dict->find_merged(w);
    (void)dict->find_common(w);
  }
  return 0;
}
