/*
 * Ranks a domain's stored chunks against a question and turns the chosen ones into hits. A query
 * vector from embed_query goes into Ranking, whose constructor settles the ready documents and
 * term weights once; score then adds a capped word bonus to the dot product, and top sorts by that
 * sum. in_order takes another path: it ignores rank and fills a token budget from the start of
 * each ready document, using scores only as labels. Both paths end in make_hit. Nothing here locks
 * the domain, and Ranking keeps references and pointers into it, so it must stay unchanged
 * meanwhile.
 */
#include "library/search.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/state.h"
#include "runtimes/embedder.h"
#include "util/record.h"

namespace library {

namespace {
// Added per chunk in both ready_tokens and in_order, so that a total from one can be compared with
// a budget given to the other.
constexpr uint64_t kChunkOverhead = 30;
}

namespace {
constexpr util::Field<Hit> kHitFields[] = {
    util::write_only<&Hit::docId>("docId"),
    util::write_only<&Hit::title>("title"),
    util::write_only<&Hit::source>("source"),
    util::write_only<&Hit::kind>("kind"),
    util::write_only<&Hit::language>("language"),
    util::write_only<&Hit::chunk>("chunk"),
    util::write_only<&Hit::text>("text"),
    util::write_only<&Hit::page>("page"),
    util::write_only<&Hit::pageEnd>("pageEnd"),
    util::write_only<&Hit::heading>("heading"),
    util::write_only<&Hit::score>("score"),
    util::write_only<&Hit::cosine>("cosine"),
};
}  // namespace

util::Json to_json(const Hit& h) { return util::write_record(h, kHitFields); }

float dot(const float* a, const float* b) {
  // Eight independent sums let the compiler keep the loop in vector registers.
  float acc[8] = {};
  // Steps by eight with no tail loop: kDim must be a multiple of 8, or this reads past both rows.
  for (size_t i = 0; i < kDim; i += 8)
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

Hit make_hit(const LibDoc& doc, const Chunk& c, float score, float cosine) {
  // Filled by position, so the order must follow the declaration of Hit; two swapped strings would
  // still compile.
  Hit h{doc.id, doc.title, doc.source, doc.kind, doc.language, c.idx, c.text, c.page, c.pageEnd, std::nullopt, score, cosine};
  if (c.heading) {
    std::string_view hd = *c.heading;
    // With the title "Manual", the heading "Manual › Setup › Ports" becomes "Setup › Ports"; a
    // heading equal to the title leaves none.
    if (hd.starts_with(doc.title)) {
      hd.remove_prefix(doc.title.size());
      while (hd.starts_with(" › ")) hd.remove_prefix(std::string_view(" › ").size());
    }
    if (!hd.empty()) h.heading = std::string(hd);
  }
  return h;
}

// Pages 3 to 5 under "Setup" give "pp. 3–5, Setup"; an end page equal to the first gives "p. 3".
// Without page and heading the result is empty.
std::string location(const Hit& h) {
  std::string out;
  if (h.page) {
    if (h.pageEnd && *h.pageEnd != *h.page) out = fmt::format("pp. {}–{}", *h.page, *h.pageEnd);
    else out = fmt::format("p. {}", *h.page);
  }
  if (h.heading && !h.heading->empty()) {
    if (!out.empty()) out += ", ";
    out += *h.heading;
  }
  return out;
}

Result<std::vector<float>> embed_query(const state::AppState& st, std::string_view text) {
  // The guard lives until the return, so the embedder stays locked while it embeds.
  auto guard = st.embedder.lock();
  if (!guard) return Err(guard.error());
  if (guard->empty()) return Err("embedder-not-loaded");
  return (*guard)->embed(text);
}

size_t search_k(std::optional<uint64_t> k) {
  if (!k) return 8;
  return static_cast<size_t>(std::clamp<uint64_t>(*k, 1, 50));
}

Ranking::Ranking(const DomainLib& lib, const std::vector<float>& q, std::string_view query, float weight, float cap)
    : lib_(lib), q_(q), weight_(weight), cap_(cap) {
  // Leaves ready_ empty, which makes top return no hits.
  if (q.size() != kDim || lib.chunks.empty()) return;
  for (auto& d : lib.docs)
    if (d.status == "ready") ready_.emplace(d.id, &d);
  const size_t n = lib.chunks.size();
  lib.ensure_words();
  // Per term, the chunks that hold it (ascending), found through the word
  // index and confirmed with the exact test; terms in CJK script are searched
  // in every chunk.
  for (auto& t : query_terms(query)) {
    std::vector<uint32_t> cand;
    bool exact = false;  // a term of one whole word: the index is the test
    if (has_cjk_term(t.text)) {
      for (uint32_t i = 0; i < n; ++i) cand.push_back(i);
    } else {
      bool first = true;
      auto runs = word_runs(t.text);
      // An index match on several runs, or on part of a term, shows only that the words occur in
      // the chunk, so such terms still need term_in below.
      exact = runs.size() == 1 && runs[0].size() == t.text.size();
      for (std::string_view run : runs) {
        auto it = lib.words->find(std::string(run));
        // One run missing from the index rules the term out for the whole domain.
        if (it == lib.words->end()) {
          cand.clear();
          break;
        }
        if (first) {
          cand = it->second;
          first = false;
        } else {
          std::vector<uint32_t> both;
          // Needs both lists ascending, as index_words builds them; the result stays ascending,
          // which the binary search in score relies on.
          std::set_intersection(cand.begin(), cand.end(), it->second.begin(), it->second.end(), std::back_inserter(both));
          cand = std::move(both);
        }
      }
    }
    if (!exact) std::erase_if(cand, [&](uint32_t i) { return !term_in(lib.lc[i], t.text); });
    if (cand.empty()) continue;
    float r = static_cast<float>(cand.size()) / static_cast<float>(n);
    // Of 100 chunks, a term in 10 counts fully, in 30 half, in 60 not at all. Below 4 chunks the
    // share says too little: one chunk of two is already 0.5.
    float f = n < 4 ? 1.0f : r > 0.5f ? 0.0f : r > 0.2f ? 0.5f : 1.0f;
    if (f > 0) terms_.push_back({std::move(t), f, std::move(cand)});
  }
}

std::pair<float, float> Ranking::score(size_t i) const {
  if (q_.size() != kDim || i >= lib_.chunks.size()) return {0, 0};
  float cos = dot(q_.data(), lib_.vectors.data() + i * kDim);
  float sum = 0;
  for (auto& t : terms_)
    if (std::binary_search(t.in.begin(), t.in.end(), static_cast<uint32_t>(i))) sum += t.factor * t.term.weight;
  // With a cosine of 0.60, a sum of 1.5, weight 0.04 and cap 0.05, the bonus 0.06 is cut to 0.05
  // and the score is 0.65.
  return {cos + std::min(sum * weight_, cap_), cos};
}

std::vector<Hit> Ranking::top(size_t k) const {
  if (ready_.empty()) return {};
  struct Scored {
    size_t i;
    float score, cos;
    const LibDoc* doc;
  };
  std::vector<Scored> scored;
  const LibDoc* doc = nullptr;
  const std::string* doc_id = nullptr;  // chunks of one document lie together
  for (size_t i = 0; i < lib_.chunks.size(); ++i) {
    // Looks the document up only when the id changes; interleaved documents would cost more
    // lookups but give the same hits.
    if (!doc_id || lib_.chunks[i].doc != *doc_id) {
      doc_id = &lib_.chunks[i].doc;
      auto it = ready_.find(*doc_id);
      doc = it == ready_.end() ? nullptr : it->second;
    }
    if (!doc) continue;
    auto [s, cos] = score(i);
    scored.push_back({i, s, cos, doc});
  }
  // A total order even for NaN, where a plain > would break what the sort requires of its
  // comparison.
  auto better = [](const Scored& a, const Scored& b) { return std::strong_order(a.score, b.score) > 0; };
  std::stable_sort(scored.begin(), scored.end(), better);
  if (scored.size() > k) scored.resize(k);
  std::vector<Hit> hits;
  for (auto& s : scored) hits.push_back(make_hit(*s.doc, lib_.chunks[s.i], s.score, s.cos));
  return hits;
}

std::vector<Hit> DomainLib::search_with(const std::vector<float>& q, std::string_view query, size_t k, float weight,
                                        float cap) const {
  return Ranking(*this, q, query, weight, cap).top(k);
}

uint64_t ready_tokens(const DomainLib& lib, uint64_t stop_above) {
  std::unordered_map<std::string_view, bool> ready;
  for (auto& d : lib.docs) ready[d.id] = d.status == "ready";
  uint64_t sum = 0;
  for (auto& c : lib.chunks) {
    // Tested before adding, so the result can pass the limit by one chunk: at 70 tokens each and a
    // limit of 100, it stops at 140.
    if (sum > stop_above) break;
    if (auto it = ready.find(c.doc); it != ready.end() && it->second) sum += approx_tokens(c.text) + kChunkOverhead;
  }
  return sum;
}

std::vector<Hit> in_order(const DomainLib& lib, uint64_t budget,
                          const std::map<std::pair<std::string, uint32_t>, std::pair<float, float>>& scores) {
  return in_order(lib, budget, [&](size_t i) {
    // Keyed by document id and chunk idx, not by position; a chunk without an entry gets zeros.
    auto it = scores.find({lib.chunks[i].doc, lib.chunks[i].idx});
    return it == scores.end() ? std::pair{0.0f, 0.0f} : it->second;
  });
}

std::vector<Hit> in_order(const DomainLib& lib, uint64_t budget,
                          const std::function<std::pair<float, float>(size_t)>& score) {
  std::vector<const LibDoc*> docs;
  std::unordered_map<std::string_view, size_t> number;
  for (auto& d : lib.docs)
    if (d.status == "ready" && number.emplace(d.id, docs.size()).second) docs.push_back(&d);
  std::vector<std::vector<size_t>> per(docs.size());
  for (size_t i = 0; i < lib.chunks.size(); ++i)
    if (auto it = number.find(lib.chunks[i].doc); it != number.end()) per[it->second].push_back(i);
  // Stored position need not follow idx, and the rounds below must take each document from its
  // beginning.
  for (auto& list : per)
    std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) { return lib.chunks[a].idx < lib.chunks[b].idx; });
  std::vector<std::pair<size_t, size_t>> taken;  // (document number, chunk position)
  std::vector<size_t> next(docs.size(), 0);
  uint64_t total = 0;
  bool full = false;
  // Each round takes one chunk per document, so a tight budget is shared among documents instead
  // of being spent on the first.
  while (!full) {
    bool any = false;
    for (size_t di = 0; di < docs.size() && !full; ++di) {
      if (next[di] >= per[di].size()) continue;
      size_t ci = per[di][next[di]];
      uint64_t cost = approx_tokens(lib.chunks[ci].text) + kChunkOverhead;
      // The first chunk that does not fit ends the selection, even if a later one would. With
      // budget 200, A costing 80 and 80 and B 70, A1 and B1 make 150 and A2 stops it.
      if (total + cost > budget) {
        full = true;
        break;
      }
      total += cost;
      taken.emplace_back(di, ci);
      ++next[di];
      any = true;
    }
    if (!any) break;
  }
  // Rounds leave A1, B1, A2; readers get A1, A2, B1.
  std::stable_sort(taken.begin(), taken.end(), [&](auto& a, auto& b) {
    return a.first != b.first ? a.first < b.first : lib.chunks[a.second].idx < lib.chunks[b.second].idx;
  });
  std::vector<Hit> hits;
  for (auto& [di, ci] : taken) {
    auto [s, cos] = score(ci);
    hits.push_back(make_hit(*docs[di], lib.chunks[ci], s, cos));
  }
  return hits;
}

}  // namespace library
