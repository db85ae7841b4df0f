// agent_generate, agent_cancel and the task history's commands.
#include <filesystem>

#include "assistant/agent_tasks.h"
#include "core/dispatcher.h"
#include "util/tasks.h"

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

// The history's commands run one at a time in its queue, off the main thread.
template <class F>
Status in_order(Ctx& c, F work) {
  static util::Strand queue(util::blocking_pool());
  return dispatch::defer_in_order(c, queue, std::move(work));
}
}  // namespace

void register_task_commands(dispatch::Dispatcher& d) {
  d.on("agent_generate",
       [](Ctx& c, uint64_t id, std::string system, std::string user, std::optional<llm::WriterSel> writer,
          std::optional<uint64_t> max_tokens, std::optional<double> temperature) -> Result<Json> {
         GenRequest req{id, std::move(system), std::move(user), std::move(writer), max_tokens, temperature};
         // Registered before the generation starts, so an agent_cancel that arrives while it runs
         // finds a flag to raise.
         auto flag = cancel_register(id);
         auto app = c.app;
         auto r = generate(req, c.state.model, llm::writer_slot(c.state),
                           [app](const Json& payload) { (void)app.emit("agent-token", payload); }, flag);
         // Released before the result is looked at, so a failed or cancelled generation gives its
         // flag back too; an early return above this line would leave it registered.
         cancel_release(id, flag);
         if (!r) return std::unexpected(r.error());
         return Json(*r);
       });

  d.on("agent_cancel", [](Ctx&, std::optional<uint64_t> id) -> Status {
    // This answer doesn't carry the outcome: the stopped agent_generate call returns "Cancelled"
    // itself.
    cancel(id);
    return Ok();
  });

  d.on("agent_record", [](Ctx& c, Task task) {
    return in_order(c, [app = c.app, task = std::move(task)]() mutable -> Result<Json> {
      auto path = TRY(history_path(app));
      // A failed write returns here, so the event below goes out only for a task that was stored.
      // The caller gets the stored task, with its id and time filled in and its summary cut, not
      // the one it sent.
      auto stored = TRY(record_at(path, std::move(task)));
      (void)app.emit("agent-history-changed", nullptr);
      return to_json(stored);
    });
  });

  d.on("agent_forget", [](Ctx& c, std::optional<std::string> id) {
    return in_order(c, [app = c.app, id = std::move(id)]() -> Status {
      auto path = TRY(history_path(app));
      // Without an id the whole history is cleared. An id that matches nothing still succeeds and
      // emits the event.
      TRY_STATUS(forget_at(path, id));
      (void)app.emit("agent-history-changed", nullptr);
      return Ok();
    });
  });

  d.on("agent_history", [](Ctx& c, std::optional<uint64_t> limit) {
    return in_order(c, [app = c.app, limit]() -> Result<Json> {
      auto path = TRY(history_path(app));
      Json arr = Json::array();
      // Newest first, and at most 100 when no limit is given.
      for (const auto& t : history_at(path, limit)) arr.push_back(to_json(t));
      return arr;
    });
  });
}

}  // namespace agent
