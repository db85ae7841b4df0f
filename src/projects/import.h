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

// Reads `git log --numstat -p` output made with log_format(marker) as it
// arrives, keeping only the record under way: large and known commits are
// skipped while reading, small ones get their diff excerpt from the patch
// with the lock files, pictures and minified scripts left out.
class LogReader {
 public:
  // A record whose hash is not in `range` (when given) is dropped; known
  // hashes are skipped.
  LogReader(std::string marker, const std::unordered_set<std::string>& known,
            const std::unordered_set<std::string>* range);
  void feed(std::string_view bytes);
  // The new entries, oldest first.
  std::vector<Entry> finish();
  // Small commits whose excerpt the stream cannot give the way `git show`
  // with the exclusions would (a rename across an excluded path, a huge
  // patch); their `diff` is for the caller to fill.
  const std::vector<std::string>& unsure() const { return unsure_; }

 private:
  struct Commit;
  bool read_head(std::string_view rec, bool whole);
  void close_record(size_t end);
  void keep_tail();

  std::string marker_;
  const std::unordered_set<std::string>& known_;
  const std::unordered_set<std::string>* range_;
  std::unordered_set<std::string> seen_;
  std::string buf_;       // the record under way, from after its marker
  bool open_ = false;     // a marker has been seen
  size_t scan_ = 0;       // buf_ searched for the next marker up to here
  size_t head_scan_ = 0;  // buf_ searched for the end of the numstat lines up to here
  enum class Phase { Head, Patch, Skip } phase_ = Phase::Head;
  size_t fields_end_ = 0;  // after the sixth NUL, once found
  size_t patch_at_ = 0;    // where the patch starts, in Patch
  std::vector<Entry> done_;  // newest first, as git prints them
  std::vector<std::string> unsure_;
};

// The excerpt of one commit's patch: the sections of the files that are not
// left out, trimmed, cut to 2400 characters; empty when nothing is left;
// nullopt when a section cannot be read the way `git show` would filter it.
std::optional<std::string> patch_excerpt(std::string_view patch);

// The excerpt `git show` gives of one commit with the exclusions; nullopt
// when it fails or prints nothing.
std::optional<std::string> show_excerpt(const fs::path& folder, const std::string& hash);

}  // namespace journal
