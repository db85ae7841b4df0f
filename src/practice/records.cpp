/*
 * Turns the practice records into JSON and back, and keeps them as one file per day in the
 * practice folder. One field table per record serves both reading and writing, so the two
 * directions use the same keys. Day files are reached through day_path, and load_day and save_day
 * check the date with is_day_date before they build a path from it. find_exercise builds on
 * load_day, while append_line serves line-by-line logs. The functions take no lock themselves:
 * callers get one-at-a-time access by running them on store_queue.
 */
#include "practice/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/files.h"
#include "util/record.h"

namespace practice {

namespace {
// Type errors name their key: "`options`: invalid type: ...".
constexpr util::RecordForm form(std::string_view expected) { return {.expected = expected, .key_in_errors = true}; }

// The strings here and in the tables below are the keys of the stored files: changing one changes
// how existing files are read.
constexpr util::Field<Question> kQuestionFields[] = {
    util::field<&Question::prompt>("prompt"),
    util::field<&Question::options>("options"),
    util::field<&Question::answer>("answer"),
    util::field<&Question::source>("source"),
};

constexpr util::Field<MistakeRef> kMistakeRefFields[] = {
    util::field<&MistakeRef::id>("id"),
    util::field<&MistakeRef::wrong>("wrong"),
    util::field<&MistakeRef::explanation>("explanation"),
};

constexpr util::Field<Exercise> kExerciseFields[] = {
    util::field<&Exercise::id>("id"),
    util::field<&Exercise::kind>("kind"),
    util::field<&Exercise::text>("text"),
    util::field<&Exercise::vi>("vi"),
    util::field<&Exercise::voice>("voice"),
    util::field<&Exercise::origin>("origin"),
    util::field<&Exercise::when>("when"),
    util::field<&Exercise::question>("question"),
    util::field<&Exercise::mistake>("mistake"),
};

// Two keys differ from their members: from_history is stored as fromHistory and history_on as
// historyOn.
constexpr util::Field<Day> kDayFields[] = {
    util::field<&Day::date>("date"),
    util::field<&Day::created>("created"),
    util::field<&Day::level>("level"),
    util::field<&Day::source>("source"),
    util::field<&Day::from_history>("fromHistory"),
    util::field<&Day::history_on>("historyOn"),
    util::field<&Day::minutes>("minutes"),
    util::field<&Day::items>("items"),
};
}  // namespace

std::string os_error(int err) { return std::strerror(err); }

Result<Question> Question::from_json(const Json& j) {
  return util::read_record(j, kQuestionFields, form("struct Question"));
}
Json to_json(const Question& q) { return util::write_record(q, kQuestionFields); }

Result<MistakeRef> MistakeRef::from_json(const Json& j) {
  return util::read_record(j, kMistakeRefFields, form("struct MistakeRef"));
}
Json to_json(const MistakeRef& m) { return util::write_record(m, kMistakeRefFields); }

Result<Exercise> Exercise::from_json(const Json& j) {
  return util::read_record(j, kExerciseFields, form("struct Exercise"));
}
Json to_json(const Exercise& e) { return util::write_record(e, kExerciseFields); }

Result<Day> Day::from_json(const Json& j) { return util::read_record(j, kDayFields, form("struct Day")); }
Json to_json(const Day& d) { return util::write_record(d, kDayFields); }

util::Strand& store_queue() {
  // Built on the first call and shared by all callers; the language makes that first construction
  // thread-safe.
  static util::Strand q(util::blocking_pool());
  return q;
}

Result<fs::path> dir_for(const host::AppHandle& app) {
  fs::path dir = TRY(app.app_data_dir()) / "practice";
  std::error_code ec;
  // Creating "days" creates the practice folder above it too, and a folder that already exists is
  // no error.
  fs::create_directories(dir / "days", ec);
  if (ec) return Err("practice dir: {}", ec.message());
  return dir;
}

Status write_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // A bare file name has an empty parent path, so there is no folder to create.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(ec.message());
  }
  if (auto w = util::write_atomic(path, bytes); !w) return Err("save {}: {}", path.string(), w.error());
  return Ok();
}

// Checks the shape, not the calendar: "2024-13-99" passes, while "2024-1-05" fails on its length.
// With digits and dashes alone, no slash or dot can get into a path.
bool is_day_date(std::string_view date) {
  if (date.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

fs::path day_path(const fs::path& dir, std::string_view date) {
  return dir / "days" / (std::string(date) + ".json");
}

// A bad date, a missing file, broken JSON and a record that does not fit all give none, so a
// caller cannot tell them apart.
std::optional<Day> load_day(const fs::path& dir, std::string_view date) {
  if (!is_day_date(date)) return std::nullopt;
  auto text = util::read_file(day_path(dir, date));
  if (!text) return std::nullopt;
  auto j = util::parse_json(*text);
  if (!j) return std::nullopt;
  auto d = Day::from_json(*j);
  if (!d) return std::nullopt;
  // The file's name is the day: a record that says otherwise (or nothing)
  // must not be saved over another day's set, nor fail to save at all.
  d->date = std::string(date);
  return std::move(*d);
}

Status save_day(const fs::path& dir, const Day& day) {
  // The date names the file: one that could leave "days" is never written.
  if (!is_day_date(day.date)) return Err("save day: invalid date \"{}\"", day.date);
  // Indented by two spaces, with non-ASCII text written as it is. Invalid UTF-8 is replaced by the
  // substitute character; the default handler would throw instead.
  return write_atomic(day_path(dir, day.date), to_json(day).dump(2, ' ', false, Json::error_handler_t::replace));
}

// The exercise is moved out of the freshly loaded day, which is discarded afterwards. If ids
// repeat, the first match wins.
Result<Exercise> find_exercise(const fs::path& dir, std::string_view date, std::string_view id) {
  auto day = load_day(dir, date);
  if (!day) return Err("No practice set for that day");
  for (auto& e : day->items)
    if (e.id == id) return std::move(e);
  return Err("Unknown exercise");
}

Status append_line(const fs::path& path, std::string_view line) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Err(ec.message());
  std::string buf(line);
  buf += '\n';
  // Opened for reading as well because the last byte is looked at below; O_APPEND puts the write
  // at the end of the file whatever was read.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err(os_error(errno));
  // A last line torn by a crash gets its end first, so it does not swallow this one.
  struct stat st {};
  // Starts as a newline, so an empty file or a failed read adds nothing. If the file ends in
  // `{"a":1`, the bytes written are a newline, the new line and its own newline, all in one write.
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    buf.insert(buf.begin(), '\n');
  ssize_t n = ::write(fd, buf.data(), buf.size());
  // Saved before close, which may set errno itself.
  int err = errno;
  ::close(fd);
  if (n < 0) return Err(os_error(err));
  // What did get written stays in the file as an unfinished last line; the next append closes it
  // with a newline.
  if (static_cast<size_t>(n) != buf.size()) return Err("short write");
  return Ok();
}

}  // namespace practice
