// The BPE model: characters (or byte-fallback pieces) merged pairwise in
// the order of the merge list, lowest rank first, leftmost on ties.
#include <mutex>
#include <queue>
#include <unordered_map>

#include "tokenizer/parts.h"

namespace tokenizer::tok {

namespace {

// The is_transparent tag, with std::equal_to<> in the maps below, lets find take a string_view
// directly, so a lookup builds no temporary std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

// Callers fill vocab and the options, then run finish once, which derives vocab_r, has_id, merges
// and byte_ids. After that only the cache changes, under cache_m. A word goes from tokenize
// through merge_word, which takes its starting symbols from initial.
class Bpe : public Model {
 public:
  Vocab vocab;
  std::vector<std::string> vocab_r;  // id to token; empty where no token has the id
  // Tells a gap in the ids from a token whose text is itself empty, as vocab_r holds an empty
  // string for both.
  std::vector<bool> has_id;
  struct Merge {
    uint32_t rank;
    uint32_t new_id;
  };
  // Keyed by the packed ids of the left and right symbol.
  std::unordered_map<uint64_t, Merge> merges;
  std::optional<std::string> unk_token;
  std::string prefix;  // continuing_subword_prefix
  std::string suffix;  // end_of_word_suffix
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  // Wider than an id, so -1 cannot be mistaken for one.
  std::array<int64_t, 256> byte_ids{};  // "<0xNN>" ids for byte fallback, -1 when absent

  // Words seen before; cleared when it grows past its cap.
  mutable std::mutex cache_m;
  mutable std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> cache;
  static constexpr size_t kCacheCap = 50000;

  // The left id fills the high half, so order counts: (1, 2) gives 0x100000002 and (2, 1) gives
  // 0x200000001.
  static uint64_t key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

  // Needs prefix and unk_token set beforehand, as it reads both. An error leaves the model half
  // built, so the factories below return it instead of the model.
  Status finish(std::vector<std::pair<std::string, std::string>> merge_list) {
    uint32_t max_id = 0;
    // The largest id sizes the table. With 10 tokens the limit is 2 * 10 + 1024, so id 1043 passes
    // and 1044 is refused before anything is allocated.
    for (const auto& [t, id] : vocab) max_id = std::max(max_id, id);
    // Ids index a table: one far past the vocabulary's size (or a negative
    // one, which reads as a huge one) is a damaged file, not a token.
    if (max_id >= 2 * vocab.size() + 1024) return Err("BPE vocab id {} is out of range", max_id);
    vocab_r.assign(vocab.empty() ? 0 : max_id + 1, {});
    has_id.assign(vocab_r.size(), false);
    for (const auto& [t, id] : vocab) {
      vocab_r[id] = t;
      has_id[id] = true;
    }
    merges.reserve(merge_list.size());
    for (uint32_t rank = 0; rank < merge_list.size(); ++rank) {
      const auto& [a, b] = merge_list[rank];
      auto ia = vocab.find(a);
      if (ia == vocab.end()) return Err("merge token `{}` is not in the vocabulary", a);
      auto ib = vocab.find(b);
      if (ib == vocab.end()) return Err("merge token `{}` is not in the vocabulary", b);
      // The right part loses its prefix inside a word: with prefix "##", "un" and "##able" join to
      // "unable". An empty prefix matches too and strips nothing.
      std::string joined = a + (b.compare(0, prefix.size(), prefix) == 0 ? b.substr(prefix.size()) : b);
      auto in = vocab.find(joined);
      if (in == vocab.end()) return Err("merge token `{}` is not in the vocabulary", joined);
      // A pair listed twice keeps its first entry, which has the lower rank.
      merges.try_emplace(key(ia->second, ib->second), Merge{rank, in->second});
    }
    for (int b = 0; b < 256; ++b) {
      auto it = vocab.find(fmt::format("<0x{:02X}>", b));
      byte_ids[b] = it == vocab.end() ? int64_t(-1) : int64_t(it->second);  // not -1 made unsigned
    }
    // Checked once here because initial dereferences this lookup without testing it.
    if (unk_token && !vocab.contains(*unk_token))
      return Err("unknown token `{}` is not in the vocabulary", *unk_token);
    return Ok();
  }

  // A node of a doubly linked list laid out in a vector. A merged-away node is marked dead, not
  // erased, so the positions held by queued candidates stay valid.
  struct Symbol {
    uint32_t id;
    // Indices into the vector, with -1 at either end of the word.
    int32_t prev, next;
    bool alive;
  };

  // The initial symbols of a word: its characters with prefix and suffix.
  void initial(std::string_view w, std::vector<Symbol>& syms) const {
    int64_t unk = -1;  // a pending unknown token
    // The size before the push is the new index, so prev is one less, and -1 for the first symbol.
    // The loop at the end of initial sets next.
    auto push = [&](uint32_t id) { syms.push_back({id, static_cast<int32_t>(syms.size()) - 1, -1, true}); };
    auto flush_unk = [&] {
      if (unk >= 0) push(static_cast<uint32_t>(unk));
      unk = -1;
    };
    std::string buf;
    for (size_t i = 0; i < w.size();) {
      // The clamp keeps a cut-off last character inside the word, so last still becomes true for
      // it.
      size_t n = std::min(utf8_len(static_cast<unsigned char>(w[i])), w.size() - i);
      bool first = i == 0, last = i + n == w.size();
      std::string_view sv = w.substr(i, n);
      i += n;
      // With prefix "##" and suffix "</w>", "cat" is looked up as "c", "##a" and "##t</w>", and a
      // one-character word "a" as "a</w>".
      if ((!first && !prefix.empty()) || (last && !suffix.empty())) {
        buf.clear();
        if (!first) buf += prefix;
        buf += sv;
        if (last) buf += suffix;
        // The view points into buf, so it holds only until the next pass clears buf.
        sv = buf;
      }
      if (auto it = vocab.find(sv); it != vocab.end()) {
        flush_unk();
        push(it->second);
        continue;
      }
      if (byte_fallback) {
        bool all = true;
        // All or nothing: if one byte has no id, the whole piece goes on to the unknown token. A
        // prefix or suffix added above is spelled in bytes too.
        for (unsigned char c : sv) all &= byte_ids[c] >= 0;
        if (all) {
          flush_unk();
          for (unsigned char c : sv) push(static_cast<uint32_t>(byte_ids[c]));
          continue;
        }
      }
      // The unknown id is held back, not pushed, so that a run can share it. Three unknown
      // characters give one id with fuse_unk and three without. When unk_token is unset, the
      // character yields nothing.
      if (unk_token) {
        uint32_t id = vocab.find(*unk_token)->second;
        if (unk >= 0 && fuse_unk) continue;  // one unknown token for the run
        flush_unk();
        unk = id;
      }
    }
    flush_unk();
    // Written as k + 1 < size so that an empty list does not wrap around.
    for (size_t k = 0; k + 1 < syms.size(); ++k) syms[k].next = static_cast<int32_t>(k + 1);
  }

  // Repeatedly merges the best adjacent pair. The heap holds candidates by rank and position, and
  // each merge can add two more, one for each new neighbour pair.
  std::vector<uint32_t> merge_word(std::string_view w) const {
    std::vector<Symbol> syms;
    syms.reserve(w.size());
    initial(w, syms);
    struct Cand {
      uint32_t rank;
      int32_t pos;
      uint32_t new_id;
      // With std::greater this puts the lowest rank on top, and the leftmost position among equal
      // ranks.
      bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> queue;
    for (size_t k = 0; k + 1 < syms.size(); ++k)
      if (auto it = merges.find(key(syms[k].id, syms[k + 1].id)); it != merges.end())
        queue.push({it->second.rank, static_cast<int32_t>(k), it->second.new_id});
    // Candidates are not removed when their symbols change but checked when popped. In "abc" with
    // "b c" ranked before "a b", the entry for "a b" later finds "a" beside "bc" and is dropped
    // unless that pair gives the same new id.
    while (!queue.empty()) {
      Cand top = queue.top();
      queue.pop();
      Symbol& cur = syms[top.pos];
      if (!cur.alive || cur.next < 0) continue;
      Symbol& right = syms[cur.next];
      auto it = merges.find(key(cur.id, right.id));
      if (it == merges.end() || it->second.new_id != top.new_id) continue;  // a stale pair
      // The new id must be in place before the neighbour lookups below, which build their keys
      // from it.
      cur.id = top.new_id;
      right.alive = false;
      cur.next = right.next;
      if (cur.next >= 0) syms[cur.next].prev = top.pos;
      if (cur.prev >= 0)
        if (auto m = merges.find(key(syms[cur.prev].id, cur.id)); m != merges.end())
          queue.push({m->second.rank, cur.prev, m->second.new_id});
      if (cur.next >= 0)
        if (auto m = merges.find(key(cur.id, syms[cur.next].id)); m != merges.end())
          queue.push({m->second.rank, top.pos, m->second.new_id});
    }
    // The left symbol of a merge survives, so vector order is still text order.
    std::vector<uint32_t> ids;
    for (const auto& s : syms)
      if (s.alive) ids.push_back(s.id);
    return ids;
  }

  // Appends to out without clearing it, so the pieces of a text can be gathered by repeated calls.
  Status tokenize(std::string_view word, Encoding& out) const override {
    if (word.empty()) return Ok();
    auto emit = [&](const std::vector<uint32_t>& ids) {
      for (uint32_t id : ids) {
        out.ids.push_back(id);
        out.tokens.push_back(vocab_r[id]);
      }
    };
    // A word that is itself a token skips both the merging and the cache.
    if (ignore_merges)
      if (auto it = vocab.find(word); it != vocab.end()) {
        emit({it->second});
        return Ok();
      }
    {
      // The lock ends with this block, so merge_word runs without it. Two threads may then work
      // out the same word, and emplace keeps whichever result arrives first.
      std::lock_guard lk(cache_m);
      if (auto it = cache.find(word); it != cache.end()) {
        emit(it->second);
        return Ok();
      }
    }
    auto ids = merge_word(word);
    // Must come before the move into the cache below.
    emit(ids);
    std::lock_guard lk(cache_m);
    // Dropping everything at the cap keeps the map at 50000 entries or fewer without tracking
    // their age.
    if (cache.size() >= kCacheCap) cache.clear();
    cache.emplace(std::string(word), std::move(ids));
    return Ok();
  }

  std::optional<uint32_t> token_to_id(std::string_view t) const override {
    auto it = vocab.find(t);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
  // The pointer refers to the model's own table, so it is good only while the model lives.
  const std::string* id_to_token(uint32_t id) const override {
    return id < vocab_r.size() && has_id[id] ? &vocab_r[id] : nullptr;
  }
  size_t vocab_size() const override { return vocab.size(); }
};

}  // namespace

Result<std::unique_ptr<Model>> make_bpe(std::vector<std::pair<std::string, uint32_t>> vocab,
                                        std::vector<std::pair<std::string, std::string>> merges) {
  auto m = std::make_unique<Bpe>();
  m->vocab.reserve(vocab.size());
  // A token given twice keeps its last id.
  for (auto& [t, id] : vocab) m->vocab.insert_or_assign(std::move(t), id);
  TRY_STATUS(m->finish(std::move(merges)));
  return std::unique_ptr<Model>(std::move(m));
}

Result<std::unique_ptr<Model>> make_bpe_model(const JsonDoc& j) {
  auto m = std::make_unique<Bpe>();
  const auto& v = j.at("vocab");
  if (!v.is_object()) return Err("BPE vocab must be an object");
  m->vocab.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) m->vocab.emplace(it.key(), value<uint32_t>(it.value()));
  std::vector<std::pair<std::string, std::string>> merges;
  // Missing or null merges are accepted and leave a model that joins nothing.
  if (auto it = j.find("merges"); it != j.end() && !it->is_null()) {
    merges.reserve(it->size());
    size_t line = 0;
    for (const auto& e : *it) {
      ++line;
      if (e.is_string()) {
        const auto& s = e.get_ref<const std::string&>();
        // Splits at the first space, so "a b c" reads as "a" and "b c". The two-element array form
        // can carry tokens that contain spaces on the left side as well.
        size_t sp = s.find(' ');
        if (sp == std::string::npos) return Err("Merges text file invalid at line {}", line);
        merges.emplace_back(s.substr(0, sp), s.substr(sp + 1));
      } else if (e.is_array() && e.size() == 2) {
        merges.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
      } else {
        return Err("Merges text file invalid at line {}", line);
      }
    }
  }
  // An empty string counts as no unknown token.
  if (auto u = opt<std::string>(j, "unk_token", ""); !u.empty()) m->unk_token = u;
  m->prefix = opt<std::string>(j, "continuing_subword_prefix", "");
  m->suffix = opt<std::string>(j, "end_of_word_suffix", "");
  m->fuse_unk = opt(j, "fuse_unk", false);
  m->byte_fallback = opt(j, "byte_fallback", false);
  m->ignore_merges = opt(j, "ignore_merges", false);
  // Comes after the options because finish strips prefix and checks unk_token.
  TRY_STATUS(m->finish(std::move(merges)));
  return std::unique_ptr<Model>(std::move(m));
}

}  // namespace tokenizer::tok
