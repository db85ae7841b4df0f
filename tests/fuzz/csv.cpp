// CSV: any text reads as rows; rows written out read back the same.
#include "fuzz_support.h"
#include "library/blocks.h"
#include "library/units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  char delim = docs::csv_delim(in);
  auto rows = docs::csv_read(in, delim);
  auto back = docs::csv_read(docs::csv_write(rows, delim), delim);
  FUZZ_CHECK(back == rows);
  return 0;
}
