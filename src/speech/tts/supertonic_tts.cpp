/*
 * Runs text through four ONNX graphs to make speech samples. Loading checks that the files are
 * there, holds the configuration to fixed ranges, reads the character index and opens the
 * sessions. Each synthesis first predicts a duration, which sets the length of the latent; seeded
 * noise of that size is then denoised step by step under the encoded text and the voice style, and
 * the vocoder's output is cut to the predicted length. Voice styles are read on first use and kept
 * in a map without a lock, so calls on one object must not overlap.
 */
#include "speech/tts/supertonic_tts.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "runtimes/onnx.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace supertonic_tts {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ten minutes at 48 kHz: longer than any single text is spoken. A duration
// beyond it is a broken model output; the ceiling holds the output and the
// latent it is made from to a fixed size, whatever the model's shape.
constexpr size_t kMaxSpeechValues = size_t(48000) * 600;

// The sizes tts.json may give, with room around the real model's (44.1 kHz,
// 512-sample chunks compressed 6 times, 24 latent dimensions); the rates
// go down to the test models' 1 kHz.
struct ConfigRange {
  // Where the value sits in tts.json, as a JSON pointer. Both min and max are themselves accepted.
  const char* pointer;
  uint64_t min;
  uint64_t max;
};
// load_with_threads unpacks the values by position as rate, compress, base_chunk and latent_dim,
// so the order here must match that binding.
constexpr std::array<ConfigRange, 4> kConfig = {{{"/ae/sample_rate", 1000, 192000},
                                                 {"/ttl/chunk_compress_factor", 1, 64},
                                                 {"/ae/base_chunk_size", 1, 16384},
                                                 {"/ttl/latent_dim", 1, 1024}}};

// Same order as the session slots in load_with_threads; swapping two names would put a graph in
// the wrong member.
constexpr std::array<const char*, 4> kGraphs = {"duration_predictor.onnx", "text_encoder.onnx",
                                                "vector_estimator.onnx", "vocoder.onnx"};

// A non-negative JSON integer at `pointer`; anything else counts as missing.
std::optional<uint64_t> config_value(const util::Json& cfg, const char* pointer) {
  // An exception from the JSON library ends as nullopt, so load reports the key as missing instead
  // of throwing.
  try {
    const util::Json::json_pointer p(pointer);
    if (!cfg.contains(p)) return std::nullopt;
    const auto& v = cfg.at(p);
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  } catch (const util::Json::exception&) {
  }
  return std::nullopt;
}

// An entry that is no integer, or is above INT64_MAX, becomes 0, the id text_ids also gives to
// characters beyond the table. Negative integers pass unchanged.
int64_t index_entry(const util::Json& e) {
  if (e.is_number_unsigned()) {
    const uint64_t u = e.get<uint64_t>();
    return u <= uint64_t(INT64_MAX) ? int64_t(u) : 0;
  }
  if (e.is_number_integer()) return e.get<int64_t>();
  return 0;
}

// The braces hold two iterators, so this is the range constructor, converting each size_t to
// int64_t.
std::vector<int64_t> shape_of(const std::vector<size_t>& dims) { return {dims.begin(), dims.end()}; }

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

SupertonicTts::~SupertonicTts() = default;

Result<std::unique_ptr<SupertonicTts>> SupertonicTts::load(const fs::path& folder) {
  return load_with_threads(folder, threads_from_env());
}

Result<std::unique_ptr<SupertonicTts>> SupertonicTts::load_with_threads(const fs::path& folder, size_t threads,
                                                                       bool spin) {
  const fs::path dir = folder / "onnx";
  // All six files are looked for before any is parsed, so an incomplete folder fails early with
  // the path that is missing.
  for (const char* name : {"tts.json", "unicode_indexer.json", kGraphs[0], kGraphs[1], kGraphs[2], kGraphs[3]}) {
    const fs::path p = dir / name;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Err("Supertonic file missing: {}", p.string());
  }

  const util::Json cfg = TRY(util::parse_json(TRY(util::read_file(dir / "tts.json"))));
  std::array<uint64_t, kConfig.size()> v{};
  for (size_t i = 0; i < kConfig.size(); ++i) {
    const auto& c = kConfig[i];
    auto x = config_value(cfg, c.pointer);
    if (!x) return Err("tts.json: missing {}", c.pointer);
    if (*x < c.min || *x > c.max) return Err("tts.json: {} {} out of range ({} to {})", c.pointer, *x, c.min, c.max);
    v[i] = *x;
  }
  // Within the ranges the products are small.
  const auto [rate, compress, base_chunk, latent_dim] = v;
  // At the upper limits a chunk is 16384 × 64 = 1048576 samples and the latent has 1024 × 64 =
  // 65536 channels, so neither product can overflow.
  const size_t chunk = size_t(base_chunk * compress);
  const size_t latent = size_t(latent_dim * compress);

  const util::Json index = TRY(util::parse_json(TRY(util::read_file(dir / "unicode_indexer.json"))));
  if (!index.is_array()) return Err("unicode_indexer.json: not an array");

  std::unique_ptr<SupertonicTts> tts(new SupertonicTts);
  tts->index_.reserve(index.size());
  for (const auto& e : index) tts->index_.push_back(index_entry(e));

  onnx::Options opt;
  opt.optimization_level = 3;
  // The environment may ask for more threads than an int can hold, so the count is capped before
  // the cast.
  opt.intra_threads = static_cast<int>(std::min<size_t>(threads, INT_MAX));
  opt.allow_spinning = spin;
  std::array<std::shared_ptr<onnx::Session>*, 4> slots = {&tts->duration_predictor_, &tts->text_encoder_,
                                                          &tts->vector_estimator_, &tts->vocoder_};
  // When one session fails to open, the return destroys tts and lets go of the sessions it already
  // holds.
  for (size_t i = 0; i < kGraphs.size(); ++i) {
    auto s = onnx::Session::open(dir / kGraphs[i], opt);
    if (!s) return Err("{}: {}", kGraphs[i], s.error());
    *slots[i] = std::move(*s);
  }
  tts->folder_ = folder;
  tts->chunk_ = chunk;
  tts->latent_ = latent;
  tts->sample_rate_ = static_cast<uint32_t>(rate);
  util::log("supertonic", "loaded ({} Hz, latent {}, chunk {})", tts->sample_rate_, tts->latent_, tts->chunk_);
  return tts;
}

// Returns a copy of the cached style. synthesize_with moves the tensor data out of what it gets,
// which would empty the cache if this handed out a reference. A failed read or parse stores
// nothing, so the next call tries again.
Result<Style> SupertonicTts::style(std::string_view voice) {
  TRY_STATUS(check_voice(voice));
  if (auto it = styles_.find(std::string(voice)); it != styles_.end()) return it->second;
  const fs::path p = folder_ / "voice_styles" / (std::string(voice) + ".json");
  auto text = util::read_file(p);
  if (!text) return Err("{}: {}", p.string(), text.error());
  const util::Json j = TRY(util::parse_json(*text));
  // Stands in for an absent member, so the lambda can return a reference in every case and
  // tensor_of reports the missing dims.
  static const util::Json kNull;
  auto member = [&](const char* key) -> const util::Json& {
    if (!j.is_object()) return kNull;
    auto it = j.find(key);
    return it == j.end() ? kNull : *it;
  };
  Style s;
  s.ttl = TRY(tensor_of(member("style_ttl")));
  s.dp = TRY(tensor_of(member("style_dp")));
  styles_.emplace(std::string(voice), s);
  return s;
}

// Gives one id per code point, so the length of the result is also the length of the text mask.
std::vector<int64_t> SupertonicTts::text_ids(std::string_view tagged) const {
  std::vector<int64_t> ids;
  for (char32_t c : util::decode_utf8(tagged)) ids.push_back(c < index_.size() ? index_[c] : 0);
  return ids;
}

Result<std::pair<std::vector<float>, float>> SupertonicTts::synthesize_with(std::string_view text,
                                                                            std::string_view voice,
                                                                            std::string_view lang, uint32_t steps,
                                                                            uint32_t seed, const SpeedFn& speed) {
  const bool profile = std::getenv("TTS_PROFILE") != nullptr;
  const auto t0 = Clock::now();
  Style st = TRY(style(voice));

  std::vector<int64_t> ids = text_ids(tagged_text(text, lang));
  // Taken before ids is moved into its tensor on the next line; the mask needs the count
  // afterwards.
  const auto n = static_cast<int64_t>(ids.size());
  const onnx::Tensor ids_t = onnx::Tensor::i64(std::move(ids), {1, n});
  const onnx::Tensor text_mask = onnx::Tensor::f32(std::vector<float>(size_t(n), 1.0f), {1, 1, n});
  const onnx::Tensor style_dp = onnx::Tensor::f32(std::move(st.dp.data), shape_of(st.dp.dims));
  const onnx::Tensor style_ttl = onnx::Tensor::f32(std::move(st.ttl.data), shape_of(st.ttl.dims));

  auto dur = TRY(duration_predictor_->run({{"text_ids", ids_t}, {"style_dp", style_dp}, {"text_mask", text_mask}},
                                          {"duration"}));
  const auto dvals = TRY(dur[0].floats());
  if (dvals.empty()) return Err("duration predictor gave no duration");
  const float d = dvals[0];

  const float used = speed(d);
  // Length in samples at the wanted speed: 2 s at speed 1.25 and 44100 Hz gives 70560. The floor
  // of 0.1 prevents division by zero or a negative speed, and fmax also picks it when the speed is
  // NaN. The caller still gets the unclamped speed back.
  const float len = d / std::fmax(used, 0.1f) * float(sample_rate_);
  if (std::isinf(len)) return Err("predicted speech duration is not finite");
  const auto too_long = [&] { return Err("predicted speech of {:.0f} s is too long", double(len) / sample_rate_); };
  // Must come before the cast to size_t, which is undefined for a float out of range. NaN passes
  // this test and becomes length 0 below.
  if (std::isfinite(len) && double(len) > double(kMaxSpeechValues)) return too_long();
  const size_t L = (std::isnan(len) || len <= 0.0f) ? 0 : static_cast<size_t>(len);
  // Rounds up to whole frames: 70560 samples in chunks of 3072 need 23. The minimum of one frame
  // keeps the latent non-empty even for length 0, where the result is an empty sample vector.
  const size_t T = std::max<size_t>(1, (L + chunk_ - 1) / chunk_);
  // The sample limit alone does not bound the latent when chunks are small. With chunk 1 and 24
  // channels, 2000000 samples pass the first test but would need 48000000 latent values.
  if (latent_ * T > kMaxSpeechValues) return too_long();
  const auto t1 = Clock::now();

  auto enc = TRY(text_encoder_->run({{"text_ids", ids_t}, {"style_ttl", style_ttl}, {"text_mask", text_mask}},
                                    {"text_emb"}));
  const onnx::Tensor text_emb = std::move(enc[0]);
  const auto t2 = Clock::now();

  const size_t C = latent_;
  const auto ti = static_cast<int64_t>(T);
  const auto ci = static_cast<int64_t>(C);
  // The generator never leaves zero, so seed 0 is replaced by 1 and both give the same noise.
  uint32_t state = seed <= 1 ? 1 : seed;
  onnx::Tensor latent = onnx::Tensor::f32(randn(C * T, state), {1, ci, ti});
  const onnx::Tensor latent_mask = onnx::Tensor::f32(std::vector<float>(T, 1.0f), {1, 1, ti});
  const onnx::Tensor total = onnx::Tensor::f32({float(steps)}, {1});
  // Steps count from 1 up to and including the total. With steps at 0 the loop is skipped and the
  // vocoder receives the plain noise.
  for (uint32_t step = 1; step <= steps; ++step) {
    auto out = TRY(vector_estimator_->run({{"noisy_latent", latent},
                                           {"text_emb", text_emb},
                                           {"style_ttl", style_ttl},
                                           {"latent_mask", latent_mask},
                                           {"text_mask", text_mask},
                                           {"current_step", onnx::Tensor::f32({float(step)}, {1})},
                                           {"total_step", total}},
                                          {"denoised_latent"}));
    // The runtime's own output feeds the next pass without a copy.
    latent = std::move(out[0]);
    // The output becomes the next pass's input or the vocoder's, so a wrong size is stopped here,
    // where the error can name the graph at fault.
    if (latent.count() != C * T)
      return Err("vector estimator gave {} latent values, expected {}", latent.count(), C * T);
  }
  const auto t3 = Clock::now();

  auto voc = TRY(vocoder_->run({{"latent", latent}}, {"wav_tts"}));
  const auto wav = TRY(voc[0].floats());
  // The latent covers whole frames, so the audio can run past the wanted length. At 3072 samples
  // per frame, 23 frames make 70656 and the last 96 are cut. The min also covers a vocoder that
  // returns fewer than L.
  std::vector<float> samples(wav.begin(), wav.begin() + std::min(L, wav.size()));
  const auto t4 = Clock::now();

  // The dp time starts at t0, so it includes reading the voice style and preparing the text.
  if (profile)
    util::log("tts-prof", "{:.2f}s audio, {} chars: dp {:.0f} | enc {:.0f} | ve×{} {:.0f} | voc {:.0f} ms",
              sample_rate_ ? double(L) / sample_rate_ : 0.0, n, ms_between(t0, t1), ms_between(t1, t2), steps,
              ms_between(t2, t3), ms_between(t3, t4));
  return std::pair{std::move(samples), used};
}

Result<std::vector<float>> SupertonicTts::synthesize(std::string_view text, std::string_view voice,
                                                     std::string_view lang, float speed, uint32_t steps,
                                                     uint32_t seed) {
  // The speed function ignores the predicted duration and returns the fixed speed.
  auto r = TRY(synthesize_with(text, voice, lang, steps, seed, [speed](float) { return speed; }));
  // A member of a local is not moved implicitly on return, so without std::move the samples would
  // be copied.
  return std::move(r.first);
}

}  // namespace supertonic_tts
