// agent_generate, agent_cancel and the task history's commands.
#include <filesystem>

#include "assistant/agent_tasks.h"
#include "core/dispatcher.h"

namespace agent {

namespace {
using dispatch::Ctx;
using util::Json;

// agent_tasks.json in the application data folder, which is created when missing.
Result<std::filesystem::path> history_path(const host::AppHandle& app) {
  auto dir = TRY(app.app_data_dir());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the file access
  return dir / "agent_tasks.json";
}
}  // namespace

void register_task_commands(dispatch::Dispatcher& d) {
  d.on("agent_generate",
       [](Ctx& c, uint64_t id, std::string system, std::string user, std::optional<llm::WriterSel> writer,
          std::optional<uint64_t> max_tokens, std::optional<double> temperature) -> Result<Json> {
         GenRequest req{id, std::move(system), std::move(user), std::move(writer), max_tokens, temperature};
         auto flag = cancel_register(id);
         auto app = c.app;
         auto r = generate(req, c.state.model, llm::writer_slot(c.state),
                           [app](const Json& payload) { (void)app.emit("agent-token", payload); }, flag);
         cancel_release(id, flag);
         if (!r) return std::unexpected(r.error());
         return Json(*r);
       });

  d.on("agent_cancel", [](Ctx&, std::optional<uint64_t> id) -> Status {
    cancel(id);
    return Ok();
  });

  d.on("agent_record", [](Ctx& c, Task task) -> Result<Json> {
    auto path = TRY(history_path(c.app));
    auto stored = TRY(record_at(path, std::move(task)));
    (void)c.app.emit("agent-history-changed", nullptr);
    return to_json(stored);
  });

  d.on("agent_forget", [](Ctx& c, std::optional<std::string> id) -> Status {
    auto path = TRY(history_path(c.app));
    TRY_STATUS(forget_at(path, id));
    (void)c.app.emit("agent-history-changed", nullptr);
    return Ok();
  });

  d.on("agent_history", [](Ctx& c, std::optional<uint64_t> limit) -> Result<Json> {
    auto path = TRY(history_path(c.app));
    Json arr = Json::array();
    for (const auto& t : history_at(path, limit)) arr.push_back(to_json(t));
    return arr;
  });
}

}  // namespace agent
