// Ranking the pool against a topic and choosing the outline's material.
#include <algorithm>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "projects/blog.h"
#include "util/text.h"

namespace blog {

namespace {

// Floats in their total order, so a NaN cannot break the sort.
int64_t total_key(float f) {
  // For negative floats a larger magnitude means larger bits, so the lower 31 bits are flipped to
  // turn the order round. -1 becomes -1065353217 and -2 becomes -1073741825, which puts -1 above
  // -2 as it should be.
  auto bits = static_cast<int32_t>(std::bit_cast<uint32_t>(f));
  return bits < 0 ? static_cast<int64_t>(bits ^ 0x7FFFFFFF) : bits;
}

void sort_best_first(Ranked& r) {
  // The sort is stable, so items with equal scores keep their order in the pool, where journal
  // entries stand before documents.
  std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return total_key(a.second) > total_key(b.second); });
}

bool is_doc(const Source& s) { return s.kind == "doc"; }

}  // namespace

// Reads only as far as the shorter vector, so different lengths don't run past the end and an
// empty vector gives 0.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0, n = std::min(a.size(), b.size()); i < n; ++i) s += a[i] * b[i];
  return s;
}

Ranked rank(const Pool& pool, const std::vector<float>& query, const std::vector<std::string>& terms,
            std::optional<uint64_t> since) {
  Ranked out;
  for (size_t i = 0; i < pool.sources.size(); ++i) {
    const auto& s = pool.sources[i];
    // Documents pass whatever the period, because `since` applies to journal entries only.
    if (since && !is_doc(s) && s.ts < *since) continue;
    std::string lower = util::to_lower(s.text);
    size_t hits = 0;
    // Terms are matched as plain parts of the lowered text, so they must be in lower case, as
    // topic_words returns them.
    for (const auto& t : terms)
      if (lower.find(t) != std::string::npos) ++hits;
    // Each term found adds 0.03, up to 0.12 for four, which can reorder close scores without
    // outweighing the vectors.
    out.emplace_back(i, dot(query, pool.vecs[i]) + 0.03f * static_cast<float>(std::min<size_t>(hits, 4)));
  }
  // Document chunks borrow from the best chunk of their document.
  std::unordered_map<std::string, float> best;
  for (const auto& [i, score] : out) {
    const auto& s = pool.sources[i];
    if (!is_doc(s)) continue;
    auto [it, fresh] = best.emplace(s.ref, score);
    if (!fresh) it->second = std::max(it->second, score);
  }
  // Runs after the best scores are complete. A chunk at 0.5 in a document whose best is 0.8 rises
  // to 0.35 + 0.24 = 0.59, while the best chunk keeps its 0.8.
  for (auto& [i, score] : out)
    if (is_doc(pool.sources[i])) score = 0.7f * score + 0.3f * best[pool.sources[i].ref];
  sort_best_first(out);
  return out;
}

// Expects the candidates best first. At most four chunks of one document get in, so a long one
// can't fill the list.
std::vector<size_t> select_for_topic(const Pool& pool, const Ranked& candidates, size_t limit) {
  std::vector<size_t> chosen;
  std::unordered_map<std::string, size_t> per_doc;
  std::unordered_set<size_t> taken;
  for (const auto& [i, score] : candidates) {
    if (chosen.size() >= limit) break;
    if (taken.contains(i)) continue;
    const auto& s = pool.sources[i];
    if (is_doc(s)) {
      if (per_doc[s.ref] >= 4) continue;
      ++per_doc[s.ref];
    }
    chosen.push_back(i);
    taken.insert(i);
  }
  // A post about a project is told from its journal: keep a share of it.
  size_t want = std::min<size_t>(limit / 3, 7);
  size_t journal = static_cast<size_t>(
      std::count_if(chosen.begin(), chosen.end(), [&](size_t i) { return !is_doc(pool.sources[i]); }));
  if (journal >= want) return chosen;
  std::vector<size_t> extra;
  for (const auto& [i, score] : candidates) {
    if (journal + extra.size() >= want) break;
    if (!taken.contains(i) && !is_doc(pool.sources[i]) &&
        std::find(extra.begin(), extra.end(), i) == extra.end())
      extra.push_back(i);
  }
  for (size_t i : extra) {
    // Each extra entry replaces the last document chunk, the weakest one, so the number of items
    // stays the same. The entry goes to the end, so the result is no longer strictly in order of
    // score.
    for (size_t k = chosen.size(); k-- > 0;)
      if (is_doc(pool.sources[chosen[k]])) {
        chosen.erase(chosen.begin() + static_cast<ptrdiff_t>(k));
        break;
      }
    chosen.push_back(i);
  }
  return chosen;
}

// Keeps plain ASCII words of at least four characters that aren't stop words, in lower case. Dots
// inside a word stay and those at its ends go: "Split blog_rank.cpp." gives "split" and
// "blog_rank.cpp". A word with Vietnamese accents is dropped whole.
std::vector<std::string> topic_words(std::string_view topic) {
  static const std::unordered_set<std::string> stop = {
      "sang", "theo", "cung", "with", "from", "into",  "that",  "this",  "what",  "when",
      "have", "will", "post", "blog", "trong", "thanh", "nhung", "about", "using"};
  std::vector<std::string> out;
  std::u32string piece;
  auto flush = [&] {
    std::u32string_view p = piece;
    while (!p.empty() && p.front() == U'.') p.remove_prefix(1);
    while (!p.empty() && p.back() == U'.') p.remove_suffix(1);
    bool ascii = std::all_of(p.begin(), p.end(), [](char32_t c) { return c < 0x80; });
    std::string w = util::to_lower(util::encode_utf8(p));
    if (p.size() >= 4 && ascii && !stop.contains(w)) out.push_back(std::move(w));
    piece.clear();
  };
  for (char32_t c : util::decode_utf8(topic)) {
    if (util::is_alphanumeric(c) || c == U'_' || c == U'.') piece += c;
    else flush();
  }
  // The last word has no separator behind it and would be lost without this call.
  flush();
  return out;
}

std::vector<size_t> choose_material(const Pool& pool, const Ranked& ranked, const std::vector<std::string>& words) {
  if (ranked.empty()) return {};
  // `ranked` must be sorted best first, since all the thresholds below are shares of this score.
  const float best = ranked[0].second;
  std::vector<std::pair<size_t, float>> head;
  for (size_t k = 0; k < ranked.size(); ++k)
    if (k < 6 || ranked[k].second >= 0.85f * best) head.push_back(ranked[k]);

  std::vector<std::string> search;
  for (const auto& s : pool.sources) search.push_back(util::to_lower(s.title + " " + s.text));

  // The rarest topic word that is not everywhere anchors the choice.
  std::optional<std::string> anchor;
  size_t anchor_df = 0;
  // The share is taken over the whole pool, entries outside the period included. With 40 items the
  // bound is 12: a word in 20 of them is passed over, and one in 3 beats one in 9. On a tie the
  // earlier topic word stays.
  for (const auto& w : words) {
    size_t df = static_cast<size_t>(
        std::count_if(search.begin(), search.end(), [&](const std::string& t) { return has_word(t, w); }));
    if (df > 0 && static_cast<double>(df) < 0.3 * static_cast<double>(pool.sources.size()) &&
        (!anchor || df < anchor_df)) {
      anchor = w;
      anchor_df = df;
    }
  }
  std::unordered_set<std::string> anchored_docs;
  if (anchor)
    for (size_t i = 0; i < pool.sources.size(); ++i)
      if (is_doc(pool.sources[i]) && has_word(search[i], *anchor)) anchored_docs.insert(pool.sources[i].ref);
  // A document chunk qualifies when any chunk of its document has the anchor word; a journal piece
  // has to contain it itself. Without an anchor everything qualifies.
  auto qualifies = [&](size_t i) {
    if (!anchor) return true;
    return has_word(search[i], *anchor) || (is_doc(pool.sources[i]) && anchored_docs.contains(pool.sources[i].ref));
  };

  Ranked selection;
  std::unordered_set<size_t> in;
  for (size_t k = 0; k < head.size(); ++k) {
    // The best three get in regardless. The rest of the head needs the anchor, and may take the
    // selection past eight, in which case the loop below adds nothing.
    if (k < 3 || (anchor && qualifies(head[k].first))) {
      selection.push_back(head[k]);
      in.insert(head[k].first);
    }
  }
  for (const auto& [i, score] : ranked) {
    if (selection.size() >= 8 || score < 0.7f * best) break;
    if (qualifies(i) && in.insert(i).second) selection.emplace_back(i, score);
  }
  return select_for_topic(pool, selection, 22);
}

}  // namespace blog
