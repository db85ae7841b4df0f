// Hy-MT2: prompt caches, greedy decoding and the translation entry points.
#include <chrono>
#include <cstdlib>

#include "translate/hunyuan_mlx.h"
#include "translate/mt_context.h"
#include "util/log.h"
#include "util/text.h"

namespace hunyuan_mlx {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Looked up at each call; the variable only has to exist, its value is ignored.
bool profiling() { return std::getenv("MT_PROFILE") != nullptr; }

// Stands in for the caller's callback when a translation is retried, so the caller is not sent a
// second stream of text after the rejected one.
const ContinueFn kAlwaysOn = [](const std::string&) { return true; };

// An answer much longer than its source copied the context instead of
// translating the text.
bool too_long(std::string_view text, std::string_view out) {
  // Counts characters, not bytes, so scripts with long encodings are not penalized. A source of 10
  // characters allows 10 * 5 / 2 + 20 = 45; the fixed 20 leaves room for very short texts.
  return util::char_count(out) > util::char_count(text) * 5 / 2 + 20;
}

}  // namespace

KvCache HunyuanMlxTranslator::empty_cache() const { return KvCache(cfg_.layers); }

// The translation code reaches the model only through here, which keeps the counters complete.
// They rise before the pass, so a failed pass is counted too.
Result<uint32_t> HunyuanMlxTranslator::run(std::span<const uint32_t> ids, KvCache& cache, int64_t offset) {
  if (ids.empty()) return Err("no tokens to run");
  stats_.forward_calls++;
  stats_.tokens_run += ids.size();
  return forward_(ids, cache, offset);
}

Result<std::vector<uint32_t>> HunyuanMlxTranslator::encode(std::string_view text) const {
  auto e = tok_.encode_text(text);  // a forced prefix is caller text
  if (!e) return Err(e.error());
  return std::move(e->ids);
}

// Compares the prompt with the last one token by token, takes over the cache for the common start
// and runs only the rest. With 100 cached tokens, 120 new ones and the first 90 equal, 30 are run
// from offset 90.
Result<std::pair<uint32_t, KvCache>> HunyuanMlxTranslator::ctx_prefill(std::span<const uint32_t> ids) {
  const size_t n = ids.size();
  if (n == 0) return Err("no tokens to run");
  size_t start = 0, cached = 0;
  KvCache list;
  if (ctx_cache_) {
    cached = ctx_cache_->ids.size();
    size_t m = 0;
    while (m < cached && m < n && ctx_cache_->ids[m] == ids[m]) ++m;
    // At least one new token always runs: it gives the first output token.
    const size_t reuse = std::min(m, n - 1);
    // A common start of fewer than 8 tokens is not reused, and the whole prompt runs on an empty
    // cache.
    if (reuse >= 8) {
      if (reuse == cached) {
        list = ctx_cache_->cache;
      } else {
        // The stored cache reaches past the common start, so each layer is cut back to it. This
        // also happens when the same prompt comes again: of 100 tokens 99 are kept and the last
        // one runs once more.
        for (const auto& [k, v] : ctx_cache_->cache) list.emplace_back(k.truncated(int64_t(reuse)), v.truncated(int64_t(reuse)));
      }
      start = reuse;
    }
  }
  if (start == 0) list = empty_cache();
  if (profiling()) profile_head_ = fmt::format("[mt-prof] ctx {} tok, reused {}/{} ", n, start, cached);
  // `start` is both the first token to run and the length of `list`, as the forward pass requires.
  // On failure the method returns here and the previous `ctx_cache_` stays usable.
  const uint32_t first = TRY(run(ids.subspan(start), list, int64_t(start)));
  // Stores a snapshot, so decoding can extend the returned cache without changing the stored one.
  ctx_cache_ = CtxCache{std::vector<uint32_t>(ids.begin(), ids.end()), list};
  return std::pair{first, std::move(list)};
}

// `cache` must already hold `position` tokens, the forced ones included, and `first` is the
// model's choice after them. Each step runs one token and extends the cache.
Result<std::string> HunyuanMlxTranslator::decode_from(uint32_t first, KvCache& cache, int64_t position,
                                                      const std::vector<uint32_t>& forced, const ContinueFn& cb) {
  const auto t0 = Clock::now();
  auto step = [&](uint32_t current, int64_t s) -> Result<uint32_t> {
    const uint32_t id[1] = {current};
    return run(id, cache, position + s);
  };
  auto detok = [&](std::span<const uint32_t> ids) -> Result<std::string> {
    auto t = tok_.decode(ids, true);
    if (!t) return Err(t.error());
    return std::move(*t);
  };
  mlx_decode::Options o{cfg_.eos, 256, true};
  auto out = TRY(mlx_decode::greedy(first, forced, step, detok, cb, o));
  // The callback took only the forced text: no generation ran to report.
  if (out.forced_only) {
    // Cleared on this way out as well, or the text would show up in the profile line of a later
    // translation.
    profile_head_.clear();
    return util::trimmed(TRY(detok(out.ids)));
  }
  if (profiling()) {
    // The first token was computed with the prompt, before this call.
    const double decode_ms = ms_since(t0);
    // This can be 0, so the average below divides by at least 1.
    const size_t gen = out.generated;
    util::log_raw(fmt::format("{}[mt-prof] prefill({} tok, {} forced) {:.0f}ms | decode {} tok {:.0f}ms ({:.1f} ms/tok)",
                              profile_head_, position, forced.size(), last_prefill_ms_, gen, decode_ms,
                              decode_ms / double(gen > 1 ? gen : 1)));
  } else {
    util::log("hunyuan-mlx", "generated {} tokens", out.ids.size());
  }
  profile_head_.clear();
  auto text = TRY(detok(out.ids));
  return std::string(util::trim(text));
}

// With context, the whole prompt goes through ctx_prefill, which reuses whatever start it shares
// with the last one. Without context, the fixed prompt prefix is kept in a cache of its own and
// only the part after it is run.
Result<std::string> HunyuanMlxTranslator::translate_ctx(std::string_view text, std::string_view target,
                                                        std::string_view category, const prompts::MtContext& context,
                                                        const ContinueFn& cb) {
  const auto parts = prompts::build_hunyuan_ctx_prompt_parts(target, category, hy_template_, context);
  std::vector<uint32_t> forced;
  // Taking the prefix also clears it, so it applies to one translation only. A retry by the
  // methods below therefore runs without it.
  if (auto fp = std::exchange(forced_prefix, std::nullopt)) forced = TRY(encode(util::trim(*fp)));

  if (!context.empty()) {
    auto ids = TRY(mlx_decode::prompt_ids(tok_, text, parts));
    // The forced tokens run as the end of the prompt, so the first token the model answers is the
    // one that follows them.
    ids.insert(ids.end(), forced.begin(), forced.end());
    const auto t0 = Clock::now();
    auto [first, cache] = TRY(ctx_prefill(ids));
    last_prefill_ms_ = ms_since(t0);
    return decode_from(first, cache, int64_t(ids.size()), forced, cb);
  }

  const auto t0 = Clock::now();
  // The cache is keyed by the prefix text; a different prefix replaces it, and only one is kept.
  if (!prefix_cache_ || prefix_cache_->prefix != parts.prefix) {
    auto pids = TRY(mlx_decode::prefix_ids(tok_, parts));
    KvCache cache = empty_cache();
    // The predicted token is dropped; this pass is only there to fill the cache.
    TRY(run(pids, cache, 0));
    // Replaced only now that the priming succeeded.
    prefix_cache_ = PrefixCache{parts.prefix, int64_t(pids.size()), std::move(cache)};
  }
  KvCache copy = prefix_cache_->cache;  // a snapshot: the cached prefix stays as it is
  auto rest = TRY(mlx_decode::rest_ids(tok_, text, parts));
  rest.insert(rest.end(), forced.begin(), forced.end());
  // Continues right after the prefix. With 40 prefix tokens and 15 more, the run starts at offset
  // 40 and decoding at position 55.
  const uint32_t first = TRY(run(rest, copy, prefix_cache_->tokens));
  last_prefill_ms_ = ms_since(t0);
  return decode_from(first, copy, prefix_cache_->tokens + int64_t(rest.size()), forced, cb);
}

Result<std::string> HunyuanMlxTranslator::translate_with_history(std::string_view text, std::string_view target,
                                                                 std::string_view category,
                                                                 const std::vector<Pair>& history,
                                                                 const ContinueFn& cb) {
  auto pairs = mt_context::context_pairs(text, {}, history);
  // Without usable pairs nothing can leak from the context, so the answer is returned unchecked.
  if (!pairs) return translate_ctx(text, target, category, prompts::MtContext::none(), cb);
  auto out = TRY(translate_ctx(text, target, category, prompts::MtContext::of(std::move(*pairs)), cb));
  bool leaked = false;
  if (!out.empty()) {
    leaked = too_long(text, out);
    // An answer identical to an earlier translation also counts as copied. The whole history is
    // compared, not just the pairs chosen for the prompt.
    for (const auto& [src, tr] : history) leaked = leaked || tr == out;
  }
  if (!leaked) return out;
  util::log("hunyuan-mlx", "contextual output looked leaked; retrying without context");
  return translate_ctx(text, target, category, prompts::MtContext::none(), kAlwaysOn);
}

Result<std::string> HunyuanMlxTranslator::translate_with_knowledge(std::string_view text, std::string_view target,
                                                                   std::string_view category,
                                                                   const std::vector<Pair>& knowledge,
                                                                   const std::vector<Pair>& history,
                                                                   const ContinueFn& cb) {
  if (knowledge.empty()) return translate_with_history(text, target, category, history, cb);
  auto pairs = mt_context::context_pairs(text, knowledge, history).value_or(std::vector<Pair>{});
  auto out = TRY(translate_ctx(text, target, category, prompts::MtContext::of(std::move(pairs)), cb));
  // Only the length is checked here; an answer equal to one of the references is accepted.
  if (!too_long(text, out)) return out;
  util::log("hunyuan-mlx", "knowledge-guided output looked leaked; retrying without references");
  return translate_ctx(text, target, category, prompts::MtContext::none(), kAlwaysOn);
}

// Runs the context part of a coming prompt through ctx_prefill in advance, so that translate_ctx
// finds it as a common start and has fewer tokens left to run.
Status HunyuanMlxTranslator::prewarm(std::string_view target, std::string_view category,
                                     std::optional<std::string_view> text, const std::vector<Pair>& knowledge,
                                     const std::vector<Pair>& history) {
  std::vector<Pair> pairs;
  if (text)
    if (auto p = mt_context::context_pairs(*text, knowledge, history)) pairs = std::move(*p);
  // With no text, or no pairs chosen for it, the last two history pairs are used; of five, the
  // fourth and fifth.
  if (pairs.empty()) pairs.assign(history.size() > 2 ? history.end() - 2 : history.begin(), history.end());
  if (pairs.empty()) return Ok();
  const auto parts = prompts::build_hunyuan_ctx_prompt_parts(target, category, hy_template_,
                                                             prompts::MtContext::of(std::move(pairs)));
  const auto ids = TRY(mlx_decode::prefix_ids(tok_, parts));
  const size_t n = ids.size();
  // One token is dropped below, so 8 would leave 7, fewer than ctx_prefill ever reuses.
  if (n <= 8) return Ok();
  // The last prefix token may merge with the text once the full prompt is
  // encoded, so it is left out.
  std::span<const uint32_t> head(ids.data(), n - 1);
  // The stored prompt already starts with these tokens, and running them again would replace it
  // with a shorter one. The size test must come first, since equal reads n - 1 ids from the stored
  // list.
  if (ctx_cache_ && ctx_cache_->ids.size() >= n - 1 && std::equal(head.begin(), head.end(), ctx_cache_->ids.begin()))
    return Ok();
  const auto t0 = Clock::now();
  TRY(ctx_prefill(head));
  if (profiling()) util::log_raw(fmt::format("{}prewarm {:.0f}ms", profile_head_, ms_since(t0)));
  profile_head_.clear();
  return Ok();
}

}  // namespace hunyuan_mlx
