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

std::string cut_chars(std::string s, size_t n) {
  s.resize(util::first_chars(s, n).size());
  return s;
}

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

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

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
  for (auto line : lines_of(body)) {
    if (trailer().search(util::trim(line))) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(util::trim(out));
}

std::string stat_line(const std::vector<FileStat>& files, uint64_t ins, uint64_t del) {
  if (files.empty()) return "";
  std::vector<const FileStat*> order;
  for (const auto& f : files) order.push_back(&f);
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

// Paths in a patch header are quoted C-style when they hold control
// characters, quotes or backslashes.
std::optional<std::string> unquote(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::string(s);
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return i + 1 == s.size() ? std::optional(out) : std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (char e = s[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': case '\\': out += e; break;
      default: {
        if (e < '0' || e > '3' || i + 2 >= s.size()) return std::nullopt;
        int v = 0;
        for (int k = 0; k < 3; ++k, ++i) {
          if (s[i] < '0' || s[i] > '7') return std::nullopt;
          v = v * 8 + (s[i] - '0');
        }
        --i;
        out += static_cast<char>(v);
      }
    }
  }
  return std::nullopt;
}

// What `git show -- . ':(exclude)*.lock' ':(exclude)pnpm-lock.yaml'
// ':(exclude)package-lock.json' ':(exclude)*.svg' ':(exclude)*.min.js'`
// leaves out: a wildcard's `*` crosses folders but must match the whole
// path; a plain name also takes everything in a folder of that name.
bool excluded(std::string_view path) {
  for (std::string_view tail : {".lock", ".svg", ".min.js"})
    if (path.ends_with(tail)) return true;
  for (std::string_view name : {"pnpm-lock.yaml", "package-lock.json"}) {
    if (path == name) return true;
    if (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/') return true;
  }
  return false;
}

// The old and new path of one patch section ("diff --git a/P b/P", or the
// rename and copy lines); nullopt when it does not read as one.
std::optional<std::pair<std::string, std::string>> section_paths(std::string_view section) {
  auto lines = lines_of(section);
  std::optional<std::string> from, to;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.starts_with("--- ") || l.starts_with("@@") || l.starts_with("Binary files ")) break;
    for (std::string_view k : {"rename from ", "copy from "})
      if (l.starts_with(k)) from = unquote(l.substr(k.size()));
    for (std::string_view k : {"rename to ", "copy to "})
      if (l.starts_with(k)) to = unquote(l.substr(k.size()));
  }
  if (from && to) return std::pair(*from, *to);
  if (from || to) return std::nullopt;
  std::string_view rest = lines[0].substr(std::string_view("diff --git ").size());
  if (rest.starts_with('"')) {
    // `"a/P" "b/P"`: the first quoted name ends at an unescaped quote.
    size_t end = 1;
    while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
    if (end >= rest.size()) return std::nullopt;
    auto a = unquote(rest.substr(0, end + 1));
    auto b = unquote(util::trim(rest.substr(end + 1)));
    if (!a || !b || !a->starts_with("a/") || !b->starts_with("b/") || a->substr(2) != b->substr(2)) return std::nullopt;
    return std::pair(a->substr(2), a->substr(2));
  }
  if (rest.size() < 5 || (rest.size() - 5) % 2 != 0) return std::nullopt;
  size_t n = (rest.size() - 5) / 2;
  std::string_view a = rest.substr(2, n), b = rest.substr(n + 5);
  if (!rest.starts_with("a/") || rest.substr(2 + n, 3) != " b/" || a != b) return std::nullopt;
  return std::pair(std::string(a), std::string(a));
}

bool hex_hash(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string excerpt_of(std::string_view diff) {
  diff = util::trim(diff);
  std::string text(util::first_chars(diff, 2400));
  if (text.size() < diff.size()) text += "\n…";
  return text;
}

// A patch kept for its excerpt beyond this is read with `git show` instead.
constexpr size_t kMaxPatch = 8u << 20;
constexpr std::string_view kDiffLine = "\ndiff --git ";
}  // namespace

std::string new_log_marker() {
  std::random_device rd;
  std::string out(1, '\0');
  for (int i = 0; i < 16; ++i) out += "abcdefghijklmnopqrstuvwxyz"[rd() % 26];
  out += '\0';
  return out;
}

std::string log_format(std::string_view marker) {
  std::string out = "--format=";
  for (char c : marker) {
    if (c == '\0') out += "%x00";
    else out += c;
  }
  return out + "%H%x00%at%x00%an%x00%ad%x00%s%x00%b%x00";
}

std::optional<std::string> patch_excerpt(std::string_view patch) {
  std::string kept;
  size_t pos = 0;
  if (!patch.starts_with("diff --git ")) {
    pos = patch.find(kDiffLine);
    pos = pos == std::string_view::npos ? patch.size() : pos + 1;
  }
  while (pos < patch.size()) {
    size_t next = patch.find(kDiffLine, pos);
    size_t end = next == std::string_view::npos ? patch.size() : next + 1;
    std::string_view section = patch.substr(pos, end - pos);
    auto paths = section_paths(section);
    if (!paths) return std::nullopt;
    bool out_old = excluded(paths->first), out_new = excluded(paths->second);
    // `git show` would see only one side of such a rename.
    if (out_old != out_new) return std::nullopt;
    if (!out_new) kept.append(section);
    pos = end;
  }
  if (util::trim(kept).empty()) return std::string();
  return excerpt_of(utf8_lossy(std::move(kept)));
}

LogReader::LogReader(std::string marker, const std::unordered_set<std::string>& known,
                     const std::unordered_set<std::string>* range)
    : marker_(std::move(marker)), known_(known), range_(range) {}

void LogReader::keep_tail() {
  size_t keep = marker_.size() - 1;
  if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
  scan_ = buf_.size();
}

void LogReader::feed(std::string_view bytes) {
  buf_.append(bytes);
  for (;;) {
    size_t from = scan_ >= marker_.size() ? scan_ - (marker_.size() - 1) : 0;
    size_t at = buf_.find(marker_, from);
    if (at == std::string::npos) {
      scan_ = buf_.size();
      if (open_ && phase_ == Phase::Head) read_head(buf_, false);
      if (open_ && phase_ == Phase::Patch && buf_.size() > kMaxPatch) {
        unsure_.push_back(done_.back().meta["hash"].get<std::string>());
        phase_ = Phase::Skip;
      }
      if (!open_ || phase_ == Phase::Skip) keep_tail();
      return;
    }
    if (open_) close_record(at);
    buf_.erase(0, at + marker_.size());
    open_ = true;
    phase_ = Phase::Head;
    scan_ = head_scan_ = fields_end_ = 0;
  }
}

// Reads the fields and numstat lines once they are all in; false while
// more is needed. Afterwards the phase says what the rest is good for.
bool LogReader::read_head(std::string_view rec, bool whole) {
  if (fields_end_ == 0) {
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
      size_t nul = rec.find('\0', pos);
      if (nul == std::string_view::npos) {
        if (whole) phase_ = Phase::Skip;
        return whole;
      }
      pos = nul + 1;
    }
    fields_end_ = pos;
    head_scan_ = pos;
    std::string_view hash = rec.substr(0, rec.find('\0'));
    if (!hex_hash(hash) || (range_ && !range_->contains(std::string(hash))) || known_.contains(std::string(hash)) ||
        !seen_.insert(std::string(hash)).second) {
      phase_ = Phase::Skip;
      return true;
    }
  }
  // The line feed before the first patch header comes after the fields.
  size_t back = kDiffLine.size() - 1;
  size_t numstat_end = rec.find(kDiffLine, std::max(fields_end_, head_scan_ > back ? head_scan_ - back : 0));
  if (numstat_end == std::string_view::npos) {
    if (!whole) {
      head_scan_ = rec.size();
      return false;
    }
    numstat_end = rec.size();
  }

  std::string_view f[6];
  size_t pos = 0;
  for (auto& field : f) {
    size_t nul = rec.find('\0', pos);
    field = rec.substr(pos, nul - pos);
    pos = nul + 1;
  }
  std::string hash(f[0]);
  std::vector<FileStat> files;
  uint64_t ins = 0, del = 0;
  std::string numstat = utf8_lossy(std::string(rec.substr(fields_end_, numstat_end - fields_end_)));
  for (auto line : lines_of(numstat)) {
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    FileStat fs{std::string(util::trim(line.substr(t2 + 1))), read_count(line.substr(0, t1)),
                read_count(line.substr(t1 + 1, t2 - t1 - 1))};
    ins += fs.insertions;
    del += fs.deletions;
    files.push_back(std::move(fs));
  }

  Entry e;
  e.id = "c-" + hash.substr(0, 10);
  e.kind = "commit";
  auto text = [](std::string_view v) { return utf8_lossy(std::string(v)); };
  e.title = text(util::trim(f[4]));
  e.body = clean_body(text(f[5]));
  e.ts = read_count(util::trim(f[1]));
  e.meta = Json::object();
  e.meta["hash"] = hash;
  e.meta["short"] = hash.substr(0, 7);
  e.meta["author"] = text(util::trim(f[2]));
  e.meta["date"] = text(util::trim(f[3]));
  e.meta["files"] = files.size();
  e.meta["insertions"] = ins;
  e.meta["deletions"] = del;
  e.meta["stat"] = stat_line(files, ins, del);
  done_.push_back(std::move(e));
  bool small = !files.empty() && files.size() <= 8 && ins + del <= 120;
  phase_ = small ? Phase::Patch : Phase::Skip;
  patch_at_ = std::min(numstat_end + 1, rec.size());
  return true;
}

void LogReader::close_record(size_t end) {
  std::string_view rec = std::string_view(buf_).substr(0, end);
  if (phase_ == Phase::Head) read_head(rec, true);
  if (phase_ != Phase::Patch) return;
  auto excerpt = patch_excerpt(rec.substr(patch_at_));
  if (!excerpt) unsure_.push_back(done_.back().meta["hash"].get<std::string>());
  else if (!excerpt->empty()) done_.back().meta["diff"] = std::move(*excerpt);
}

std::vector<Entry> LogReader::finish() {
  if (open_) close_record(buf_.size());
  open_ = false;
  buf_.clear();
  std::vector<Entry> out;
  out.reserve(done_.size());
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) out.push_back(std::move(*it));
  done_.clear();
  return out;
}

std::optional<std::string> show_excerpt(const fs::path& folder, const std::string& hash) {
  auto out = git(folder, {"show", "--format=", "--unified=1", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/",
                          "--end-of-options", hash, "--", ".", ":(exclude)*.lock", ":(exclude)pnpm-lock.yaml",
                          ":(exclude)package-lock.json", ":(exclude)*.svg", ":(exclude)*.min.js"});
  if (!out || util::trim(*out).empty()) return std::nullopt;
  return excerpt_of(*out);
}

}  // namespace journal
