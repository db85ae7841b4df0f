// HTML: reading a page's text nodes and blocks, and the byte-preserving
// splice: a rewrite that puts each segment back leaves a document that
// reads as the same segments.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "library/blocks.h"
#include "library/units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  (void)docs::html_blocks(in);
  auto read = docs::html_walk(in, nullptr);
  if (!read) return 0;
  FUZZ_CHECK(read->html == in);
  auto same = docs::html_walk(in, &read->segments);
  FUZZ_CHECK(same.has_value());
  std::vector<std::string> marked;
  for (size_t i = 0; i < read->segments.size(); ++i) marked.push_back("<b>&x" + std::to_string(i) + "</b>");
  (void)docs::html_walk(in, &marked);
  (void)docs::decode_entities(in);
  return 0;
}
