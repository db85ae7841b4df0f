// Greedy decoding shared by the two MLX-layout translators: the stop list,
// the length cap, the progress callback every 4 tokens and Hy-MT2's cut of
// a repeated tail. Apart from the model, so scripted token streams drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "translate/prompts.h"
#include "util/result.h"

namespace tokenizer { class Tokenizer; }

namespace mlx_decode {

// Prompt ids with the template's markup and the caller's text tokenised
// apart (prompts::PromptParts), so a subtitle that types "<end_of_turn>"
// gives ordinary text ids. The prefix alone; the text and the suffix; all three.
Result<std::vector<uint32_t>> prefix_ids(const tokenizer::Tokenizer& tok, const prompts::PromptParts& parts);
Result<std::vector<uint32_t>> rest_ids(const tokenizer::Tokenizer& tok, std::string_view text,
                                       const prompts::PromptParts& parts);
Result<std::vector<uint32_t>> prompt_ids(const tokenizer::Tokenizer& tok, std::string_view text,
                                         const prompts::PromptParts& parts);

// Receives the translation so far (trimmed); false stops early.
using ContinueFn = std::function<bool(const std::string&)>;
// Runs `current` at step s (position = start + s) and answers the next token.
using StepFn = std::function<Result<uint32_t>(uint32_t current, int64_t step)>;
// Token ids to text, special tokens skipped.
using DetokFn = std::function<Result<std::string>(std::span<const uint32_t>)>;

struct Options {
  std::span<const int64_t> stop;  // ids that end the answer unseen
  int max_new = 256;              // generated tokens at most
  bool cut_repeats = false;       // drop a repeated tail of the last 12 tokens and stop
};

struct Output {
  std::vector<uint32_t> ids;      // forced ids, then the generated ones
  size_t generated = 0;           // ids.size() minus the forced ids
  bool forced_only = false;       // the callback stopped at the forced text: nothing ran
};

// Decodes from `first`, the model's answer after the prompt. The callback
// sees the forced text first (if any), then the text whenever the output
// length is a multiple of 4.
Result<Output> greedy(uint32_t first, const std::vector<uint32_t>& forced, const StepFn& step,
                      const DetokFn& detok, const ContinueFn& cb, const Options& o);

// How many tokens a repeated tail of the last 12 loses (0: none): one token
// 12 times loses 11, a pair 6 times 10, a triple 4 times 9, four 3 times 8.
size_t repeated_tail(std::span<const uint32_t> out);

}  // namespace mlx_decode
