// The tiny Supertonic model of scripts/supertonic_fixtures.py ("tiny"):
// made once per test program, copied fresh for each test that changes it.
//
// At 1024 Hz with 4 latent channels and 4 samples per frame, it answers
//   duration  = sum(ids) * style_dp[0] + count(ids) * style_dp[1]
//   denoised  = noisy * style_ttl[0] + step / steps * style_ttl[1]
//   wav[4t+c] = latent[c][t]
// so a test steers the duration and the sound through the voice file.
#pragma once

#include "source_dir.h"
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/tts/supertonic_tts.h"
#include "test_support.h"
#include "util/json.h"

namespace supertonic_test {

namespace fs = std::filesystem;

inline constexpr uint32_t kRate = 1024;
inline constexpr size_t kFrame = 4;     // samples per latent frame
inline constexpr size_t kChannels = 4;  // latent channels
// "<en>" and "</en>" through the index table (entry k is k).
inline constexpr int kTagSum = 60 + 101 + 110 + 62 + 60 + 47 + 101 + 110 + 62;

// Kept beside the test program and made again when the script changes, so
// CTest's one process per test does not run the script every time.
// Parallel test processes each build a copy and the first rename wins.
inline const fs::path& generated() {
  static const fs::path p = [] {
    const fs::path script = PARLAVO_SOURCE_DIR "/scripts/supertonic_fixtures.py";
    const auto stamp = fs::last_write_time(script).time_since_epoch().count();
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() /
                         ("supertonic-fixture-" + std::to_string(static_cast<uint64_t>(stamp)));
    if (fs::exists(dir / "onnx" / "vocoder.onnx")) return dir;
    std::string tmpl = dir.string() + ".tmp-XXXXXX";  // same file system, so the rename is atomic
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp " << tmpl;
    const fs::path made = fs::path(tmpl) / "supertonic-3";
    std::string cmd = "/usr/bin/python3 " + script.string() + " tiny " + made.string();
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    std::error_code ec;
    fs::rename(made, dir, ec);  // fails when another process got there first: theirs is as good
    fs::remove_all(tmpl, ec);
    return dir;
  }();
  return p;
}

// A fresh copy of the model folder at `into` (which must not exist yet).
inline fs::path model_copy(const fs::path& into) {
  fs::create_directories(into.parent_path());
  fs::copy(generated(), into, fs::copy_options::recursive);
  return into;
}

inline void write_text(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// voice_styles/{voice}.json with style_ttl = ttl and style_dp = dp, each of dims [1, n].
inline void write_style(const fs::path& model, const std::string& voice, std::vector<float> ttl,
                        std::vector<float> dp) {
  util::Json j = {{"style_ttl", {{"dims", {1, ttl.size()}}, {"data", util::Json::array({ttl})}}},
                  {"style_dp", {{"dims", {1, dp.size()}}, {"data", util::Json::array({dp})}}}};
  write_text(model / "voice_styles" / (voice + ".json"), util::dump_json(j));
}

inline std::unique_ptr<supertonic_tts::SupertonicTts> load(const fs::path& model) {
  auto t = supertonic_tts::SupertonicTts::load_with_threads(model, 1);
  EXPECT_TRUE(t) << t.error();
  return t ? std::move(*t) : nullptr;
}

// What the model speaks with style_ttl [1, 1]: the seeded noise of T frames
// plus step/steps for every step, laid out frame by frame, cut to `len`.
inline std::vector<float> noise_speech(uint32_t seed, uint32_t steps, size_t len) {
  const size_t frames = std::max<size_t>(1, (len + kFrame - 1) / kFrame);
  uint32_t state = seed <= 1 ? 1 : seed;
  std::vector<float> latent = supertonic_tts::randn(kChannels * frames, state);
  for (float& x : latent)
    for (uint32_t s = 1; s <= steps; ++s) x = x + float(s) / float(steps);
  std::vector<float> wav(kChannels * frames);
  for (size_t t = 0; t < frames; ++t)
    for (size_t c = 0; c < kChannels; ++c) wav[t * kChannels + c] = latent[c * frames + t];
  wav.resize(std::min(len, wav.size()));
  return wav;
}

}  // namespace supertonic_test
