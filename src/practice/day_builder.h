// The day builder: one deterministic set of exercises per local date, from
// the usage log, the knowledge store's mistakes and terms, recently missed
// words and the built-in material that fills every slot history cannot.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/hash.h"
#include "knowledge/records.h"
#include "practice/records.h"
#include "practice/usage.h"

namespace practice {

using util::fnv1a;

// xorshift64 (13, 7, 17); every draw of one build comes from one of these.
struct Rng {
  uint64_t state = 1;

  // Seeded from the FNV-1a hash of `text` with its lowest bit set.
  static Rng seeded(std::string_view text) { return Rng{fnv1a(text) | 1}; }
  uint64_t next();
  template <class T>
  void shuffle(std::vector<T>& v) {
    if (v.size() < 2) return;
    for (size_t k = v.size() - 1; k >= 1; --k) std::swap(v[k], v[next() % (k + 1)]);
  }
};

struct LevelProfile {
  size_t target_words;       // preferred sentence length
  size_t passage_min_words;  // bounds of a history passage
  size_t passage_max_words;
  size_t sentence_min_words;  // bounds of a dictation sentence
  size_t sentence_max_words;
};
LevelProfile level_profile(std::string_view level);

// One history sentence.
struct Cand {
  std::string text;               // one English sentence
  std::string origin;             // the usage entry's kind
  std::optional<std::string> vi;  // its Vietnamese counterpart
  uint64_t when = 0;              // the entry's time, Unix seconds
  bool from_vi = false;           // translated from what the user said in Vietnamese
};

struct BuildInput {
  std::string date;                          // YYYY-MM-DD
  std::string level;                         // easy, medium or hard
  std::string voice;                         // the settings voice
  std::vector<UsageEntry> usage;             // file order
  std::vector<knowledge::Mistake> mistakes;  // store order
  std::vector<knowledge::Term> terms;
  std::set<std::string> recent;              // keys of the previous 10 days
  std::vector<std::string> missed;           // cleaned, newest first
  uint64_t now = 0;                          // Unix seconds
};

struct StarterPair {
  std::string_view en, vi;
};
struct StarterPassage {
  std::string_view text, question;
  std::array<std::string_view, 3> options;
  uint64_t answer;
};
extern const std::array<StarterPair, 30> STARTER_PAIRS;
extern const std::array<StarterPassage, 5> STARTER_PASSAGES;
extern const std::array<StarterPair, 10> SAY_IT_PAIRS;  // (English, Vietnamese)

Day build_day(const BuildInput& in);

// Keys of every sentence of the stored days before `date`.
std::set<std::string> recent_keys(const fs::path& dir, std::string_view date, int days);

struct Prepared {
  Day day;
  bool built = false;  // this call built it
};
// The stored day of `date`, or a new one; never fails.
Prepared prepare_day(const fs::path& dir, std::string_view date, const std::optional<std::string>& level,
                     bool rebuild);

}  // namespace practice
