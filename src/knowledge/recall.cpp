/*
 * Chooses which stored memories to show and saves new ones. A small core set is picked by kind and
 * age alone; recall ranks the remaining memories against a query, so the two results do not
 * overlap for the same store content. Recall copies its candidates out of the store first, then
 * embeds and reads vectors without the store lock. Saving refuses texts that are already known and
 * drops the vector of a memory whose text it replaced.
 */
#include "knowledge/recall.h"

#include <algorithm>
#include <unordered_set>

#include "knowledge/internal.h"
#include "knowledge/lookup.h"
#include "knowledge/store.h"
#include "knowledge/vectors.h"
#include "util/text.h"

namespace knowledge {

namespace {

// Lower ranks come first; any kind other than the two named here shares the last rank.
int kind_rank(std::string_view kind) {
  if (kind == "style") return 0;
  if (kind == "preference") return 1;
  return 2;
}

// Positions of the core memories in the store, in the order they are shown.
std::vector<size_t> core_positions(const Store& s) {
  std::vector<size_t> pos(s.memories.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = i;
  auto& m = s.memories;
  // The first sort decides who gets in: by kind, then newest first, so the cut to ten drops the
  // oldest of the last kinds.
  std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) {
    int ra = kind_rank(m[a].kind), rb = kind_rank(m[b].kind);
    if (ra != rb) return ra < rb;
    if (m[a].created != m[b].created) return m[a].created > m[b].created;
    return a > b;
  });
  if (pos.size() > 10) pos.resize(10);
  // The second sort sets the display order: the kinds stay grouped, but each now runs from oldest
  // to newest.
  std::sort(pos.begin(), pos.end(), [&](size_t a, size_t b) {
    int ra = kind_rank(m[a].kind), rb = kind_rank(m[b].kind);
    if (ra != rb) return ra < rb;
    if (m[a].created != m[b].created) return m[a].created < m[b].created;
    return a < b;
  });
  return pos;
}

}  // namespace

std::vector<Memory> core_memories() {
  return with([](const Store& s) {
    std::vector<Memory> out;
    for (size_t i : core_positions(s)) out.push_back(s.memories[i]);
    return out;
  });
}

std::vector<Memory> recall_memories(std::string_view query, size_t k) {
  std::vector<Memory> others = with([](const Store& s) {
    std::vector<size_t> core = core_positions(s);
    // The views point into the store's own ids, so this set must not outlive the lambda.
    std::unordered_set<std::string_view> core_ids;
    for (size_t i : core) core_ids.insert(s.memories[i].id);
    std::vector<Memory> out;
    for (const auto& m : s.memories)
      if (!core_ids.contains(m.id)) out.push_back(m);
    return out;
  });
  // Returns before the query is embedded, so a call that can yield nothing does no such work.
  if (k == 0 || others.empty()) return {};

  std::optional<std::vector<float>> q;
  if (util::count_words(query) >= 2) q = embed_now(query);
  auto qwords = key_words(query);
  size_t K = qwords.size();

  // Judged by vector when both sides have one; else by shared key words.
  enum class By { Vector, Words, Rejected };
  struct Judged {
    By by = By::Words;
    float score = 0;
  };
  // Each entry starts as Words and stays so when the memory or the query has no vector; the loop
  // after the vectors lock settles those.
  std::vector<Judged> judged(others.size());
  bool all_have = true;
  detail::with_vectors([&](const detail::VectorMap& vm) {
    for (size_t i = 0; i < others.size(); ++i) {
      auto it = vm.find(others[i].id);
      if (it == vm.end()) all_have = false;
      if (it == vm.end() || !q) continue;
      const auto& v = it->second;
      size_t n = std::min(v.size(), q->size());
      float d = detail::dot(v, *q);
      if (n == 0 || d < 0.5f) judged[i] = {By::Rejected, 0};
      else judged[i] = {By::Vector, 1 + d};
    }
  });
  for (size_t i = 0; i < others.size(); ++i) {
    if (judged[i].by != By::Words) continue;
    size_t overlap = 0;
    for (const auto& w : key_words(others[i].text)) overlap += qwords.contains(w);
    // A query with five or more key words needs two in common, since one may be chance. Without
    // key words nothing passes.
    bool keep = K >= 5 ? overlap >= 2 : overlap >= 1;
    judged[i] = keep ? Judged{By::Words, static_cast<float>(overlap) / 10.0f} : Judged{By::Rejected, 0};
  }
  if (!all_have && embedder_loaded()) index_in_background();

  std::vector<size_t> kept;
  for (size_t i = 0; i < others.size(); ++i)
    if (judged[i].by != By::Rejected) kept.push_back(i);
  std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) {
    if (judged[a].score != judged[b].score) return judged[a].score > judged[b].score;
    return others[a].created > others[b].created;
  });
  if (kept.size() > k) kept.resize(k);
  std::vector<Memory> out;
  for (size_t i : kept) out.push_back(std::move(others[i]));
  return out;
}

Result<std::optional<Memory>> save_auto_memory(std::string_view text, std::string_view kind,
                                               std::optional<std::string_view> update_id) {
  std::string t(util::trim(text));
  // An empty result without an error means nothing was saved, here and for a duplicate.
  if (t.empty()) return std::optional<Memory>{};
  std::string norm = normalize(t);
  bool text_changed = false;
  std::string updated;
  auto r = with_mut([&](Store& s) -> std::optional<Memory> {
    for (const auto& m : s.memories)
      if (normalize(m.text) == norm) return std::nullopt;
    // An update keeps the id and the kind. An id that is not found falls through, and the text is
    // added as a new memory.
    if (update_id) {
      for (auto& m : s.memories) {
        if (m.id != *update_id) continue;
        text_changed = m.text != t;
        updated = m.id;
        m.text = t;
        m.created = now();
        m.origin = "auto";
        return m;
      }
    }
    Memory m;
    m.id = new_id();
    m.text = t;
    m.kind = kind;
    m.origin = "auto";
    m.created = now();
    s.memories.push_back(m);
    return m;
  });
  // The old vector stands for the old text.
  if (text_changed) detail::drop_vectors({updated});
  return r;
}

std::vector<Memory> save_auto_memories(const std::vector<MemoryPick>& picks) {
  std::vector<Memory> out;
  for (const auto& p : picks) {
    std::optional<std::string_view> id;
    if (p.update_id) id = *p.update_id;
    // Each pick is its own edit, so a later pick that repeats an earlier one is found as a
    // duplicate. Failed picks are skipped and the others still go in.
    auto r = save_auto_memory(p.text, p.kind, id);
    if (r && *r) out.push_back(std::move(**r));
  }
  return out;
}

}  // namespace knowledge
