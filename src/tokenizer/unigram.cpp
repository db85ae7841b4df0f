// The Unigram model (SentencePiece): the segmentation of a word into
// vocabulary pieces with the highest total score (Viterbi over a trie),
// unknown stretches fused into one unknown token.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "tokenizer/parts.h"

namespace tokenizer::tok {

// Each job is a node plus the sorted range [lo, hi) of keys that share its first `depth` bytes,
// and a stack of jobs replaces recursion. For "ab", "ac" and "b" the root covers [0, 3) and gets
// the edges 'a' for [0, 2) and 'b' for [2, 3).
void ByteTrie::build(std::vector<std::pair<std::string, int32_t>> entries) {
  // Sorted by key (stable, so the first of equal keys wins), as indices.
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return entries[a].first < entries[b].first; });
  auto key = [&](size_t k) -> const std::string& { return entries[order[k]].first; };
  // Upper bound on the nodes: the root plus one per key byte, reached when no keys share a prefix.
  size_t total = 1;
  for (const auto& e : entries) total += e.first.size();
  nodes_.clear();
  nodes_.reserve(total);
  labels_.clear();
  labels_.reserve(total);
  targets_.clear();
  targets_.reserve(total);
  nodes_.push_back(Node{});
  struct Job {
    uint32_t node;
    size_t lo, hi, depth;
  };
  std::vector<Job> jobs{{0, 0, order.size(), 0}};
  while (!jobs.empty()) {
    Job j = jobs.back();
    jobs.pop_back();
    size_t lo = j.lo;
    // A key that ends at this depth sorts first in its range; later equal keys are dropped.
    if (lo < j.hi && key(lo).size() == j.depth) {
      nodes_[j.node].value = entries[order[lo]].second;
      while (lo < j.hi && key(lo).size() == j.depth) ++lo;
    }
    // This node's edges are appended together, so they stay contiguous.
    nodes_[j.node].first = static_cast<uint32_t>(labels_.size());
    for (size_t a = lo; a < j.hi;) {
      // Strings compare by unsigned byte, so with this cast the labels of a node come out in
      // ascending order, which the binary search in child() needs.
      auto c = static_cast<unsigned char>(key(a)[j.depth]);
      size_t b = a + 1;
      while (b < j.hi && static_cast<unsigned char>(key(b)[j.depth]) == c) ++b;
      auto child = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{});
      labels_.push_back(c);
      targets_.push_back(child);
      jobs.push_back({child, a, b, j.depth + 1});
      a = b;
    }
    nodes_[j.node].count = static_cast<uint32_t>(labels_.size()) - nodes_[j.node].first;
  }
}

// Answers the node reached over byte `c`, or -1 without such an edge. Short edge lists are
// scanned, longer ones searched by halves; a label and its target share the same index.
int32_t ByteTrie::child(uint32_t node, unsigned char c) const {
  const Node& n = nodes_[node];
  const unsigned char* b = labels_.data() + n.first;
  const unsigned char* e = b + n.count;
  if (n.count <= 8) {
    for (const unsigned char* p = b; p != e; ++p)
      if (*p == c) return static_cast<int32_t>(targets_[n.first + (p - b)]);
    return -1;
  }
  const unsigned char* p = std::lower_bound(b, e, c);
  if (p == e || *p != c) return -1;
  return static_cast<int32_t>(targets_[n.first + (p - b)]);
}

// Each match overwrites the one before, so this relies on prefixes() reporting shorter matches
// first.
std::optional<std::pair<size_t, int32_t>> ByteTrie::longest(std::string_view s) const {
  std::optional<std::pair<size_t, int32_t>> best;
  prefixes(s, [&](size_t len, int32_t v) { best.emplace(len, v); });
  return best;
}

namespace {

// Being transparent, it lets the maps be searched by string_view without building a string for
// each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Unigram : public Model {
 public:
  std::vector<std::string> pieces;
  std::vector<double> scores;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids;
  ByteTrie trie;
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;
  double unk_score = 0;  // lowest score minus the unknown penalty

  // Guards `cache` alone, which const tokenize calls change; the other fields stay as
  // make_unigram_model left them.
  mutable std::mutex cache_m;
  mutable std::unordered_map<std::string, std::vector<std::pair<uint32_t, std::string>>, StringHash, std::equal_to<>>
      cache;
  static constexpr size_t kCacheCap = 50000;
  static constexpr double kUnkPenalty = 10.0;

  // The best segmentation of `s` as (id, surface) pairs; unknown runs are
  // one entry with the unknown id.
  Result<std::vector<std::pair<uint32_t, std::string>>> segment(std::string_view s) const {
    // The best path found so far to one byte offset of the word: its total score, and the start
    // and id of its last piece.
    struct Best {
      double score = 0;
      int64_t start = -1;  // -1: not reached yet
      uint32_t id = 0;
    };
    std::vector<Best> best(s.size() + 1);
    best[0].start = 0;
    for (size_t at = 0; at < s.size();) {
      double here = best[at].score;
      // Clamped, so a character cut off at the end of the word cannot lead past `best`.
      size_t mblen = std::min(utf8_len(static_cast<unsigned char>(s[at])), s.size() - at);
      bool single = false;
      trie.prefixes(s.substr(at), [&](size_t len, int32_t id) {
        Best& t = best[at + len];
        double cand = scores[id] + here;
        // With scores a = -1, b = -2 and ab = -2.5, offset 2 first gets -2.5 from "ab", and the
        // later a + b = -3 does not replace it. On a tie the earlier start stays, that is, the
        // longer last piece.
        if (t.start < 0 || cand > t.score) t = {cand, static_cast<int64_t>(at), static_cast<uint32_t>(id)};
        if (len == mblen) single = true;
      });
      // A character without a piece of its own gets an unknown step. Thus every offset the loop
      // visits has been reached, and the walk back from the end always finds a start. Without an
      // unknown id this is an error even where a longer piece covers the character.
      if (!single) {
        if (!unk_id) return Err("Encountered an unknown token but `unk_id` is missing");
        Best& t = best[at + mblen];
        double cand = unk_score + here;
        if (t.start < 0 || cand > t.score) t = {cand, static_cast<int64_t>(at), *unk_id};
      }
      at += mblen;
    }
    std::vector<std::pair<uint32_t, std::string>> out;
    std::vector<std::string_view> unk_parts;  // an unknown run, collected backwards
    // The walk runs from the end, so the parts are joined in reverse: in "axyb" with x and y
    // unknown it collects y, then x, and emits "xy" as one entry.
    auto flush = [&] {
      if (unk_parts.empty()) return;
      std::string run;
      for (size_t k = unk_parts.size(); k-- > 0;) run += unk_parts[k];
      out.emplace_back(*unk_id, std::move(run));
      unk_parts.clear();
    };
    for (size_t end = s.size(); end > 0;) {
      const Best& b = best[end];
      auto start = static_cast<size_t>(b.start);
      std::string_view piece = s.substr(start, end - start);
      if (unk_id && b.id == *unk_id) {
        unk_parts.push_back(piece);
      } else {
        // The pending run lies after this piece in the text, so it must go out first to keep its
        // place once `out` is reversed.
        flush();
        out.emplace_back(b.id, std::string(piece));
      }
      end = start;
    }
    flush();
    std::reverse(out.begin(), out.end());
    return out;
  }

  Status tokenize(std::string_view word, Encoding& out) const override {
    if (word.empty()) return Ok();
    std::vector<std::pair<uint32_t, std::string>> seg;
    bool cached = false;
    {
      // The entry is copied under the lock, since another thread may clear the cache and the
      // surfaces are moved out of `seg` below.
      std::lock_guard lk(cache_m);
      if (auto it = cache.find(word); it != cache.end()) {
        seg = it->second;
        cached = true;
      }
    }
    if (!cached) {
      // Segmented without the lock, so two threads may do the same word twice; emplace then keeps
      // the first result. A failure returns here and is not cached.
      seg = TRY(segment(word));
      std::lock_guard lk(cache_m);
      if (cache.size() >= kCacheCap) cache.clear();
      cache.emplace(std::string(word), seg);
    }
    for (auto& [id, surface] : seg) {
      // A piece that is in the vocabulary keeps its id; an unknown run may
      // still be spelled with byte pieces.
      if (auto it = ids.find(surface); it != ids.end()) {
        out.ids.push_back(it->second);
        out.tokens.push_back(std::move(surface));
        continue;
      }
      if (byte_fallback) {
        // All or nothing: the bytes are gathered first, and one missing byte piece sends the whole
        // run to the unknown id. "é" is C3 A9 in UTF-8 and becomes <0xC3> and <0xA9>, two tokens.
        std::vector<uint32_t> bytes;
        for (unsigned char c : surface) {
          auto it = ids.find(fmt::format("<0x{:02X}>", c));
          if (it == ids.end()) break;
          bytes.push_back(it->second);
        }
        if (bytes.size() == surface.size()) {
          for (uint32_t b : bytes) {
            out.ids.push_back(b);
            out.tokens.push_back(pieces[b]);
          }
          continue;
        }
      }
      if (!unk_id) return Err("Encountered an unknown token but `unk_id` is missing");
      out.ids.push_back(*unk_id);
      out.tokens.push_back(std::move(surface));
    }
    return Ok();
  }

  std::optional<uint32_t> token_to_id(std::string_view t) const override {
    auto it = ids.find(t);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  // The pointer leads into `pieces` and is good only while the model lives.
  const std::string* id_to_token(uint32_t id) const override { return id < pieces.size() ? &pieces[id] : nullptr; }
  size_t vocab_size() const override { return pieces.size(); }
};

}  // namespace

// An id is the position in the vocab list, so `pieces` and `scores` must grow together, one entry
// for each item.
Result<std::unique_ptr<Model>> make_unigram_model(const JsonDoc& j) {
  auto m = std::make_unique<Unigram>();
  const auto& v = j.at("vocab");
  if (!v.is_array()) return Err("Unigram vocab must be a list of [piece, score]");
  if (v.empty()) return Err("EmptyVocabulary");
  m->pieces.reserve(v.size());
  m->scores.reserve(v.size());
  m->ids.reserve(v.size());
  std::vector<std::pair<std::string, int32_t>> entries;
  entries.reserve(v.size());
  double min_score = INFINITY;
  for (const auto& e : v) {
    if (!e.is_array() || e.size() != 2) return Err("Unigram vocab must be a list of [piece, score]");
    auto piece = e[0].get<std::string>();
    double score = e[1].get<double>();
    auto id = static_cast<uint32_t>(m->pieces.size());
    // A repeated piece keeps its first id here, as it does in the trie, but still takes a position
    // so that later ids do not shift.
    m->ids.emplace(piece, id);
    entries.emplace_back(piece, static_cast<int32_t>(id));
    m->pieces.push_back(std::move(piece));
    m->scores.push_back(score);
    min_score = std::min(min_score, score);
  }
  // Read after the vocabulary because the range check needs its size. When absent or null, the
  // model has no unknown token.
  if (auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
    auto id = value<uint64_t>(*it);
    if (id >= m->pieces.size()) return Err("Unigram `unk_id` {} is outside the vocabulary", id);
    m->unk_id = static_cast<uint32_t>(id);
  }
  m->byte_fallback = opt(j, "byte_fallback", false);
  // Below every real score: with a lowest score of -14.5 an unknown step costs -24.5.
  m->unk_score = min_score - Unigram::kUnkPenalty;
  m->trie.build(std::move(entries));
  return std::unique_ptr<Model>(std::move(m));
}

}  // namespace tokenizer::tok
