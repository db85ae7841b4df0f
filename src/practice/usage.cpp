/*
 * Keeps the log of texts the user has worked with, one JSON object a line, and reads, counts and
 * clears it. add_usage cleans an entry, drops repeats with the help of a key list in memory,
 * appends it and rotates a file that has grown large. That list is shared by all threads and
 * guarded by its mutex; it starts empty with each process. clear_usage also removes the saved days
 * and strips the texts from the attempt log.
 */
#include "practice/usage.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "practice/attempts.h"
#include "practice/settings.h"
#include "practice/text.h"
#include "util/files.h"
#include "util/record.h"
#include "util/text.h"

namespace practice {

namespace {

// Keys of the sources logged lately, oldest first; for this process only.
struct RecentUsage {
  std::mutex m;
  std::deque<std::string> keys;
};
RecentUsage& recent_usage() {
  static RecentUsage r;
  return r;
}
constexpr size_t kRecentKeys = 200;

// Takes the key back after a failed append, so a retry is not a "repeat".
void forget_key(const std::string& key) {
  auto& r = recent_usage();
  std::lock_guard lk(r.m);
  auto it = std::find(r.keys.rbegin(), r.keys.rend(), key);
  // A reverse iterator's base is one past its element, so it is advanced first to make erase hit
  // the match itself.
  if (it != r.keys.rend()) r.keys.erase(std::next(it).base());
}

constexpr util::Field<UsageEntry> kUsageFields[] = {
    util::field<&UsageEntry::kind>("kind"),
    util::field<&UsageEntry::source>("source"),
    util::field<&UsageEntry::translation>("translation"),
    util::field<&UsageEntry::source_lang>("sourceLang"),
    util::field<&UsageEntry::target_lang>("targetLang"),
    util::field<&UsageEntry::ts>("ts"),
    util::field<&UsageEntry::meta>("meta"),
};
}  // namespace

Result<UsageEntry> UsageEntry::from_json(const Json& j) {
  return util::read_record(j, kUsageFields, {.expected = "struct UsageEntry", .key_in_errors = true});
}

Json to_json(const UsageEntry& e) { return util::write_record(e, kUsageFields); }

namespace {
constexpr util::Field<UsageStats> kUsageStatsFields[] = {
    util::write_only<&UsageStats::entries>("entries"),
    util::write_only<&UsageStats::live>("live"),
    util::write_only<&UsageStats::voice>("voice"),
    util::write_only<&UsageStats::quick>("quick"),
    util::write_only<&UsageStats::oldest>("oldest"),
};
}  // namespace

Json to_json(const UsageStats& s) { return util::write_record(s, kUsageStatsFields); }

fs::path usage_path(const fs::path& dir) { return dir / "usage.jsonl"; }

// False means the entry was left out (history off, empty or too long, or a repeat); an error means
// the append failed.
Result<bool> add_usage(const fs::path& dir, UsageEntry e) {
  if (!load_settings(dir).use_history) return false;
  e.source = std::string(util::trim(e.source));
  e.translation = std::string(util::trim(e.translation));
  if (e.source.empty() || util::char_count(e.source) > 600 || util::char_count(e.translation) > 1200) return false;
  if (e.ts == 0) e.ts = static_cast<uint64_t>(util::unix_now());
  else if (e.ts > 100'000'000'000ULL) e.ts /= 1000;

  std::string key = text::key(e.source);
  {
    auto& r = recent_usage();
    std::lock_guard lk(r.m);
    // Search and insertion share one lock, so two threads with the same sentence cannot both log
    // it. The key is added before the write, which is why a failed append must take it back.
    if (std::find(r.keys.begin(), r.keys.end(), key) != r.keys.end()) return false;
    r.keys.push_back(key);
    while (r.keys.size() > kRecentKeys) r.keys.pop_front();
  }

  fs::path path = usage_path(dir);
  if (auto w = append_line(path, util::dump_json(to_json(e))); !w) {
    forget_key(key);
    return std::unexpected(w.error());
  }
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The entry is already written here, so a size that cannot be read just skips the rotation.
  if (!ec && size > 400'000) rotate(path, 4000, 3000);
  return true;
}

// An unreadable log gives an empty list, and a damaged line is skipped without losing the others.
std::vector<UsageEntry> read_usage(const fs::path& dir, uint64_t since) {
  std::vector<UsageEntry> out;
  auto lines = read_lines(usage_path(dir));
  if (!lines) return out;
  for (const auto& l : *lines) {
    auto j = util::parse_json(l);
    if (!j) continue;
    auto e = UsageEntry::from_json(*j);
    if (e && e->ts >= since) out.push_back(std::move(*e));
  }
  return out;
}

UsageStats usage_stats(const fs::path& dir) {
  UsageStats s;
  for (const auto& e : read_usage(dir, 0)) {
    ++s.entries;
    if (e.kind == "live") ++s.live;
    else if (e.kind == "voice") ++s.voice;
    else if (e.kind == "quick") ++s.quick;
    // The first entry supplies its own time as the start value, so oldest stays empty for an empty
    // log.
    s.oldest = std::min(s.oldest.value_or(e.ts), e.ts);
  }
  return s;
}

Status clear_usage(const fs::path& dir, std::string_view today) {
  // The attempt log is read first: one that cannot be read is never
  // rebuilt from nothing, and then nothing else is deleted either.
  fs::path attempts = attempts_path(dir);
  std::error_code ec;
  std::vector<std::string> lines;
  // A failed check counts as present, so the read decides and can stop the clearing.
  if (fs::exists(attempts, ec) || ec) {
    auto read = read_lines(attempts);
    if (!read) return Err("read {}: {}", attempts.string(), read.error());
    lines = std::move(*read);
  }

  fs::remove(usage_path(dir), ec);
  // Every saved set holds sentences the user met: all of them go, not only today's.
  fs::path days = day_path(dir, today).parent_path();
  for (fs::directory_iterator it(days, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, because ec ends the loop: one folder that cannot be removed does not
    // keep the rest.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }

  std::string out;
  for (const auto& l : lines) {
    auto j = util::parse_json(l);
    if (!j) continue;
    auto a = Attempt::from_json(*j);
    if (!a) continue;
    // Only the texts go; the other fields of the attempt are written back. Lines that do not parse
    // are left out of the new log.
    a->target.clear();
    a->answer.clear();
    a->missed.clear();
    out += util::dump_json(to_json(*a));
    out += '\n';
  }
  TRY_STATUS(write_atomic(attempts, out));

  auto& r = recent_usage();
  std::lock_guard rk(r.m);
  // Without this, sentences logged before the clearing would still be refused as repeats.
  r.keys.clear();
  return Ok();
}

}  // namespace practice
