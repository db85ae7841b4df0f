// The knowledge store file: any bytes read as the records that could be
// read; a sound file's records write out and read back the same.
#include "fuzz_support.h"
#include "knowledge/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = knowledge::read_store_file(fuzz::text(data, size));
  auto text = knowledge::store_file_text(read.store);
  auto again = knowledge::read_store_file(text);
  FUZZ_CHECK(again.problem.empty() && again.dropped == 0);
  FUZZ_CHECK(again.store == read.store);
  return 0;
}
