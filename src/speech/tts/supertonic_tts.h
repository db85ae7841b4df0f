// The Supertonic voice: four ONNX graphs (duration predictor, text encoder,
// vector estimator, vocoder), a character index table and ten voice
// styles; short texts to mono float speech at the model's own rate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace onnx { class Session; }

namespace supertonic_tts {

// One style tensor: its dimensions and flat values.
struct StyleTensor {
  std::vector<size_t> dims;
  std::vector<float> data;
};

// A voice: style_ttl feeds the text encoder and the vector estimator,
// style_dp the duration predictor.
struct Style {
  StyleTensor ttl;
  StyleTensor dp;
};

// The shipped voices, "F1"…"F5" and "M1"…"M5"; every other name is refused
// before any path is built from it.
Status check_voice(std::string_view voice);

// A style tensor from its JSON object ({"dims": [...], "data": nested numbers}).
Result<StyleTensor> tensor_of(const util::Json& v);
// Every number under `v`, depth first in document order, as floats.
void flatten(const util::Json& v, std::vector<float>& out);
// n standard normal values from a 32-bit xorshift state (Box–Muller);
// the state advances by two draws per pair.
std::vector<float> randn(size_t n, uint32_t& state);
// NFKD, emoji and pictographs dropped, trimmed, wrapped as "<lang>text</lang>".
std::string tagged_text(std::string_view text, std::string_view lang);

// SUPERTONIC_THREADS when it is an unsigned decimal ("+" allowed), else the
// processors this process may use, capped at 8 (4 when unknown).
size_t threads_from_env();
// An unsigned decimal as the environment gives it: optional "+", digits
// only, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view s);

class SupertonicTts {
 public:
  // The speaking-speed factor for a predicted duration (seconds at normal pace).
  using SpeedFn = std::function<float(float)>;

  static Result<std::unique_ptr<SupertonicTts>> load(const std::filesystem::path& folder);
  // `threads` is each session's intra-operation thread count (0: the
  // runtime's default); `spin` lets idle pool threads spin for work (off
  // when several engines run at once).
  static Result<std::unique_ptr<SupertonicTts>> load_with_threads(const std::filesystem::path& folder,
                                                                 size_t threads, bool spin = true);
  ~SupertonicTts();

  // (samples, the speed `speed` returned, unclamped). `speed` is called once.
  Result<std::pair<std::vector<float>, float>> synthesize_with(std::string_view text, std::string_view voice,
                                                               std::string_view lang, uint32_t steps,
                                                               uint32_t seed, const SpeedFn& speed);
  Result<std::vector<float>> synthesize(std::string_view text, std::string_view voice, std::string_view lang,
                                        float speed, uint32_t steps, uint32_t seed);

  uint32_t sample_rate() const { return sample_rate_; }
  size_t samples_per_frame() const { return chunk_; }
  size_t latent_channels() const { return latent_; }

 private:
  SupertonicTts() = default;
  Result<Style> style(std::string_view voice);
  std::vector<int64_t> text_ids(std::string_view tagged) const;

  std::shared_ptr<onnx::Session> duration_predictor_;
  std::shared_ptr<onnx::Session> text_encoder_;
  std::shared_ptr<onnx::Session> vector_estimator_;
  std::shared_ptr<onnx::Session> vocoder_;
  std::vector<int64_t> index_;                     // text id of each code point below its length
  std::filesystem::path folder_;                   // the model folder
  std::unordered_map<std::string, Style> styles_;  // voices read so far
  size_t chunk_ = 0;                               // samples per latent frame
  size_t latent_ = 0;                              // latent channels
  uint32_t sample_rate_ = 0;                       // output rate in Hz
};

}  // namespace supertonic_tts
