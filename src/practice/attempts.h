// The attempt log (attempts.jsonl): one line per answer or skip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "practice/records.h"

namespace practice {

struct Attempt {
  uint64_t ts = 0;          // Unix seconds when recorded
  std::string date;         // the set's date, not the day of `ts`
  std::string exercise_id;  // the exercise's id within that set
  std::string kind;         // the exercise kind
  uint32_t score = 0;       // 0..100, 0 for a skip
  bool skipped = false;
  std::string target;                // the exercise's English text
  std::string answer;                // what the learner gave
  std::vector<std::string> missed;   // missed words, then expected words of replacements
  std::vector<std::string> learned;  // content words counted as practised

  static Result<Attempt> from_json(const Json& j);
  static constexpr std::string_view json_type = "record:practice::Attempt";
};
Json to_json(const Attempt& a);

fs::path attempts_path(const fs::path& dir);

// Every readable line of a JSON Lines log in file order; a missing or
// unreadable file (or one that is not UTF-8) reads as empty.
std::vector<Attempt> read_jsonl(const fs::path& path);
std::vector<Attempt> read_attempts(const fs::path& dir);

// Lines of a log; none when the file cannot be read as UTF-8 text.
Result<std::vector<std::string>> read_lines(const fs::path& path);

// With more than `limit` lines, keeps the last `keep`; failures are silent.
void rotate(const fs::path& path, size_t limit, size_t keep);

// Appends one attempt under the write lock, rotating a log past 3 MB.
Status record_attempt(const fs::path& dir, const Attempt& a);

// Records a scored answer; a failure is logged, never reported.
void save_attempt(const fs::path& dir, const std::string& date, const Exercise& ex, uint32_t score,
                  const std::vector<std::string>& missed,
                  const std::vector<std::pair<std::string, std::string>>& replaced, const std::string& answer);

}  // namespace practice
