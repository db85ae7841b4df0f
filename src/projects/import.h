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
// numstat lines after the last one.
std::string log_format(std::string_view marker);

// Invalid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string s);
std::string cut_chars(std::string s, size_t n);

// A full object name (SHA-1 or SHA-256, lower-case hex): what a revision
// read from a data file must be before it reaches git's command line.
bool hex_hash(std::string_view s);

// The `hash` of every entry's `meta` that holds a string.
std::unordered_set<std::string> known_hashes(const std::vector<Entry>& journal);

// Splits a stream into records that each open with a marker: bytes cut
// anywhere between pieces read the same as the whole at once.
class MarkedStream {
 public:
  explicit MarkedStream(std::string marker) : marker_(std::move(marker)) {}
  virtual ~MarkedStream() = default;
  void feed(std::string_view bytes);

 protected:
  // Ends the stream: what is left goes to the record under way, which closes.
  void end();
  // A marker was seen: the record before it (if any) is complete.
  virtual void open_record() = 0;
  virtual void close_record() = 0;
  // Bytes of the record under way (none before the first marker).
  virtual void take(std::string_view bytes) = 0;

 private:
  std::string marker_;
  std::string buf_;  // bytes not yet given to the record, a marker may start in them
  size_t scan_ = 0;  // buf_ searched for the marker up to here
  bool open_ = false;
};

// Reads `git log --numstat` output made with log_format(marker) as it
// arrives, keeping only the record under way: known commits are skipped,
// and each small commit (at most 8 files and 120 changed lines) is named
// to `on_small` as soon as its record is complete, for its excerpt.
class LogReader : public MarkedStream {
 public:
  // A record whose hash is not in `range` (when given) is dropped; known
  // hashes are skipped.
  LogReader(std::string marker, const std::unordered_set<std::string>& known,
            const std::unordered_set<std::string>* range, std::function<void(const std::string&)> on_small = {});
  ~LogReader() override;
  // The new entries, oldest first.
  std::vector<Entry> finish();

 private:
  struct Record;
  void open_record() override;
  void take(std::string_view bytes) override;
  void close_record() override;

  const std::unordered_set<std::string>& known_;
  const std::unordered_set<std::string>* range_;
  std::function<void(const std::string&)> on_small_;
  std::unordered_set<std::string> seen_;
  std::unique_ptr<Record> rec_;  // the record under way, once a marker was seen
  std::vector<Entry> done_;      // newest first, as git prints them
};

// The excerpts of small commits: what `git show` prints for each with the
// lock files, pictures and minified scripts left out, cut to 2400
// characters. excerpt_args(marker) is the `git diff-tree --stdin` run that
// prints them for the hashes on its input.
std::vector<std::string> excerpt_args(std::string_view marker);

// Reads that run's output as it arrives; a commit whose patch is empty
// once the exclusions are applied has no excerpt.
class ExcerptReader : public MarkedStream {
 public:
  explicit ExcerptReader(std::string marker) : MarkedStream(std::move(marker)) {}
  // By hash. Of a run that did not end well the last record, which may be
  // cut short, is left out.
  std::unordered_map<std::string, std::string> finish(bool whole = true);

 private:
  void open_record() override;
  void take(std::string_view bytes) override;
  void close_record() override;

  bool keep_ = false, named_ = false;
  std::string hash_, text_;
  std::unordered_map<std::string, std::string> done_;
};

}  // namespace journal
