#include "practice/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/files.h"

namespace practice {

namespace {
Status need_object(const Json& j, std::string_view what) {
  if (!j.is_object()) return Err(util::invalid_type(j, what));
  return Ok();
}
}  // namespace

std::string os_error(int err) { return std::strerror(err); }

Result<Question> Question::from_json(const Json& j) {
  TRY_STATUS(need_object(j, "struct Question"));
  Question q;
  TRY_STATUS(read_key(j, "prompt", q.prompt));
  TRY_STATUS(read_key(j, "options", q.options));
  TRY_STATUS(read_key(j, "answer", q.answer));
  TRY_STATUS(read_key(j, "source", q.source));
  return q;
}
Json to_json(const Question& q) {
  Json j = Json::object();
  j["prompt"] = q.prompt;
  j["options"] = q.options;
  j["answer"] = q.answer;
  j["source"] = q.source;
  return j;
}

Result<MistakeRef> MistakeRef::from_json(const Json& j) {
  TRY_STATUS(need_object(j, "struct MistakeRef"));
  MistakeRef m;
  TRY_STATUS(read_key(j, "id", m.id));
  TRY_STATUS(read_key(j, "wrong", m.wrong));
  TRY_STATUS(read_key(j, "explanation", m.explanation));
  return m;
}
Json to_json(const MistakeRef& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["wrong"] = m.wrong;
  j["explanation"] = m.explanation;
  return j;
}

Result<Exercise> Exercise::from_json(const Json& j) {
  TRY_STATUS(need_object(j, "struct Exercise"));
  Exercise e;
  TRY_STATUS(read_key(j, "id", e.id));
  TRY_STATUS(read_key(j, "kind", e.kind));
  TRY_STATUS(read_key(j, "text", e.text));
  TRY_STATUS(read_key(j, "vi", e.vi));
  TRY_STATUS(read_key(j, "voice", e.voice));
  TRY_STATUS(read_key(j, "origin", e.origin));
  TRY_STATUS(read_key(j, "when", e.when));
  TRY_STATUS(read_key(j, "question", e.question));
  TRY_STATUS(read_key(j, "mistake", e.mistake));
  return e;
}
Json to_json(const Exercise& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["text"] = e.text;
  j["vi"] = e.vi ? Json(*e.vi) : Json(nullptr);
  j["voice"] = e.voice;
  j["origin"] = e.origin;
  j["when"] = e.when;
  j["question"] = e.question ? to_json(*e.question) : Json(nullptr);
  j["mistake"] = e.mistake ? to_json(*e.mistake) : Json(nullptr);
  return j;
}

Result<Day> Day::from_json(const Json& j) {
  TRY_STATUS(need_object(j, "struct Day"));
  Day d;
  TRY_STATUS(read_key(j, "date", d.date));
  TRY_STATUS(read_key(j, "created", d.created));
  TRY_STATUS(read_key(j, "level", d.level));
  TRY_STATUS(read_key(j, "source", d.source));
  TRY_STATUS(read_key(j, "fromHistory", d.from_history));
  TRY_STATUS(read_key(j, "historyOn", d.history_on));
  TRY_STATUS(read_key(j, "minutes", d.minutes));
  TRY_STATUS(read_key(j, "items", d.items));
  return d;
}
Json to_json(const Day& d) {
  Json j = Json::object();
  j["date"] = d.date;
  j["created"] = d.created;
  j["level"] = d.level;
  j["source"] = d.source;
  j["fromHistory"] = d.from_history;
  j["historyOn"] = d.history_on;
  j["minutes"] = d.minutes;
  Json items = Json::array();
  for (const auto& e : d.items) items.push_back(to_json(e));
  j["items"] = std::move(items);
  return j;
}

util::Strand& store_queue() {
  static util::Strand q(util::blocking_pool());
  return q;
}

Result<fs::path> dir_for(const host::AppHandle& app) {
  fs::path dir = TRY(app.app_data_dir()) / "practice";
  std::error_code ec;
  fs::create_directories(dir / "days", ec);
  if (ec) return Err("practice dir: {}", ec.message());
  return dir;
}

Status write_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(ec.message());
  }
  if (auto w = util::write_atomic(path, bytes); !w) return Err("save {}: {}", path.string(), w.error());
  return Ok();
}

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
  return write_atomic(day_path(dir, day.date), to_json(day).dump(2, ' ', false, Json::error_handler_t::replace));
}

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
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err(os_error(errno));
  // A last line torn by a crash gets its end first, so it does not swallow this one.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    buf.insert(buf.begin(), '\n');
  ssize_t n = ::write(fd, buf.data(), buf.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return Err(os_error(err));
  if (static_cast<size_t>(n) != buf.size()) return Err("short write");
  return Ok();
}

}  // namespace practice
