// The practice records (a day's set, its exercises, questions and mistake
// references), the practice folder, its atomic write and its write lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "util/json.h"
#include "util/result.h"
#include "util/tasks.h"

namespace practice {

namespace fs = std::filesystem;
using util::Json;

// The multiple-choice question of a listening exercise.
struct Question {
  std::string prompt;                // empty: "which sentence did you hear"
  std::vector<std::string> options;  // choices, in the order shown
  uint64_t answer = 0;               // index of the right choice
  std::string source;                // "starter", "recognition" or "llm"

  static Result<Question> from_json(const Json& j);
  static constexpr std::string_view json_type = "record:practice::Question";
};
Json to_json(const Question& q);

// A review exercise's pointer to a mistake of the knowledge store.
struct MistakeRef {
  std::string id;           // the knowledge::Mistake id
  std::string wrong;        // the wrong form the learner used
  std::string explanation;  // why it was wrong

  static Result<MistakeRef> from_json(const Json& j);
  static constexpr std::string_view json_type = "record:practice::MistakeRef";
};
Json to_json(const MistakeRef& m);

// One exercise of a day.
struct Exercise {
  std::string id;                     // unique within its day
  std::string kind;                   // dictation, listen_answer, shadowing, say_it, review
  std::string text;                   // the English text
  std::optional<std::string> vi;      // Vietnamese meaning, when known
  std::string voice;                  // the synthesis voice reading `text`
  std::string origin;                 // usage kind, "starter", "mistake" or "missed"
  uint64_t when = 0;                  // Unix seconds of the text's source, 0 for none
  std::optional<Question> question;   // listen_answer only
  std::optional<MistakeRef> mistake;  // review of a stored mistake only

  static Result<Exercise> from_json(const Json& j);
  static constexpr std::string_view json_type = "record:practice::Exercise";
};
Json to_json(const Exercise& e);

// The exercise set of one calendar day.
struct Day {
  std::string date;      // YYYY-MM-DD, also its file name
  uint64_t created = 0;  // Unix seconds when built
  std::string level;     // easy, medium, hard
  std::string source;    // starter, mixed, history
  uint64_t from_history = 0;
  bool history_on = false;
  uint32_t minutes = 0;  // estimated length
  std::vector<Exercise> items;

  static Result<Day> from_json(const Json& j);
  static constexpr std::string_view json_type = "record:practice::Day";
};
Json to_json(const Day& d);

// The practice folder's one queue: every command's work on its files runs
// here, one at a time in the order the commands came, off the main thread.
util::Strand& store_queue();

// The practice folder (its "days" subfolder created on every call).
Result<fs::path> dir_for(const host::AppHandle& app);

// Writes through "<stem>.tmp" beside `path`, then renames it into place.
Status write_atomic(const fs::path& path, std::string_view bytes);

// True only for "DDDD-DD-DD": nothing else may name a day's file.
bool is_day_date(std::string_view date);

fs::path day_path(const fs::path& dir, std::string_view date);
std::optional<Day> load_day(const fs::path& dir, std::string_view date);
Status save_day(const fs::path& dir, const Day& day);
// "No practice set for that day" / "Unknown exercise".
Result<Exercise> find_exercise(const fs::path& dir, std::string_view date, std::string_view id);

// ---- shared by the practice readers ----

// The system's text for errno.
std::string os_error(int err);

// Appends one line (with its newline) in a single write, creating the file
// and its folder when missing; errors are the system's text.
Status append_line(const fs::path& path, std::string_view line);

}  // namespace practice
