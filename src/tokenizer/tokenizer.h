// The tokenizer.json reader every model of the system uses: byte-level BPE
// (merges, added and special tokens, byte fallback) and Unigram models with
// their normalisers, pre-tokenisers, post-processors and decoders.
//
//   auto tok = TRY(tokenizer::Tokenizer::from_file(dir / "tokenizer.json"));
//   auto enc = TRY(tok.encode("xin chào", /*add_special_tokens=*/true));
//   auto text = TRY(tok.decode(enc.ids, /*skip_special_tokens=*/true));
//
// Errors are this library's own texts (or the file system's and the JSON
// reader's, unchanged). A Tokenizer may be used from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tokenizer {

// One encoded text; all vectors have the same length.
struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<std::string> tokens;             // the vocabulary's spelling of each id
  std::vector<uint32_t> type_ids;              // sequence type (0 for single texts)
  std::vector<uint32_t> attention_mask;        // 0 for padding
  std::vector<uint32_t> special_tokens_mask;   // 1 for tokens the post-processor or padding added
  size_t size() const { return ids.size(); }
};

// A token matched in the text before normalisation or pre-tokenisation.
struct AddedToken {
  std::string content;
  bool special = false;      // skipped by decode(..., skip_special_tokens=true)
  bool single_word = false;  // only where it is not part of a longer word
  bool lstrip = false;       // takes the white space before it
  bool rstrip = false;       // takes the white space after it
  bool normalized = false;   // matched in the normalised text
};

// The pairs of a merges.txt ("a b" per line, "#version" lines skipped), or
// "Merges text file invalid at line {}".
Result<std::vector<std::pair<std::string, std::string>>> parse_merges_txt(std::string_view text);

// One piece of a prompt: `plain` for caller text, else template markup.
struct TextPiece {
  std::string_view text;
  bool plain = false;
};

class Tokenizer {
 public:
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view json);
  // A byte-level BPE from vocab.json and merges.txt with the defaults (no
  // unknown token, GPT-2 split pattern, no prefix space, byte-level decoder).
  static Result<Tokenizer> from_bpe_files(const std::filesystem::path& vocab_json,
                                          const std::filesystem::path& merges_txt);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Registers tokens in order and answers their ids: a token keeps the id it
  // already has (added or in the vocabulary), else takes the next id after
  // the vocabulary and the tokens added so far.
  std::vector<uint32_t> add_tokens(const std::vector<AddedToken>& tokens);

  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  // Caller text (a subtitle, a message): special tokens spelled in it are
  // ordinary text, so it cannot open or close a turn. Nothing is added.
  Result<Encoding> encode_text(std::string_view text) const;
  // A prompt of template markup and caller text, encoded as one text but
  // with the plain pieces read as encode_text reads them. Nothing is added.
  Result<Encoding> encode_pieces(std::span<const TextPiece> pieces) const;
  // Ids without a token are left out; invalid UTF-8 from byte pieces becomes U+FFFD.
  Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  bool is_special(uint32_t id) const;
  // The model's vocabulary plus the added tokens not in it.
  size_t vocab_size() const;

  struct Impl;  // the pipeline, defined with it
  explicit Tokenizer(std::unique_ptr<Impl> d);

 private:
  std::unique_ptr<Impl> d_;
};

}  // namespace tokenizer
