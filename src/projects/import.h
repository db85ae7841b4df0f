// Reading git's history output into commit entries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "projects/journal.h"

namespace journal {

// A fresh record marker for one log run: NUL (which no commit message,
// name or path can hold), random letters a patch cannot guess, NUL.
std::string new_log_marker();

// The per-commit format for a marker: the marker, then hash, author time,
// author, short date, subject and body, each ended by NUL; git prints the
// numstat lines (and the patch, with -p) after the last one.
std::string log_format(std::string_view marker);

// Invalid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string s);
std::string cut_chars(std::string s, size_t n);

// The `hash` of every entry's `meta` that holds a string.
std::unordered_set<std::string> known_hashes(const std::vector<Entry>& journal);

// Reads `git log -p` output made with log_format(marker) as it arrives,
// keeping only the record under way: each commit's line counts come from
// its patch (one diff per file, where --numstat would add a second), known
// commits are skipped, and small ones get their diff excerpt with the lock
// files, pictures and minified scripts left out.
class LogReader {
 public:
  // A record whose hash is not in `range` (when given) is dropped; known
  // hashes are skipped.
  LogReader(std::string marker, const std::unordered_set<std::string>& known,
            const std::unordered_set<std::string>* range);
  ~LogReader();
  void feed(std::string_view bytes);
  // The new entries, oldest first.
  std::vector<Entry> finish();
  // Small commits whose excerpt the stream cannot give the way `git show`
  // with the exclusions would (a rename across an excluded path, a huge
  // patch); their `diff` is for the caller to fill.
  const std::vector<std::string>& unsure() const { return unsure_; }

 private:
  struct Record;
  void take(std::string_view bytes);
  void close_record();

  std::string marker_;
  const std::unordered_set<std::string>& known_;
  const std::unordered_set<std::string>* range_;
  std::unordered_set<std::string> seen_;
  std::string buf_;    // bytes not yet given to the record, a marker may start in them
  size_t scan_ = 0;    // buf_ searched for the marker up to here
  std::unique_ptr<Record> rec_;  // the record under way, once a marker was seen
  std::vector<Entry> done_;      // newest first, as git prints them
  std::vector<std::string> unsure_;
};


// The excerpt `git show` gives of one commit with the exclusions; nullopt
// when it fails or prints nothing.
std::optional<std::string> show_excerpt(const fs::path& folder, const std::string& hash);

}  // namespace journal
