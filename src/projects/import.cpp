#include "projects/import.h"

#include <algorithm>
#include <atomic>
#include <charconv>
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

struct Parsed {
  Entry entry;
  bool small = false;
};
}  // namespace

std::vector<Entry> parse_log(std::string_view out, const std::unordered_set<std::string>& known,
                             const DiffSource& diffs) {
  std::vector<Parsed> commits;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t next = out.find('\x1e', pos);
    if (next == std::string_view::npos) next = out.size();
    std::string_view record = out.substr(pos, next - pos);
    pos = next + 1;
    if (util::trim(record).empty()) continue;

    std::string_view f[7];
    size_t n = 0;
    while (n < 6) {
      size_t us = record.find('\x1f');
      if (us == std::string_view::npos) break;
      f[n++] = record.substr(0, us);
      record.remove_prefix(us + 1);
    }
    if (n < 6) continue;
    f[6] = record;

    std::string hash(util::trim(f[0]));
    if (hash.size() <= 6 || known.contains(hash)) continue;

    std::vector<FileStat> files;
    uint64_t ins = 0, del = 0;
    for (auto line : lines_of(f[6])) {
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

    Parsed p;
    Entry& e = p.entry;
    e.id = "c-" + hash.substr(0, 10);
    e.kind = "commit";
    e.title = std::string(util::trim(f[4]));
    e.body = clean_body(f[5]);
    e.ts = read_count(util::trim(f[1]));
    e.meta = Json::object();
    e.meta["hash"] = hash;
    e.meta["short"] = hash.substr(0, 7);
    e.meta["author"] = std::string(util::trim(f[2]));
    e.meta["date"] = std::string(util::trim(f[3]));
    e.meta["files"] = files.size();
    e.meta["insertions"] = ins;
    e.meta["deletions"] = del;
    e.meta["stat"] = stat_line(files, ins, del);
    p.small = !files.empty() && files.size() <= 8 && ins + del <= 120;
    commits.push_back(std::move(p));
  }

  std::vector<std::string> small;
  for (const auto& c : commits)
    if (c.small) small.push_back(c.entry.meta["hash"].get<std::string>());
  if (!small.empty() && diffs) {
    auto got = diffs(small);
    for (auto& c : commits) {
      if (!c.small) continue;
      auto it = got.find(c.entry.meta["hash"].get<std::string>());
      if (it != got.end() && !it->second.empty()) c.entry.meta["diff"] = it->second;
    }
  }

  std::vector<Entry> entries;
  entries.reserve(commits.size());
  for (auto it = commits.rbegin(); it != commits.rend(); ++it) entries.push_back(std::move(it->entry));
  return entries;
}

namespace {
// `git show` of many commits prints each one's marker line, then its diff;
// a commit whose diff the exclusions empty prints nothing. A diff line never
// starts with 0x1E (content lines carry a prefix, paths with control
// characters are quoted), so the marker cannot be forged by file content.
void split_show(std::string_view out, std::unordered_map<std::string, std::string>& into) {
  size_t pos = 0;
  while (pos < out.size()) {
    if (out[pos] != '\x1e') {
      size_t nl = out.find("\n\x1e", pos);
      if (nl == std::string_view::npos) return;
      pos = nl + 1;
      continue;
    }
    size_t eol = out.find('\n', pos);
    std::string hash(util::trim(out.substr(pos + 1, eol == std::string_view::npos ? std::string_view::npos : eol - pos - 1)));
    size_t body = eol == std::string_view::npos ? out.size() : eol + 1;
    size_t end = out.find("\n\x1e", body);
    if (end == std::string_view::npos) end = out.size();
    std::string_view diff = util::trim(out.substr(body, end - body));
    if (!diff.empty()) {
      std::string text(util::first_chars(diff, 2400));
      if (text.size() < diff.size()) text += "\n…";
      into[hash] = std::move(text);
    }
    pos = end == out.size() ? end : end + 1;
  }
}
}  // namespace

std::unordered_map<std::string, std::string> small_diffs(const fs::path& folder, const std::vector<std::string>& hashes) {
  // A few runs side by side, each with a share of the commits; a single
  // command line stays far below the system's limit.
  constexpr size_t kMaxPerRun = 2000, kRuns = 4;
  size_t per_run = std::clamp<size_t>((hashes.size() + kRuns - 1) / kRuns, 1, kMaxPerRun);
  std::vector<std::vector<std::string>> chunks;
  for (size_t i = 0; i < hashes.size(); i += per_run)
    chunks.emplace_back(hashes.begin() + i, hashes.begin() + std::min(hashes.size(), i + per_run));
  std::vector<std::unordered_map<std::string, std::string>> parts(chunks.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t c; (c = next.fetch_add(1)) < chunks.size();) {
      std::vector<std::string> args = {"show", "--format=%x1e%H", "--unified=1", "--no-ext-diff", "--end-of-options"};
      args.insert(args.end(), chunks[c].begin(), chunks[c].end());
      for (const char* p : {"--", ".", ":(exclude)*.lock", ":(exclude)pnpm-lock.yaml", ":(exclude)package-lock.json",
                            ":(exclude)*.svg", ":(exclude)*.min.js"})
        args.emplace_back(p);
      if (auto out = git(folder, args)) split_show(*out, parts[c]);
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < std::min(kRuns, chunks.size()); ++i) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  std::unordered_map<std::string, std::string> all;
  for (auto& p : parts) all.merge(p);
  return all;
}

}  // namespace journal
