// What users wait for from the ONNX encoders, side by side with the
// library underneath: embedding throughput of 64 short sentences through
// embedder::Embedder against a bare ONNX Runtime session on the same model
// (same default session options, ids prepared beforehand), and tokenizer
// speed on 1 MB of mixed English/Vietnamese text.
//
//   encoder_bench DIR [rounds = 5]
//
// DIR is what `scripts/encoder_fixtures.py bench DIR` writes: a 6-layer,
// 384-wide encoder with random weights and an XLM-R-shaped tokenizer in
// DIR/embedder, a Qwen-shaped byte-level BPE in DIR/bpe, and DIR/text.txt.
#include "measure.h"
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtimes/embedder.h"
#include "util/files.h"
#include "tokenizer/tokenizer.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }


// The text cut after sentence ends: short sentences for embedding, ~1 KB
// pieces for the tokenizer.
std::vector<std::string> cut(const std::string& text, size_t at_least) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    bool end = (text[i] == '.' || text[i] == '?' || text[i] == '!') && text[i + 1] == ' ';
    if (end && i + 1 - start >= at_least) {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 2;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The reference: ONNX Runtime's own session, default options, fed ids
// tokenised beforehand; the same first-row copy and normalisation.
struct Bare {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
  Ort::Session session{nullptr};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  explicit Bare(const fs::path& model) { session = Ort::Session(env, model.c_str(), Ort::SessionOptions{}); }

  std::vector<float> embed(std::vector<int64_t>& ids) {
    std::vector<int64_t> mask(ids.size(), 1);
    int64_t shape[2] = {1, static_cast<int64_t>(ids.size())};
    Ort::Value in[2] = {Ort::Value::CreateTensor<int64_t>(mem, ids.data(), ids.size(), shape, 2),
                        Ort::Value::CreateTensor<int64_t>(mem, mask.data(), mask.size(), shape, 2)};
    const char* in_names[2] = {"input_ids", "attention_mask"};
    const char* out_names[1] = {"last_hidden_state"};
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, in, 2, out_names, 1);
    auto hidden = static_cast<size_t>(out[0].GetTensorTypeAndShapeInfo().GetShape()[2]);
    const float* p = out[0].GetTensorData<float>();
    std::vector<float> v(p, p + hidden);
    double s = 0;
    for (float x : v) s += double(x) * x;
    for (float& x : v) x /= static_cast<float>(std::max(std::sqrt(s), 1e-9));
    return v;
  }
};

int run(const fs::path& dir, int rounds) {
  auto text = util::read_file(dir / "text.txt");
  if (!text) return fmt::print(stderr, "{}\n", text.error()), 1;

  // ---- embedding throughput ----
  auto sentences = cut(*text, 40);
  sentences.resize(64);
  auto embedder = embedder::Embedder::load(dir / "embedder");
  if (!embedder) return fmt::print(stderr, "{}\n", embedder.error()), 1;
  auto tok = tokenizer::Tokenizer::from_file(dir / "embedder" / "tokenizer.json");
  std::vector<std::vector<int64_t>> ids;
  size_t tokens = 0;
  for (const auto& s : sentences) {
    auto e = tok->encode(s, true);
    ids.emplace_back(e->ids.begin(), e->ids.begin() + std::min<size_t>(e->ids.size(), embedder::kMaxTokens));
    tokens += ids.back().size();
  }
  Bare bare(dir / "embedder" / "onnx" / "model_quantized.onnx");
  // Warm up both, and check they agree.
  float diff = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    auto a = *(*embedder)->embed(sentences[i]);
    auto b = bare.embed(ids[i]);
    for (size_t k = 0; k < a.size(); ++k) diff = std::max(diff, std::abs(a[k] - b[k]));
  }
  // Sentence by sentence, alternating which side goes first, so both see
  // the same machine load.
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    double t_ours = 0, t_bare = 0;
    for (size_t i = 0; i < sentences.size(); ++i) {
      for (int side = 0; side < 2; ++side) {
        bool mine = (side == 0) == ((r + i) % 2 == 0);
        auto t0 = Clock::now();
        if (mine) {
          if (!(*embedder)->embed(sentences[i])) return 1;
        } else {
          bare.embed(ids[i]);
        }
        (mine ? t_ours : t_bare) += seconds(t0, Clock::now());
      }
    }
    ours.push_back(sentences.size() / t_ours);
    theirs.push_back(sentences.size() / t_bare);
  }
  // What the Embedder adds outside the session: tokenising and the tensors.
  std::vector<double> extra;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (const auto& s : sentences) {
      auto e = tok->encode(s, true);
      std::vector<int64_t> v(e->ids.begin(), e->ids.end());
      std::vector<int64_t> mask(v.size(), 1);
      if (v.empty() || mask.empty()) return 1;
    }
    extra.push_back(seconds(t0, Clock::now()) / sentences.size() * 1e6);
  }
  double a = median(ours), b = median(theirs);
  fmt::print("embedding, 64 sentences ({:.1f} tokens each), median of {} rounds:\n", double(tokens) / 64, rounds);
  fmt::print("  Embedder (tokenizer + session): {:8.1f} texts/s\n", a);
  fmt::print("  bare ONNX Runtime session:      {:8.1f} texts/s\n", b);
  fmt::print("  ratio {:.3f} (goal >= 0.95); largest difference between the vectors {:.2e}\n", a / b, diff);
  fmt::print("  tokenising and tensors outside the session: {:.1f} us per text ({:.2f}% of a bare run)\n",
             median(extra), median(extra) * 1e-6 * b * 100);

  // ---- tokenizer speed ----
  auto pieces = cut(*text, 1000);
  for (const char* name : {"embedder", "bpe"}) {
    auto t0 = Clock::now();
    auto t = tokenizer::Tokenizer::from_file(dir / name / "tokenizer.json");
    auto t1 = Clock::now();
    if (!t) return fmt::print(stderr, "{}\n", t.error()), 1;
    std::vector<double> speed;
    size_t n = 0;
    for (int r = 0; r < rounds; ++r) {
      n = 0;
      auto s0 = Clock::now();
      for (const auto& p : pieces) n += t->encode(p, false)->size();
      auto s1 = Clock::now();
      speed.push_back(double(text->size()) / 1e6 / seconds(s0, s1));
    }
    fmt::print("tokenizer {:8} ({:6} tokens, {} vocabulary, loaded in {:.0f} ms): {:.2f} MB/s\n",
               name, n, t->vocab_size(), seconds(t0, t1) * 1000, median(speed));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: encoder_bench DIR [rounds]\n");
    return 2;
  }
  try {
    return run(argv[1], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}
