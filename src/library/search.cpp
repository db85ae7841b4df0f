#include "library/search.h"

#include <algorithm>
#include <map>

#include "core/state.h"
#include "runtimes/embedder.h"

namespace library {

namespace {
constexpr uint64_t kChunkOverhead = 30;
}

util::Json to_json(const Hit& h) {
  util::Json j = util::Json::object();
  j["docId"] = h.docId;
  j["title"] = h.title;
  j["source"] = h.source;
  j["kind"] = h.kind;
  j["language"] = h.language;
  j["chunk"] = h.chunk;
  j["text"] = h.text;
  j["page"] = h.page ? util::Json(*h.page) : util::Json(nullptr);
  j["pageEnd"] = h.pageEnd ? util::Json(*h.pageEnd) : util::Json(nullptr);
  j["heading"] = h.heading ? util::Json(*h.heading) : util::Json(nullptr);
  j["score"] = h.score;
  j["cosine"] = h.cosine;
  return j;
}

float dot(const float* a, const float* b) {
  // Eight independent sums let the compiler keep the loop in vector registers.
  float acc[8] = {};
  for (size_t i = 0; i < kDim; i += 8)
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

Hit make_hit(const LibDoc& doc, const Chunk& c, float score, float cosine) {
  Hit h{doc.id, doc.title, doc.source, doc.kind, doc.language, c.idx, c.text, c.page, c.pageEnd, std::nullopt, score, cosine};
  if (c.heading) {
    std::string_view hd = *c.heading;
    if (hd.starts_with(doc.title)) {
      hd.remove_prefix(doc.title.size());
      while (hd.starts_with(" › ")) hd.remove_prefix(std::string_view(" › ").size());
    }
    if (!hd.empty()) h.heading = std::string(hd);
  }
  return h;
}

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
  auto guard = st.embedder.lock();
  if (!guard) return Err(guard.error());
  if (guard->empty()) return Err("embedder-not-loaded");
  return (*guard)->embed(text);
}

size_t search_k(std::optional<uint64_t> k) {
  if (!k) return 8;
  return static_cast<size_t>(std::clamp<uint64_t>(*k, 1, 50));
}

std::vector<Hit> DomainLib::search_with(const std::vector<float>& q, std::string_view query, size_t k, float weight,
                                        float cap) const {
  if (q.size() != kDim || chunks.empty()) return {};
  std::map<std::string, const LibDoc*> ready;
  for (auto& d : docs)
    if (d.status == "ready") ready.emplace(d.id, &d);
  const size_t n = chunks.size();
  if (!words) {
    words.emplace();
    for (uint32_t i = 0; i < n; ++i)
      for (std::string_view w : word_runs(lc[i])) {
        auto& list = (*words)[std::string(w)];
        if (list.empty() || list.back() != i) list.push_back(i);
      }
  }
  // Per term, the chunks that hold it (ascending), found through the word
  // index and confirmed with the exact test; terms in CJK script are searched
  // in every chunk.
  struct Term {
    QueryTerm term;
    float factor;
    std::vector<uint32_t> in;
  };
  std::vector<Term> terms;
  for (auto& t : query_terms(query)) {
    std::vector<uint32_t> cand;
    bool exact = false;  // a term of one whole word: the index is the test
    if (has_cjk_term(t.text)) {
      for (uint32_t i = 0; i < n; ++i) cand.push_back(i);
    } else {
      bool first = true;
      auto runs = word_runs(t.text);
      exact = runs.size() == 1 && runs[0].size() == t.text.size();
      for (std::string_view run : runs) {
        auto it = words->find(std::string(run));
        if (it == words->end()) {
          cand.clear();
          break;
        }
        if (first) {
          cand = it->second;
          first = false;
        } else {
          std::vector<uint32_t> both;
          std::set_intersection(cand.begin(), cand.end(), it->second.begin(), it->second.end(), std::back_inserter(both));
          cand = std::move(both);
        }
      }
    }
    if (!exact) std::erase_if(cand, [&](uint32_t i) { return !term_in(lc[i], t.text); });
    if (cand.empty()) continue;
    float r = static_cast<float>(cand.size()) / static_cast<float>(n);
    float f = n < 4 ? 1.0f : r > 0.5f ? 0.0f : r > 0.2f ? 0.5f : 1.0f;
    terms.push_back({std::move(t), f, std::move(cand)});
  }
  struct Scored {
    size_t i;
    float score, cos;
  };
  std::vector<Scored> scored;
  for (size_t i = 0; i < n; ++i) {
    if (!ready.contains(chunks[i].doc)) continue;
    float cos = dot(q.data(), vectors.data() + i * kDim);
    float sum = 0;
    for (auto& t : terms)
      if (t.factor > 0 && std::binary_search(t.in.begin(), t.in.end(), static_cast<uint32_t>(i)))
        sum += t.factor * t.term.weight;
    scored.push_back({i, cos + std::min(sum * weight, cap), cos});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  if (scored.size() > k) scored.resize(k);
  std::vector<Hit> hits;
  for (auto& s : scored) hits.push_back(make_hit(*ready.at(chunks[s.i].doc), chunks[s.i], s.score, s.cos));
  return hits;
}

uint64_t ready_tokens(const DomainLib& lib) {
  std::map<std::string, bool> ready;
  for (auto& d : lib.docs) ready[d.id] = d.status == "ready";
  uint64_t sum = 0;
  for (auto& c : lib.chunks)
    if (ready[c.doc]) sum += approx_tokens(c.text) + kChunkOverhead;
  return sum;
}

std::vector<Hit> in_order(const DomainLib& lib, uint64_t budget,
                          const std::map<std::pair<std::string, uint32_t>, std::pair<float, float>>& scores) {
  std::vector<const LibDoc*> docs;
  for (auto& d : lib.docs)
    if (d.status == "ready") docs.push_back(&d);
  std::vector<std::vector<const Chunk*>> per(docs.size());
  for (size_t di = 0; di < docs.size(); ++di) {
    for (auto& c : lib.chunks)
      if (c.doc == docs[di]->id) per[di].push_back(&c);
    std::stable_sort(per[di].begin(), per[di].end(), [](auto* a, auto* b) { return a->idx < b->idx; });
  }
  std::vector<std::pair<size_t, const Chunk*>> taken;
  std::vector<size_t> next(docs.size(), 0);
  uint64_t total = 0;
  bool full = false;
  while (!full) {
    bool any = false;
    for (size_t di = 0; di < docs.size() && !full; ++di) {
      if (next[di] >= per[di].size()) continue;
      const Chunk* c = per[di][next[di]];
      uint64_t cost = approx_tokens(c->text) + kChunkOverhead;
      if (total + cost > budget) {
        full = true;
        break;
      }
      total += cost;
      taken.emplace_back(di, c);
      ++next[di];
      any = true;
    }
    if (!any) break;
  }
  std::stable_sort(taken.begin(), taken.end(), [](auto& a, auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->idx < b.second->idx;
  });
  std::vector<Hit> hits;
  for (auto& [di, c] : taken) {
    auto it = scores.find({docs[di]->id, c->idx});
    auto [s, cos] = it == scores.end() ? std::pair{0.0f, 0.0f} : it->second;
    hits.push_back(make_hit(*docs[di], *c, s, cos));
  }
  return hits;
}

}  // namespace library
