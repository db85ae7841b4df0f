// Real-time factor of the on-device recognisers on models of realistic
// shape with random weights (scripts/qwen3_asr_bench_models.py).
//
//   qwen3_asr_bench onnx DIR [seconds] [runs]    engine vs the same four sessions run bare
//   qwen3_asr_bench tensor DIR [seconds] [runs]  the tensor-layer engine
//   qwen3_asr_bench compare ONNX_DIR TENSOR_DIR [seconds] [rounds]
//       both engines alternating on the same audio, and the tensor decoder's
//       time per id against the memory-bandwidth bound (a copy loop measured
//       in the same run)
//
// Input: seconds of noise (default 30, one whole chunk), forced language
// "English". Random weights never emit a stop id, so every run decodes to
// the 440-id cap: the figures are the worst case of a 30 s chunk.
#include <onnxruntime_cxx_api.h>

#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "speech/asr/audio_io.h"
#include "speech/asr/qwen3_asr_chunks.h"
#include "speech/asr/qwen3_asr_mlx.h"
#include "speech/asr/qwen3_asr_onnx.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;
// Seconds elapsed since t0, read from the steady clock so that a change of the wall clock cannot
// distort a timing.
double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Gaussian noise with standard deviation 0.1. The generator's seed is fixed, so repeated calls
// with the same n give the same samples and the timings of separate runs stay comparable.
std::vector<float> noise(size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The four sessions driven directly: the work the engine cannot avoid.
struct Bare {
  // Declared before the sessions so that it is constructed first and destroyed last; the sessions
  // are created from it and must not outlive it.
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
  // Empty handles at first; the constructor body assigns the real sessions once the options are
  // ready.
  Ort::Session conv{nullptr}, enc{nullptr}, init{nullptr}, step{nullptr};
  // Describes plain CPU memory for the tensors that run() wraps around its own vectors. Those
  // tensors borrow the storage, so each vector must stay alive and unresized until the Run call
  // that reads it has returned.
  Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> table;  // embed_tokens.bin

  explicit Bare(const std::string& dir) {
    Ort::SessionOptions so;
    so.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    // Between 1 and 8 threads: hardware_concurrency() may return 0 when the count is unknown,
    // which becomes 1, and 16 hardware threads become 8.
    so.SetIntraOpNumThreads(int(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
    const std::string o = dir + "/onnx_models/";
    conv = Ort::Session(env, (o + "encoder_conv.onnx").c_str(), so);
    enc = Ort::Session(env, (o + "encoder_transformer.onnx").c_str(), so);
    init = Ort::Session(env, (o + "decoder_init.int8.onnx").c_str(), so);
    step = Ort::Session(env, (o + "decoder_step.int8.onnx").c_str(), so);
    std::ifstream f(o + "embed_tokens.bin", std::ios::binary);
    // One row of kHidden floats per vocabulary id, so the row for an id starts at id * kHidden.
    // The size comes from the constants, not from the length of the file.
    table.resize(qwen3_asr_onnx::kVocab * qwen3_asr_onnx::kHidden);
    f.read(reinterpret_cast<char*>(table.data()), std::streamsize(table.size() * 4));
  }

  // Greedy choice of the next id from the last kVocab floats of the logits. After a prefill that
  // returns logits for 3 positions there are 3 * kVocab values, and the offset 2 * kVocab skips to
  // the last position; a single-position step has offset 0.
  static uint32_t argmax(const Ort::Value& v) {
    size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
    const float* x = v.GetTensorData<float>() + (n - qwen3_asr_onnx::kVocab);
    return uint32_t(std::max_element(x, x + qwen3_asr_onnx::kVocab) - x);
  }

  // conv_in/mask as the engine builds them; answers the generated ids.
  std::vector<uint32_t> run(std::vector<float>& conv_in, std::vector<int64_t> conv_shape, const asr::ChunkPlan& plan,
                            std::vector<float>& mask, const std::vector<uint32_t>& first,
                            const std::vector<uint32_t>& second) {
    const size_t H = qwen3_asr_onnx::kHidden;
    const char* cin[] = {"mel"};
    const char* cout[] = {"features"};
    Ort::Value x = Ort::Value::CreateTensor<float>(cpu, conv_in.data(), conv_in.size(), conv_shape.data(), 4);
    auto cy = conv.Run({}, cin, &x, 1, cout, 1);
    auto cs = cy[0].GetTensorTypeAndShapeInfo().GetShape();
    // Output rows per chunk and width of a row. Every chunk occupies U rows in the result, however
    // little of it was real audio.
    const size_t U = size_t(cs[1]), W = size_t(cs[2]);
    std::vector<float> hidden;
    for (size_t c = 0; c < plan.chunks; ++c) {
      const float* p = cy[0].GetTensorData<float>() + c * U * W;
      // Keeps only the rows that stand for real audio and packs the chunks together. With U = 13
      // and tokens[c] = 5, the first 5 rows are copied and the 8 rows of padding are dropped.
      hidden.insert(hidden.end(), p, p + std::min(U, plan.tokens[c]) * W);
    }
    // Rows left after trimming. The mask is passed as N by N, so it must have been built from the
    // same plan.tokens that did the trimming.
    const int64_t N = int64_t(hidden.size() / W);
    std::vector<int64_t> hs{N, int64_t(W)}, ms{1, 1, N, N};
    Ort::Value ein[] = {Ort::Value::CreateTensor<float>(cpu, hidden.data(), hidden.size(), hs.data(), 2),
                        Ort::Value::CreateTensor<float>(cpu, mask.data(), mask.size(), ms.data(), 4)};
    const char* enames[] = {"hidden_states", "attention_mask"};
    const char* eout[] = {"audio"};
    auto ey = enc.Run({}, enames, ein, 2, eout, 1);
    const size_t M = ey[0].GetTensorTypeAndShapeInfo().GetElementCount() / H;
    // The prompt as embeddings, in the order text, audio, text. The ids index the table directly
    // and must be below kVocab; the encoder output is spliced in as M ready-made rows of width H.
    std::vector<float> emb;
    for (uint32_t id : first) emb.insert(emb.end(), &table[id * H], &table[id * H] + H);
    emb.insert(emb.end(), ey[0].GetTensorData<float>(), ey[0].GetTensorData<float>() + M * H);
    for (uint32_t id : second) emb.insert(emb.end(), &table[id * H], &table[id * H] + H);
    const int64_t L = int64_t(emb.size() / H);
    std::vector<int64_t> pos(static_cast<size_t>(L));
    for (int64_t i = 0; i < L; ++i) pos[size_t(i)] = i;
    std::vector<int64_t> es{1, L, int64_t(H)}, ps{1, L};
    std::vector<Ort::Value> in;
    in.push_back(Ort::Value::CreateTensor<float>(cpu, emb.data(), emb.size(), es.data(), 3));
    in.push_back(Ort::Value::CreateTensor<int64_t>(cpu, pos.data(), pos.size(), ps.data(), 2));
    const char* dn[] = {"inputs_embeds", "position_ids", "past_keys", "past_values"};
    const char* dout[] = {"logits", "present_keys", "present_values"};
    // Passes only the first two names of dn, since there is no past yet. The keys and values it
    // returns seed the cache for the step session.
    auto y = init.Run({}, dn, in.data(), 2, dout, 3);
    // Starts with the id that already closes the prompt, so it counts towards the cap without
    // being generated. With a cap of 440 that leaves 439 generated ids: one from init and 438 from
    // step.
    std::vector<uint32_t> ids{asr::kAsrText};
    uint32_t next = argmax(y[0]);
    std::vector<float> row(H);
    std::vector<int64_t> p1(1), rs{1, 1, int64_t(H)}, s11{1, 1};
    // The prompt filled positions 0 to L - 1, so the first generated id is fed back at position L.
    for (int64_t p = L; ids.size() < asr::kMaxOutputIds; ++p) {
      if (asr::is_stop_id(next)) break;
      ids.push_back(next);
      // Leaves before another step is run, because the id it would produce could not be stored.
      if (ids.size() >= asr::kMaxOutputIds) break;
      std::memcpy(row.data(), &table[size_t(next) * H], H * 4);
      p1[0] = p;
      // Releases the previous step's tensors, including the old cache, before the new inputs are
      // added. The order of the pushes must follow dn.
      in.clear();
      in.push_back(Ort::Value::CreateTensor<float>(cpu, row.data(), H, rs.data(), 3));
      in.push_back(Ort::Value::CreateTensor<int64_t>(cpu, p1.data(), 1, s11.data(), 2));
      // Moves the cache outputs straight into the next inputs instead of copying them. They have
      // to be taken before y is overwritten by the step's result, which again holds logits, keys
      // and values in that order.
      in.push_back(std::move(y[1]));
      in.push_back(std::move(y[2]));
      y = step.Run({}, dn, in.data(), 4, dout, 3);
      next = argmax(y[0]);
    }
    return ids;
  }
};

// Times the engine and the bare sessions in turn on the same audio and reports the best run of
// each. Returns 0 when both end with the same number of ids, 2 when the counts differ and 1 on an
// error.
int bench_onnx(const std::string& dir, double seconds, int runs) {
  auto t0 = Clock::now();
  auto m = qwen3_asr_onnx::Qwen3AsrOnnxModel::load(dir);
  if (!m) return std::fprintf(stderr, "%s\n", m.error().c_str()), 1;
  std::printf("engine load %.1f s\n", secs(t0));
  // One second of silence at 16 kHz, run untimed so that first-call costs stay out of the measured
  // runs.
  auto warm = (*m)->transcribe_samples(std::vector<float>(16000, 0.0f), "English");
  if (!warm) return std::fprintf(stderr, "%s\n", warm.error().c_str()), 1;
  const std::vector<float> audio = noise(size_t(seconds * 16000));

  // The same inputs for the bare sessions, prepared outside their timing.
  auto mel = audio_io::MelExtractor::create();
  // Timed separately because the engine starts from samples while the bare sessions receive
  // finished mel input; the printed figure shows how much of the gap this step can explain.
  auto t_mel = Clock::now();
  auto [values, frames] = mel->log_mel(audio);
  const double mel_s = secs(t_mel);
  const auto plan = asr::plan_chunks(frames);
  const size_t k = plan.chunks, T = plan.frames_per_chunk;
  // Laid out as chunk, band, frame. Zero filling matters, since a chunk shorter than T is only
  // partly overwritten below.
  std::vector<float> conv_in(k * 128 * T, 0.0f);
  // The source is laid out as band by frame, and chunk c begins at frame c * 100. For chunk 2,
  // band 3, the copy goes from 3 * frames + 200 to row 2 * 128 + 3 = 259 of conv_in.
  for (size_t c = 0; c < k; ++c)
    for (size_t b = 0; b < 128; ++b)
      std::memcpy(&conv_in[(c * 128 + b) * T], &values[b * frames + c * 100], plan.frames[c] * 4);
  auto mask = asr::window_mask(plan.tokens).first;
  // "language English" in the byte-level vocabulary of the generated tokenizer.
  std::vector<uint32_t> first{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
  std::vector<uint32_t> second{151670, 151645, 198, 151644, 77091, 198};
  // Printable characters map to their code minus 33, so 'l' (108) becomes 75 and 'E' (69) becomes
  // 36; the space falls outside that range and has its own id, 220.
  for (unsigned char ch : std::string("language English")) second.push_back(ch == ' ' ? 220u : uint32_t(ch - 33));
  second.push_back(asr::kAsrText);

  Bare bare(dir);
  double best_engine = 1e9, best_bare = 1e9;
  size_t ids_engine = 0, ids_bare = 0;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    auto out = (*m)->transcribe_samples(audio, "English");
    double e = secs(t);
    if (!out) return std::fprintf(stderr, "%s\n", out.error().c_str()), 1;
    // The bare run's list includes the kAsrText id it starts with, so one is added here to compare
    // like with like.
    ids_engine = out->tokens.size() + 1;
    t = Clock::now();
    auto ids = bare.run(conv_in, {int64_t(k), 1, 128, int64_t(T)}, plan, mask, first, second);
    double b = secs(t);
    ids_bare = ids.size();
    std::printf("run %d: engine %.2f s, bare sessions %.2f s (%zu / %zu ids)\n", r + 1, e, b, ids_engine, ids_bare);
    best_engine = std::min(best_engine, e);
    best_bare = std::min(best_bare, b);
  }
  std::printf("audio %.1f s; mel %.3f s\n", seconds, mel_s);
  std::printf("ONNX engine: %.2f s, RTF %.3f\n", best_engine, best_engine / seconds);
  std::printf("bare sessions: %.2f s, RTF %.3f\n", best_bare, best_bare / seconds);
  // Throughput is the inverse of time, hence the swapped operands: an engine at 10 s against bare
  // sessions at 9 s gives 0.900.
  std::printf("engine throughput / bare throughput: %.3f\n", best_bare / best_engine);
  return ids_engine == ids_bare ? 0 : 2;
}

// Has no separate warm-up: the first run carries any first-call cost, and taking the best of
// several runs keeps it out of the final figure.
int bench_tensor(const std::string& dir, double seconds, int runs) {
  auto t0 = Clock::now();
  auto m = qwen3_asr_mlx::Qwen3AsrMlxModel::load(dir);
  if (!m) return std::fprintf(stderr, "%s\n", m.error().c_str()), 1;
  std::printf("engine load %.1f s\n", secs(t0));
  ::setenv("ASR_PROFILE", "1", 1);  // the phase breakdown on stderr
  const std::vector<float> audio = noise(size_t(seconds * 16000));
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    auto out = (*m)->transcribe_samples_prefixed(audio, "English", {});
    double e = secs(t);
    if (!out) return std::fprintf(stderr, "%s\n", out.error().c_str()), 1;
    std::printf("run %d: %.2f s (%zu ids)\n", r + 1, e, out->tokens.size() + 1);
    best = std::min(best, e);
  }
  std::printf("tensor-layer engine: %.2f s for %.1f s of audio, RTF %.3f\n", best, seconds, best / seconds);
  return 0;
}


// Warms both engines with a second of silence, then alternates them so that drift in machine load
// or temperature falls on both. Medians keep a single disturbed round from deciding the result.
int bench_compare(const std::string& onnx_dir, const std::string& tensor_dir, double seconds, int rounds) {
  auto onnx = qwen3_asr_onnx::Qwen3AsrOnnxModel::load(onnx_dir);
  if (!onnx) return std::fprintf(stderr, "%s\n", onnx.error().c_str()), 1;
  auto tens = qwen3_asr_mlx::Qwen3AsrMlxModel::load(tensor_dir);
  if (!tens) return std::fprintf(stderr, "%s\n", tens.error().c_str()), 1;
  const std::vector<float> audio = noise(size_t(seconds * 16000));
  (void)(*onnx)->transcribe_samples(std::vector<float>(16000, 0.0f), "English");
  (void)(*tens)->transcribe_samples_prefixed(std::vector<float>(16000, 0.0f), "English", {});
  // Bytes per second, measured once in this process before the rounds, so the bound reflects the
  // machine as it is now.
  const double bw = bench::copy_bandwidth();
  const size_t per_id = (*tens)->decoder_bytes_per_id();
  std::vector<double> t_onnx, t_tensor, per_id_ms;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    auto a = (*onnx)->transcribe_samples(audio, "English");
    t_onnx.push_back(secs(t));
    if (!a) return std::fprintf(stderr, "%s\n", a.error().c_str()), 1;
    qwen3_asr_mlx::Qwen3AsrMlxModel::Phases ph;
    t = Clock::now();
    auto b = (*tens)->transcribe_samples_prefixed(audio, "English", {}, &ph);
    t_tensor.push_back(secs(t));
    if (!b) return std::fprintf(stderr, "%s\n", b.error().c_str()), 1;
    // The divisor is at least 1, which avoids a division by zero when no id was generated.
    per_id_ms.push_back(ph.decode_ms / double(std::max<size_t>(1, ph.generated)));
    std::printf("round %d: ONNX %.2f s, tensor %.2f s (encoder %.0f ms, prefill %zu positions %.0f ms, %zu ids at "
                "%.1f ms)\n",
                r + 1, t_onnx.back(), t_tensor.back(), ph.encoder_ms, ph.prefill_positions, ph.prefill_ms, ph.generated,
                per_id_ms.back());
  }
  // The least time per id if reading the decoder's bytes were the only cost. For example, 500 MB
  // at 50 GB/s gives 10 ms; a measured 12.5 ms is then 1.25 times the bound, or 80% of the
  // bandwidth.
  const double bound_ms = double(per_id) / bw * 1e3;
  std::printf("audio %.1f s, %u threads; medians of %d alternating rounds\n", seconds,
              std::thread::hardware_concurrency(), rounds);
  // This ratio is tensor time over ONNX time, so a value above 1 means the tensor-layer engine is
  // the slower one.
  std::printf("ONNX engine RTF %.3f; tensor-layer engine RTF %.3f (ratio %.2f)\n", median(t_onnx) / seconds,
              median(t_tensor) / seconds, median(t_tensor) / median(t_onnx));
  std::printf("copy bandwidth %.1f GB/s; decoder reads %.0f MB per id, bound %.1f ms; measured %.1f ms per id "
              "(%.2f x the bound, %.0f%% of the bandwidth)\n",
              bw / 1e9, double(per_id) / 1e6, bound_ms, median(per_id_ms), median(per_id_ms) / bound_ms,
              100.0 * bound_ms / median(per_id_ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s onnx|tensor DIR [seconds] [runs] | compare ONNX_DIR TENSOR_DIR [seconds] [rounds]\n", argv[0]);
    return 1;
  }
  const std::string mode = argv[1], dir = argv[2];
  // These two positions fit the onnx and tensor modes only. In compare mode argv[3] is the second
  // directory, so that branch parses its own numbers one place further on and ignores these.
  const double seconds = argc > 3 ? std::atof(argv[3]) : 30.0;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 2;
  // The ONNX Runtime C++ API reports failures by throwing, so errors from the bare sessions end up
  // here as a message and exit code 1.
  try {
    if (mode == "onnx") return bench_onnx(dir, seconds, runs);
    if (mode == "tensor") return bench_tensor(dir, seconds, runs);
    if (mode == "compare" && argc > 3)
      return bench_compare(dir, argv[3], argc > 4 ? std::atof(argv[4]) : 30.0, argc > 5 ? std::atoi(argv[5]) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 1;
}
