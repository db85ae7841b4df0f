// Shared by the local-model benchmarks: llama.cpp's own greedy decode loop
// (the reference) and ordinary text of a given length.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <llama.h>

#include "runtimes/inference.h"

namespace bench {

using inference::Token;

// Ordinary text of about n tokens in a byte-level vocabulary.
inline std::string text(size_t n, unsigned salt) {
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

// The reference: llama.cpp's own loop, greedy, one token per decode. It can
// stop and go on, so the two loops can take turns in short stretches.
struct BareLoop {
  llama_context* ctx = nullptr;
  const llama_vocab* vocab = nullptr;
  llama_batch b{};
  llama_sampler* greedy = nullptr;
  llama_pos pos = 0;   // where the next token goes
  int32_t at = -1;     // batch row holding the last logits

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
    b = llama_batch_init(512, 0, 1);
    greedy = llama_sampler_init_greedy();
  }
  ~BareLoop() {
    llama_sampler_free(greedy);
    llama_batch_free(b);
    if (ctx) llama_free(ctx);
  }

  void put(Token t, llama_pos p, bool logits) {
    int32_t k = b.n_tokens++;
    b.token[k] = t;
    b.pos[k] = p;
    b.n_seq_id[k] = 1;
    b.seq_id[k][0] = 0;
    b.logits[k] = logits;
  }

  void start(const std::vector<Token>& prompt) {
    llama_memory_clear(llama_get_memory(ctx), false);
    for (size_t first = 0; first < prompt.size(); first += 512) {
      b.n_tokens = 0;
      for (size_t i = first; i < std::min(prompt.size(), first + 512); ++i) put(prompt[i], llama_pos(i), i + 1 == prompt.size());
      if (llama_decode(ctx, b) != 0) std::exit((std::fputs("bare prefill failed\n", stderr), 1));
    }
    at = b.n_tokens - 1;
    pos = llama_pos(prompt.size());
  }

  // Generates up to n more tokens; answers how many.
  int step(int n) {
    int made = 0;
    for (; made < n; ++made) {
      Token t = llama_sampler_sample(greedy, ctx, at);
      if (llama_vocab_is_eog(vocab, t)) break;
      b.n_tokens = 0;
      put(t, pos++, true);
      if (llama_decode(ctx, b) != 0) std::exit((std::fputs("bare decode failed\n", stderr), 1));
      at = 0;
    }
    return made;
  }
};

}  // namespace bench
