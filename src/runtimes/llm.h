// The writer: longer texts (summaries, library answers, blog sections, the
// assistant's tool output) from a system and a user text, written by the
// local writer model (Qwen3-4B-Instruct-2507, GGUF) or by a cloud service,
// streamed either way. Also the writer model's file, load and unload.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"
#include "host/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace dispatch { class Dispatcher; }
namespace inference { class Prompt; }

namespace buddy {
// Raised while the chat runs on the writer's model (set by the assistant):
// the model then lives in the GGUF model slot instead of the writer slot.
// Defined here, below the assistant, because the writer's commands follow it.
extern std::atomic<bool> SHARES_WRITER;
}  // namespace buddy

namespace llm {

// A cloud writer's settings, as the front end sends them.
struct CloudCfg {
  std::string provider;  // exactly "anthropic": the Messages API; anything else: chat completions
  std::string base_url;  // the chat-completions service; trailing "/" ignored; unused for Anthropic
  std::string api_key;   // sent only to the service it is for, never logged
  std::string model;     // the model name the service is asked for

  static Result<CloudCfg> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:llm::CloudCfg";
};

// The writer chosen for one request: {"kind":"local"} or {"kind":"cloud", ...CloudCfg}.
struct WriterSel {
  std::optional<CloudCfg> cloud;  // none: the local writer model

  static Result<WriterSel> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:llm::WriterSel";
};

// Gets the whole text written so far, each time it grows.
using OnText = std::function<void(const std::string& text)>;
// Owned by the caller; raised, the write ends with the text so far.
using Cancel = std::shared_ptr<std::atomic<bool>>;
using LlamaSlot = util::Slot<inference::LlamaInference>;

// The slot a local write uses: the GGUF model slot while the chat shares
// the writer's model, else the writer slot.
LlamaSlot writer_slot(state::AppState& st);

// The writer's chat template around a system and a user text, both plain
// text to the tokenizer.
inference::Prompt chatml(std::string_view system, std::string_view user);

// Writes with the chosen writer; answers the text trimmed, or an error. The
// local path runs on the blocking pool and holds the slot for the whole
// generation; the cloud path runs on the calling thread.
Result<std::string> write(const WriterSel& writer, std::string_view system, std::string_view user,
                          const OnText& on_text, uint32_t max_tokens, const LlamaSlot& slot, const Cancel& cancel);

// One streamed request to a cloud writer, 300 s at most in all.
Result<std::string> cloud_stream(const CloudCfg& cfg, std::string_view system, std::string_view user,
                                 uint32_t max_tokens, const Cancel& cancel, const OnText& on_text);

// The Anthropic API's address: $PARLAVO_ANTHROPIC_BASE when set, else the public one.
std::string anthropic_base();

// <local data>/writer-qwen3-4b/Qwen3-4B-Instruct-2507-Q4_K_M.gguf
Result<std::filesystem::path> writer_path(const host::AppHandle& app);
Result<bool> writer_exists(const host::AppHandle& app);
// Whether the writer's engine is loaded (in the slot that holds it now).
bool writer_loaded(state::AppState& st);

// Loads the writer model (16384-token context) without holding the slot,
// then replaces the slot's engine with it. Blocking: run it on the blocking
// pool. A failed load leaves the slot as it was.
Status load_writer_file(const std::filesystem::path& path, std::shared_ptr<state::LlamaBackend> backend,
                        const LlamaSlot& slot);

// The writer's model into the GGUF model slot, for the chat that shares it:
// nothing when that slot holds it already; else the loaded writer moves
// over; else the file is loaded there (either replaces another model).
Status load_shared(const host::AppHandle& app, state::AppState& st);
// Whether this engine is the writer's model that load_shared placed.
bool is_shared_writer(const inference::LlamaInference* engine);

// writer_exists, writer_loaded, download_writer, unload_writer,
// load_writer, test_cloud_writer.
void register_commands(dispatch::Dispatcher& d);

}  // namespace llm
