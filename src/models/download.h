// The download procedure every model download runs: an optional size survey
// by HEAD, then file by file a presence test, a streamed GET into a partial
// file and a rename into place, with one progress event per chunk. The
// commands differ in how they reckon the total, report present files, make
// folders and word their errors; a Plan says which.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace models::download {

namespace fs = std::filesystem;

// One file of a set.
struct Entry {
  std::string remote;                 // path under the plan's base, or a whole address when the base is empty
  std::string local;                  // path under the folder, "/" between subfolders
  uint64_t approx_bytes = 0;          // size to assume when the survey finds none (SurveyEach)
  std::optional<std::string> member;  // a ZIP member kept instead of the file itself
};

enum class TotalRule {
  Survey,      // sum of the HEAD lengths; `fixed_total` when the sum is below `survey_floor`
  SurveyEach,  // HEAD per file: its length, else the entry's approx_bytes
  Fixed,       // `fixed_total`, no survey
  EachGet,     // each fetched file's own GET length; `downloaded` restarts per file
};

enum class PresentRule {
  Report,  // counted into `downloaded`, one event
  Count,   // counted, no event
  Ignore,  // neither counted nor reported
};

// A folder made before each fetch.
enum class ParentRule {
  None,
  Partial,         // the partial file's parent; a failure fails the run
  PartialLenient,  // the partial file's parent; a failure is ignored
  Final,           // the final file's parent; a failure fails the run
  PartialAfterOk,  // after a good status, the partial file's parent; a failure is ignored
};

struct Plan {
  std::string tag;                     // the log tag and the command's name
  std::string base;                    // addresses are base + "/" + remote; empty: remote is whole
  std::vector<Entry> files;            // fetched in order
  fs::path folder;                     // where the files go
  std::string event;                   // the progress event's name
  std::optional<std::string> variant;  // carried by every event when set

  TotalRule total = TotalRule::Survey;
  uint64_t fixed_total = 0;            // Fixed, or the Survey fallback
  uint64_t survey_floor = 0;           // Survey: a sum below this takes fixed_total
  PresentRule present = PresentRule::Report;
  bool capped = false;                 // percent at most 100 (and 0 for a total of 0)
  std::vector<std::string> make_first; // folders (under `folder`, "" for itself) made before anything
  ParentRule parent = ParentRule::None;
  // The GGUF download's form: "{local}.part" partial names, messages with
  // their prefixes ("mkdir: ", "Create {}: ", ...), the rename on the
  // blocking pool after a check that the partial file is still there.
  bool prefixed = false;
  bool skip_missing_config = false;    // a refused "*config.json" is skipped
  bool bare_get_error = false;         // a GET without an answer is the client's text alone
};

// The partial name of a final path: the last extension replaced by "part",
// or ".part" added to a name without one.
fs::path partial_path(const fs::path& final_path);

// "downloaded * 100 / total", rounded down; 0 for a total of 0; capped at 100 when asked.
uint64_t percent(uint64_t downloaded, uint64_t total, bool capped);

// Runs the plan. A run for a folder another run holds answers at once that
// one is running (downloads::lock_folder), so two downloads of one model
// never write the same partial file and the second never waits unanswered.
Status run(const host::AppHandle& app, const Plan& plan);

// Keeps `member` of the ZIP archive at `archive` as `target` (through a
// temporary file renamed into place), then deletes the archive. `local` names
// the target in messages.
Status extract_member(const fs::path& archive, const std::string& member, const fs::path& target,
                      const std::string& local);

}  // namespace models::download
