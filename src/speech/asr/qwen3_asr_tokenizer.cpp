// The recogniser's tokenizer: the adapter for the prompt and the parse, and
// the BPE built from vocab.json, merges.txt and tokenizer_config.json.
#include "speech/asr/qwen3_asr_tokenizer.h"

#include <algorithm>
#include <limits>

#include "util/files.h"
#include "util/json.h"

namespace asr {

Result<std::vector<uint32_t>> TextTokenizer::encode(std::string_view text) const {
  // The prompt's only text is the caller's language name: a special token
  // spelled in it stays text.
  auto enc = TRY(tok_.encode_text(text));
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(enc.ids);
}

Result<std::string> TextTokenizer::decode(std::span<const uint32_t> ids) const { return tok_.decode(ids, true); }

Result<uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return Err("cannot parse integer from empty string");
  // One sign is accepted, so "+7" gives 7 and "++7" fails. A lone "+" fails at the next test with
  // a different message from the empty string's. Leading zeros are allowed.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return Err("invalid digit found in string");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Err("invalid digit found in string");
    v = v * 10 + uint64_t(c - '0');
    // Testing after each digit keeps v from overflowing: it is at most 4294967295 before a step,
    // so at most 42949672959 after it. "4294967296" fails on its last digit.
    if (v > std::numeric_limits<uint32_t>::max()) return Err("number too large to fit in target type");
  }
  return uint32_t(v);
}

namespace {

struct Added {
  uint32_t id;
  std::string content;
  bool special;
};

Result<std::vector<Added>> read_added_tokens(const std::filesystem::path& config) {
  std::string text = TRY(util::read_file(config));
  util::Json doc;
  try {
    doc = util::Json::parse(text);
  } catch (const std::exception& e) {
    return Err("{}", e.what());
  }
  // A document that is not an object takes the end iterator, so one test covers it and a missing
  // member; the type is read after that.
  auto it = doc.is_object() ? doc.find("added_tokens_decoder") : doc.end();
  if (it == doc.end() || !it->is_object()) return Err("tokenizer_config.json missing added_tokens_decoder");
  std::vector<Added> out;
  for (auto m = it->begin(); m != it->end(); ++m) {
    uint32_t id = TRY(parse_u32(m.key()));
    const util::Json& v = m.value();
    auto content = v.is_object() ? v.find("content") : v.end();
    if (content == v.end() || !content->is_string()) return Err("added token missing content");
    auto special = v.find("special");
    // A missing or non-boolean "special" counts as true.
    out.push_back({id, content->get<std::string>(), special != v.end() && special->is_boolean() ? special->get<bool>() : true});
  }
  // Keys are text, where "10" sorts before "9". Numeric order puts equal ids side by side, as "7"
  // and "07" would give, and the duplicate test in bpe_with_added_tokens compares neighbours
  // alone.
  std::stable_sort(out.begin(), out.end(), [](const Added& a, const Added& b) { return a.id < b.id; });
  return out;
}

}  // namespace

Result<tokenizer::Tokenizer> bpe_with_added_tokens(const std::filesystem::path& vocab_json,
                                              const std::filesystem::path& merges_txt,
                                              const std::filesystem::path& tokenizer_config) {
  std::string vocab_text = TRY(util::read_file(vocab_json));
  std::string merges_text = TRY(util::read_file(merges_txt));
  util::Json vocab;
  try {
    vocab = util::Json::parse(vocab_text);
  } catch (const std::exception& e) {
    return Err("{}", e.what());
  }
  if (!vocab.is_object()) return Err("vocab.json must hold an object");
  util::Json merges = util::Json::array();
  // The order of the file is kept, because in BPE an earlier merge takes priority over a later
  // one.
  for (auto& [a, b] : TRY(tokenizer::parse_merges_txt(merges_text))) merges.push_back(a + " " + b);
  std::vector<Added> added = TRY(read_added_tokens(tokenizer_config));

  // Each added token keeps its key as its id. The key must not contradict
  // the vocabulary: the token's own text there has to carry the same id, and
  // the id must not belong to another text.
  std::unordered_map<uint32_t, std::string> by_id;
  try {
    // This also checks that each vocabulary value is a number: a value of another type throws here
    // and becomes an Err, so the get calls in the loop below do not meet one. If two texts share
    // an id, the first one visited is kept.
    for (auto it = vocab.begin(); it != vocab.end(); ++it) by_id.emplace(it.value().get<uint32_t>(), it.key());
  } catch (const std::exception& e) {
    return Err("{}", e.what());
  }
  util::Json list = util::Json::array();
  for (size_t i = 0; i < added.size(); ++i) {
    const Added& a = added[i];
    // The list is sorted by id, so comparing with the previous entry finds every duplicate.
    if (i > 0 && added[i - 1].id == a.id) return Err("added tokens {:?} and {:?} share the id {}", added[i - 1].content, a.content, a.id);
    // If the vocabulary gives "<a>" the id 5, an added "<a>" with key 9 is refused here. An added
    // "<b>" with key 5 passes this test and fails the next one.
    if (auto v = vocab.find(a.content); v != vocab.end() && v->get<uint32_t>() != a.id)
      return Err("added token {:?} has id {} but vocab.json gives it {}", a.content, a.id, v->get<uint32_t>());
    if (auto o = by_id.find(a.id); o != by_id.end() && o->second != a.content)
      return Err("added token {:?} has id {}, which vocab.json gives to {:?}", a.content, a.id, o->second);
    list.push_back({{"id", a.id}, {"content", a.content}, {"special", a.special}, {"normalized", !a.special}});
  }
  // Must follow the loop above, which still looks tokens up in vocab; its contents are moved away
  // here.
  util::Json doc = {
      {"model", {{"type", "BPE"}, {"vocab", std::move(vocab)}, {"merges", std::move(merges)}}},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", true}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", true}}},
      {"added_tokens", std::move(list)},
  };
  // The pieces are joined into a single JSON document, so the tokenizer is built by the same
  // from_json that reads a complete tokenizer description.
  return tokenizer::Tokenizer::from_json(doc.dump());
}

}  // namespace asr
