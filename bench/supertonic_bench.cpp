// What a user waits for from the Supertonic voice: the real-time factor of
// one synthesis (against the same four graphs run bare in ONNX Runtime with
// inputs prepared beforehand), and dubbing throughput with 1, 2 and 4
// engines.
//
//   supertonic_bench [model folder] [reps=5]
//
// Without a folder it makes one of realistic shape with random weights
// (scripts/supertonic_fixtures.py bench) under the system temporary folder.
#include "source_dir.h"
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "speech/tts/dub.h"
#include "speech/tts/supertonic_tts.h"
#include "util/files.h"
#include "util/json.h"
#include "util/tasks.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const char* kSentence =
    "The committee will meet again next Tuesday to review the budget, and every department should send its "
    "numbers by Friday.";

// The four graphs with nothing of ours around them: inputs made once, each
// pass only runs the sessions.
struct Bare {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
  std::vector<Ort::Session> sessions;
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  Bare(const fs::path& dir, int threads) {
    Ort::SessionOptions so;
    so.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    so.SetIntraOpNumThreads(threads);
    for (const char* g : {"duration_predictor.onnx", "text_encoder.onnx", "vector_estimator.onnx", "vocoder.onnx"})
      sessions.emplace_back(env, (dir / "onnx" / g).c_str(), so);
  }

  template <class T>
  Ort::Value value(std::vector<T>& data, const std::vector<int64_t>& shape) {
    return Ort::Value::CreateTensor<T>(mem, data.data(), data.size(), shape.data(), shape.size());
  }

  // One synthesis: ids, styles and noise already made.
  size_t run(std::vector<int64_t>& ids, std::vector<float>& dp, std::vector<float>& ttl, std::vector<float> latent,
             size_t C, size_t T, uint32_t steps) {
    const auto n = int64_t(ids.size());
    std::vector<float> text_mask(ids.size(), 1.0f), latent_mask(T, 1.0f), total{float(steps)}, cur{0};
    const char* dp_in[] = {"text_ids", "style_dp", "text_mask"};
    const char* dp_out[] = {"duration"};
    Ort::Value dpv[] = {value(ids, {1, n}), value(dp, {1, 8, 16}), value(text_mask, {1, 1, n})};
    sessions[0].Run(Ort::RunOptions{nullptr}, dp_in, dpv, 3, dp_out, 1);

    const char* te_in[] = {"text_ids", "style_ttl", "text_mask"};
    const char* te_out[] = {"text_emb"};
    Ort::Value tev[] = {value(ids, {1, n}), value(ttl, {1, 50, 256}), value(text_mask, {1, 1, n})};
    auto emb = sessions[1].Run(Ort::RunOptions{nullptr}, te_in, tev, 3, te_out, 1);

    const char* ve_in[] = {"noisy_latent", "text_emb", "style_ttl", "latent_mask", "text_mask", "current_step",
                           "total_step"};
    const char* ve_out[] = {"denoised_latent"};
    const int64_t c = int64_t(C), t = int64_t(T);
    Ort::Value cur_latent = value(latent, {1, c, t});
    std::vector<Ort::Value> keep;
    for (uint32_t s = 1; s <= steps; ++s) {
      cur[0] = float(s);
      Ort::Value in[7] = {std::move(cur_latent), std::move(emb[0]), value(ttl, {1, 50, 256}),
                          value(latent_mask, {1, 1, t}), value(text_mask, {1, 1, n}), value(cur, {1}),
                          value(total, {1})};
      auto out = sessions[2].Run(Ort::RunOptions{nullptr}, ve_in, in, 7, ve_out, 1);
      emb[0] = std::move(in[1]);
      cur_latent = std::move(out[0]);
    }
    const char* voc_in[] = {"latent"};
    const char* voc_out[] = {"wav_tts"};
    auto wav = sessions[3].Run(Ort::RunOptions{nullptr}, voc_in, &cur_latent, 1, voc_out, 1);
    return wav[0].GetTensorTypeAndShapeInfo().GetElementCount();
  }
};

std::vector<float> style_part(const fs::path& dir, const char* key) {
  auto j = util::parse_json(*util::read_file(dir / "voice_styles" / "F1.json"));
  std::vector<float> out;
  supertonic_tts::flatten((*j)[key]["data"], out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "supertonic-bench" / "supertonic-3";
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!fs::exists(model / "onnx" / "vocoder.onnx")) {
    std::printf("making a random-weight model in %s\n", model.c_str());
    std::string cmd = "/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/supertonic_fixtures.py bench '" +
                      model.string() + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
  }

  const size_t threads = supertonic_tts::threads_from_env();
  auto tts = supertonic_tts::SupertonicTts::load_with_threads(model, threads);
  if (!tts) {
    std::fprintf(stderr, "%s\n", tts.error().c_str());
    return 1;
  }
  auto& engine = **tts;
  const uint32_t rate = engine.sample_rate();
  Bare bare(model, int(threads));

  // The same inputs for the bare run: ids through the same table, the same noise length.
  auto index = util::parse_json(*util::read_file(model / "onnx" / "unicode_indexer.json"));
  std::vector<int64_t> ids;
  for (char32_t c : util::decode_utf8(supertonic_tts::tagged_text(kSentence, "en")))
    ids.push_back(c < index->size() ? (*index)[c].get<int64_t>() : 0);
  std::vector<float> dp = style_part(model, "style_dp"), ttl = style_part(model, "style_ttl");

  std::printf("Supertonic synthesis, %zu threads per session, %zu characters\n", threads, ids.size());
  std::printf("%6s %10s %10s %10s %10s %8s\n", "steps", "audio s", "ours ms", "bare ms", "RTF", "bare/ours");
  for (uint32_t steps : {5u, 16u}) {
    auto warm = engine.synthesize(kSentence, "F1", "en", 1.0f, steps, 1);
    if (!warm) {
      std::fprintf(stderr, "%s\n", warm.error().c_str());
      return 1;
    }
    const size_t len = warm->size();
    const size_t T = std::max<size_t>(1, (len + engine.samples_per_frame() - 1) / engine.samples_per_frame());
    uint32_t state = 1;
    const std::vector<float> noise = supertonic_tts::randn(engine.latent_channels() * T, state);
    bare.run(ids, dp, ttl, noise, engine.latent_channels(), T, steps);

    // In blocks, ours then bare then ours then bare, best of each: the
    // runtime's worker threads spin for a while after a run, so a run right
    // after the other side's would pay for its spinning. Two rounds let
    // drift in the machine hit both alike.
    double ours = 1e30, base = 1e30;
    auto time_ours = [&] {
      auto t0 = Clock::now();
      auto s = engine.synthesize(kSentence, "F1", "en", 1.0f, steps, 1);
      ours = std::min(ours, seconds_since(t0));
    };
    auto time_bare = [&] {
      auto t0 = Clock::now();
      bare.run(ids, dp, ttl, noise, engine.latent_channels(), T, steps);
      base = std::min(base, seconds_since(t0));
    };
    for (int round = 0; round < 2; ++round) {
      for (int r = 0; r < reps; ++r) time_ours();
      for (int r = 0; r < reps; ++r) time_bare();
    }
    const double audio = double(len) / rate;
    std::printf("%6u %10.2f %10.1f %10.1f %10.3f %8.3f\n", steps, audio, ours * 1e3, base * 1e3, ours / audio,
                base / ours);
  }

  if (std::getenv("BENCH_SYNTH_ONLY")) return 0;

  // Dubbing: 12 lines of about 3 s each, 16 steps (the front end's default quality).
  std::vector<dub::DubLine> lines;
  const char* texts[] = {"Good morning, and welcome to the second part of the course.",
                         "Today we look at how the engine turns text into sound.",
                         "First, every character is mapped to an identifier.",
                         "Then a small network predicts how long the speech will last."};
  for (int i = 0; i < 12; ++i) lines.push_back({4.0 * i, 4.0 * i + 3.2, texts[i % 4]});
  const fs::path work = fs::temp_directory_path() / "supertonic-bench" / "dub";
  fs::create_directories(work);
  const std::string video = (work / "lesson.mp4").string();
  dub::VoiceSettings voice{"F1", "en", 1.0f, 16};
  std::printf("\nDubbing 12 lines (%.0f s of video), 16 steps\n", lines.back().end + 1);
  // Each pool size with idle-thread spinning on and off, alternating; the
  // median of the rounds (BENCH_DUB_ROUNDS, default 3). Speed-ups are over
  // one engine with spinning on (the default for one engine).
  const int rounds = std::getenv("BENCH_DUB_ROUNDS") ? std::max(1, std::atoi(std::getenv("BENCH_DUB_ROUNDS"))) : 3;
  std::printf("%9s %8s %6s %10s %12s %9s\n", "engines", "threads", "spin", "wall s", "lines/min", "speedup");
  const size_t cores = util::available_processors().value_or(4);
  std::map<std::pair<int, int>, std::vector<double>> walls;
  size_t n_lines = 0;
  for (int r = 0; r < rounds; ++r)
    for (int n : {1, 2, 4})
      for (int spin : {1, 0}) {
        setenv("DUB_INSTANCES", std::to_string(n).c_str(), 1);
        setenv("DUB_SPIN", spin ? "1" : "0", 1);
        const auto t0 = Clock::now();
        auto res = dub::dub(model, lines, voice, video, {}, [](size_t, size_t) {}, 64.0);
        walls[{n, spin}].push_back(seconds_since(t0));
        if (!res) {
          std::fprintf(stderr, "%s\n", res.error().c_str());
          return 1;
        }
        n_lines = res->lines;
      }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double first = med(walls[{1, 1}]);
  for (int n : {1, 2, 4})
    for (int spin : {1, 0}) {
      const double wall = med(walls[{n, spin}]);
      const size_t per = size_t(n) > cores ? 1 : std::min<size_t>(2, cores / size_t(n));
      std::printf("%9d %8zu %6s %10.2f %12.1f %9.2f\n", n, per, spin ? "on" : "off", wall,
                  60.0 * double(n_lines) / wall, first / wall);
    }
  return 0;
}
