// Reading git's history output into commit entries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "projects/journal.h"

namespace journal {

// One record per commit: 0x1E, then hash, author time, author, short date,
// subject and body, each ended by 0x1F; the numstat lines follow.
inline constexpr std::string_view kLogFormat = "--format=%x1e%H%x1f%at%x1f%an%x1f%ad%x1f%s%x1f%b%x1f";

// Invalid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string s);
std::string cut_chars(std::string s, size_t n);

// The `hash` of every entry's `meta` that holds a string.
std::unordered_set<std::string> known_hashes(const std::vector<Entry>& journal);

// Hash → diff excerpt, for the commits small enough to carry one.
using DiffSource = std::function<std::unordered_map<std::string, std::string>(const std::vector<std::string>&)>;

// The new commit entries of a log output, oldest first; known hashes skipped.
std::vector<Entry> parse_log(std::string_view out, const std::unordered_set<std::string>& known,
                             const DiffSource& diffs);

// The excerpts of the given commits from a few git runs, not one per commit.
std::unordered_map<std::string, std::string> small_diffs(const fs::path& folder, const std::vector<std::string>& hashes);

}  // namespace journal
