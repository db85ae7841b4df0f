/*
 * Checks the log-mel extractor against reference values from a Python script, then against
 * properties that can be stated directly: frame counts, the clamp floor, the filter shapes and
 * agreement between threads. The tests share one lazily built extractor and mostly feed it seeded
 * noise, so a run can be repeated. Output is read as 128 bands of consecutive frames, which is why
 * a value sits at band * frames + frame.
 */
#include "source_dir.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "asr_test_support.h"
#include "speech/asr/audio_io.h"

using namespace asr_test;

namespace {

const audio_io::MelExtractor& extractor() {
  static auto x = audio_io::MelExtractor::create();
  EXPECT_TRUE(x) << x.error();
  return *x;
}

// The seed fixes the generator's sequence, so equal arguments give equal samples within a build.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.2f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace

// Values computed independently in float64 by numpy (filters, padding,
// window, FFT, clamp), for inputs from empty to two seconds.
TEST(LogMel, MatchesNumpyGolden) {
  TempDir dir;
  std::string cmd = "/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/asr_logmel_golden.py " + q(dir.path);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* name : {"empty", "short", "odd", "two_seconds", "half_silent"}) {
    SCOPED_TRACE(name);
    std::string b = read_bytes(dir.path / fmt::format("case_{}.bin", name));
    ASSERT_GE(b.size(), 8u);
    uint32_t n, frames;
    std::memcpy(&n, b.data(), 4);
    std::memcpy(&frames, b.data() + 4, 4);
    // The layout is two 32-bit counts, n samples, then 128 values per frame, four bytes each. With
    // no samples and one frame that is 8 + 4 * 128 = 520 bytes. Checking the exact size first
    // keeps the copies below within the buffer.
    ASSERT_EQ(b.size(), 8 + 4 * (size_t(n) + 128 * size_t(frames)));
    std::vector<float> samples(n), golden(128 * size_t(frames));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(samples.data(), b.data() + 8, 4 * samples.size());
    std::memcpy(golden.data(), b.data() + 8 + 4 * samples.size(), 4 * golden.size());

    auto [values, got_frames] = extractor().log_mel(samples);
    ASSERT_EQ(got_frames, frames);
    ASSERT_EQ(values.size(), golden.size());
    float worst = 0;
    for (size_t i = 0; i < values.size(); ++i) worst = std::max(worst, std::abs(values[i] - golden[i]));
    EXPECT_LT(worst, 1e-4f);
  }
}

TEST(LogMel, FrameCounts) {
  // The counts follow max(1, n / 160) rounded down: 319 samples still give one frame, 320 give
  // two.
  const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 1}, {201, 1}, {202, 1}, {319, 1}, {320, 2}, {16000, 100}, {480000, 3000}};
  for (auto [n, frames] : cases) {
    auto [values, got] = extractor().log_mel(noise(n, static_cast<uint32_t>(n)));
    EXPECT_EQ(got, frames) << n;
    EXPECT_EQ(values.size(), 128 * frames) << n;
  }
}

TEST(LogMel, SilenceAndTheEightDecadeClamp) {
  auto [empty, frames] = extractor().log_mel({});
  ASSERT_EQ(frames, 1u);
  for (float v : empty) ASSERT_EQ(v, -1.5f);

  // Loud noise beside digital silence: every value lies within 2.0 below
  // the call's maximum, and the silent frames sit exactly at the floor.
  auto s = noise(32000, 3);
  // The first 16000 samples cover about 100 frames, so frame 10, read below, lies well away from
  // the noise.
  std::fill(s.begin(), s.begin() + 16000, 0.0f);
  auto [values, n] = extractor().log_mel(s);
  float top = *std::max_element(values.begin(), values.end());
  float low = *std::min_element(values.begin(), values.end());
  EXPECT_NEAR(top - low, 2.0f, 1e-5f);
  for (size_t m = 0; m < 128; ++m) ASSERT_EQ(values[m * n + 10], low) << m;
}

TEST(LogMel, SlaneyFilters) {
  const auto& x = extractor();
  ASSERT_EQ(x.n_freq(), 201u);
  ASSERT_EQ(x.filters().size(), 128u * 201u);
  // Band 0 has one weight, at bin 1; every band is one contiguous triangle.
  for (size_t k = 0; k < 201; ++k) EXPECT_EQ(x.filters()[k] != 0.0f, k == 1) << k;
  for (size_t m = 0; m < 128; ++m) {
    const float* row = &x.filters()[m * 201];
    size_t runs = 0;
    // A run is counted where a non-zero weight opens the row or follows a zero, so a band split by
    // a gap would count 2 and an empty one 0.
    for (size_t k = 0; k < 201; ++k) runs += row[k] != 0.0f && (k == 0 || row[k - 1] == 0.0f);
    EXPECT_EQ(runs, 1u) << m;
  }
}

// One extractor serves several recognisers' threads at once.
TEST(LogMel, ConcurrentCallsAgree) {
  auto s = noise(48000, 9);
  auto expect = extractor().log_mel(s).first;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // The comparison is exact, not within a tolerance: concurrent use must not change a single
      // value.
      for (int j = 0; j < 3; ++j)
        if (extractor().log_mel(s).first != expect) ++mismatches;
    });
  // The threads hold references to s, expect and mismatches, so they must finish before the count
  // is read and those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}
