// Local generation on a busy machine: the decode speed of a Session, which
// fits its threads to the free cores, against llama.cpp's own loop on one
// thread and on its default four, with the machine idle and with two busy
// loops per core that the benchmark runs itself. The three take turns in
// each round; each figure is the median of the rounds.
//
//   llama_threads_bench MODEL.gguf [tokens per turn = 64] [rounds = 5]
//
// The Session's most threads come from PARLAVO_LLAMA_THREADS /
// PARLAVO_LLAMA_THREADS_BATCH as in the application (default 4).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <llama.h>

#include "bare_loop.h"
#include "core/state.h"
#include "measure.h"
#include "runtimes/inference.h"

namespace {

using Clock = std::chrono::steady_clock;

double load_average() {
  double one = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

// Threads that spin until the object goes, as a build or a video call would.
struct BusyLoops {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  explicit BusyLoops(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this, i] {
        volatile uint64_t x = i + 1;
        while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1442695040888963407ull;
      });
  }
  ~BusyLoops() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [tokens per turn] [rounds]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string path = argv[1];
  const int n_gen = argc > 2 ? std::atoi(argv[2]) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  state::AppState app;
  auto loaded = inference::LlamaInference::load_with_ctx(path, app.llama_backend, 4096);
  if (!loaded) return (std::fprintf(stderr, "%s\n", loaded.error().c_str()), 1);
  auto& engine = **loaded;
  std::printf("model: %s (%.0fM parameters)\n", path.c_str(), double(llama_model_n_params(engine.model())) / 1e6);

  bench::BareLoop one(engine.model(), 1, 1), four(engine.model(), 4, 4);
  if (!one.ctx || !four.ctx) return (std::fprintf(stderr, "bare context failed\n"), 1);
  const std::string prompt = bench::text(64, 1);
  auto prompt_tokens = engine.tokenize(prompt);
  if (!prompt_tokens) return (std::fprintf(stderr, "%s\n", prompt_tokens.error().c_str()), 1);
  std::vector<inference::Token> bare_prompt{llama_vocab_bos(engine.vocab())};
  bare_prompt.insert(bare_prompt.end(), prompt_tokens->begin(), prompt_tokens->end());
  std::atomic<bool> no_cancel{false};

  auto tps = [](uint64_t n, Clock::time_point t0) {
    return double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto bare_turn = [&](bench::BareLoop& loop) {
    loop.start(bare_prompt);
    auto t0 = Clock::now();
    return tps(uint64_t(loop.step(n_gen)), t0);
  };
  auto session_turn = [&]() -> double {
    auto s = engine.session_on(0);
    if (auto p = s.prompt(prompt, uint32_t(n_gen)); !p) std::exit((std::fprintf(stderr, "%s\n", p.error().c_str()), 1));
    const uint64_t before = s.stats().generatedTokens;
    auto t0 = Clock::now();
    auto g = s.generate(uint32_t(n_gen), inference::SampleMode::greedy(), no_cancel, [](std::string_view) { return true; });
    if (!g) std::exit((std::fprintf(stderr, "%s\n", g.error().c_str()), 1));
    return tps(s.stats().generatedTokens - before, t0);
  };
  bare_turn(one), bare_turn(four), session_turn();  // warm-up

  const unsigned cores = std::thread::hardware_concurrency();
  for (unsigned busy : {0u, 2 * cores}) {
    BusyLoops loops(busy);
    const double load0 = load_average();
    std::vector<double> r_one, r_four, r_ours;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {  // the lead goes round
        switch ((r + k) % 3) {
          case 0: r_one.push_back(bare_turn(one)); break;
          case 1: r_four.push_back(bare_turn(four)); break;
          default: r_ours.push_back(session_turn()); break;
        }
      }
    }
    const double m_one = bench::median(r_one), m_four = bench::median(r_four), m_ours = bench::median(r_ours);
    std::printf("%u busy loops on %u cores (load average %.1f -> %.1f): llama.cpp 1 thread %.1f tok/s, "
                "4 threads %.1f tok/s (%.2fx one thread); Session %.1f tok/s (%.2fx one thread)\n",
                busy, cores, load0, load_average(), m_one, m_four, m_four / m_one, m_ours, m_ours / m_one);
  }
  std::printf("%d tokens a turn, %d rounds, medians\n", n_gen, rounds);
  return 0;
}
