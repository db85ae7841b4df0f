// The task history: agent_tasks.json, the 300 most recently added tasks,
// oldest first; the commands read and rewrite it one at a time, in its queue.
#include "assistant/agent_tasks.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace agent {

using util::Json;

namespace {
Result<std::vector<Task>> parse_tasks(std::string_view text) {
  auto j = TRY(util::parse_json(text));
  if (!j.is_array()) return Err(util::invalid_type(j, "a sequence"));
  std::vector<Task> out;
  for (const auto& e : j) out.push_back(TRY(Task::from_json(e)));
  return out;
}

std::string new_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("t{:x}", ns.count() > 0 ? uint64_t(ns.count()) : 0);
}

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? uint64_t(ms.count()) : 0;
}
}  // namespace

Result<Task> Task::from_json(const Json& v) {
  Task t;
  if (v.is_array()) {
    if (v.size() != 10) return Err("invalid length {}, expected struct Task with 10 elements", v.size());
    t.id = TRY(util::read_json<std::string>(v[0]));
    t.ts = TRY(util::read_json<uint64_t>(v[1]));
    t.request = TRY(util::read_json<std::string>(v[2]));
    t.tool = TRY(util::read_json<std::string>(v[3]));
    t.args = v[4];
    t.status = TRY(util::read_json<std::string>(v[5]));
    t.summary = TRY(util::read_json<std::string>(v[6]));
    t.origin = TRY(util::read_json<std::string>(v[7]));
    t.via = TRY(util::read_json<std::string>(v[8]));
    t.ms = TRY(util::read_json<uint64_t>(v[9]));
    return t;
  }
  if (!v.is_object()) return Err(util::invalid_type(v, "struct Task"));
  TRY_STATUS(util::read_member(v, "id", t.id));
  TRY_STATUS(util::read_member(v, "ts", t.ts));
  TRY_STATUS(util::read_member(v, "request", t.request));
  TRY_STATUS(util::read_member(v, "tool", t.tool));
  TRY_STATUS(util::read_member(v, "args", t.args));
  TRY_STATUS(util::read_member(v, "status", t.status));
  TRY_STATUS(util::read_member(v, "summary", t.summary));
  TRY_STATUS(util::read_member(v, "origin", t.origin));
  TRY_STATUS(util::read_member(v, "via", t.via));
  TRY_STATUS(util::read_member(v, "ms", t.ms));
  return t;
}

Json to_json(const Task& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["ts"] = t.ts;
  j["request"] = t.request;
  j["tool"] = t.tool;
  j["args"] = t.args;
  j["status"] = t.status;
  j["summary"] = t.summary;
  j["origin"] = t.origin;
  j["via"] = t.via;
  j["ms"] = t.ms;
  return j;
}

std::vector<Task> load_tasks(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto text = util::read_file(file);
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
  auto same = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == task.id; });
  if (same != tasks.end()) *same = task;
  else tasks.push_back(task);
  if (tasks.size() > kMaxTasks) tasks.erase(tasks.begin(), tasks.end() - long(kMaxTasks));
  TRY_STATUS(save_tasks(file, tasks));
  return task;
}

Status forget_at(const std::filesystem::path& file, const std::optional<std::string>& id) {
  auto tasks = load_tasks(file);
  if (id) std::erase_if(tasks, [&](const Task& t) { return t.id == *id; });
  else tasks.clear();
  return save_tasks(file, tasks);
}

std::vector<Task> history_at(const std::filesystem::path& file, std::optional<uint64_t> limit) {
  auto tasks = load_tasks(file);
  std::reverse(tasks.begin(), tasks.end());
  size_t n = size_t(std::min<uint64_t>(limit.value_or(100), tasks.size()));
  tasks.resize(n);
  return tasks;
}

}  // namespace agent
