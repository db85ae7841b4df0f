// Inside the tokenizer: the pipeline stages each tokenizer.json section
// describes. Not for other folders; they use util/tokenizer.h.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tokenizer/tokenizer.h"
#include "util/files.h"
#include "util/regex.h"
#include "util/result.h"
#include "util/text.h"

namespace tokenizer::tok {

// The general helpers the pipeline is written with.
using util::decode_utf8;
using util::encode_utf8;
using util::is_alnum;
using util::is_mark;
using util::is_number;
using util::is_punct;
using util::is_space;
using util::NormalForm;
using util::read_file;
using util::Regex;
using util::RegexMatch;
using util::valid_utf8;

using JsonDoc = nlohmann::json;

// A stretch of text between added tokens, through pre-tokenisation.
struct Piece {
  std::string text;
  bool first = false;  // starts at the beginning of the whole input
};

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string s) const = 0;
};

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual void split(std::vector<Piece>& pieces) const = 0;
};

struct Model {
  virtual ~Model() = default;
  // Appends the ids and tokens of one pre-tokenised word.
  virtual Status tokenize(std::string_view word, Encoding& out) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(uint32_t id) const = 0;
  virtual size_t vocab_size() const = 0;
};

struct PostProcessor {
  virtual ~PostProcessor() = default;
  // Tokens a single text gains when special tokens are added.
  virtual size_t added_count() const = 0;
  virtual void process(Encoding& enc, bool add_special_tokens) const = 0;
};

struct Decoder {
  virtual ~Decoder() = default;
  virtual std::vector<std::string> decode_chain(std::vector<std::string> tokens) const = 0;
};

// A null section is an empty pointer.
Result<std::unique_ptr<Normalizer>> make_normalizer(const JsonDoc& j);
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const JsonDoc& j);
Result<std::unique_ptr<Model>> make_model(const JsonDoc& j);
Result<std::unique_ptr<PostProcessor>> make_post_processor(const JsonDoc& j);
Result<std::unique_ptr<Decoder>> make_decoder(const JsonDoc& j);

Result<std::unique_ptr<Model>> make_bpe_model(const JsonDoc& j);
Result<std::unique_ptr<Model>> make_unigram_model(const JsonDoc& j);

// The parts the vocab.json + merges.txt form is built from.
Result<std::unique_ptr<Model>> make_bpe(std::vector<std::pair<std::string, uint32_t>> vocab,
                                        std::vector<std::pair<std::string, std::string>> merges);
std::unique_ptr<PreTokenizer> make_byte_level_pre_tokenizer(bool add_prefix_space);
std::unique_ptr<Decoder> make_byte_level_decoder();

// GPT-2's map of bytes to printable code points, as UTF-8.
const std::array<std::string, 256>& byte_to_unicode();
// The way back; -1 for a code point outside the map.
int unicode_to_byte(char32_t c);

// Bytes to text, each invalid sequence becoming one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
inline size_t utf8_len(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
}

// Bytes-to-value trie over many keys (Unigram pieces, added tokens), built once.
class ByteTrie {
 public:
  // Later duplicates of a key are ignored.
  void build(std::vector<std::pair<std::string, int32_t>> entries);
  // Calls f(length, value) for every key that is a prefix of s, shortest first.
  template <class F>
  void prefixes(std::string_view s, F&& f) const;
  // The longest key that is a prefix of s: (length, value).
  std::optional<std::pair<size_t, int32_t>> longest(std::string_view s) const;
  bool empty() const { return nodes_.size() <= 1 && (nodes_.empty() || nodes_[0].count == 0); }

 private:
  struct Node {
    uint32_t first = 0;   // first edge
    uint32_t count = 0;   // number of edges
    int32_t value = -1;   // value of the key ending here, or -1
  };
  int32_t child(uint32_t node, unsigned char c) const;
  std::vector<Node> nodes_;
  std::vector<unsigned char> labels_;  // edge labels, sorted per node
  std::vector<uint32_t> targets_;      // edge targets
};

template <class F>
void ByteTrie::prefixes(std::string_view s, F&& f) const {
  if (nodes_.empty()) return;
  uint32_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int32_t c = child(n, static_cast<unsigned char>(s[i]));
    if (c < 0) return;
    n = static_cast<uint32_t>(c);
    if (nodes_[n].value >= 0) f(i + 1, nodes_[n].value);
  }
}

// A Sequence may hold Sequences, as deep as the file says; files come from
// the hub unchecked, so the builders stop at a depth no real tokenizer nears
// instead of recursing until the stack runs out.
inline constexpr int kMaxSequenceDepth = 32;
class SequenceDepth {
 public:
  SequenceDepth() { ++depth_; }
  ~SequenceDepth() { --depth_; }
  SequenceDepth(const SequenceDepth&) = delete;
  SequenceDepth& operator=(const SequenceDepth&) = delete;
  // "tokenizer.json: {what} Sequence nested deeper than 32 levels" when too deep.
  Status check(std::string_view what) const {
    if (depth_ <= kMaxSequenceDepth) return {};
    return std::unexpected(fmt::format("tokenizer.json: {} Sequence nested deeper than {} levels", what, kMaxSequenceDepth));
  }

 private:
  static inline thread_local int depth_ = 0;
};

// A value as T. Unsigned integers take only whole numbers in range: the JSON
// reader's own conversion would wrap a negative one and leave a fraction or
// an out-of-range float undefined.
template <class T>
T value(const JsonDoc& v) {
  if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    const char* want = sizeof(T) == 4 ? "u32" : "u64";
    if (v.is_number_float()) throw std::invalid_argument(fmt::format("invalid type: floating point `{}`, expected {}", v.dump(), want));
    if (v.is_number_integer() && (v.is_number_unsigned() ? v.get<uint64_t>() > std::numeric_limits<T>::max() : true))
      throw std::invalid_argument(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), want));
  }
  return v.template get<T>();
}

// Reads an optional member: missing or null gives the fallback.
template <class T>
T opt(const JsonDoc& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return value<T>(*it);
}

}  // namespace tokenizer::tok
