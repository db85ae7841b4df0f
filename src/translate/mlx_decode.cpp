/*
 * Turns prompt parts into token ids and runs the greedy decoding loop around a model step supplied
 * by the caller. The id functions flag template markup and caller text differently for the
 * tokenizer. The loop starts from forced ids, appends one token per round and ends on a stop id,
 * the length cap, a callback's refusal or a repeated tail.
 */
#include "translate/mlx_decode.h"

#include <algorithm>

#include "tokenizer/tokenizer.h"
#include "util/text.h"

namespace mlx_decode {

namespace {

using tokenizer::TextPiece;

Result<std::vector<uint32_t>> ids_of(const tokenizer::Tokenizer& tok, std::initializer_list<TextPiece> pieces) {
  auto e = tok.encode_pieces(std::span(pieces.begin(), pieces.size()));
  if (!e) return Err(e.error());
  return std::move(e->ids);
}

std::string_view head(const prompts::PromptParts& p) { return std::string_view(p.prefix).substr(0, p.markup_head); }
// Clamped because substr throws when its start lies beyond the end of the string.
std::string_view body(const prompts::PromptParts& p) {
  return std::string_view(p.prefix).substr(std::min(p.markup_head, p.prefix.size()));
}

}  // namespace

Result<std::vector<uint32_t>> prefix_ids(const tokenizer::Tokenizer& tok, const prompts::PromptParts& parts) {
  return ids_of(tok, {{head(parts), false}, {body(parts), true}});
}

Result<std::vector<uint32_t>> rest_ids(const tokenizer::Tokenizer& tok, std::string_view text,
                                       const prompts::PromptParts& parts) {
  return ids_of(tok, {{text, true}, {parts.suffix, false}});
}

Result<std::vector<uint32_t>> prompt_ids(const tokenizer::Tokenizer& tok, std::string_view text,
                                         const prompts::PromptParts& parts) {
  return ids_of(tok, {{head(parts), false}, {body(parts), true}, {text, true}, {parts.suffix, false}});
}

size_t repeated_tail(std::span<const uint32_t> out) {
  if (out.size() < 12) return 0;
  auto last = out.subspan(out.size() - 12);
  // Shortest period first: twelve equal tokens also match period 2, but must lose 11, not 10. A B
  // repeated six times fails period 1, matches 2 and keeps one A B.
  for (size_t period : {1, 2, 3, 4}) {
    bool rep = true;
    for (size_t i = period; i < 12 && rep; ++i) rep = last[i] == last[i % period];
    if (rep) return 12 - period;
  }
  return 0;
}

Result<Output> greedy(uint32_t first, const std::vector<uint32_t>& forced, const StepFn& step,
                      const DetokFn& detok, const ContinueFn& cb, const Options& o) {
  Output r;
  r.ids = forced;
  auto text_so_far = [&]() -> Result<std::string> {
    auto t = TRY(detok(r.ids));
    return std::string(util::trim(t));
  };
  if (!forced.empty() && !cb(TRY(text_so_far()))) {
    r.forced_only = true;
    return r;
  }
  uint32_t current = first;
  for (int s = 0; s < o.max_new; ++s) {
    // Tested before the push, so a stop id never reaches the output.
    if (std::find(o.stop.begin(), o.stop.end(), int64_t(current)) != o.stop.end()) break;
    r.ids.push_back(current);
    // Forced ids count towards the multiple of 4: with 3 forced, the callback runs after the first
    // generated token.
    if (r.ids.size() % 4 == 0 && !cb(TRY(text_so_far()))) break;
    if (o.cut_repeats) {
      if (size_t drop = repeated_tail(r.ids)) {
        r.ids.resize(r.ids.size() - drop);
        break;
      }
    }
    // The next step runs only when its token can still be used.
    if (s + 1 < o.max_new) current = TRY(step(current, s));
  }
  // The cut can reach into the forced ids, and min keeps the unsigned subtraction from wrapping:
  // 10 forced and 2 generated equal tokens shrink to 1 id, giving 0.
  r.generated = r.ids.size() - std::min(r.ids.size(), forced.size());
  return r;
}

}  // namespace mlx_decode
