// Qwen3-ASR on the CPU through ONNX Runtime: four graphs (the convolutional
// audio front end, the audio encoder, a prompt decoder and a one-step
// decoder with past keys and values) plus a memory-mapped embedding table.
//
//   auto m = TRY(qwen3_asr_onnx::Qwen3AsrOnnxModel::load(folder));
//   asr::AsrOutput out = TRY(m->transcribe_samples(samples, "English"));
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "speech/asr/asr.h"
#include "util/result.h"

namespace Ort { struct Exception; }

namespace qwen3_asr_onnx {

inline constexpr size_t kVocab = 151936;                  // rows of the embedding table and logits per position
inline constexpr size_t kHidden = 1024;                   // decoder width
inline constexpr uint64_t kEmbedBytes = uint64_t(kVocab) * kHidden * 4;  // 622,329,856

// One graph input or output as the session declares it.
struct IoName {
  std::string name;
  int rank = -1;  // dimensions; -1 when the graph does not say
};

// An ONNX Runtime session with the names and ranks of its inputs and outputs.
class Session;

// Optimisation level 3 (layout), up to 8 intra-op threads.
Result<std::shared_ptr<Session>> build_session(const std::filesystem::path& path);
std::vector<std::string> input_names(const Session& s);
std::vector<std::string> output_names(const Session& s);
const std::vector<IoName>& inputs_of(const Session& s);
const std::vector<IoName>& outputs_of(const Session& s);

// Finds the name for one role: a name equal to the pattern (or its plural)
// first; then, among names that contain the pattern and have a fitting
// rank, the first in graph order ending in the pattern's last word, else the
// first; then the name at `fallback` (when there is one and its rank fits).
// Names in `taken` are skipped. Fails with
// "ONNX graph has no I/O matching '{}' (have {})".
struct Rank {
  int min = 0, max = 64;
  bool fits(int r) const { return r < 0 || (r >= min && r <= max); }
};
Result<std::string> find_name(std::span<const IoName> names, std::string_view pattern, Rank rank,
                              std::optional<size_t> fallback, std::span<const std::string> taken = {});

// The encoder's hidden-state input: the first name containing "hidden", else the first.
Result<std::string> pick(std::span<const std::string> names);

// The names one decoder graph is driven by.
struct DecoderIo {
  std::string embed;                     // [1, L, 1024] float
  std::string position;                  // [1, L] int64
  std::optional<std::string> past_key;   // step decoder only
  std::optional<std::string> past_value; // step decoder only
  std::string logits;                    // the last 151936 values are the last position's
  std::string present_key;
  std::string present_value;

  static Result<DecoderIo> probe(const Session& s, bool with_past);
  static Result<DecoderIo> probe(std::span<const IoName> inputs, std::span<const IoName> outputs, bool with_past);
};

// Display texts of the failures passed through.
std::string estr(const Ort::Exception& e);
std::string estr(const std::error_code& e);
std::string estr(const std::exception& e);

struct EmbedTable;

class Qwen3AsrOnnxModel {
 public:
  // Checks the folder's files, builds the four sessions, probes their names,
  // maps onnx_models/embed_tokens.bin and reads tokenizer.json.
  static Result<std::shared_ptr<Qwen3AsrOnnxModel>> load(const std::filesystem::path& folder);

  ~Qwen3AsrOnnxModel();

  // 16 kHz mono samples; language: an English name, "auto" or absent.
  // Raising `cancel` ends the decoding before its next step ("Cancelled").
  Result<asr::AsrOutput> transcribe_samples(std::span<const float> samples, const std::optional<std::string>& language,
                                            const std::shared_ptr<std::atomic<bool>>& cancel = nullptr) const;

  // Appends the 1024 values of the id's row (the id clamped to the table).
  void embed_row(int64_t id, std::vector<float>& out) const;

  const std::string& frontend_input() const { return conv_in_; }
  const std::optional<std::string>& mask_input() const { return tf_mask_; }
  const DecoderIo& init_io() const { return init_io_; }
  const DecoderIo& step_io() const { return step_io_; }

  struct Parts;

 private:
  Qwen3AsrOnnxModel();
  std::unique_ptr<Parts> p_;
  std::string conv_in_;                  // front end input name
  std::string tf_hidden_;                // encoder hidden-state input name
  std::optional<std::string> tf_mask_;   // encoder mask input name, if the graph has one
  DecoderIo init_io_, step_io_;
};

}  // namespace qwen3_asr_onnx
