// Log-mel front end. The filter matrix is computed at construction (Slaney
// mel scale with area normalisation, the same values the model was trained
// with) rather than shipped as a file; each band's non-zero bins are kept as
// a span so a frame costs a few hundred multiply-adds instead of 128 x 201.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "speech/asr/audio_io.h"

namespace audio_io {

namespace {

// FFTW's planner is not thread-safe; execution with new arrays is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

constexpr double kSampleRateHz = 16000.0;
constexpr double kMelStepHz = 200.0 / 3.0;   // linear part: Hz per mel
constexpr double kLogStartHz = 1000.0;       // where the log part begins
constexpr double kLogStartMel = kLogStartHz / kMelStepHz;

double hz_to_mel(double hz) {
  const double logstep = std::log(6.4) / 27.0;
  if (hz >= kLogStartHz) return kLogStartMel + std::log(hz / kLogStartHz) / logstep;
  return hz / kMelStepHz;
}

double mel_to_hz(double mel) {
  const double logstep = std::log(6.4) / 27.0;
  if (mel >= kLogStartMel) return kLogStartHz * std::exp(logstep * (mel - kLogStartMel));
  return mel * kMelStepHz;
}

// 128 x 201 triangular filters over 0..8000 Hz, each scaled to unit area.
std::vector<float> slaney_filters(size_t bands, size_t n_fft) {
  const size_t n_freq = n_fft / 2 + 1;
  std::vector<double> mel_hz(bands + 2);
  const double top = hz_to_mel(kSampleRateHz / 2.0);
  for (size_t i = 0; i < bands + 2; ++i)
    mel_hz[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(bands + 1));
  std::vector<float> out(bands * n_freq, 0.0f);
  for (size_t m = 0; m < bands; ++m) {
    const double lo = mel_hz[m], mid = mel_hz[m + 1], hi = mel_hz[m + 2];
    const double enorm = 2.0 / (hi - lo);
    for (size_t k = 0; k < n_freq; ++k) {
      const double f = static_cast<double>(k) * kSampleRateHz / static_cast<double>(n_fft);
      const double rise = (f - lo) / (mid - lo);
      const double fall = (hi - f) / (hi - mid);
      const double w = std::max(0.0, std::min(rise, fall));
      out[m * n_freq + k] = static_cast<float>(w * enorm);
    }
  }
  return out;
}

}  // namespace

struct MelExtractor::Plan {
  fftwf_plan plan = nullptr;
  ~Plan() {
    std::lock_guard lk(planner_mutex());
    if (plan) fftwf_destroy_plan(plan);
  }
};

namespace {

struct FftwBuffer {
  void* p;
  explicit FftwBuffer(size_t bytes) : p(fftwf_malloc(bytes)) {}
  ~FftwBuffer() { fftwf_free(p); }
  FftwBuffer(const FftwBuffer&) = delete;
  float* real() const { return static_cast<float*>(p); }
  fftwf_complex* complex() const { return static_cast<fftwf_complex*>(p); }
};

}  // namespace

Result<MelExtractor> MelExtractor::create() {
  MelExtractor x;
  x.n_freq_ = kFftSize / 2 + 1;
  x.filters_ = slaney_filters(kBands, kFftSize);
  x.spans_.resize(kBands);
  for (size_t m = 0; m < kBands; ++m) {
    const float* row = &x.filters_[m * x.n_freq_];
    uint32_t first = 0, last = 0;
    for (size_t k = 0; k < x.n_freq_; ++k) {
      if (row[k] != 0.0f) {
        if (last == 0) first = static_cast<uint32_t>(k);
        last = static_cast<uint32_t>(k + 1);
      }
    }
    x.spans_[m] = {first, last};
  }
  x.window_.resize(kFftSize);
  for (size_t i = 0; i < kFftSize; ++i)
    x.window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / kFftSize));

  auto plan = std::make_shared<Plan>();
  {
    FftwBuffer in(sizeof(float) * kFftSize), out(sizeof(fftwf_complex) * x.n_freq_);
    if (!in.p || !out.p) return Err("FFT buffers could not be allocated");
    std::lock_guard lk(planner_mutex());
    plan->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in.real(), out.complex(), FFTW_MEASURE);
  }
  if (!plan->plan) return Err("FFT plan could not be made");
  x.plan_ = std::move(plan);
  return x;
}

std::pair<std::vector<float>, size_t> MelExtractor::log_mel(std::span<const float> samples) const {
  // Very short inputs are zero-padded so the reflection below has room.
  std::vector<float> short_copy;
  if (samples.size() <= 201) {
    short_copy.assign(samples.begin(), samples.end());
    short_copy.resize(202, 0.0f);
    samples = short_copy;
  }
  const size_t len = samples.size();
  const size_t frames = std::max<size_t>(1, len / kHop);
  const ptrdiff_t pad = static_cast<ptrdiff_t>(kFftSize / 2);
  const ptrdiff_t last = static_cast<ptrdiff_t>(len) - 1;

  FftwBuffer in(sizeof(float) * kFftSize), spec(sizeof(fftwf_complex) * n_freq_);
  std::vector<float> power(n_freq_);
  std::vector<float> values(kBands * frames);
  float* inbuf = in.real();
  const fftwf_complex* out = spec.complex();
  float top = -std::numeric_limits<float>::infinity();

  for (size_t t = 0; t < frames; ++t) {
    // Frame t covers padded[t*160 .. t*160+400), i.e. x[start .. start+400)
    // with the edges reflected without repeating the edge sample.
    const ptrdiff_t start = static_cast<ptrdiff_t>(t * kHop) - pad;
    if (start >= 0 && start + static_cast<ptrdiff_t>(kFftSize) <= static_cast<ptrdiff_t>(len)) {
      const float* src = samples.data() + start;
      for (size_t i = 0; i < kFftSize; ++i) inbuf[i] = src[i] * window_[i];
    } else {
      for (size_t i = 0; i < kFftSize; ++i) {
        ptrdiff_t j = start + static_cast<ptrdiff_t>(i);
        if (j < 0) j = -j;
        else if (j > last) j = 2 * last - j;
        inbuf[i] = samples[static_cast<size_t>(j)] * window_[i];
      }
    }
    fftwf_execute_dft_r2c(plan_->plan, inbuf, spec.complex());
    for (size_t k = 0; k < n_freq_; ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    for (size_t m = 0; m < kBands; ++m) {
      const float* row = &filters_[m * n_freq_];
      float e = 0.0f;
      for (uint32_t k = spans_[m].first; k < spans_[m].second; ++k) e += row[k] * power[k];
      const float v = std::log10(std::fmax(e, 1e-10f));
      values[m * frames + t] = v;
      if (v > top) top = v;  // NaN never wins
    }
  }
  const float floor = top - 8.0f;
  for (float& v : values) v = (std::fmax(v, floor) + 4.0f) * 0.25f;
  return {std::move(values), frames};
}

}  // namespace audio_io
