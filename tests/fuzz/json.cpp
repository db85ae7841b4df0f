// The strict JSON reader and the lenient one for request bodies: no input
// crashes them, and what they accept writes out and reads back unchanged.
#include "fuzz_support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  auto strict = util::parse_json(in);
  auto lenient = util::parse_json_lenient(in);
  if (strict) {
    // A document without repeated keys reads the same both ways.
    FUZZ_CHECK(lenient && lenient->duplicates.empty() && lenient->value == *strict);
    auto again = util::parse_json(util::dump_json(*strict));
    FUZZ_CHECK(again && *again == *strict);
    (void)util::describe(*strict);
  } else if (lenient) {
    FUZZ_CHECK(!lenient->duplicates.empty());
  }
  return 0;
}
