/*
 * Builds engines from model folders and puts them into the AppState slots where their users find
 * them. The load_* functions do their quick checks on the caller and pass the slow work to
 * util::run_blocking; the begin_* functions hand the slow work back as a closure for the caller to
 * run. Work that needs the GPU engine holds st.mlx_lock, and a local recogniser load takes
 * asr_swap_mutex before it. A variant id is recorded only after its engine is stored.
 */
#include "models/loads.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "models/folders.h"
#include "runtimes/inference.h"
#include "util/model_file.h"
#include "runtimes/validation.h"
#include "speech/asr/asr.h"
#include "speech/asr/ctc_align.h"
#include "speech/asr/qwen3_asr_mlx.h"
#include "speech/asr/qwen3_asr_onnx.h"
#include "speech/asr/qwen3_asr_remote.h"
#include "speech/tts/kokoro_tts.h"
#include "speech/tts/supertonic_tts.h"
#include "translate/gemma_mlx.h"
#include "translate/hunyuan_mlx.h"
#include "translate/prompts.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tasks.h"

namespace models {

namespace {

// Whether the slot holds an engine; a poisoned slot counts as empty, so the
// load runs and its fresh engine replaces what the failed holder left.
template <class E>
bool holds(const util::Slot<E>& slot) {
  // A lock that fails gives false. The guard is gone on return, so the answer is a snapshot, good
  // for a shortcut only.
  auto g = slot.lock();
  return g && !g->empty();
}

// Drops the slot's engine; the slot stays empty until the replacement is
// stored. Whatever an earlier holder left (a poisoned mark too) goes.
template <class E>
Status empty_slot(const util::Slot<E>& slot) {
  // `old` is destroyed before `g`, so what was taken is released while the slot is still locked.
  auto g = slot.lock_even_poisoned();
  auto old = g.take();
  return Ok();
}

// Fills the slot even if it is poisoned, and answers Ok in every case; the Status only lets
// callers chain it.
template <class E>
Status store(const util::Slot<E>& slot, std::shared_ptr<E> engine) {
  auto g = slot.lock_even_poisoned();
  g.put(std::move(engine));  // the old engine is dropped here, after the swap
  return Ok();
}

bool live_captions_running(state::AppState& st) { return st.live_session.get() != nullptr; }

// Guards local_asr_loader_ref().
std::mutex& local_asr_loader_mutex() {
  static std::mutex m;
  return m;
}
// Empty until set_local_asr_loader is called; touch it only under local_asr_loader_mutex().
LocalAsrLoader& local_asr_loader_ref() {
  static LocalAsrLoader l;
  return l;
}
// The engines' own loaders, unless another was set.
LocalAsrLoader local_asr_loader() {
  {
    // Returns a copy, so the mutex is not held while a model loads.
    std::lock_guard lk(local_asr_loader_mutex());
    if (local_asr_loader_ref().load) return local_asr_loader_ref();
  }
  // TRY leaves the lambda with the model loader's error. The empty second member makes warm_up_asr
  // use its own run on silence.
  return {[](const fs::path& dir, bool mlx) -> Result<std::shared_ptr<asr::AsrEngine>> {
            if (mlx) return std::make_shared<asr::AsrEngine>(TRY(qwen3_asr_mlx::Qwen3AsrMlxModel::load(dir)));
            return std::make_shared<asr::AsrEngine>(TRY(qwen3_asr_onnx::Qwen3AsrOnnxModel::load(dir)));
          },
          {}};
}

// Recogniser loads swap the slot and write the recorded id one after the
// other, so the id always names what the slot holds (or nothing).
std::mutex& asr_swap_mutex() {
  // Lock order: this one first, then the MLX lock, as in load_qwen3_asr. The reverse order
  // elsewhere could deadlock.
  static std::mutex m;
  return m;
}

const mlx_decode::ContinueFn kAlwaysContinue = [](const std::string&) { return true; };

// Runs the engine once before it is stored; the recognised text is dropped and only success
// counts. One second of silence is 16000 zero samples, so the input is at 16 kHz.
Status warm_up_asr(const LocalAsrLoader& loader, const asr::AsrEngine& engine) {
  if (loader.warm_up) return loader.warm_up(engine);
  std::vector<float> silence(16000, 0.0f);
  auto out = engine.transcribe(silence, std::string("English"));
  if (!out) return std::unexpected(out.error());
  return Ok();
}

// A warm-up that fails shows an engine that cannot run: it is reported
// and not stored.
Status warm_up_failed(std::string_view what, const std::string& error) {
  // The log line names the model, while the answer keeps the engine's error text unchanged.
  util::log("models", "{} warm-up failed: {}", what, error);
  return Err(error);
}

// Connects before taking the swap lock, so a slow or failed connection neither holds up other
// recogniser loads nor removes the engine in use.
Status load_remote_asr(state::AppState& st, const qwen3_asr_remote::RemoteAsrConfig& config) {
  // The closure stores through this copy, which relies on copies of a Slot sharing one holder.
  util::Slot<asr::AsrEngine> slot = st.asr;
  TRY_STATUS(util::run_blocking([&st, slot, config]() -> Status {
    auto remote = qwen3_asr_remote::RemoteAsr::connect(config);
    if (!remote) return std::unexpected(remote.error());
    auto engine = std::make_shared<asr::AsrEngine>(std::make_shared<qwen3_asr_remote::RemoteAsr>(std::move(*remote)));
    std::lock_guard swap(asr_swap_mutex());
    TRY_STATUS(store(slot, std::move(engine)));
    st.qwen3_asr_variant.set(std::string(kRemoteAsrId));
    return Ok();
  }));
  util::log("models", "Qwen3-ASR remote server connected");
  return Ok();
}

}  // namespace

// Affects later loads only, since a running one has its own copy. A loader with an empty `load` is
// passed over whole, its warm_up included.
void set_local_asr_loader(LocalAsrLoader loader) {
  std::lock_guard lk(local_asr_loader_mutex());
  local_asr_loader_ref() = std::move(loader);
}

// The order of checks matters. Asking for the variant that is already loaded succeeds even during
// captions or a file transcription, because nothing is switched; a real switch needs both to be
// idle. The remote id has no such shortcut and connects again on each call.
Status load_qwen3_asr(const host::AppHandle& app, state::AppState& st, const std::string& variant,
                      const std::optional<qwen3_asr_remote::RemoteAsrConfig>& remote) {
  // A transcription takes the recogniser per chunk: a switch in between
  // would make one result of two recognisers.
  std::unique_lock file_use(st.asr_file_use, std::defer_lock);
  // Tries the lock instead of waiting, so the user gets an error at once. On success file_use
  // holds it until load_qwen3_asr returns, which covers the whole switch.
  auto no_file_transcription = [&]() -> Status {
    if (!file_use.try_lock()) return Err(kFileTranscriptionRunning);
    return Ok();
  };
  if (variant == kRemoteAsrId) {
    if (live_captions_running(st)) return Err(kStopLiveCaptions);
    if (!remote) return Err(kMissingRemoteConfig);
    TRY_STATUS(no_file_transcription());
    return load_remote_asr(st, *remote);
  }
  const AsrVariant& row = *TRY(asr_variant(variant));
  if (!TRY(asr_downloaded(app, row))) return Err("Qwen3-ASR {} is not downloaded", row.id);
  // Both tests are needed: with a matching id but an empty or poisoned slot, the same variant is
  // loaded afresh.
  if (st.qwen3_asr_variant.get() == std::optional<std::string>(std::string(row.id)) && holds(st.asr)) return Ok();
  if (live_captions_running(st)) return Err(kStopLiveCaptions);
  TRY_STATUS(no_file_transcription());
  fs::path dir = TRY(asr_dir(app, row));

  // Taken once, so load and warm-up come from the same loader even if another is set meanwhile.
  LocalAsrLoader loader = local_asr_loader();

  util::Slot<asr::AsrEngine> slot = st.asr;
  std::shared_ptr<std::mutex> mlx_lock = st.mlx_lock;
  bool mlx = row.mlx;
  std::string id(row.id);
  TRY_STATUS(util::run_blocking([&st, slot, mlx_lock, mlx, dir, id, loader]() -> Status {
    // Held from clearing the id to recording the new one, so recogniser loads run one after the
    // other.
    std::lock_guard swap(asr_swap_mutex());
    // The old model goes first, so two recognisers never share memory; the
    // id goes with it, so a failed load never looks loaded.
    st.qwen3_asr_variant.set(std::nullopt);
    // From here to the store below, a failure leaves no recogniser at all: slot empty, id unset.
    TRY_STATUS(empty_slot(slot));
    std::shared_ptr<asr::AsrEngine> engine;
    if (mlx) {
      // Released again before the warm-up, so other MLX work can run in between.
      std::lock_guard gpu(*mlx_lock);
      engine = TRY(loader.load(dir, true));
    } else {
      engine = TRY(loader.load(dir, false));
    }
    {
      // Created unlocked so that one block serves both engines; the ONNX warm-up never waits for
      // MLX work.
      std::unique_lock gpu(*mlx_lock, std::defer_lock);
      if (mlx) gpu.lock();
      if (auto w = warm_up_asr(loader, *engine); !w) return warm_up_failed(id, w.error());
    }
    // Store first, then the id: qwen3_asr_loaded reads the id without the swap lock and must not
    // name an engine that is not in the slot yet.
    TRY_STATUS(store(slot, std::move(engine)));
    st.qwen3_asr_variant.set(id);
    return Ok();
  }));
  util::log("models", "Qwen3-ASR {} loaded", id);
  return Ok();
}

// Does not test for the files first, so a missing model shows up as the loader's error. Running
// MLX work is not refused but waited for, through the lock.
Status load_hunyuan_mlx(const host::AppHandle& app, state::AppState& st, const std::optional<std::string>& variant) {
  const HyVariant& row = *TRY(hy_variant(variant));
  if (st.hunyuan_variant.get() == std::optional<std::string>(std::string(row.id)) && holds(st.hunyuan)) return Ok();
  fs::path dir = TRY(hunyuan_mlx_dir(app, row));

  util::Slot<hunyuan_mlx::HunyuanMlxTranslator> slot = st.hunyuan;
  std::shared_ptr<std::mutex> mlx_lock = st.mlx_lock;
  std::string id(row.id);
  TRY_STATUS(util::run_blocking([&st, slot, mlx_lock, dir, id]() -> Status {
    std::lock_guard gpu(*mlx_lock);
    st.hunyuan_variant.set(std::nullopt);
    // The old translator leaves the slot before the new one loads. If the load or warm-up then
    // fails, the slot stays empty and the id unset.
    TRY_STATUS(empty_slot(slot));
    std::shared_ptr<hunyuan_mlx::HunyuanMlxTranslator> t = TRY(hunyuan_mlx::HunyuanMlxTranslator::load(dir));
    if (auto w = t->translate_ctx("Hello.", "Vietnamese", "general", prompts::MtContext::none(), kAlwaysContinue); !w)
      return warm_up_failed("Hy-MT2", w.error());
    TRY_STATUS(store(slot, std::move(t)));
    // Still under the MLX lock: the next Hy-MT2 load cannot come between.
    st.hunyuan_variant.set(id);
    return Ok();
  }));
  util::log("models", "Hy-MT2 {} loaded", id);
  return Ok();
}

Status load_gemma_mlx(const host::AppHandle& app, state::AppState& st) {
  return load_gemma_mlx(app, st, gemma_mlx::Constants{});
}

// Loads again on each call, with no shortcut for a filled slot. The old translator is replaced
// only after the new one passes its warm-up, so a failure leaves it serving; until then both can
// be in memory.
Status load_gemma_mlx(const host::AppHandle& app, state::AppState& st, const gemma_mlx::Constants& arch) {
  fs::path dir = TRY(gemma_mlx_dir(app));
  util::Slot<gemma_mlx::GemmaMlxTranslator> slot = st.gemma;
  std::shared_ptr<std::mutex> mlx_lock = st.mlx_lock;
  TRY_STATUS(util::run_blocking([slot, mlx_lock, dir, arch]() -> Status {
    std::lock_guard gpu(*mlx_lock);
    std::shared_ptr<gemma_mlx::GemmaMlxTranslator> t = TRY(gemma_mlx::GemmaMlxTranslator::load(dir, arch));
    auto parts = prompts::build_prompt_parts("English", "Vietnamese", "general");
    if (auto w = t->generate("Hello.", parts, false, kAlwaysContinue); !w)
      return warm_up_failed("TranslateGemma", w.error());
    return store(slot, std::move(t));
  }));
  util::log("models", "TranslateGemma loaded");
  return Ok();
}

// A filled slot ends the call before the folder is looked up. There is no warm-up, so a successful
// load is the only test.
Status load_kokoro_tts(const host::AppHandle& app, state::AppState& st) {
  if (holds(st.kokoro)) return Ok();
  fs::path dir = TRY(kokoro_tts_dir(app));
  util::Slot<kokoro_tts::KokoroTts> slot = st.kokoro;
  TRY_STATUS(util::run_blocking([slot, dir]() -> Status {
    std::shared_ptr<kokoro_tts::KokoroTts> k = TRY(kokoro_tts::KokoroTts::load(dir.string()));
    return store(slot, std::move(k));
  }));
  util::log("models", "Kokoro-TTS loaded");
  return Ok();
}

// A filled slot ends the call here too, but a new engine must first speak "Hello." without error
// to be stored.
Status load_supertonic(const host::AppHandle& app, state::AppState& st) {
  if (holds(st.supertonic)) return Ok();
  fs::path dir = TRY(supertonic_dir(app));
  util::Slot<supertonic_tts::SupertonicTts> slot = st.supertonic;
  TRY_STATUS(util::run_blocking([slot, dir]() -> Status {
    std::shared_ptr<supertonic_tts::SupertonicTts> t = TRY(supertonic_tts::SupertonicTts::load(dir));
    if (auto w = t->synthesize("Hello.", "F1", "en", 1.0f, 4, 1); !w) return warm_up_failed("Supertonic", w.error());
    return store(slot, std::move(t));
  }));
  util::log("models", "Supertonic loaded");
  return Ok();
}

// A folder error is answered at once. The closure owns copies of the slot and path, so it can
// outlive this call.
Result<LoadRest> begin_load_ctc_aligner(const host::AppHandle& app, state::AppState& st) {
  fs::path dir = TRY(ctc_aligner_dir(app));
  util::Slot<ctc_align::CtcAligner> slot = st.ctc_aligner;
  return LoadRest([slot, dir]() -> Status {
    auto a = TRY(ctc_align::CtcAligner::load(dir));
    TRY_STATUS(store(slot, std::move(a)));
    util::log("models", "CTC aligner loaded");
    return Ok();
  });
}

// The slot is untouched until the new encoder has loaded, so a failed load keeps the earlier one.
Result<LoadRest> begin_load_validation_model(const host::AppHandle& app, state::AppState& st) {
  fs::path dir = TRY(validation_model_dir(app));
  util::Slot<validation::SentenceEncoder> slot = st.validation;
  return LoadRest([slot, dir]() -> Status {
    auto e = TRY(validation::SentenceEncoder::load(dir));
    TRY_STATUS(store(slot, std::move(e)));
    util::log("models", "validation encoder loaded");
    return Ok();
  });
}

// Moves model_status along: Error when a check fails, Loading just before the rest is returned,
// then Loaded or Error from the rest. A returned rest must therefore be run, or the status stays
// at Loading. It refers to `st`, which must outlive it.
Result<LoadRest> begin_load_model(state::AppState& st, const std::string& path) {
  using state::ModelStatus;
  util::log_raw(fmt::format("[load_model] loading from: {}", util::escape_control(path)));
  bool exists = present(path);
  util::log_raw(fmt::format("[load_model] file exists: {}", exists));
  if (!exists) {
    std::string message = fmt::format("Model file not found: {}", path);
    st.model_status.set({ModelStatus::Type::Error, message});
    return Err(std::move(message));
  }
  // The loader opens the path itself: a pipe or a device would hold it for
  // ever, and a page saved in a model's place would fail unnamed.
  if (auto fd = util::open_regular(path); !fd) {
    std::string message = fmt::format("Model file cannot be read: {}: {}", path, fd.error());
    st.model_status.set({ModelStatus::Type::Error, message});
    return Err(std::move(message));
  } else {
    ::close(*fd);
  }
  // Comes after the regular-file test, so a pipe never gets this far. The error is copied into the
  // status before it is moved into the answer; keep that order.
  if (auto ok = model_file::check(path); !ok) {
    st.model_status.set({ModelStatus::Type::Error, ok.error()});
    return Err(std::move(ok.error()));
  }
  st.model_status.set({ModelStatus::Type::Loading, {}});
  // No lock is held while the model loads: the previous one serves until the swap.
  return LoadRest([&st, path]() -> Status {
    // Gives log, status and answer the same text, and ends the Loading status on both failure
    // paths below.
    auto fail = [&st](const std::string& error) -> Status {
      util::log_raw(fmt::format("[load_model] error: {}", error));
      st.model_status.set({ModelStatus::Type::Error, error});
      return Err(error);
    };
    auto model = inference::LlamaInference::load_with_ctx(path, st.llama_backend, 4096);
    if (!model) return fail(model.error());
    if (auto s = store(st.model, std::move(*model)); !s) return fail(s.error());
    st.model_status.set({ModelStatus::Type::Loaded, {}});
    util::log_raw("[load_model] loaded OK");
    return Ok();
  });
}

}  // namespace models
