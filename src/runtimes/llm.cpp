#include "runtimes/llm.h"

#include "core/dispatcher.h"
#include "core/downloads.h"
#include "runtimes/inference.h"
#include "util/record.h"
#include "util/model_file.h"
#include "util/locked.h"
#include "util/tasks.h"
#include "util/text.h"

namespace buddy {
std::atomic<bool> SHARES_WRITER{false};
}

namespace llm {

namespace fs = std::filesystem;

// ChatML with both texts as plain text: a caller's text cannot open or
// close a turn by holding the markers.
inference::Prompt chatml(std::string_view system, std::string_view user) {
  inference::Prompt p;
  p.markup("<|im_start|>system\n").text(system).markup("<|im_end|>\n<|im_start|>user\n").text(user);
  p.markup("<|im_end|>\n<|im_start|>assistant\n");
  return p;
}

namespace {

constexpr const char* kNotLoaded = "The writing model isn't loaded";
constexpr const char* kSharedMissing = "The Vazode assistant's model (Qwen3-4B) is not downloaded yet";
constexpr const char* kFolder = "writer-qwen3-4b";
constexpr const char* kFile = "Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
constexpr const char* kRepo = "unsloth/Qwen3-4B-Instruct-2507-GGUF";
constexpr uint32_t kWriterCtx = 16384;
constexpr float kTemperature = 0.6f;

Result<std::string> local_write(std::string_view system, std::string_view user, const OnText& on_text,
                                uint32_t max_tokens, const LlamaSlot& slot, const Cancel& cancel) {
  auto prompt = chatml(system, user);
  auto flag = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
  return util::run_blocking([&]() -> Result<std::string> {
    auto g = TRY(slot.lock());
    if (g.empty()) return Err(kNotLoaded);
    return g->generate_stream_with(
        prompt, max_tokens, std::nullopt, *flag,
        [&](std::string_view text) {
          if (on_text) on_text(std::string(text));
          return !flag->load();
        },
        kTemperature);
  });
}

// Every field must be there: type errors in the order the members come,
// then the first missing field in declared order; or an array of the four.
constexpr util::Field<CloudCfg> kCloudFields[] = {
    util::read_only<&CloudCfg::provider>("provider", {.required = true}),
    util::read_only<&CloudCfg::base_url>("baseUrl", {.required = true}),
    util::read_only<&CloudCfg::api_key>("apiKey", {.required = true}),
    util::read_only<&CloudCfg::model>("model", {.required = true}),
};
constexpr util::RecordForm kCloudForm{.expected = "struct CloudCfg",
                                      .document_order = true,
                                      .seq = util::RecordForm::Seq::at_least,
                                      .min_values = 4};

}  // namespace

Result<CloudCfg> CloudCfg::from_json(const util::Json& v) { return util::read_record(v, kCloudFields, kCloudForm); }

Result<WriterSel> WriterSel::from_json(const util::Json& v) {
  if (!v.is_object()) return Err(util::invalid_type(v, "internally tagged enum WriterSel"));
  auto kind = v.find("kind");
  if (kind == v.end()) return Err("missing field `kind`");
  if (!kind->is_string()) return Err(util::invalid_type(*kind, "variant identifier"));
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "local") return WriterSel{};
  if (k == "cloud") return WriterSel{TRY(util::read_record(v, kCloudFields, kCloudForm))};  // `kind` is skipped
  return Err("unknown variant `{}`, expected `local` or `cloud`", k);
}

LlamaSlot writer_slot(state::AppState& st) { return buddy::SHARES_WRITER.load() ? st.model : st.writer; }

Result<std::string> write(const WriterSel& writer, std::string_view system, std::string_view user,
                          const OnText& on_text, uint32_t max_tokens, const LlamaSlot& slot, const Cancel& cancel) {
  if (writer.cloud) return cloud_stream(*writer.cloud, system, user, max_tokens, cancel, on_text);
  return local_write(system, user, on_text, max_tokens, slot, cancel);
}

Result<fs::path> writer_path(const host::AppHandle& app) {
  auto dir = TRY(app.app_local_data_dir());
  return dir / kFolder / kFile;
}

Result<bool> writer_exists(const host::AppHandle& app) {
  auto path = TRY(writer_path(app));
  std::error_code ec;
  // A page a proxy served in the model's place is no model.
  return fs::exists(path, ec) && model_file::check(path).has_value();
}

bool writer_loaded(state::AppState& st) {
  // Answered on the main thread, so it never waits out a generation: a held
  // slot is one in use (or swapping engines in a load), so loaded.
  return writer_slot(st).loaded_now();
}

Status load_writer_file(const fs::path& path, std::shared_ptr<state::LlamaBackend> backend, const LlamaSlot& slot) {
  TRY_STATUS(model_file::check_if_present(path));  // a page kept as the model is named
  auto engine = TRY(inference::LlamaInference::load_with_ctx(path.string(), std::move(backend), kWriterCtx));
  auto g = slot.lock_even_poisoned();
  g.take().reset();  // the old model's memory first
  g.put(std::move(engine));
  return Ok();
}

namespace {
// The writer's engine as last placed in the GGUF model slot, so a model
// some other load left there is not taken for it.
util::Locked<std::weak_ptr<inference::LlamaInference>> SHARED_ENGINE;
}  // namespace

bool is_shared_writer(const inference::LlamaInference* engine) {
  return engine && SHARED_ENGINE.get().lock().get() == engine;
}

Status load_shared(const host::AppHandle& app, state::AppState& st) {
  if (auto g = st.model.lock(); g && is_shared_writer(g->get())) return Ok();
  std::shared_ptr<inference::LlamaInference> moved;
  {
    auto w = st.writer.lock();
    if (w) moved = w->take();  // a poisoned writer is not moved: a fresh load follows
  }
  if (moved) {
    // One slot lock at a time; the model changes slots, not memory.
    SHARED_ENGINE.set(moved);
    st.model.lock_even_poisoned().put(std::move(moved));
    return Ok();
  }
  auto path = TRY(writer_path(app));
  std::error_code ec;
  if (!fs::exists(path, ec)) return Err(kSharedMissing);
  auto slot = st.model;
  auto backend = st.llama_backend;
  return util::run_blocking([&]() -> Status {
    TRY_STATUS(model_file::check_if_present(path));  // a page kept as the model is named
    std::shared_ptr<inference::LlamaInference> engine =
        TRY(inference::LlamaInference::load_with_ctx(path.string(), backend, kWriterCtx));
    SHARED_ENGINE.set(engine);
    slot.lock_even_poisoned().put(std::move(engine));
    return Ok();
  });
}

void register_commands(dispatch::Dispatcher& d) {
  d.on("writer_exists", [](dispatch::Ctx& c) -> Result<bool> { return writer_exists(c.app); });
  d.on("writer_loaded", [](dispatch::Ctx& c) -> Result<bool> { return writer_loaded(c.state); });
  d.on("download_writer", [](dispatch::Ctx& c) -> Status {
    auto path = TRY(writer_path(c.app));
    return downloads::fetch_files(c.app, downloads::repo_files_url(kRepo), {kFile}, path.parent_path(),
                                  "writer-progress");
  });
  d.on("unload_writer", [](dispatch::Ctx& c) -> Status {
    if (buddy::SHARES_WRITER.load()) return Ok();  // the chat's model stays
    auto slot = c.state.writer;
    return util::run_blocking([slot]() -> Status {
      slot.lock_even_poisoned().take().reset();
      return Ok();
    });
  });
  d.on("load_writer", [](dispatch::Ctx& c) -> Status {
    if (buddy::SHARES_WRITER.load()) return load_shared(c.app, c.state);
    if (auto g = c.state.writer.lock(); g && !g->empty()) return Ok();
    auto path = TRY(writer_path(c.app));
    auto slot = c.state.writer;
    auto backend = c.state.llama_backend;
    return util::run_blocking([&]() -> Status { return load_writer_file(path, backend, slot); });
  });
  d.on("test_cloud_writer", [](dispatch::Ctx&, CloudCfg cfg) -> Result<std::string> {
    return write(WriterSel{std::move(cfg)}, "Reply with one short sentence.", "Say hello in Vietnamese.", {}, 40,
                 LlamaSlot{}, std::make_shared<std::atomic<bool>>(false));
  });
}

}  // namespace llm
