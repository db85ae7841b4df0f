// Encoding arbitrary text with each fixture tokenizer (BPE with byte
// fallback, byte-level BPE, Unigram): every id is in the vocabulary and
// decodes; special tokens spelled in caller text stay text.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

namespace {
std::vector<tokenizer::Tokenizer>& tokenizers() {
  static std::vector<tokenizer::Tokenizer> all = [] {
    std::vector<tokenizer::Tokenizer> v;
    for (const char* name : {"bpe", "fallback", "unigram"}) {
      auto t = tokenizer::Tokenizer::from_file(std::string(PARLAVO_FUZZ_DATA) + "/tokenizers/" + name + ".json");
      if (!t) {
        std::fprintf(stderr, "%s: %s\n", name, t.error().c_str());
        std::abort();
      }
      v.push_back(std::move(*t));
    }
    return v;
  }();
  return all;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  for (const auto& tok : tokenizers()) {
    auto enc = tok.encode(in, true);
    if (enc) {
      for (uint32_t id : enc->ids) FUZZ_CHECK(id < tok.vocab_size());
      FUZZ_CHECK(tok.decode(enc->ids, false).has_value());
    }
    auto plain = tok.encode_text(in);
    if (plain) FUZZ_CHECK(tok.decode(plain->ids, true).has_value());
    tokenizer::TextPiece pieces[] = {{"<s>", false}, {in, true}, {"</s>", false}};
    (void)tok.encode_pieces(pieces);
  }
  (void)tokenizer::parse_merges_txt(in);
  return 0;
}
