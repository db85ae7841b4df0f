// Markdown and plain text: parsing, writing back (paragraph lines are joined
// into one segment, so the text is not kept byte for byte), blocks and note
// cleaning never crash.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "library/blocks.h"
#include "library/units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  auto parsed = docs::md_parse(in);
  (void)docs::md_join(parsed.parts, parsed.segments);
  std::vector<std::string> fewer(parsed.segments.begin(), parsed.segments.begin() + parsed.segments.size() / 2);
  (void)docs::md_join(parsed.parts, fewer);
  (void)docs::md_blocks(in);
  auto note = docs::clean_note(in);
  (void)docs::md_blocks(note.body);
  return 0;
}
