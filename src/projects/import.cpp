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
  auto lines = util::split_lines_all(section);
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

namespace {
// A path as git prints it in --numstat: C-quoted when it holds control
// characters, a quote or a backslash.
bool needs_quote(std::string_view p) {
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return true;
  return false;
}

std::string quote_c(std::string_view p) {
  if (!needs_quote(p)) return std::string(p);
  std::string out = "\"";
  for (unsigned char c : p) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\{:03o}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A rename as --numstat names it: "dir/{old => new}/rest" around the
// common folders, or both names whole.
std::string rename_label(std::string_view a, std::string_view b) {
  if (needs_quote(a) || needs_quote(b)) return quote_c(a) + " => " + quote_c(b);
  size_t pfx = 0;
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i)
    if (a[i] == '/') pfx = i + 1;
  // The common tail starts with a slash; with a common head it may reach
  // back onto that head's slash. The end of each name counts as a NUL.
  size_t sfx = 0;
  auto at = [](std::string_view s, long long i) { return i == static_cast<long long>(s.size()) ? '\0' : s[i]; };
  long long ia = a.size(), ib = b.size(), lo = static_cast<long long>(pfx) - (pfx ? 1 : 0);
  while (ia >= lo && ib >= lo && at(a, ia) == at(b, ib)) {
    if (at(a, ia) == '/') sfx = a.size() - ia;
    --ia;
    --ib;
  }
  size_t amid = a.size() >= pfx + sfx ? a.size() - pfx - sfx : 0;
  size_t bmid = b.size() >= pfx + sfx ? b.size() - pfx - sfx : 0;
  std::string out;
  if (pfx + sfx) out.append(a.substr(0, pfx)) += '{';
  out.append(a.substr(pfx, amid)) += " => ";
  out.append(b.substr(pfx, bmid));
  if (pfx + sfx) (out += '}').append(a.substr(a.size() - sfx));
  return out;
}
}  // namespace

struct LogReader::Record {
  std::string head;          // the six fields while they come in
  bool skip = false;         // known, outside the range, or unreadable
  bool fields = false;       // the six fields are read
  std::string partial;       // a line not yet ended
  std::vector<FileStat> files;
  uint64_t ins = 0, del = 0;
  // The section under way.
  bool in_section = false, in_hunk = false;
  std::string header;        // its lines up to the first hunk
  std::string text;          // all its lines, while the commit may be small
  uint64_t s_ins = 0, s_del = 0;
  bool s_deleted = false, s_created = false;
  bool prev_deleted = false;  // the section before was a deletion (a type change splits in two)
  std::string prev_path;
  // The excerpt: kept sections while the commit may still be small.
  bool small = true, unsure = false;
  std::string kept;
  Entry entry;

  void end_section() {
    if (!in_section) return;
    in_section = false;
    auto paths = section_paths(header);
    std::string label;
    if (!paths) {
      unsure = true;
      std::string_view first(header);
      first = first.substr(0, first.find('\n'));
      label = std::string(first.substr(std::min(first.size(), std::string_view("diff --git ").size())));
    } else {
      label = paths->first == paths->second ? quote_c(paths->second) : rename_label(paths->first, paths->second);
    }
    if (s_created && prev_deleted && paths && paths->first == paths->second && paths->second == prev_path &&
        !files.empty()) {
      files.back().insertions += s_ins;  // the second half of a type change
      files.back().deletions += s_del;
    } else {
      files.push_back(FileStat{utf8_lossy(std::move(label)), s_ins, s_del});
    }
    ins += s_ins;
    del += s_del;
    prev_deleted = s_deleted;
    prev_path = paths ? paths->second : "";
    if (files.size() > 8 || ins + del > 120) small = false;
    if (small && !unsure && paths) {
      bool out_old = excluded(paths->first), out_new = excluded(paths->second);
      if (out_old != out_new) unsure = true;  // `git show` would see only one side
      else if (!out_new) kept += text;
      if (kept.size() > kMaxPatch) unsure = true;
    }
    if (!small) kept.clear();
    text.clear();
  }

  void line(std::string_view l) {
    if (l.starts_with("diff --git ")) {
      end_section();
      in_section = true;
      in_hunk = false;
      header.assign(l) += '\n';
      s_ins = s_del = 0;
      s_deleted = s_created = false;
    } else if (!in_section) {
      return;  // the blank line before the first section
    } else if (!in_hunk) {
      if (l.starts_with("@@")) in_hunk = true;
      else {
        if (l.starts_with("deleted file mode")) s_deleted = true;
        if (l.starts_with("new file mode")) s_created = true;
        (header.append(l)) += '\n';
      }
    } else if (!l.empty() && l[0] == '+') {
      ++s_ins;
    } else if (!l.empty() && l[0] == '-') {
      ++s_del;
    }
    if (small && !unsure) (text.append(l)) += '\n';
    if (text.size() > kMaxPatch) {
      unsure = true;
      text.clear();
    }
  }

  void lines(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        // Of a line too long to keep, its start tells all but the excerpt.
        if (partial.size() + bytes.size() > kMaxPatch) {
          partial.append(bytes.substr(0, std::min(bytes.size(), kMaxPatch - std::min(kMaxPatch, partial.size()))));
          unsure = unsure || small;
        } else {
          partial.append(bytes);
        }
        return;
      }
      if (!partial.empty()) {
        partial.append(bytes.substr(0, std::min(nl, kMaxPatch - std::min(kMaxPatch, partial.size()))));
        line(partial);
        partial.clear();
      } else {
        line(bytes.substr(0, nl));
      }
      bytes.remove_prefix(nl + 1);
    }
  }
};

LogReader::LogReader(std::string marker, const std::unordered_set<std::string>& known,
                     const std::unordered_set<std::string>* range)
    : marker_(std::move(marker)), known_(known), range_(range) {}

LogReader::~LogReader() = default;

void LogReader::feed(std::string_view bytes) {
  buf_.append(bytes);
  for (;;) {
    size_t from = scan_ >= marker_.size() ? scan_ - (marker_.size() - 1) : 0;
    size_t at = buf_.find(marker_, from);
    if (at == std::string::npos) {
      // All but what could be the start of a marker goes to the record.
      size_t keep = std::min(buf_.size(), marker_.size() - 1);
      take(std::string_view(buf_).substr(0, buf_.size() - keep));
      buf_.erase(0, buf_.size() - keep);
      scan_ = buf_.size();
      return;
    }
    take(std::string_view(buf_).substr(0, at));
    close_record();
    buf_.erase(0, at + marker_.size());
    scan_ = 0;
    rec_ = std::make_unique<Record>();
  }
}

void LogReader::take(std::string_view bytes) {
  if (!rec_ || rec_->skip || bytes.empty()) return;
  Record& r = *rec_;
  if (r.fields) return r.lines(bytes);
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
  if (!hex_hash(hash) || (range_ && !range_->contains(hash)) || known_.contains(hash) || !seen_.insert(hash).second) {
    r.skip = true;
    r.head.clear();
    return;
  }
  auto text = [](std::string_view v) { return utf8_lossy(std::string(v)); };
  Entry& e = r.entry;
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
  std::string rest = r.head.substr(pos);
  r.head.clear();
  r.lines(rest);
}

void LogReader::close_record() {
  if (!rec_ || rec_->skip || !rec_->fields) return;
  Record& r = *rec_;
  if (!r.partial.empty()) {
    r.line(r.partial);
    r.partial.clear();
  }
  r.end_section();
  Entry& e = r.entry;
  e.meta["files"] = r.files.size();
  e.meta["insertions"] = r.ins;
  e.meta["deletions"] = r.del;
  e.meta["stat"] = stat_line(r.files, r.ins, r.del);
  if (!r.files.empty() && r.small) {
    if (r.unsure) unsure_.push_back(e.meta["hash"].get<std::string>());
    else if (!util::trim(r.kept).empty()) e.meta["diff"] = excerpt_of(utf8_lossy(std::move(r.kept)));
  }
  done_.push_back(std::move(e));
  rec_.reset();
}

std::vector<Entry> LogReader::finish() {
  take(buf_);
  buf_.clear();
  close_record();
  std::vector<Entry> out;
  out.reserve(done_.size());
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) out.push_back(std::move(*it));
  done_.clear();
  return out;
}

std::optional<std::string> show_excerpt(const fs::path& folder, const std::string& hash) {
  std::vector<std::string> args = {"show", "--format=", "--unified=1"};
  auto pinned = pinned_diff_options();
  args.insert(args.end(), pinned.begin(), pinned.end());
  for (const char* a : {"--end-of-options", hash.c_str(), "--", ".", ":(exclude)*.lock", ":(exclude)pnpm-lock.yaml",
                        ":(exclude)package-lock.json", ":(exclude)*.svg", ":(exclude)*.min.js"})
    args.emplace_back(a);
  auto out = git(folder, args);
  if (!out || util::trim(*out).empty()) return std::nullopt;
  return excerpt_of(*out);
}

}  // namespace journal
