// What users wait for in local generation, measured side by side on one
// model: the decode speed of Session generation against a bare llama_decode
// greedy loop (same weights, threads and context shape), and the time to
// first token of a prompt whose 1,000-token prefix is already cached.
//
//   session_bench MODEL.gguf [generated tokens per round = 64] [rounds = 5]
//
// Threads come from PARLAVO_LLAMA_THREADS / PARLAVO_LLAMA_THREADS_BATCH as
// in the application (default 4); the bare loop uses the same counts.
#include "bare_loop.h"
#include "measure.h"
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <llama.h>

#include "core/state.h"
#include "runtimes/inference.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;
using bench::BareLoop;
using bench::text;
using inference::Token;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU time of the whole process (every decode thread), in milliseconds.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [generated tokens] [rounds]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string path = argv[1];
  const int n_gen = argc > 2 ? std::atoi(argv[2]) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  state::AppState app;
  auto loaded = inference::LlamaInference::load_with_ctx(path, app.llama_backend, 4096);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  auto& engine = **loaded;
  char desc[128];
  llama_model_desc(engine.model(), desc, sizeof desc);
  std::printf("model: %s (%s, %.0fM parameters, %.0f MiB)\n", path.c_str(), desc,
              double(llama_model_n_params(engine.model())) / 1e6, double(llama_model_size(engine.model())) / 1048576.0);

  // Other work on the machine skews both loops alike, but spinning decode
  // threads suffer most when cores are oversubscribed: show how busy it was.
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    double one = 0;
    if (std::fscanf(f, "%lf", &one) == 1)
      std::printf("machine: load average %.1f on %u cores\n", one, std::thread::hardware_concurrency());
    std::fclose(f);
  }

  // The same counts the engine logged at load.
  int32_t threads, threads_batch;
  const char* te = std::getenv("PARLAVO_LLAMA_THREADS");
  const char* tb = std::getenv("PARLAVO_LLAMA_THREADS_BATCH");
  threads = te && *te ? std::atoi(te) : 4;
  threads_batch = tb && *tb ? std::atoi(tb) : 4;
  BareLoop bare(engine.model(), threads, threads_batch);
  if (!bare.ctx) {
    std::fprintf(stderr, "bare context failed\n");
    return 1;
  }

  // 1. Decode speed. The two loops continue the same prompt in turns of 8
  // tokens, taking the lead in turn, so a change in what else the machine
  // runs hits both alike. Besides wall-clock time, the process CPU time of
  // each turn: with one thread it leaves out the time spent waiting for a
  // core, which keeps the figure readable on a busy machine.
  const std::string prompt = text(64, 1);
  auto prompt_tokens = engine.tokenize(prompt);
  if (!prompt_tokens) return (std::fprintf(stderr, "%s\n", prompt_tokens.error().c_str()), 1);
  std::vector<Token> bare_prompt{llama_vocab_bos(engine.vocab())};
  bare_prompt.insert(bare_prompt.end(), prompt_tokens->begin(), prompt_tokens->end());
  std::atomic<bool> no_cancel{false};
  const int turn = 8;
  bare.start(bare_prompt);
  bare.step(4);  // warm-up
  std::vector<double> ratios, cpu_ratios;
  struct Spent {
    double wall = 0, cpu = 0;
  };
  auto measure = [](Spent& into, auto&& f) {
    auto w0 = Clock::now();
    double c0 = cpu_ms();
    f();
    into.cpu += cpu_ms() - c0;
    into.wall += ms_between(w0, Clock::now());
  };
  Spent bare_all, session_all;
  uint64_t bare_n_all = 0, session_n_all = 0;
  for (int r = 0; r < rounds; ++r) {
    bare.start(bare_prompt);
    auto s = engine.session_on(0);
    if (auto p = s.prompt(prompt, uint32_t(n_gen)); !p) return (std::fprintf(stderr, "%s\n", p.error().c_str()), 1);
    Spent bare_t, session_t;
    uint64_t bare_n = 0;
    const uint64_t before = s.stats().generatedTokens;
    bool failed = false;
    auto run_bare = [&] { bare_n += uint64_t(bare.step(turn)); };
    auto run_session = [&] {
      auto g = s.generate(uint32_t(turn), inference::SampleMode::greedy(), no_cancel,
                          [](std::string_view) { return true; });
      if (!g) failed = (std::fprintf(stderr, "%s\n", g.error().c_str()), true);
    };
    for (int done = 0, k = 0; done < n_gen; done += turn, ++k) {
      if (k % 2 == 0) {
        measure(bare_t, run_bare);
        measure(session_t, run_session);
      } else {
        measure(session_t, run_session);
        measure(bare_t, run_bare);
      }
      if (failed) return 1;
    }
    const uint64_t session_n = s.stats().generatedTokens - before;
    const double bare_tps = double(bare_n) / (bare_t.wall / 1000.0);
    const double session_tps = double(session_n) / (session_t.wall / 1000.0);
    const double cpu_ratio = (bare_t.cpu / double(bare_n)) / (session_t.cpu / double(session_n));
    ratios.push_back(session_tps / bare_tps);
    cpu_ratios.push_back(cpu_ratio);
    std::printf("round %d: bare loop %.2f tok/s, Session %.2f tok/s, ratio %.3f (CPU time ratio %.3f)\n", r + 1,
                bare_tps, session_tps, session_tps / bare_tps, cpu_ratio);
    bare_all.wall += bare_t.wall;
    session_all.wall += session_t.wall;
    bare_n_all += bare_n;
    session_n_all += session_n;
  }
  std::printf("threads: %d / batch %d; %d tokens per loop and round, %d rounds\n", threads, threads_batch, n_gen,
              rounds);
  std::printf("decode: bare llama_decode loop %.2f tok/s, Session %.2f tok/s (all rounds)\n",
              double(bare_n_all) / (bare_all.wall / 1000.0), double(session_n_all) / (session_all.wall / 1000.0));
  std::printf("decode ratio (Session / bare loop, median of rounds): %.3f (goal >= 0.97); CPU time ratio %.3f\n",
              median(ratios), median(cpu_ratios));
  {
    // The physical limit: every weight is read once a token. The whole
    // model size is counted, so with an untied token table (one row read)
    // the bound is a little low.
    const double bw = bench::copy_bandwidth(), per_token = double(llama_model_size(engine.model()));
    const double bound = bw / per_token;
    std::printf("bandwidth bound %.2f tok/s (%.0f MB a token at %.1f GB/s): bare loop %.0f%%, Session %.0f%%\n",
                bound, per_token / 1e6, bw / 1e9, 100.0 * double(bare_n_all) / (bare_all.wall / 1000.0) / bound,
                100.0 * double(session_n_all) / (session_all.wall / 1000.0) / bound);
  }

  // 2. Prefix reuse: the same 1,000-token prefix with two different endings.
  std::vector<double> first_ms, second_ms;
  uint64_t first_fed = 0, second_fed = 0, second_reused = 0, prefix_tokens = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string prefix = text(999, 100 + unsigned(r));  // 1,000 tokens with the BOS
    prefix_tokens = 1000;
    auto ttft = [&](const std::string& p, uint64_t& fed, uint64_t* reused) {
      auto s = engine.session_on(1);
      auto t0 = Clock::now();
      Clock::time_point t1;
      if (auto st = s.prompt(p, 64); !st) std::exit((std::fprintf(stderr, "%s\n", st.error().c_str()), 1));
      auto g = s.generate_until(64, inference::SampleMode::greedy(), no_cancel,
                                [&](std::string_view, Token) {
                                  t1 = Clock::now();
                                  return true;
                                },
                                nullptr);
      if (!g) std::exit((std::fprintf(stderr, "%s\n", g.error().c_str()), 1));
      fed = s.stats().fedTokens;
      if (reused) *reused = s.stats().reusedTokens;
      return ms_between(t0, t1);
    };
    // A sequence holding only another token: the first call shares nothing with it.
    {
      auto s = engine.session_on(1);
      (void)s.push_tokens(std::vector<Token>{llama_vocab_eos(engine.vocab())});
    }
    first_ms.push_back(ttft(prefix + "\nQuestion: what does the first note say?\nAnswer:", first_fed, nullptr));
    second_ms.push_back(ttft(prefix + "\nQuestion: which tool runs last?\nAnswer:", second_fed, &second_reused));
  }
  const double f = median(first_ms), sc = median(second_ms);
  std::printf("prefix reuse: %llu-token prefix; first call fed %llu tokens, time to first token %.1f ms\n",
              (unsigned long long)prefix_tokens, (unsigned long long)first_fed, f);
  std::printf("prefix reuse: second call reused %llu, fed %llu tokens, time to first token %.1f ms\n",
              (unsigned long long)second_reused, (unsigned long long)second_fed, sc);
  std::printf("time-to-first-token ratio (second / first): %.3f (goal <= 0.10)\n", sc / f);
  return 0;
}
