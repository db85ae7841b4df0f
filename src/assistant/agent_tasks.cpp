// The task history: agent_tasks.json, the 300 most recently added tasks,
// oldest first; the commands read and rewrite it one at a time, in its queue.
#include "assistant/agent_tasks.h"
#include "util/files.h"
#include "util/log.h"
#include "util/record.h"
#include "util/text.h"

namespace agent {

using util::Json;

namespace {
// All or nothing: one element that is not a valid task fails the whole text, and load_tasks then
// moves the file aside instead of keeping the good entries.
Result<std::vector<Task>> parse_tasks(std::string_view text) {
  auto j = TRY(util::parse_json(text));
  if (!j.is_array()) return Err(util::invalid_type(j, "a sequence"));
  std::vector<Task> out;
  for (const auto& e : j) out.push_back(TRY(Task::from_json(e)));
  return out;
}

std::string new_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The time in hexadecimal after a "t": a count of 255 would give "tff". A clock set before 1970
  // gives "t0", as a negative count would wrap to a huge number.
  return fmt::format("t{:x}", ns.count() > 0 ? uint64_t(ns.count()) : 0);
}

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? uint64_t(ms.count()) : 0;
}
}  // namespace

namespace {
// One table for reading and writing, so both directions agree on the names. The order matters too:
// a task given as an array is matched to the fields by position.
constexpr util::Field<Task> kTaskFields[] = {
    util::field<&Task::id>("id"),
    util::field<&Task::ts>("ts"),
    util::field<&Task::request>("request"),
    util::field<&Task::tool>("tool"),
    util::field<&Task::args>("args"),
    util::field<&Task::status>("status"),
    util::field<&Task::summary>("summary"),
    util::field<&Task::origin>("origin"),
    util::field<&Task::via>("via"),
    util::field<&Task::ms>("ms"),
};
}  // namespace

// Also as an array of every field in order.
Result<Task> Task::from_json(const Json& v) {
  return util::read_record(v, kTaskFields, {.expected = "struct Task", .seq = util::RecordForm::Seq::exact});
}

Json to_json(const Task& t) { return util::write_record(t, kTaskFields); }

std::vector<Task> load_tasks(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto text = util::read_file(file);
  // A read error and a parse error end up in the same Result, so both take the move-aside path
  // below.
  auto tasks = text ? parse_tasks(*text) : Result<std::vector<Task>>(Err(text.error()));
  if (tasks) return std::move(*tasks);
  // Kept for the user rather than replaced by the next save.
  if (auto bad = util::move_aside(file))
    util::log("agent", "{} could not be read ({}); kept as {}", file.string(), tasks.error(), bad->string());
  else
    util::log("agent", "{} could not be read nor moved aside: {}", file.string(), bad.error());
  return {};
}

Status save_tasks(const std::filesystem::path& file, const std::vector<Task>& tasks) {
  Json arr = Json::array();
  for (const auto& t : tasks) arr.push_back(to_json(t));
  return util::write_atomic(file, util::dump_json(arr));
}

Result<Task> record_at(const std::filesystem::path& file, Task task) {
  auto tasks = load_tasks(file);
  if (task.id.empty()) task.id = new_id();
  if (task.ts == 0) task.ts = now_ms();
  task.summary = std::string(util::first_chars(task.summary, kMaxSummaryChars));
  // Searched after the id is filled in. A known id is replaced where it stands, so an updated task
  // keeps its age and does not become the newest.
  auto same = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == task.id; });
  if (same != tasks.end()) *same = task;
  else tasks.push_back(task);
  // New tasks go to the back, so the oldest are at the front: with 301 tasks the range is begin to
  // end - 300, which drops exactly one.
  if (tasks.size() > kMaxTasks) tasks.erase(tasks.begin(), tasks.end() - long(kMaxTasks));
  TRY_STATUS(save_tasks(file, tasks));
  return task;
}

Status forget_at(const std::filesystem::path& file, const std::optional<std::string>& id) {
  auto tasks = load_tasks(file);
  // Only a missing id clears everything; an empty string is still an id and removes just the tasks
  // that carry it.
  if (id) std::erase_if(tasks, [&](const Task& t) { return t.id == *id; });
  else tasks.clear();
  return save_tasks(file, tasks);
}

std::vector<Task> history_at(const std::filesystem::path& file, std::optional<uint64_t> limit) {
  auto tasks = load_tasks(file);
  std::reverse(tasks.begin(), tasks.end());
  // Reversed first, so the cut keeps the newest. The minimum means resize never grows the list:
  // with 300 stored, a limit of 5000 gives 300, none gives 100 and 0 gives an empty list.
  size_t n = size_t(std::min<uint64_t>(limit.value_or(100), tasks.size()));
  tasks.resize(n);
  return tasks;
}

}  // namespace agent
