// agent_generate: the writing tools' text from the assistant's own model or
// the chosen writer, streamed as "agent-token"; agent_cancel stops one
// request (or all) by id.
#include <algorithm>
#include <map>
#include <mutex>

#include "assistant/agent_router.h"
#include "assistant/agent_tasks.h"
#include "util/tasks.h"
#include "util/text.h"

namespace agent {

namespace {
// Guards the map only. The flags are atomic, so a running generation checks its own without this
// lock.
std::mutex RUNNING_LOCK;
// A multimap, because two generations may run under one id; cancelling that id stops both.
std::multimap<uint64_t, llm::Cancel> RUNNING;  // request id -> flag of each running generation

constexpr auto kEventGap = std::chrono::milliseconds(50);
}  // namespace

// No value gives the default; others are pulled into range, so 5 becomes 16 and 9000 becomes 4000.
uint32_t token_limit(std::optional<uint64_t> max_tokens) {
  if (!max_tokens) return kDefaultMaxTokens;
  return uint32_t(std::clamp<uint64_t>(*max_tokens, 16, 4000));
}

TokenSink::TokenSink(uint64_t id, Emit emit, Clock clock)
    : id_(id), emit_(std::move(emit)), clock_(std::move(clock)), last_(clock_() - std::chrono::seconds(1)) {}

void TokenSink::operator()(const std::string& text) {
  auto now = clock_();
  // With texts at 0, 30 and 60 ms, the first and third are sent. The final text may be skipped
  // here, which is why generate emits it separately.
  if (now - last_ < kEventGap) return;  // the next call carries a longer text anyway
  last_ = now;
  emit_(util::Json{{"id", id_}, {"text", text}});
}

// Each call needs a matching cancel_release, or the entry stays in the map.
llm::Cancel cancel_register(uint64_t id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(RUNNING_LOCK);
  RUNNING.emplace(id, flag);
  return flag;
}

void cancel_release(uint64_t id, const llm::Cancel& flag) {
  std::lock_guard lk(RUNNING_LOCK);
  auto [a, b] = RUNNING.equal_range(id);
  // Compares the flag pointer, not just the id, so another generation under the same id stays
  // cancellable.
  for (auto it = a; it != b; ++it)
    if (it->second == flag) {
      RUNNING.erase(it);
      return;
    }
}

// Without an id every running generation is flagged. Entries stay until their owners release them.
void cancel(std::optional<uint64_t> id) {
  std::lock_guard lk(RUNNING_LOCK);
  for (auto& [k, flag] : RUNNING)
    if (!id || k == *id) flag->store(true);
}

Result<std::string> generate(const GenRequest& req, const util::Slot<inference::LlamaInference>& model,
                             const llm::LlamaSlot& writer_slot, const TokenSink::Emit& emit,
                             const llm::Cancel& cancel_flag) {
  const uint32_t limit = token_limit(req.max_tokens);
  const float temperature = req.temperature ? float(*req.temperature) : kDefaultTemperature;
  TokenSink sink(req.id, emit);
  Result<std::string> text = Err("");
  if (!req.writer) {
    text = util::run_blocking([&]() -> Result<std::string> {
      // Held until the text is complete, so other users of this slot wait for the whole
      // generation.
      auto g = model.lock_even_poisoned();
      if (g.empty()) return Err("model-not-loaded");
      inference::Prompt prompt = render_chat(*g, req.system, req.user);
      auto session = g->session_on(0);
      TRY_STATUS(session.prompt(prompt, limit));
      auto out = TRY(session.generate_until(limit, inference::SampleMode::temp(temperature), *cancel_flag, nullptr,
                                            [&](std::string_view so_far) {
                                              sink(std::string(so_far));
                                              return true;
                                            }));
      return std::string(util::trim(out.text));
    });
  } else {
    text = llm::write(*req.writer, req.system, req.user, [&](const std::string& so_far) { sink(so_far); }, limit,
                      writer_slot, cancel_flag);
  }
  if (!text) return text;
  // A stopped generation is not a short success: the front end shows its own state.
  if (cancel_flag->load()) return Err("Cancelled");
  // Goes past the sink and its time gap, so the full text always arrives when a run succeeds.
  emit(util::Json{{"id", req.id}, {"text", *text}, {"done", true}});
  return text;
}

}  // namespace agent
