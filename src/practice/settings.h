// The practice settings (settings.json in the practice folder).
#pragma once

#include <filesystem>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace practice {

struct Settings {
  bool use_history = true;    // the usage log records, the day builder reads it
  std::string level = "auto"; // easy, medium, hard; anything else: automatic
  std::string voice = "auto"; // "auto" or empty: the builder rotates its voices
  bool notify = true;         // the daily notification is allowed

  // Reads the keys present in `j` over `base` (an object, or an array of the
  // four values in order).
  static Result<Settings> read_over(const util::Json& j, Settings base);
  static Result<Settings> from_json(const util::Json& j) { return read_over(j, Settings{}); }
  static constexpr std::string_view json_type = "record:practice::Settings";
};
util::Json to_json(const Settings& s);

// A change sent by the page: the keys it names, over the stored settings.
struct SettingsChange {
  util::Json raw;  // validated, applied by read_over
  static Result<SettingsChange> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:practice::Settings";
};

// Missing file: the defaults. A file that exists but does not read keeps
// history and notifications off, so damage never turns them on.
Settings load_settings(const std::filesystem::path& dir);
Status save_settings(const std::filesystem::path& dir, const Settings& s);
// Applies a change over the stored settings and saves the result, as one step.
Result<Settings> change_settings(const std::filesystem::path& dir, const SettingsChange& change);

}  // namespace practice
