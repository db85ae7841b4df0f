// The journal's reading of git log output: any bytes give commit entries
// or none, never a crash.
#include "fuzz_support.h"
#include "projects/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = journal::parse_log(fuzz::text(data, size), {}, nullptr);
  for (const auto& e : entries) {
    FUZZ_CHECK(e.kind == "commit");
    FUZZ_CHECK(e.id.starts_with("c-"));
  }
  return 0;
}
