// The recogniser's byte-level BPE tokenizer behind the two operations the
// prompt and the output parse use, and its construction from a model folder
// that ships vocab.json, merges.txt and tokenizer_config.json.
#pragma once

#include <filesystem>

#include "speech/asr/asr.h"
#include "tokenizer/tokenizer.h"

namespace asr {

class TextTokenizer final : public Tokenizer {
 public:
  explicit TextTokenizer(tokenizer::Tokenizer tok) : tok_(std::move(tok)) {}
  Result<std::vector<uint32_t>> encode(std::string_view text) const override;
  Result<std::string> decode(std::span<const uint32_t> ids) const override;
  const tokenizer::Tokenizer& inner() const { return tok_; }

 private:
  tokenizer::Tokenizer tok_;
};

// A byte-level BPE from vocab.json and merges.txt with the added tokens of
// tokenizer_config.json's "added_tokens_decoder" registered under their own
// keys as ids. A key that is not a decimal u32, a member without "content",
// or an id that the vocabulary gives to another text is an error.
Result<tokenizer::Tokenizer> bpe_with_added_tokens(const std::filesystem::path& vocab_json,
                                              const std::filesystem::path& merges_txt,
                                              const std::filesystem::path& tokenizer_config);

// A decimal u32 with an optional leading '+', with the messages of the
// usual integer parser ("invalid digit found in string", ...).
Result<uint32_t> parse_u32(std::string_view s);

}  // namespace asr
