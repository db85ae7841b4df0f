// The usage log (usage.jsonl): sentences the user met in other features,
// the raw material of the daily practice set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "practice/records.h"

namespace practice {

struct UsageEntry {
  std::string kind;         // "quick", "voice", "live" or any text
  std::string source;       // trimmed
  std::string translation;  // trimmed
  std::string source_lang;
  std::string target_lang;
  uint64_t ts = 0;          // Unix seconds (milliseconds are converted)
  Json meta = nullptr;      // stored as given

  static Result<UsageEntry> from_json(const Json& j);
  static constexpr std::string_view json_type = "record:practice::UsageEntry";
};
Json to_json(const UsageEntry& e);

struct UsageStats {
  uint64_t entries = 0, live = 0, voice = 0, quick = 0;
  std::optional<uint64_t> oldest;
};
Json to_json(const UsageStats& s);

fs::path usage_path(const fs::path& dir);

// True when appended; false when filtered out or a repeat.
Result<bool> add_usage(const fs::path& dir, UsageEntry e);
std::vector<UsageEntry> read_usage(const fs::path& dir, uint64_t since);
UsageStats usage_stats(const fs::path& dir);
// Deletes the log and today's set, and strips the texts from the attempt
// log while keeping its scores.
Status clear_usage(const fs::path& dir, std::string_view today);

}  // namespace practice
