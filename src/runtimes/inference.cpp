/*
 * Runs text generation on a llama.cpp model. Loading opens one model and one context and collects
 * the vocabulary's control-token strings; tokenising uses these to set apart user text that holds
 * one. A one-shot generation takes the context lock, decodes the whole prompt and leaves the cache
 * empty, while the chat and streaming calls go through a Session on one of three sequences of the
 * same context. Chat prompts come from the model's own template, and the rendered text is split
 * again into markup and user text.
 */
#include "runtimes/inference.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>

#include <llama.h>

#include "core/state.h"
#include "runtimes/llama_glue.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace inference {

// ---- Prompt ----

Prompt& Prompt::markup(std::string_view s) {
  // Grows the last piece when it is markup too, so neighbouring pieces differ in kind and none is
  // empty. markup("a"), markup("b"), text("c") leave two pieces, "ab" and "c". text() mirrors this
  // for user text.
  if (s.empty()) return *this;
  if (!pieces_.empty() && !pieces_.back().user) pieces_.back().text.append(s);
  else pieces_.push_back({std::string(s), false});
  return *this;
}

Prompt& Prompt::text(std::string_view s) {
  if (s.empty()) return *this;
  if (!pieces_.empty() && pieces_.back().user) pieces_.back().text.append(s);
  else pieces_.push_back({std::string(s), true});
  return *this;
}

std::string Prompt::str() const {
  std::string out;
  out.reserve(size());
  for (const auto& p : pieces_) out += p.text;
  return out;
}

size_t Prompt::size() const {
  size_t n = 0;
  for (const auto& p : pieces_) n += p.text.size();
  return n;
}

// ---- loading ----

namespace {

// A thread count from the environment: an optional sign, then decimal
// digits, fitting 32 bits; anything else leaves the default.
int32_t thread_count(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::string_view s(v);
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A sign with no digits after it is no number.
  if (start == s.size()) return fallback;
  for (size_t i = start; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return fallback;
  int64_t value = 0;
  for (size_t i = start; i < s.size(); ++i) {
    value = value * 10 + (s[i] - '0');
    // Checked at each digit, so `value` cannot overflow however long the string is. The limit is
    // one above INT32_MAX because the sign is applied later: "-2147483648" is accepted, while
    // "2147483648" passes here and falls back at the range test below.
    if (value > int64_t(INT32_MAX) + 1) return fallback;
  }
  if (s[0] == '-') value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return fallback;
  return static_cast<int32_t>(value);
}

}  // namespace

Result<std::shared_ptr<LlamaInference>> LlamaInference::load_with_ctx(const std::string& path,
                                                                      std::shared_ptr<state::LlamaBackend> backend,
                                                                      uint32_t n_ctx) {
  glue::route_llama_log();
  if (!util::valid_utf8(path)) return Err("load_from_file: failed to convert path {} to str", glue::debug_quote(path));
  // c_str() below would end at the first NUL and open a different path from the one given.
  if (path.find('\0') != std::string::npos) return Err("load_from_file: null byte in string {}", glue::debug_quote(path));

  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 1000;
  llama_model* model = nullptr;
  try {
    model = llama_model_load_from_file(path.c_str(), mp);
  } catch (const std::exception&) {
    model = nullptr;
  }
  if (!model) return Err("load_from_file: null result from llama cpp");

  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = n_ctx;
  // llama_decode accepts at most this many tokens in one call, so kBatch in generate must not be
  // larger.
  cp.n_batch = 512;
  cp.n_ubatch = 512;
  // Sequences 0, 1 and 2; session_on clamps to 2 to match.
  cp.n_seq_max = 3;
  // With one shared buffer a single sequence may fill the whole context. generate relies on this
  // when it measures the room left against n_ctx_.
  cp.kv_unified = true;
  cp.swa_full = true;
  cp.n_threads = thread_count("PARLAVO_LLAMA_THREADS", cp.n_threads);
  cp.n_threads_batch = thread_count("PARLAVO_LLAMA_THREADS_BATCH", cp.n_threads_batch);
  util::log("inference", "threads {} / batch {} at most, fewer when the cores are busy", cp.n_threads,
            cp.n_threads_batch);

  llama_context* ctx = nullptr;
  try {
    ctx = llama_init_from_model(model, cp);
  } catch (const std::exception&) {
    ctx = nullptr;
  }
  if (!ctx) {
    // No engine owns the model yet, so it is freed here. Once the engine below holds both
    // pointers, its destructor does this.
    llama_model_free(model);
    return Err("new_context: null reference from llama.cpp");
  }
  util::log("inference", "model loaded: {}", glue::debug_quote(path));

  std::shared_ptr<LlamaInference> e(new LlamaInference());
  e->model_ = model;
  e->backend_ = std::move(backend);
  e->ctx_.ctx = ctx;
  // A requested size of 0 lets llama.cpp take the size from the model, so the real one is read
  // back from the context.
  e->n_ctx_ = n_ctx ? n_ctx : llama_n_ctx(ctx);
  e->fit_.set_limits(cp.n_threads, cp.n_threads_batch);
  e->vocab_ = llama_model_get_vocab(model);
  e->touch();

  // The strings that parse as control tokens: user text holding one is
  // tokenised apart, as plain text.
  const int32_t nv = llama_vocab_n_tokens(e->vocab_);
  for (Token t = 0; t < nv; ++t) {
    if (!(llama_vocab_get_attr(e->vocab_, t) & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_UNKNOWN))) continue;
    const char* text = llama_vocab_get_text(e->vocab_, t);
    // An empty text would put length 0 in the list, and has_control_text would then match at any
    // byte that can start a control string.
    if (!text || !*text) continue;
    std::string s(text);
    // The first bytes and the distinct lengths are the index has_control_text searches with: most
    // positions fail on the byte alone, and the others need one set lookup per length.
    e->control_first_[static_cast<unsigned char>(s[0])] = true;
    if (std::find(e->control_lens_.begin(), e->control_lens_.end(), s.size()) == e->control_lens_.end())
      e->control_lens_.push_back(s.size());
    e->control_texts_.insert(std::move(s));
  }
  return e;
}

// A context uses its model until it is freed, hence the order.
LlamaInference::~LlamaInference() {
  // The context first, then the model, then the backend handle.
  if (ctx_.ctx) llama_free(ctx_.ctx);
  ctx_.ctx = nullptr;
  if (model_) llama_model_free(model_);
  model_ = nullptr;
  backend_.reset();
}

// A clock before 1970 is stored as 0; cast directly, a negative time would become a huge unsigned
// one.
void LlamaInference::touch() { last_use_.store(static_cast<uint64_t>(std::max<int64_t>(0, util::unix_now()))); }

int32_t LlamaInference::n_vocab() const { return llama_vocab_n_tokens(vocab_); }

// ---- tokens ----

bool LlamaInference::has_control_text(std::string_view s) const {
  // With lengths 4 and 10, a byte that can start a control string has the 4-byte and the 10-byte
  // slice from there looked up. Slices that would run past the end are skipped.
  for (size_t i = 0; i < s.size(); ++i) {
    if (!control_first_[static_cast<unsigned char>(s[i])]) continue;
    for (size_t len : control_lens_)
      if (i + len <= s.size() && control_texts_.find(s.substr(i, len)) != control_texts_.end()) return true;
  }
  return false;
}

namespace {

Result<std::vector<Token>> tokenize_text(const llama_vocab* vocab, std::string_view text, bool add_special,
                                         bool parse_special) {
  // The length goes to llama.cpp as an int32.
  if (text.size() > size_t(INT32_MAX)) return Err("tokenize: text of {} bytes is too long", text.size());
  try {
    std::vector<Token> out(text.size() + 2);
    int32_t n = llama_tokenize(vocab, text.data(), int32_t(text.size()), out.data(), int32_t(out.size()),
                               add_special, parse_special);
    // Has to come before the negative case: INT32_MIN cannot be negated in 32 bits.
    if (n == INT32_MIN) return Err("tokenize: the token count exceeds the int32 range");
    // A negative count is the size needed: -40 means 40 tokens, so the second call gets a buffer
    // of exactly that size.
    if (n < 0) {
      out.resize(size_t(-n));
      n = llama_tokenize(vocab, text.data(), int32_t(text.size()), out.data(), int32_t(out.size()), add_special,
                         parse_special);
      if (n < 0) return Err("tokenize: buffer of {} tokens too small", out.size());
    }
    out.resize(size_t(n));
    return out;
  } catch (const std::exception& e) {
    return Err("tokenize: {}", e.what());
  }
}

}  // namespace

Result<std::vector<Token>> LlamaInference::tokenize_prompt(const Prompt& prompt, bool add_special) const {
  // Runs tokenised in one call each: markup together with user text that
  // holds no control-token string (so an ordinary prompt tokenises exactly as
  // one text), and, apart, user text that does, with control tokens off.
  struct Run {
    std::string text;
    bool parse_special;
  };
  std::vector<Run> runs;
  for (const auto& p : prompt.pieces()) {
    // Only user text that holds a control string gets a run of its own. Markup "A", user "hi",
    // markup "B" make one run "AhiB"; with a control string in place of "hi" they make three, the
    // middle one with control parsing off.
    bool plain = p.user && has_control_text(p.text);
    if (plain) {
      runs.push_back({p.text, false});
    } else if (!runs.empty() && runs.back().parse_special) {
      runs.back().text += p.text;
    } else {
      runs.push_back({p.text, true});
    }
  }
  // With a single run llama.cpp adds the special tokens itself. An empty prompt goes the same way,
  // as empty text.
  if (runs.size() <= 1) {
    std::string text = runs.empty() ? std::string() : runs[0].text;
    return tokenize_text(vocab_, text, add_special, runs.empty() || runs[0].parse_special);
  }
  // With several runs each is tokenised without special tokens, and the opening and closing ones
  // are added once around the whole. Otherwise every run would bring its own into the middle of
  // the prompt.
  std::vector<Token> out;
  if (add_special && llama_vocab_get_add_bos(vocab_) && llama_vocab_bos(vocab_) != LLAMA_TOKEN_NULL)
    out.push_back(llama_vocab_bos(vocab_));
  for (const auto& r : runs) {
    auto part = TRY(tokenize_text(vocab_, r.text, false, r.parse_special));
    out.insert(out.end(), part.begin(), part.end());
  }
  if (add_special && llama_vocab_get_add_eos(vocab_) && llama_vocab_eos(vocab_) != LLAMA_TOKEN_NULL)
    out.push_back(llama_vocab_eos(vocab_));
  return out;
}

Result<std::vector<Token>> LlamaInference::tokenize(const Prompt& prompt) const {
  return tokenize_prompt(prompt, false);
}

namespace {

Result<std::string> piece_of(const llama_vocab* vocab, Token t) {
  try {
    std::string buf(64, '\0');
    int32_t n = llama_token_to_piece(vocab, t, buf.data(), int32_t(buf.size()), 0, true);
    // A negative result is the number of bytes the piece needs, so one retry with that size
    // follows.
    if (n < 0) {
      buf.assign(size_t(-n), '\0');
      n = llama_token_to_piece(vocab, t, buf.data(), int32_t(buf.size()), 0, true);
    }
    if (n < 0) return Err("token_to_str: the piece of token {} needs {} bytes", t, -n);
    buf.resize(size_t(n));
    return buf;
  } catch (const std::exception& e) {
    return Err("token_to_str: {}", e.what());
  }
}

}  // namespace

std::string LlamaInference::piece(Token t) const {
  auto r = piece_of(vocab_, t);
  return r ? *r : std::string();
}

// ---- one-shot generation ----

namespace {

// Frees the chain on every return from generate, error paths included; the samplers added to a
// chain are freed with it. A copy would free the same chain twice.
struct SamplerOwner {
  llama_sampler* s;
  ~SamplerOwner() { if (s) llama_sampler_free(s); }
};

}  // namespace

Result<std::string> LlamaInference::generate(const Prompt& prompt, uint32_t max_new, const std::atomic<bool>& cancel) {
  touch();
  std::lock_guard lock(ctx_lock_);
  llama_context* ctx = ctx_.ctx;
  llama_memory_t mem = llama_get_memory(ctx);
  // Cells and `cached` lists are emptied together. If a list outlived its cells, it would name
  // tokens the cache no longer holds.
  auto clear_all = [&] {
    llama_memory_clear(mem, false);
    for (auto& l : ctx_.cached) l.clear();
  };
  clear_all();
  // Every exit leaves the cache empty, a failed prefill included, so the
  // lists stay the true record of what it holds.
  struct Clear {
    decltype(clear_all)& f;
    // Declared after the lock guard and so destroyed before it: the last clearing still happens
    // under the lock.
    ~Clear() { f(); }
  } clear_at_exit{clear_all};

  auto tokens = TRY(tokenize_prompt(prompt, false));
  const uint32_t n = static_cast<uint32_t>(tokens.size());
  // Prompt and output share the context: with 4096 cells and 4000 prompt tokens, a request for 500
  // is cut to 96. The comparison comes first because the unsigned difference would wrap for a
  // prompt longer than the context.
  max_new = std::min<uint32_t>(max_new, n_ctx_ > n ? n_ctx_ - n : 0);
  util::log("gen", "prompt_tokens={} max_new={}", n, max_new);
  if (n == 0) return Err("prefill: the prompt has no tokens");

  fit_.start(ctx);
  const int32_t kBatch = 512;
  glue::Batch batch(kBatch);
  for (uint32_t start = 0; start < n; start += kBatch) {
    batch.b.n_tokens = 0;
    uint32_t end = std::min<uint32_t>(n, start + kBatch);
    // Positions count through the whole prompt, not the batch, and only the very last token asks
    // for logits. 1200 tokens go in as 512, 512 and 176.
    for (uint32_t i = start; i < end; ++i) batch.add(tokens[i], llama_pos(i), 0, i == n - 1);
    int rc = llama_decode(ctx, batch.b);
    if (rc != 0) return Err("prefill: {}", glue::decode_reason(rc));
  }
  // An index into the last batch, not the prompt: 175 for the 1200 tokens above.
  int32_t logits_at = batch.b.n_tokens - 1;

  // The samplers run in the order they are added. The last one draws the token from what the
  // others left, with a fixed seed, so the same logits give the same choices.
  SamplerOwner chain{llama_sampler_chain_init(llama_sampler_chain_default_params())};
  llama_sampler_chain_add(chain.s, llama_sampler_init_temp(0.6f));
  llama_sampler_chain_add(chain.s, llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain.s, llama_sampler_init_top_p(0.9f, 1));
  llama_sampler_chain_add(chain.s, llama_sampler_init_dist(42));

  std::string out;
  Utf8Acc acc;
  for (uint32_t i = 0; i < max_new; ++i) {
    // Looked at once per token, not during the prefill. Cancelling is no error: the text made so
    // far is returned.
    if (cancel.load()) {
      util::log("gen", "cancelled at step {}", i);
      break;
    }
    Token t = llama_sampler_sample(chain.s, ctx, logits_at);
    if (llama_vocab_is_eog(vocab_, t)) {
      util::log("gen", "eog at step {}", i);
      break;
    }
    // A token's bytes may end in the middle of a UTF-8 character, so pieces pass through the
    // accumulator rather than straight into the output.
    out += acc.push(TRY(piece_of(vocab_, t)));
    batch.b.n_tokens = 0;
    // Continues right after the prompt: with 1200 prompt tokens the first new one gets position
    // 1200. The cut to max_new keeps these positions inside the context.
    batch.add(t, llama_pos(n + i), 0, true);
    const auto step0 = std::chrono::steady_clock::now();
    int rc = llama_decode(ctx, batch.b);
    if (rc != 0) return Err("decode step {}: {}", i, glue::decode_reason(rc));
    fit_.step(ctx, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - step0).count());
    // From now on the batch holds a single token, so its logits are at index 0.
    logits_at = 0;
  }
  util::log("gen", "output_len={} preview={}", out.size(), glue::debug_quote(glue::utf8_head(out, 80)));
  return std::string(util::trim(out));
}

// ---- session-based generations ----

Session LlamaInference::session_on(unsigned seq) {
  touch();
  // Any number above 2 lands on sequence 2 and shares it.
  return Session(*this, std::min(seq, 2u));
}

Result<std::string> LlamaInference::run_session(unsigned seq, const Prompt& prompt, uint32_t max_tokens,
                                                const SampleMode& mode, const std::atomic<bool>& cancel,
                                                const OnText& on_text) {
  Session s = session_on(seq);
  TRY_STATUS(s.prompt(prompt, max_tokens));
  auto g = TRY(s.generate(max_tokens, mode, cancel, on_text));
  return std::string(util::trim(g.text));
}

Result<std::string> LlamaInference::generate_chat(const Prompt& prompt, uint32_t max_tokens,
                                                  const std::atomic<bool>& cancel, const OnText& on_text,
                                                  float temperature) {
  return run_session(0, prompt, max_tokens, SampleMode::penalized(temperature), cancel, on_text);
}

Result<std::string> LlamaInference::generate_stream_on(unsigned seq, const Prompt& prompt, uint32_t max_tokens,
                                                       const std::atomic<bool>& cancel, float temperature) {
  return run_session(std::min(seq, 2u), prompt, max_tokens, SampleMode::temp(temperature), cancel, nullptr);
}

Result<std::string> LlamaInference::generate_stream_with(const Prompt& prompt, uint32_t max_tokens,
                                                         const std::optional<std::string>& grammar,
                                                         const std::atomic<bool>& cancel, const OnText& on_text,
                                                         float temperature) {
  // A grammar takes precedence; `temperature` is then not used.
  SampleMode mode = grammar ? SampleMode::grammar(*grammar) : SampleMode::temp(temperature);
  return run_session(0, prompt, max_tokens, mode, cancel, on_text);
}

// ---- chat template ----

namespace {

std::optional<std::string> apply_template(const char* tmpl, const std::vector<std::pair<std::string, std::string>>& msgs) {
  std::vector<llama_chat_message> chat;
  size_t total = 0;
  for (const auto& [role, content] : msgs) {
    // Only pointers are stored, so `msgs` must stay unchanged through both calls. They are read as
    // C strings, which is why chat_prompt refuses text with a NUL.
    chat.push_back({role.c_str(), content.c_str()});
    total += role.size() + content.size();
  }
  std::string buf(2 * total + 256, '\0');
  int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), int32_t(buf.size()));
  if (n < 0) return std::nullopt;
  // The result is the full length even when the buffer was too small. For 100 bytes of messages
  // the buffer has 456; a result of 600 leads to a second call with 600.
  if (size_t(n) > buf.size()) {
    buf.assign(size_t(n), '\0');
    n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), int32_t(buf.size()));
    if (n < 0) return std::nullopt;
  }
  buf.resize(size_t(n));
  return buf;
}

}  // namespace

// Gives nullopt when the model has no template, a message holds a NUL, the template cannot be
// rendered, or the rendering cannot be split around the marked contents. The system message goes
// in first even when it is empty.
std::optional<Prompt> LlamaInference::chat_prompt(std::string_view system,
                                                  const std::vector<ChatMessage>& messages) const {
  const char* tmpl = llama_model_chat_template(model_, nullptr);
  if (!tmpl) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> msgs;
  msgs.emplace_back("system", std::string(system));
  for (const auto& m : messages) msgs.emplace_back(m.role, m.content);
  for (const auto& [role, content] : msgs)
    if (role.find('\0') != std::string::npos || content.find('\0') != std::string::npos) return std::nullopt;

  auto rendered = apply_template(tmpl, msgs);
  if (!rendered) return std::nullopt;

  // Contents without control-token strings tokenise the same either way;
  // only the others need marking as user text.
  std::vector<size_t> marked;
  for (size_t i = 0; i < msgs.size(); ++i)
    if (has_control_text(msgs[i].second)) marked.push_back(i);
  // No content needs setting apart, so the whole rendering can be one markup piece.
  if (marked.empty()) return Prompt(*rendered);

  // Render again with a stand-in for each marked content; the text around
  // the stand-ins is the template's own, and what lies between in the real
  // rendering is the content as the template wrote it (perhaps trimmed).
  auto stand_in = [](size_t i) { return "\x01" + std::to_string(i) + "\x02"; };
  auto with_stand_ins = msgs;
  for (size_t i : marked) with_stand_ins[i].second = stand_in(i);
  auto frame = apply_template(tmpl, with_stand_ins);
  auto fail = [] {
    util::log("inference", "chat template output could not be split around user text; no chat prompt");
    return std::nullopt;
  };
  if (!frame) return fail();

  std::vector<std::pair<size_t, size_t>> spots;  // stand-in begin and end in the frame
  size_t from = 0;
  for (size_t i : marked) {
    std::string s = stand_in(i);
    // Searched in message order, each from the end of the one before, so a template that drops or
    // reorders a marked message fails here.
    size_t at = frame->find(s, from);
    if (at == std::string::npos) return fail();
    spots.emplace_back(at, at + s.size());
    from = at + s.size();
  }
  const std::string_view real(*rendered);
  const std::string_view fr(*frame);
  Prompt out;
  size_t cur = 0;       // in the real rendering
  size_t frame_at = 0;  // in the frame
  for (size_t k = 0; k < marked.size(); ++k) {
    std::string_view before = fr.substr(frame_at, spots[k].first - frame_at);
    if (real.substr(cur, before.size()) != before) return fail();
    out.markup(before);
    cur += before.size();
    size_t next = k + 1 < marked.size() ? spots[k + 1].first : fr.size();
    std::string_view after = fr.substr(spots[k].second, next - spots[k].second);
    std::string_view content = msgs[marked[k]].second;
    bool found = false;
    // The untrimmed form is tried first. For content " hi " between "[U]" and "[/U]", the
    // rendering "[U] hi [/U]" matches it as it is, and "[U]hi[/U]" matches at the second form.
    for (std::string_view form : {content, util::trim_ascii(content), util::trim_ascii_start(content), util::trim_ascii_end(content)}) {
      // The text after the content must fit too, or a form could match too short or too long. It
      // is compared only once the form itself matched, which keeps the second substr within the
      // rendering.
      if (real.substr(cur, form.size()) == form && real.substr(cur + form.size(), after.size()) == after) {
        out.text(form);
        cur += form.size();
        found = true;
        break;
      }
    }
    if (!found) return fail();
    // `after` was only compared; it is added as the next round's `before`, or as the tail.
    frame_at = spots[k].second;
  }
  std::string_view tail = fr.substr(frame_at);
  // Compares all that is left, so the pieces joined together equal the real rendering byte for
  // byte.
  if (real.substr(cur) != tail) return fail();
  out.markup(tail);
  return out;
}

}  // namespace inference
