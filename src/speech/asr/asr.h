// Speech recognition shared by every recogniser: the result record, the
// prompt around the audio, the reading of generated ids, the encoder's
// window mask, the engine held in the recogniser slot, and whole-file
// transcription into subtitle segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "translate/srt.h"
#include "util/result.h"
#include "util/slot.h"

namespace qwen3_asr_mlx { class Qwen3AsrMlxModel; }
namespace qwen3_asr_onnx { class Qwen3AsrOnnxModel; }
namespace qwen3_asr_remote { class RemoteAsr; }

namespace asr {

// Token ids of the recogniser's vocabulary used by number.
inline constexpr uint32_t kImStart = 151644;
inline constexpr uint32_t kImEnd = 151645;
inline constexpr uint32_t kEndOfText = 151643;
inline constexpr uint32_t kSystem = 8948;
inline constexpr uint32_t kUser = 872;
inline constexpr uint32_t kAssistant = 77091;
inline constexpr uint32_t kNewline = 198;
inline constexpr uint32_t kAudioStart = 151669;
inline constexpr uint32_t kAudioEnd = 151670;
inline constexpr uint32_t kAsrText = 151704;  // what follows is the transcript

// The result of one transcription.
struct AsrOutput {
  std::string text;                     // transcript, special tokens skipped, trimmed; may be empty
  std::optional<std::string> language;  // the language the model announced, if any
  std::vector<uint32_t> tokens;         // ids after the transcript marker; empty from a server

  bool operator==(const AsrOutput&) const = default;
};

// The two operations of the engine's own tokenizer that the prompt and the
// parse need.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Caller text: nothing added, and special tokens spelled in it stay text.
  virtual Result<std::vector<uint32_t>> encode(std::string_view text) const = 0;
  virtual Result<std::string> decode(std::span<const uint32_t> ids) const = 0;    // special tokens skipped
};

// (first, second): the model reads first, the audio embeddings, then second.
// A language other than blank or "auto" is forced: second then ends with
// "language {Name}" and the transcript marker.
Result<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> prompt_halves(
    const Tokenizer& tok, const std::optional<std::string>& language);

// Splits generated ids at the transcript marker into language and text.
Result<AsrOutput> parse_output(const Tokenizer& tok, std::span<const uint32_t> ids);

// total x total additive mask (0 or -inf, row-major) confining audio tokens to
// windows of 8 consecutive chunks; counts are the tokens of each chunk.
std::pair<std::vector<float>, size_t> window_mask(std::span<const size_t> counts);

// True for an absent, blank or "auto" (any case) language: detect it.
bool is_auto_language(const std::optional<std::string>& language);

// The content of the speech-recogniser slot: exactly one of three engines.
class AsrEngine {
 public:
  enum class Kind { Mlx, Onnx, Remote };

  explicit AsrEngine(std::shared_ptr<qwen3_asr_mlx::Qwen3AsrMlxModel> m) : engine_(std::move(m)) {}
  explicit AsrEngine(std::shared_ptr<qwen3_asr_onnx::Qwen3AsrOnnxModel> m) : engine_(std::move(m)) {}
  explicit AsrEngine(std::shared_ptr<qwen3_asr_remote::RemoteAsr> m) : engine_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(engine_.index()); }
  // The MLX engine runs under the shared MLX lock; the others do not.
  bool is_mlx() const { return kind() == Kind::Mlx; }

  qwen3_asr_mlx::Qwen3AsrMlxModel* mlx() const;
  qwen3_asr_onnx::Qwen3AsrOnnxModel* onnx() const;
  qwen3_asr_remote::RemoteAsr* remote() const;

  // Transcribes 16 kHz mono samples. The prefix (ids forced after the
  // transcript marker) reaches only the MLX engine; the others ignore it.
  // Raising `cancel` ends the remote engine's request in flight, and the
  // ONNX engine's decoding before its next step.
  Result<AsrOutput> transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                               std::span<const uint32_t> prefix = {},
                               const std::shared_ptr<std::atomic<bool>>& cancel = nullptr) const;

 private:
  std::variant<std::shared_ptr<qwen3_asr_mlx::Qwen3AsrMlxModel>, std::shared_ptr<qwen3_asr_onnx::Qwen3AsrOnnxModel>,
               std::shared_ptr<qwen3_asr_remote::RemoteAsr>>
      engine_;
};

inline constexpr size_t kChunkSamples = 480000;  // 30 s
inline constexpr size_t kMinChunkSamples = 4000; // a shorter last chunk is skipped

struct FileTranscript {
  std::vector<srt::Segment> segments;  // one per 30 s chunk with text, numbered from 1
  std::string language_code;           // "vi", ...; "en" when unknown
};

// Decodes a file and transcribes it in 30 s chunks, taking the MLX lock (when
// given) and then the slot for each chunk, so other work runs in between.
// The cancel flag is read before every chunk ("Cancelled").
Result<FileTranscript> transcribe_file(const util::Slot<AsrEngine>& slot, const std::string& path,
                                       const std::optional<std::string>& language,
                                       const std::shared_ptr<std::mutex>& mlx_lock,
                                       const std::shared_ptr<std::atomic<bool>>& cancel);

// "HH:MM:SS,mmm" of seconds, rounded to 10 ms; hours are not wrapped.
std::string srt_time(float seconds);

}  // namespace asr
