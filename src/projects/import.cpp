/*
 * Turns the output of two git runs, a log with numstat and a diff-tree, into journal entries and
 * patch excerpts. Both runs print a random marker before each commit, and MarkedStream cuts the
 * incoming bytes at it, wherever the chunks happen to break, driving its subclasses through
 * open_record, take and close_record. LogReader builds the entries and reports small commits by
 * hash through a callback, which lets the caller hand them to diff-tree while the log is still
 * running. ExcerptReader keeps those patches by hash. Each reader needs the marker its git
 * arguments were built with, and finish comes after the last feed.
 */
#include "projects/import.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <random>
#include <thread>

#include "util/regex.h"
#include "util/text.h"

namespace journal {

using util::Json;

std::string utf8_lossy(std::string s) {
  if (util::valid_utf8(s)) return s;
  return util::encode_utf8(util::decode_utf8(s));
}

// Cuts on a character boundary, never inside a multi-byte sequence; a shorter string is unchanged.
std::string cut_chars(std::string s, size_t n) {
  s.resize(util::first_chars(s, n).size());
  return s;
}

// Entries without a string hash, such as notes and meetings, are passed over.
std::unordered_set<std::string> known_hashes(const std::vector<Entry>& journal) {
  std::unordered_set<std::string> out;
  for (const auto& e : journal) {
    if (!e.meta.is_object()) continue;
    auto it = e.meta.find("hash");
    if (it != e.meta.end() && it->is_string()) out.insert(it->get<std::string>());
  }
  return out;
}

namespace {

// The whole field must be a number: "12" and "+12" give 12, while "", "-", "12x" and a value too
// large for 64 bits give 0.
uint64_t read_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

const util::Regex& trailer() {
  static const util::Regex re =
      *util::Regex::compile(R"(^(co-authored-by|signed-off-by|reviewed-by|change-id|generated with)\b)", {true});
  return re;
}

std::string clean_body(std::string_view body) {
  std::string out;
  bool first = true;
  for (auto line : util::split_lines_all(body)) {
    // The match ignores indentation, but a kept line goes in untrimmed, so indented text in the
    // message survives.
    if (trailer().search(util::trim(line))) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(util::trim(out));
}

// Lists the six most changed files, then how many are left. For a.c +5 -1 and b.c +10 it gives "2
// files changed, +15 -1: b.c +10, a.c +5 -1".
std::string stat_line(const std::vector<FileStat>& files, uint64_t ins, uint64_t del) {
  if (files.empty()) return "";
  std::vector<const FileStat*> order;
  for (const auto& f : files) order.push_back(&f);
  // Stable, so files with equal totals stay in git's order.
  std::stable_sort(order.begin(), order.end(), [](const FileStat* a, const FileStat* b) {
    return a->insertions + a->deletions > b->insertions + b->deletions;
  });
  std::string labels;
  for (size_t i = 0; i < order.size() && i < 6; ++i) {
    const FileStat& f = *order[i];
    if (i) labels += ", ";
    if (f.insertions && f.deletions) labels += fmt::format("{} +{} -{}", f.path, f.insertions, f.deletions);
    else if (f.insertions) labels += fmt::format("{} +{}", f.path, f.insertions);
    else if (f.deletions) labels += fmt::format("{} -{}", f.path, f.deletions);
    else labels += f.path;
  }
  std::string tail = files.size() > 6 ? fmt::format(", … {} more", files.size() - 6) : "";
  return fmt::format("{} files changed, +{} -{}: {}{}", files.size(), ins, del, labels, tail);
}

std::string excerpt_of(std::string_view diff) {
  diff = util::trim(diff);
  std::string text(util::first_chars(diff, 2400));
  if (text.size() < diff.size()) text += "\n…";
  return text;
}

// Of a small commit's patch this much is kept: the excerpt is its first
// 2400 characters. A numstat line is a path; one beyond its cap is cut.
constexpr size_t kMaxExcerptBytes = 1u << 20;
constexpr size_t kMaxStatLine = 64u << 10;
}  // namespace

// Accepts only full SHA-1 or SHA-256 names in lower case, as git prints them; abbreviations and
// names like HEAD fail.
bool hex_hash(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string new_log_marker() {
  std::random_device rd;
  // Built by length, since a "\0" literal would give an empty string. The marker is 18 bytes: NUL,
  // 16 letters, NUL.
  std::string out(1, '\0');
  for (int i = 0; i < 16; ++i) out += "abcdefghijklmnopqrstuvwxyz"[rd() % 26];
  out += '\0';
  return out;
}

namespace {
// The marker as a --format string: git writes %x00 as NUL.
std::string format_of(std::string_view marker) {
  // A program argument ends at its first NUL, so the marker cannot be passed as raw bytes.
  std::string out;
  for (char c : marker) {
    if (c == '\0') out += "%x00";
    else out += c;
  }
  return out;
}
}  // namespace

std::string log_format(std::string_view marker) {
  // Six fields, each ended by a NUL: hash, author time, author, date, subject, body.
  // LogReader::take reads them by position, so the two must change together.
  return "--format=" + format_of(marker) + "%H%x00%at%x00%an%x00%ad%x00%s%x00%b%x00";
}

// One call may close several records or none. Between calls buf_ keeps at most one byte less than
// a marker: if 10 of its 18 bytes end one chunk, they wait there and match once the other 8
// arrive.
void MarkedStream::feed(std::string_view bytes) {
  buf_.append(bytes);
  for (;;) {
    size_t from = scan_ >= marker_.size() ? scan_ - (marker_.size() - 1) : 0;
    size_t at = buf_.find(marker_, from);
    if (at == std::string::npos) {
      // All but what could be the start of a marker goes to the record.
      size_t keep = std::min(buf_.size(), marker_.size() - 1);
      // Output before the first marker belongs to no record and is dropped.
      if (open_) take(std::string_view(buf_).substr(0, buf_.size() - keep));
      buf_.erase(0, buf_.size() - keep);
      scan_ = buf_.size();
      return;
    }
    if (open_) {
      take(std::string_view(buf_).substr(0, at));
      close_record();
    }
    buf_.erase(0, at + marker_.size());
    scan_ = 0;
    open_ = true;
    open_record();
  }
}

// No more bytes can complete a marker, so the held-back tail is handed over as record data before
// the last record closes.
void MarkedStream::end() {
  if (open_) {
    take(buf_);
    close_record();
  }
  buf_.clear();
  scan_ = 0;
  open_ = false;
}

struct LogReader::Record {
  std::string head;     // the six fields while they come in
  bool skip = false;    // known, outside the range, or unreadable
  bool fields = false;  // the six fields are read
  std::string partial;  // a line not yet ended
  std::vector<FileStat> files;
  uint64_t ins = 0, del = 0;
  Entry entry;

  // "<added>\t<deleted>\t<path>", "-" for the counts of a binary file;
  // the path as git names it (quoted, "dir/{old => new}" for a rename).
  void line(std::string_view l) {
    // Blank lines and others without two tabs are not file counts.
    size_t t1 = l.find('\t');
    if (t1 == std::string_view::npos) return;
    size_t t2 = l.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return;
    // "3\t1\ta.c" adds 3 and 1; a binary file's dashes add 0, yet the file is still counted.
    uint64_t a = read_count(l.substr(0, t1)), d = read_count(l.substr(t1 + 1, t2 - t1 - 1));
    files.push_back(FileStat{utf8_lossy(std::string(l.substr(t2 + 1))), a, d});
    ins += a;
    del += d;
  }

  void lines(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      std::string_view piece = bytes.substr(0, nl);
      // Past the cap the bytes are dropped, but the search for the line feed goes on, so the next
      // line starts clean.
      if (partial.size() < kMaxStatLine) partial.append(piece.substr(0, kMaxStatLine - partial.size()));
      if (nl == std::string_view::npos) return;
      line(partial);
      partial.clear();
      bytes.remove_prefix(nl + 1);
    }
  }
};

// A null range admits any commit not already known; an empty on_small turns the reports off.
LogReader::LogReader(std::string marker, const std::unordered_set<std::string>& known,
                     const std::unordered_set<std::string>* range, std::function<void(const std::string&)> on_small)
    : MarkedStream(std::move(marker)), known_(known), range_(range), on_small_(std::move(on_small)) {}

LogReader::~LogReader() = default;

void LogReader::open_record() { rec_ = std::make_unique<Record>(); }

void LogReader::take(std::string_view bytes) {
  if (!rec_ || rec_->skip || bytes.empty()) return;
  Record& r = *rec_;
  if (r.fields) return r.lines(bytes);
  // The fields may arrive over several calls, so they gather here until the sixth NUL is in.
  r.head.append(bytes);
  size_t pos = 0, nuls = 0;
  for (; nuls < 6; ++nuls) {
    size_t nul = r.head.find('\0', pos);
    if (nul == std::string::npos) return;
    pos = nul + 1;
  }
  std::string_view f[6];
  std::string_view head(r.head);
  size_t at = 0;
  for (auto& field : f) {
    size_t nul = head.find('\0', at);
    field = head.substr(at, nul - at);
    at = nul + 1;
  }
  std::string hash(f[0]);
  // The hash is added to seen_ last, after the other tests pass; a commit printed twice gives one
  // entry. With skip set, the rest of the record is ignored.
  if (!hex_hash(hash) || (range_ && !range_->contains(hash)) || known_.contains(hash) || !seen_.insert(hash).second) {
    r.skip = true;
    r.head.clear();
    return;
  }
  auto text = [](std::string_view v) { return utf8_lossy(std::string(v)); };
  Entry& e = r.entry;
  // Derived from the hash, so importing the same commit again gives the same id.
  e.id = "c-" + hash.substr(0, 10);
  e.kind = "commit";
  e.title = text(util::trim(f[4]));
  e.body = clean_body(text(f[5]));
  e.ts = read_count(util::trim(f[1]));
  e.meta = Json::object();
  e.meta["hash"] = hash;
  e.meta["short"] = hash.substr(0, 7);
  e.meta["author"] = text(util::trim(f[2]));
  e.meta["date"] = text(util::trim(f[3]));
  r.fields = true;
  // The chunk that completed the fields may already hold the first count lines; they are copied
  // out before head is cleared.
  std::string rest = r.head.substr(pos);
  r.head.clear();
  r.lines(rest);
}

void LogReader::close_record() {
  // A record cut off before its sixth field leaves no entry.
  if (!rec_ || rec_->skip || !rec_->fields) return;
  Record& r = *rec_;
  if (!r.partial.empty()) {
    r.line(r.partial);
    r.partial.clear();
  }
  Entry& e = r.entry;
  e.meta["files"] = r.files.size();
  e.meta["insertions"] = r.ins;
  e.meta["deletions"] = r.del;
  e.meta["stat"] = stat_line(r.files, r.ins, r.del);
  // Small means 1 to 8 files and at most 120 changed lines in total. The hash must be read before
  // the entry is moved into done_.
  if (!r.files.empty() && r.files.size() <= 8 && r.ins + r.del <= 120 && on_small_)
    on_small_(e.meta["hash"].get<std::string>());
  done_.push_back(std::move(e));
  rec_.reset();
}

// The log runs newest first; reversing it gives the oldest-first order in which the journal is
// appended to.
std::vector<Entry> LogReader::finish() {
  end();
  std::vector<Entry> out;
  out.reserve(done_.size());
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) out.push_back(std::move(*it));
  done_.clear();
  return out;
}

std::vector<std::string> excerpt_args(std::string_view marker) {
  // diff-tree is plumbing: what `git show` takes from the settings is named.
  std::vector<std::string> args = {"diff-tree", "--stdin", "-p", "--root", "-M", "-l1000", "--unified=1",
                                   "--format=" + format_of(marker) + "%H%x00"};
  auto pinned = pinned_diff_options();
  args.insert(args.end(), pinned.begin(), pinned.end());
  // These files stay out of the excerpts only; the log has no such filter, so its counts include
  // them.
  for (const char* a : {"--", ".", ":(exclude)*.lock", ":(exclude)pnpm-lock.yaml", ":(exclude)package-lock.json",
                        ":(exclude)*.svg", ":(exclude)*.min.js"})
    args.emplace_back(a);
  return args;
}

void ExcerptReader::open_record() {
  keep_ = true;
  named_ = false;
  hash_.clear();
  text_.clear();
}

void ExcerptReader::take(std::string_view bytes) {
  if (!keep_) return;
  if (!named_) {
    size_t nul = bytes.find('\0');
    // The hash may be split between chunks. Taking at most 65 bytes, one more than the longest
    // hash, is enough to detect an overlong one without storing it all.
    hash_.append(bytes.substr(0, std::min(nul, size_t(65))));
    if (hash_.size() > 64) keep_ = false;  // not a hash: the record is dropped
    if (!keep_ || nul == std::string_view::npos) return;
    named_ = true;
    bytes.remove_prefix(nul + 1);
  }
  // The inner min keeps the subtraction from wrapping; at the cap it appends nothing.
  text_.append(bytes.substr(0, kMaxExcerptBytes - std::min(kMaxExcerptBytes, text_.size())));
}

void ExcerptReader::close_record() {
  if (!keep_ || !named_ || !hex_hash(hash_)) return;
  std::string text = utf8_lossy(std::move(text_));
  // A patch with no text gets no excerpt at all, not an empty one.
  if (util::trim(text).empty()) return;
  // Past the cap the patch is far longer than its excerpt, which reads the
  // same from what was kept.
  done_[hash_] = excerpt_of(text);
  keep_ = false;
}

std::unordered_map<std::string, std::string> ExcerptReader::finish(bool whole) {
  // After a failed run the last record may be cut short, so it is discarded; clearing keep_ makes
  // take and close_record ignore it inside end(). Records closed earlier are still returned.
  if (!whole) keep_ = false;
  end();
  return std::move(done_);
}

}  // namespace journal
