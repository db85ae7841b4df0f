// Library search: cosine of the stored vectors plus a capped bonus for the
// question's words (rare words count more), the reading order within a
// token budget, and the wording of a passage's place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/store.h"

namespace state { struct AppState; }

namespace library {

struct Hit {
  std::string docId, title, source, kind, language;
  uint32_t chunk = 0;
  std::string text;
  std::optional<uint32_t> page, pageEnd;
  std::optional<std::string> heading;  // without the document title
  float score = 0, cosine = 0;
};
util::Json to_json(const Hit& h);

Hit make_hit(const LibDoc& doc, const Chunk& c, float score, float cosine);
std::string location(const Hit& h);
Result<std::vector<float>> embed_query(const state::AppState& st, std::string_view text);
// Hits of `library_search` for an optional k: 8 by default, 1 to 50.
size_t search_k(std::optional<uint64_t> k);

// The dot product of two rows of kDim floats.
float dot(const float* a, const float* b);

// The ranking of one question over a domain: query terms and their weights
// in the domain found once, then any chunk scored as search_with scores it.
class Ranking {
 public:
  Ranking(const DomainLib& lib, const std::vector<float>& q, std::string_view query, float weight, float cap);
  // The best `k` chunks of ready documents, best first, equal scores in
  // stored order.
  std::vector<Hit> top(size_t k) const;
  // Score and cosine of chunk i.
  std::pair<float, float> score(size_t i) const;

 private:
  struct Term {
    QueryTerm term;
    float factor;
    std::vector<uint32_t> in;  // chunks holding it, ascending
  };
  const DomainLib& lib_;
  const std::vector<float>& q_;
  float weight_, cap_;
  std::map<std::string, const LibDoc*, std::less<>> ready_;
  std::vector<Term> terms_;
};

// Estimated tokens of the ready chunks; the count stops once it is above
// `stop_above`.
uint64_t ready_tokens(const DomainLib& lib, uint64_t stop_above = UINT64_MAX);
std::vector<Hit> in_order(const DomainLib& lib, uint64_t budget,
                          const std::map<std::pair<std::string, uint32_t>, std::pair<float, float>>& scores);
// The same with score and cosine of a chunk (by position) asked of `score`.
std::vector<Hit> in_order(const DomainLib& lib, uint64_t budget,
                          const std::function<std::pair<float, float>(size_t)>& score);

}  // namespace library
