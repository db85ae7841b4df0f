// The one managed application state: every engine slot, the capture
// sessions, the MLX lock, the cancel flag and the progress database. Built
// once by run() and never torn down (the exit path ends the process).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/json.h"
#include "util/kvstore.h"
#include "util/locked.h"
#include "util/slot.h"

// Engines live in the folders that own them.
namespace inference { class LlamaInference; }
namespace validation { class SentenceEncoder; }
namespace asr { class AsrEngine; }
namespace live { class LiveSession; }
namespace voice_out { class VoiceOut; }
namespace supertonic_tts { class SupertonicTts; }
namespace ctc_align { class CtcAligner; }
namespace kokoro_tts { class KokoroTts; }
namespace gemma_mlx { class GemmaMlxTranslator; }
namespace hunyuan_mlx { class HunyuanMlxTranslator; }
namespace embedder { class Embedder; }

namespace state {

// The initialised llama.cpp backend; one per process.
class LlamaBackend {
 public:
  LlamaBackend();
  ~LlamaBackend();
  LlamaBackend(const LlamaBackend&) = delete;
};

// Load state of the GGUF model slot.
struct ModelStatus {
  enum class Type { NotLoaded, Loading, Loaded, Error };
  Type type = Type::NotLoaded;
  std::string message;  // for Error only
};
util::Json to_json(const ModelStatus& s);

struct AppState {
  AppState();  // initialises the llama.cpp backend first; call once

  std::shared_ptr<LlamaBackend> llama_backend;                      // given to every GGUF load
  util::Slot<inference::LlamaInference> model;                      // GGUF translation and the assistant
  util::Locked<ModelStatus> model_status;                           // set by load_model
  util::Slot<validation::SentenceEncoder> validation;               // validate_translations
  util::Slot<asr::AsrEngine> asr;                                   // the speech recogniser
  util::Locked<std::optional<std::string>> qwen3_asr_variant;       // id of the loaded recogniser
  util::Locked<std::optional<std::string>> hunyuan_variant;         // id of the loaded Hy-MT2
  util::Locked<std::shared_ptr<live::LiveSession>> live_session;    // live captions, while running
  util::Locked<std::shared_ptr<live::LiveSession>> voice_session;   // Speak & Translate, while running
  util::Slot<voice_out::VoiceOut> voice_out;                        // open voice output
  util::Slot<supertonic_tts::SupertonicTts> supertonic;
  util::Slot<ctc_align::CtcAligner> ctc_aligner;
  util::Slot<kokoro_tts::KokoroTts> kokoro;
  util::Slot<gemma_mlx::GemmaMlxTranslator> gemma;
  util::Slot<hunyuan_mlx::HunyuanMlxTranslator> hunyuan;
  std::shared_ptr<std::mutex> mlx_lock;                             // taken before an MLX model slot
  std::shared_ptr<std::atomic<bool>> cancel_flag;                   // local generation stops while raised
  std::shared_mutex asr_file_use;  // shared by each file transcription; a recogniser switch takes it alone
  util::Slot<kv::Database> progress_db;                             // filled by the setup hook
  util::Slot<inference::LlamaInference> writer;                     // the writer model
  util::Slot<embedder::Embedder> embedder;                          // shared with knowledge and intents
};

}  // namespace state
