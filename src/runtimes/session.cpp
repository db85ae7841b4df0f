/*
 * Runs text generation on a shared llama.cpp context, one holder of the engine's lock at a time. A
 * prompt is tokenized, cut to the budget, matched against the tokens its sequence already has
 * cached, and only the rest is decoded. Generation then samples from the last logits, turns tokens
 * into whole UTF-8 characters, looks for stop markers and feeds each token back. The cached token
 * lists must mirror the KV memory, because positions, reuse and free space are all computed from
 * them. A successful feed has to come before generation, since it sets the logits index that
 * sampling reads.
 */
#include "runtimes/session.h"

#include <algorithm>

#include <llama.h>

#include "runtimes/inference.h"
#include "runtimes/llama_glue.h"
#include "util/log.h"
#include "util/record.h"

namespace inference {

namespace {
constexpr util::Field<GenStats> kGenStatsFields[] = {
    util::write_only<&GenStats::promptTokens>("promptTokens"),
    util::write_only<&GenStats::reusedTokens>("reusedTokens"),
    util::write_only<&GenStats::fedTokens>("fedTokens"),
    util::write_only<&GenStats::generatedTokens>("generatedTokens"),
    util::write_only<&GenStats::decodeCalls>("decodeCalls"),
    util::write_only<&GenStats::prefillMs>("prefillMs"),
    util::write_only<&GenStats::totalMs>("totalMs"),
};
}  // namespace

util::Json to_json(const GenStats& s) { return util::write_record(s, kGenStatsFields); }

// ---- text assembly ----

std::optional<size_t> find_stop_marker(std::string_view text, size_t from) {
  std::optional<size_t> best;
  for (std::string_view m : STOP_MARKERS) {
    // Backs up by one byte less than the marker, so one split across two pieces is still found.
    // With a 5-byte marker and from = 20 the search starts at 16, the earliest place where a match
    // would include byte 20.
    size_t start = from >= m.size() - 1 ? from - (m.size() - 1) : 0;
    size_t at = text.find(m, start);
    if (at != std::string_view::npos && (!best || at < *best)) best = at;
  }
  return best;
}

namespace {

// How much of s is valid UTF-8, and the length of the invalid sequence that
// follows (0 when s merely ends inside a character).
std::pair<size_t, size_t> utf8_check(std::string_view s) {
  auto cont = [&](size_t i, unsigned lo, unsigned hi) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    return c >= lo && c <= hi;
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // C0, C1 and F5 upwards never start a valid character, and neither does a lone continuation
    // byte; each gives width 0 and counts as one bad byte.
    size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return {i, 1};
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (b == 0xE0) lo = 0xA0;
    else if (b == 0xED) hi = 0x9F;
    else if (b == 0xF0) lo = 0x90;
    else if (b == 0xF4) hi = 0x8F;
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= s.size()) return {i, 0};
      bool ok = k == 1 ? cont(i + k, lo, hi) : cont(i + k, 0x80, 0xBF);
      // Only the k bytes before the mismatch are bad; the mismatching byte may start a character
      // itself. For E2 41 this gives {0, 1}, and the 41 survives as "A".
      if (!ok) return {i, k};
    }
    i += width;
  }
  return {s.size(), 0};
}

}  // namespace

// Returns the characters completed so far and holds back an unfinished tail. Pushing 61 E2 82
// returns "a" and keeps two bytes; pushing AC next returns the euro sign. Each invalid sequence
// becomes one U+FFFD.
std::string Utf8Acc::push(std::string_view bytes) {
  buf_.append(bytes);
  std::string out;
  for (;;) {
    auto [valid, bad] = utf8_check(buf_);
    if (valid == buf_.size()) {
      out += buf_;
      buf_.clear();
      return out;
    }
    out.append(buf_, 0, valid);
    if (bad == 0) {  // an unfinished character: keep it for the next bytes
      buf_.erase(0, valid);
      return out;
    }
    out += "\xEF\xBF\xBD";
    buf_.erase(0, valid + bad);
  }
}

// ---- the session ----

struct Session::Batch : glue::Batch {
  // Most tokens given to one llama_decode call; push_tokens splits longer input into chunks of
  // this size.
  static constexpr int32_t kCap = 512;
  Batch() : glue::Batch(kCap) {}
};

Session::Session(LlamaInference& engine, unsigned seq)
    : batch_(std::make_unique<Batch>()),
      started_(std::chrono::steady_clock::now()),
      guard_(engine.ctx_lock_),
      engine_(&engine),
      seq_(seq) {
  // Runs after the guard has been constructed, so the context is touched only under the engine's
  // lock.
  engine.fit_.start(engine.ctx_.ctx);
}

// The lock moves along with the state, so the moved-from session no longer owns it and its
// destructor leaves the context alone.
Session::Session(Session&& o) noexcept
    : batch_(std::move(o.batch_)),
      started_(o.started_),
      guard_(std::move(o.guard_)),
      engine_(o.engine_),
      seq_(o.seq_),
      stats_(o.stats_),
      logits_index_(o.logits_index_) {}

Session::~Session() {
  if (guard_.owns_lock()) end();
}

namespace {
double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
constexpr const char* kEnded = "the session has ended";
}  // namespace

// May be called repeatedly: only the call that still owns the lock sets the total time, frees the
// batch and unlocks; later ones return the same stats.
GenStats Session::end() {
  if (guard_.owns_lock()) {
    stats_.totalMs = ms_since(started_);
    batch_.reset();
    guard_.unlock();
  }
  return stats_;
}

// The span points into the context's own buffer, so use it before the next decode. It is empty
// when no valid logits exist or the session has ended.
std::span<const float> Session::logits() const {
  if (logits_index_ < 0 || !guard_.owns_lock()) return {};
  const float* p = llama_get_logits_ith(engine_->ctx_.ctx, logits_index_);
  if (!p) return {};
  return {p, size_t(engine_->n_vocab())};
}

// Sequence numbers above 2 are clamped to the last list.
const std::vector<Token>& Session::cached(unsigned s) const { return engine_->ctx_.cached[std::min(s, 2u)]; }

std::string Session::piece_bytes(Token t) const { return engine_->piece(t); }

// Counts all sequences, because they share the context's n_ctx cells.
uint64_t Session::used_cells() const {
  uint64_t n = 0;
  for (const auto& l : engine_->ctx_.cached) n += l.size();
  return n;
}

void Session::clear_seq(unsigned s) {
  auto& st = engine_->ctx_;
  llama_memory_t mem = llama_get_memory(st.ctx);
  if (llama_memory_seq_rm(mem, llama_seq_id(s), -1, -1)) {
    st.cached[s].clear();
  } else {
    // If the one sequence can't be removed, the whole memory is cleared, and every list must be
    // emptied with it to stay in step.
    llama_memory_clear(mem, false);
    for (auto& l : st.cached) l.clear();
  }
  // Logits become invalid when this session's own tokens are gone, either directly or through the
  // full clear.
  if (s == seq_ || st.cached[seq_].empty()) logits_index_ = -1;
}

namespace {
// A prompt that carries its own "<bos>" gets no second one.
bool own_bos(const Prompt& text) {
  const auto& pieces = text.pieces();
  // Only a leading piece not marked as user text counts, so a user typing "<bos>" doesn't suppress
  // the real one.
  return text.size() >= 5 && !pieces.empty() && !pieces[0].user && pieces[0].text.starts_with("<bos>");
}
}  // namespace

Result<std::vector<Token>> Session::tokenize_for_prompt(const Prompt& text) const {
  return engine_->tokenize_prompt(text, !own_bos(text));
}

Result<size_t> Session::prompt_tokens(const LlamaInference& engine, const Prompt& text) {
  return TRY(engine.tokenize_prompt(text, !own_bos(text))).size();
}

// Room left for the prompt after the answer, counted as at most 1024 tokens, plus 8 spare. With
// n_ctx_ 4096 and max_new 2000 the reserve is 1032 and the budget 3064.
uint64_t Session::prompt_budget(const LlamaInference& engine, uint32_t max_new) {
  const uint64_t reserve = std::min<uint32_t>(max_new, 1024) + 8;
  return engine.n_ctx_ > reserve ? engine.n_ctx_ - reserve : 0;
}

Status Session::prompt(const Prompt& text, uint32_t max_new) {
  if (!guard_.owns_lock()) return Err(kEnded);
  auto tokens = TRY(tokenize_for_prompt(text));
  return feed_with_reuse(std::move(tokens), max_new);
}

Status Session::prefill_prefix(const Prompt& text) {
  if (!guard_.owns_lock()) return Err(kEnded);
  auto tokens = TRY(tokenize_for_prompt(text));
  // Prefixes of 8 tokens or fewer are not worth a decode; the call succeeds and leaves the cache
  // as it was.
  if (tokens.size() <= 8) return Ok();
  tokens.pop_back();  // so the whole prompt that follows still reuses every token before it
  return feed_with_reuse(std::move(tokens), 0);
}

Status Session::feed_with_reuse(std::vector<Token> t, uint32_t max_new) {
  const auto t0 = std::chrono::steady_clock::now();
  auto& st = engine_->ctx_;
  const uint64_t n_ctx = engine_->n_ctx_;
  const uint64_t answer = std::min<uint32_t>(max_new, 1024);
  const uint64_t budget = prompt_budget(*engine_, max_new);

  uint64_t cut = 0;
  if (t.size() > budget) {
    // A context with no room at all for a prompt is never loaded by a
    // caller; refuse rather than feed nothing.
    if (budget == 0) return Err("The text doesn't fit the model's context");
    // Keep the first token (usually the BOS) and the newest budget − 1.
    cut = t.size() - budget;
    // With 3100 tokens and a budget of 3064, cut is 36: tokens 1 to 36 go, and the first plus the
    // newest 3063 stay.
    t.erase(t.begin() + 1, t.begin() + 1 + std::ptrdiff_t(cut));
    util::log("inference", "prompt cut to fit the context: {} tokens dropped after the first, {} kept", cut,
              t.size());
  }
  const size_t n = t.size();
  // Must precede the n - 1 below, which would wrap around for an empty prompt.
  if (n == 0) return Err("empty prompt");
  stats_.promptTokens = n;
  stats_.cutTokens = cut;

  auto& list = st.cached[seq_];
  size_t common = 0;
  while (common < list.size() && common < n && list[common] == t[common]) ++common;
  size_t keep = std::min(n - 1, common);  // the last prompt token is always decoded again, for fresh logits

  llama_memory_t mem = llama_get_memory(st.ctx);
  if (keep == 0) {
    clear_seq(seq_);
  } else if (keep < list.size()) {
    bool ok = llama_memory_seq_rm(mem, llama_seq_id(seq_), llama_pos(keep), -1);
    // Kept tokens sit at positions 0 to keep - 1, so the highest one left must be keep - 1.
    // Anything else means memory and list disagree, and the sequence is rebuilt from nothing.
    if (!ok || llama_memory_seq_pos_max(mem, llama_seq_id(seq_)) != llama_pos(keep) - 1) {
      util::log("inference", "prefix reuse refused by the KV cache — full prefill");
      clear_seq(seq_);
      keep = 0;
    } else {
      list.resize(keep);
    }
  }
  // The logits of an earlier feed no longer match what the cache holds.
  logits_index_ = -1;

  // Evict the other sequences only when the rest and the answer would not fit.
  uint64_t used = used_cells();
  uint64_t free = n_ctx > used ? n_ctx - used : 0;
  // With n_ctx 4096 and 3500 cells used, 596 are free; 100 new tokens and an answer of 512 need
  // 612, so the others are evicted.
  if (answer + (n - keep) > free) {
    for (unsigned s = 0; s < 3; ++s) {
      if (s == seq_ || st.cached[s].empty()) continue;
      llama_memory_seq_rm(mem, llama_seq_id(s), -1, -1);
      st.cached[s].clear();
    }
  }
  stats_.reusedTokens = keep;
  TRY_STATUS(push_tokens(std::span<const Token>(t).subspan(keep)));
  stats_.prefillMs = ms_since(t0);
  return Ok();
}

// Appends tokens to this session's sequence in chunks, asking for logits only at the very last
// one. For 1300 tokens the chunks are 512, 512 and 276, and logits_index_ ends at 275, a position
// within the last batch. Too little room is refused before anything changes; a failed decode
// clears the sequence.
Status Session::push_tokens(std::span<const Token> tokens) {
  if (!guard_.owns_lock()) return Err(kEnded);
  const size_t k = tokens.size();
  if (k == 0) return Ok();
  const uint64_t n_ctx = engine_->n_ctx_;
  const uint64_t used = used_cells();
  const uint64_t free = n_ctx > used ? n_ctx - used : 0;
  if (k > free) return Err("The text doesn't fit the model's context");

  auto& st = engine_->ctx_;
  auto& list = st.cached[seq_];
  Batch& batch = *batch_;
  size_t last_chunk = 0;
  for (size_t start = 0; start < k; start += Batch::kCap) {
    const size_t end = std::min(k, start + size_t(Batch::kCap));
    batch.b.n_tokens = 0;
    const size_t base = list.size();
    for (size_t i = start; i < end; ++i) {
      if (!batch.add(tokens[i], llama_pos(base + (i - start)), llama_seq_id(seq_), i == k - 1)) {
        clear_seq(seq_);
        return Err("batch.add: insufficient space of {}", Batch::kCap);
      }
    }
    int rc = llama_decode(st.ctx, batch.b);
    if (rc != 0) {
      clear_seq(seq_);
      return Err("decode: {}", glue::decode_reason(rc));
    }
    stats_.decodeCalls += 1;
    stats_.fedTokens += end - start;
    engine_->fed_[seq_] += end - start;
    // Recorded only after a successful decode, since the list's length gives the next chunk its
    // starting position.
    list.insert(list.end(), tokens.begin() + std::ptrdiff_t(start), tokens.begin() + std::ptrdiff_t(end));
    last_chunk = end - start;
  }
  logits_index_ = int32_t(last_chunk) - 1;
  return Ok();
}

namespace {

// Owns the sampler chain on every return path; freeing it also frees the samplers added to it.
struct Chain {
  llama_sampler* s = nullptr;
  ~Chain() { if (s) llama_sampler_free(s); }
};

// The order matters: filters narrow the candidates first, and the dist sampler, which picks the
// token, comes last. Its fixed seed makes the draws repeatable for equal logits.
void add_temp_tail(llama_sampler* chain, float t) {
  llama_sampler_chain_add(chain, llama_sampler_init_temp(t));
  llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.92f, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_dist(1234));
}

}  // namespace

Result<Generated> Session::generate_until(uint32_t max_tokens, const SampleMode& mode, const std::atomic<bool>& cancel,
                                          const StopFn& stop, const OnText& on_text) {
  if (!guard_.owns_lock()) return Err(kEnded);
  if (logits_index_ < 0) return Err("nothing to continue from");

  const llama_vocab* vocab = engine_->vocab_;
  Chain chain{llama_sampler_chain_init(llama_sampler_chain_default_params())};
  switch (mode.kind) {
    case SampleMode::Kind::Temp:
      add_temp_tail(chain.s, mode.temperature);
      break;
    case SampleMode::Kind::Penalized:
      llama_sampler_chain_add(chain.s, llama_sampler_init_penalties(engine_->n_vocab(), 256, 1.12f, 0.0f, 0.0f));
      add_temp_tail(chain.s, mode.temperature);
      break;
    case SampleMode::Kind::Grammar: {
      // Must exist before the grammar is parsed, so that the parser's message can go into the
      // error.
      glue::ErrorCapture errors;
      llama_sampler* g = llama_sampler_init_grammar(vocab, mode.gbnf.c_str(), "root");
      if (!g) return Err("grammar: {}", errors.text("the grammar could not be parsed"));
      llama_sampler_chain_add(chain.s, g);
      llama_sampler_chain_add(chain.s, llama_sampler_init_greedy());
      break;
    }
    case SampleMode::Kind::Greedy:
      llama_sampler_chain_add(chain.s, llama_sampler_init_greedy());
      break;
  }

  const uint64_t n_ctx = engine_->n_ctx_;
  const uint64_t used = used_cells();
  const uint64_t limit = std::min<uint64_t>(max_tokens, n_ctx > used ? n_ctx - used : 0);

  Generated out{{}, false, -1};
  Utf8Acc acc;
  llama_context* ctx = engine_->ctx_.ctx;
  for (uint64_t step = 0; step < limit; ++step) {
    if (cancel.load()) break;
    // Sampling also accepts the token into the chain, which advances the grammar and the penalty
    // history.
    Token t = llama_sampler_sample(chain.s, ctx, logits_index_);
    stats_.generatedTokens += 1;
    out.last = t;
    if (llama_vocab_is_eog(vocab, t)) break;

    const size_t before = out.text.size();
    out.text += acc.push(piece_bytes(t));
    // Only the new text and a short overlap are searched. The marker is cut off before the final
    // callback.
    if (auto at = find_stop_marker(out.text, before)) {
      out.text.resize(*at);
      if (on_text) on_text(out.text);
      break;
    }
    // A token that ends the loop here, or at the other breaks, is never fed, so it is not in the
    // cached list.
    if (stop && stop(out.text, t)) {
      out.stopped = true;
      break;
    }
    if (on_text && !on_text(out.text)) break;
    const Token one[1] = {t};
    const auto step0 = std::chrono::steady_clock::now();
    // Decodes the token and refreshes the logits for the next step; a failure discards the text
    // generated so far.
    TRY_STATUS(push_tokens(one));
    engine_->fit_.step(ctx, ms_since(step0));
  }
  return out;
}

Result<Generated> Session::generate(uint32_t max_tokens, const SampleMode& mode, const std::atomic<bool>& cancel,
                                    const OnText& on_text) {
  return generate_until(max_tokens, mode, cancel, nullptr, on_text);
}

}  // namespace inference
