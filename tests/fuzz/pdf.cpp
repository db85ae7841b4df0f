// PDF text blocks: a file of any bytes reads as blocks or an error.
#include "fuzz_support.h"
#include "library/blocks.h"
#include "library/docs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = fuzz::put_file("in.pdf", fuzz::text(data, size));
  auto blocks = docs::pdf_blocks(path.string());
  if (blocks)
    for (const auto& b : *blocks) FUZZ_CHECK(b.page.has_value() && *b.page >= 1);
  (void)docs::pdf_pages(path.string());
  return 0;
}
