// Text generation for the assistant's writing tools (agent_generate,
// agent_cancel) and the task history in agent_tasks.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtimes/inference.h"
#include "runtimes/llm.h"
#include "util/json.h"
#include "util/result.h"
#include "util/slot.h"

namespace agent {

// ---- generation ----

inline constexpr uint32_t kDefaultMaxTokens = 700;
inline constexpr float kDefaultTemperature = 0.4f;
// 700 when missing, else within 16..4000.
uint32_t token_limit(std::optional<uint64_t> max_tokens);

// Sends the whole text so far as "agent-token", at most once per 50 ms;
// the first call always sends.
class TokenSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Emit = std::function<void(const util::Json&)>;
  TokenSink(uint64_t id, Emit emit, Clock clock = std::chrono::steady_clock::now);
  void operator()(const std::string& text);

 private:
  uint64_t id_;
  Emit emit_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_;
};

struct GenRequest {
  uint64_t id = 0;
  std::string system;
  std::string user;
  std::optional<llm::WriterSel> writer;   // none: the assistant's own model
  std::optional<uint64_t> max_tokens;
  std::optional<double> temperature;
};

// Cancel flags of the running generations, by request id.
llm::Cancel cancel_register(uint64_t id);
void cancel_release(uint64_t id, const llm::Cancel& flag);
// Raises the flags of that request, or of every running one without an id.
void cancel(std::optional<uint64_t> id);

// The whole generation: streamed events, the final one with `done`, and
// "Cancelled" when its request was cancelled.
Result<std::string> generate(const GenRequest& req, const util::Slot<inference::LlamaInference>& model,
                             const llm::LlamaSlot& writer_slot, const TokenSink::Emit& emit,
                             const llm::Cancel& cancel_flag);

// ---- task history ----

struct Task {
  std::string id;
  uint64_t ts = 0;
  std::string request;
  std::string tool;
  util::Json args;
  std::string status;
  std::string summary;
  std::string origin;
  std::string via;
  uint64_t ms = 0;
  static Result<Task> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:agent::Task";
};
util::Json to_json(const Task& t);

inline constexpr size_t kMaxTasks = 300;
inline constexpr size_t kMaxSummaryChars = 400;

// A missing or invalid file reads as empty; an invalid one is moved aside.
std::vector<Task> load_tasks(const std::filesystem::path& file);
Status save_tasks(const std::filesystem::path& file, const std::vector<Task>& tasks);
Result<Task> record_at(const std::filesystem::path& file, Task task);
Status forget_at(const std::filesystem::path& file, const std::optional<std::string>& id);
std::vector<Task> history_at(const std::filesystem::path& file, std::optional<uint64_t> limit);

}  // namespace agent

namespace dispatch { class Dispatcher; }

namespace agent {
// agent_generate, agent_cancel, agent_record, agent_forget, agent_history.
void register_task_commands(dispatch::Dispatcher& d);
}  // namespace agent
