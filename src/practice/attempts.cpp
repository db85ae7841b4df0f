/*
 * Keeps practice attempts as one JSON object per line in a single file under the given directory.
 * Saving builds a record from an exercise and its result, appends it, and trims the oldest lines
 * once the file has grown large. Reading goes back through the same field table and passes over
 * lines it cannot use.
 */
#include "practice/attempts.h"

#include <algorithm>
#include <set>

#include "practice/text.h"
#include "util/files.h"
#include "util/log.h"
#include "util/record.h"
#include "util/text.h"

namespace practice {

namespace {
// Reading and writing share this table. The strings are the keys of lines already on disk, so a
// renamed key no longer matches them.
constexpr util::Field<Attempt> kAttemptFields[] = {
    util::field<&Attempt::ts>("ts"),
    util::field<&Attempt::date>("date"),
    util::field<&Attempt::exercise_id>("exerciseId"),
    util::field<&Attempt::kind>("kind"),
    util::field<&Attempt::score>("score"),
    util::field<&Attempt::skipped>("skipped"),
    util::field<&Attempt::target>("target"),
    util::field<&Attempt::answer>("answer"),
    util::field<&Attempt::missed>("missed"),
    util::field<&Attempt::learned>("learned"),
};
}  // namespace

Result<Attempt> Attempt::from_json(const Json& j) {
  return util::read_record(j, kAttemptFields, {.expected = "struct Attempt", .key_in_errors = true});
}

Json to_json(const Attempt& a) { return util::write_record(a, kAttemptFields); }

fs::path attempts_path(const fs::path& dir) { return dir / "attempts.jsonl"; }

using util::split_lines;

Result<std::vector<std::string>> read_lines(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  // One damaged line (a torn write, a stray byte) costs that line only.
  std::vector<std::string> lines;
  size_t skipped = 0;
  for (auto l : split_lines(*text)) {
    if (util::valid_utf8(l)) lines.emplace_back(l);
    else ++skipped;
  }
  if (skipped) util::log("practice", "{}: skipped {} line(s) that are not UTF-8 text", path.filename().string(), skipped);
  return lines;
}

// An unreadable file gives an empty list, and a line that fails to parse or convert is dropped, so
// the result can be shorter than the file.
std::vector<Attempt> read_jsonl(const fs::path& path) {
  std::vector<Attempt> out;
  auto lines = read_lines(path);
  if (!lines) return out;
  for (const auto& l : *lines) {
    auto j = util::parse_json(l);
    if (!j) continue;
    if (auto a = Attempt::from_json(*j)) out.push_back(std::move(*a));
  }
  return out;
}

std::vector<Attempt> read_attempts(const fs::path& dir) { return read_jsonl(attempts_path(dir)); }

// Rewrites the file with its last `keep` lines, but only when it holds more than `limit`.
void rotate(const fs::path& path, size_t limit, size_t keep) {
  auto text = util::read_file(path);
  if (!text) return;
  auto lines = split_lines(*text);
  if (lines.size() <= limit) return;
  std::string out;
  // The min keeps the unsigned subtraction from wrapping: 12,500 lines with `keep` 10,000 start at
  // index 2,500.
  for (size_t i = lines.size() - std::min(keep, lines.size()); i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  (void)write_atomic(path, out);
}

Status record_attempt(const fs::path& dir, const Attempt& a) {
  fs::path path = attempts_path(dir);
  TRY_STATUS(append_line(path, util::dump_json(to_json(a))));
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The size test spares most appends a full read. Trimming to 10,000 leaves room for 2,000 more
  // lines before the next rewrite.
  if (!ec && size > 3'000'000) rotate(path, 12000, 10000);
  return Ok();
}

void save_attempt(const fs::path& dir, const std::string& date, const Exercise& ex, uint32_t score,
                  const std::vector<std::string>& missed,
                  const std::vector<std::pair<std::string, std::string>>& replaced, const std::string& answer) {
  Attempt a;
  a.ts = static_cast<uint64_t>(util::unix_now());
  a.date = date;
  a.exercise_id = ex.id;
  a.kind = ex.kind;
  a.target = ex.text;
  a.score = score;
  a.answer = answer;
  a.missed = missed;
  // For a replaced word only the expected one is stored, not what was heard.
  for (const auto& [expected, heard] : replaced) a.missed.push_back(expected);
  // Words count as learned from a score of 60 up, less the missed ones, which are compared in
  // lower case.
  if (a.kind != "listen_answer" && score >= 60) {
    std::set<std::string> excluded;
    for (const auto& m : a.missed) excluded.insert(util::to_lower(m));
    std::set<std::string> learned;
    for (const auto& w : text::words(ex.text)) {
      auto cs = util::decode_utf8(w);
      if (std::none_of(cs.begin(), cs.end(), [](char32_t c) { return util::is_letter(c) || util::is_number(c); }))
        continue;
      // The set drops repeats and leaves the learned words sorted.
      if (auto l = text::learnable(w, excluded)) learned.insert(*l);
    }
    a.learned.assign(learned.begin(), learned.end());
  }
  // The caller gets no error: a failed save is only logged.
  if (auto r = record_attempt(dir, a); !r) util::log_line("practice", fmt::format("save attempt: {}", r.error()));
}

}  // namespace practice
