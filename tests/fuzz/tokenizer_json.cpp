// tokenizer.json loading from arbitrary bytes; a file that loads then
// encodes and decodes a few texts without crashing.
#include <string_view>

#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tok = tokenizer::Tokenizer::from_json(fuzz::text(data, size));
  if (!tok) return 0;
  for (std::string_view s : {"Hello, world!", "  Xin chào   thế giới ", "a\xff\xfe b", "<s>x</s>", ""}) {
    auto enc = tok->encode(s, true);
    if (!enc) continue;
    FUZZ_CHECK(enc->ids.size() == enc->attention_mask.size());
    (void)tok->decode(enc->ids, true);
    (void)tok->decode(enc->ids, false);
    (void)tok->encode_text(s);
  }
  return 0;
}
