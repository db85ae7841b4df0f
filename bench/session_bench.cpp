// What users wait for in local generation, measured side by side on one
// model: the decode speed of Session generation against a bare llama_decode
// greedy loop (same weights, threads and context shape), and the time to
// first token of a prompt whose 1,000-token prefix is already cached.
//
//   session_bench MODEL.gguf [generated tokens = 64] [rounds = 3]
//
// Threads come from PARLAVO_LLAMA_THREADS / PARLAVO_LLAMA_THREADS_BATCH as
// in the application (default 4); the bare loop uses the same counts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <llama.h>

#include "app/state.h"
#include "runtimes/inference.h"

namespace {

using Clock = std::chrono::steady_clock;
using inference::Token;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ordinary text of about n tokens in a byte-level vocabulary.
std::string text(size_t n, unsigned salt) {
  static const char* words[] = {"the", "model", "reads", "a", "long", "system", "prompt", "with", "tools",
                                "and", "notes", "before", "each", "turn", "of", "chat", "history"};
  std::string s;
  unsigned x = salt * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % (sizeof(words) / sizeof(words[0]))];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// The reference: llama.cpp's own loop, greedy, one token per decode.
struct BareLoop {
  llama_context* ctx = nullptr;
  const llama_vocab* vocab = nullptr;

  BareLoop(const llama_model* model, int32_t threads, int32_t threads_batch) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 4096;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_seq_max = 3;
    cp.kv_unified = true;
    cp.swa_full = true;
    cp.n_threads = threads;
    cp.n_threads_batch = threads_batch;
    ctx = llama_init_from_model(const_cast<llama_model*>(model), cp);
    vocab = llama_model_get_vocab(model);
  }
  ~BareLoop() {
    if (ctx) llama_free(ctx);
  }

  // Tokens per second of generating n tokens after the prompt.
  double run(const std::vector<Token>& prompt, int n) {
    llama_memory_clear(llama_get_memory(ctx), false);
    llama_batch b = llama_batch_init(512, 0, 1);
    for (size_t start = 0; start < prompt.size(); start += 512) {
      b.n_tokens = 0;
      for (size_t i = start; i < std::min(prompt.size(), start + 512); ++i) {
        int32_t k = b.n_tokens++;
        b.token[k] = prompt[i];
        b.pos[k] = llama_pos(i);
        b.n_seq_id[k] = 1;
        b.seq_id[k][0] = 0;
        b.logits[k] = i + 1 == prompt.size();
      }
      if (llama_decode(ctx, b) != 0) std::exit((std::fputs("bare prefill failed\n", stderr), 1));
    }
    llama_sampler* greedy = llama_sampler_init_greedy();
    int32_t at = b.n_tokens - 1;
    auto t0 = Clock::now();
    int made = 0;
    for (; made < n; ++made) {
      Token t = llama_sampler_sample(greedy, ctx, at);
      if (llama_vocab_is_eog(vocab, t)) break;
      b.n_tokens = 1;
      b.token[0] = t;
      b.pos[0] = llama_pos(prompt.size() + size_t(made));
      b.n_seq_id[0] = 1;
      b.seq_id[0][0] = 0;
      b.logits[0] = true;
      if (llama_decode(ctx, b) != 0) std::exit((std::fputs("bare decode failed\n", stderr), 1));
      at = 0;
    }
    double tps = made / (ms_between(t0, Clock::now()) / 1000.0);
    llama_sampler_free(greedy);
    llama_batch_free(b);
    return tps;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL.gguf [generated tokens] [rounds]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string path = argv[1];
  const int n_gen = argc > 2 ? std::atoi(argv[2]) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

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

  // 1. Decode speed, alternating the two loops so both see the same machine.
  const std::string prompt = text(64, 1);
  auto prompt_tokens = engine.tokenize(prompt);
  if (!prompt_tokens) return (std::fprintf(stderr, "%s\n", prompt_tokens.error().c_str()), 1);
  std::vector<Token> bare_prompt{llama_vocab_bos(engine.vocab())};
  bare_prompt.insert(bare_prompt.end(), prompt_tokens->begin(), prompt_tokens->end());
  std::atomic<bool> no_cancel{false};
  std::vector<double> bare_tps, session_tps;
  bare.run(bare_prompt, 8);  // warm-up
  for (int r = 0; r < rounds; ++r) {
    bare_tps.push_back(bare.run(bare_prompt, n_gen));
    auto s = engine.session_on(0);
    if (auto p = s.prompt(prompt, uint32_t(n_gen)); !p) return (std::fprintf(stderr, "%s\n", p.error().c_str()), 1);
    const uint64_t before = s.stats().generatedTokens;
    auto t0 = Clock::now();
    auto g = s.generate(uint32_t(n_gen), inference::SampleMode::greedy(), no_cancel, [](std::string_view) { return true; });
    double ms = ms_between(t0, Clock::now());
    if (!g) return (std::fprintf(stderr, "%s\n", g.error().c_str()), 1);
    session_tps.push_back(double(s.stats().generatedTokens - before) / (ms / 1000.0));
  }
  const double bare_m = median(bare_tps), sess_m = median(session_tps);
  std::printf("threads: %d / batch %d; %d tokens generated per round, %d rounds (medians)\n", threads, threads_batch,
              n_gen, rounds);
  std::printf("decode: bare llama_decode loop %.2f tok/s, Session %.2f tok/s\n", bare_m, sess_m);
  std::printf("decode ratio (Session / bare loop): %.3f (goal >= 0.97)\n", sess_m / bare_m);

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
