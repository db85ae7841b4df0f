// Answer scoring: word alignment of an answer against the target sentence,
// word marks, the 0-100 score, the pace of spoken answers and meaning for
// "say it" answers; and the feedback record every check answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "practice/records.h"
#include "util/text.h"

namespace practice {

namespace text {

// Edit distance in Unicode characters.
size_t lev(std::string_view a, std::string_view b);
// A near miss: plural/possessive forms, or one or two slips in a long word.
bool close(std::string_view a, std::string_view b);

struct Op {
  enum Kind { exact, close, replace, miss, extra };
  std::optional<size_t> target;  // index into the target tokens
  Kind kind;
  std::optional<size_t> answer;  // index into the answer tokens
};
std::vector<Op> align(const std::vector<std::string>& target, const std::vector<std::string>& answer);

struct Mark {
  std::string text;                  // the target word as written, or the extra word cleaned
  std::string status;                // ok, close, wrong, missed, extra
  std::optional<std::string> heard;  // close and wrong: what was said instead
};
util::Json to_json(const Mark& m);

struct Scored {
  std::vector<Mark> marks;
  std::vector<std::string> missed;
  std::vector<std::pair<std::string, std::string>> replaced;  // (target word, heard)
  std::vector<std::string> extra;
  uint32_t score = 0;
};
Scored score(std::string_view target, std::string_view answer);

}  // namespace text

struct Pace {
  float secs = 0;      // voiced seconds of the answer
  float ref_secs = 0;  // expected seconds of the sentence
  uint64_t wpm = 0;
  std::string verdict;  // slow, bit_slow, good, fast
};

struct Feedback {
  std::string exercise_id;
  std::string kind;
  uint32_t score = 0;
  std::vector<text::Mark> marks;
  std::vector<std::string> missed;
  std::vector<std::pair<std::string, std::string>> replaced;
  std::vector<std::string> extra;
  std::optional<std::string> heard;         // null for a choice
  std::optional<Pace> pace;                 // spoken answers only
  std::optional<uint32_t> meaning;          // "say it" answers only
  std::optional<std::string> meaning_method;  // "embedder" or "overlap"
  std::optional<bool> correct;              // choices only
  std::optional<uint64_t> answer;           // choices only
  bool reviewed = false;
};
util::Json to_json(const Feedback& f);

// The natural spoken length measured when the sentence was synthesised,
// else 0.3 s a word plus 0.2 s.
float reference_secs(std::string_view text);

// `method` 1: `similarity` is the sentence embedder's cosine of the two texts.
Feedback score_spoken(const Exercise& ex, std::string_view heard, int method, float secs, float similarity);

// A typed answer is kept (scored, answered and stored) up to this many
// characters per character of the sentence, and at least kTypedCapMin.
inline constexpr size_t kTypedCapPerChar = 4, kTypedCapMin = 400;
std::string_view typed_kept(std::string_view target, std::string_view typed);
template <util::Temporary S>
std::string_view typed_kept(std::string_view target, S&& typed) = delete;

// The typed and chosen answers; each saves its attempt.
Feedback check_typed(const fs::path& dir, const std::string& date, const Exercise& ex, const std::string& typed);
Result<Feedback> check_answer(const fs::path& dir, const std::string& date, const Exercise& ex, uint64_t choice);

}  // namespace practice
