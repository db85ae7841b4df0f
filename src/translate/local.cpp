/*
 * Runs translations on the locally loaded models and supports them with a context note and
 * validation scores. The handlers at the end copy slot handles out of the app state, hand a
 * blocking step to the pool and turn its result into JSON. The GGUF step builds a prompt,
 * generates within a word-based token budget and cuts the answer to the source's line count,
 * watching a cancel token registered before queuing. The two MLX steps share one lock, taken
 * before the model slot, and return an exact knowledge match without generating.
 */
#include "translate/local.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/dispatcher.h"
#include "knowledge/lookup.h"
#include "translate/mlx_pending.h"
#include "runtimes/inference.h"
#include "runtimes/validation.h"
#include "translate/gemma_mlx.h"
#include "translate/hunyuan_mlx.h"
#include "translate/prompts.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace commands {

namespace {

using util::split_lines;

// The prompt with the caller's texts as plain text, so a subtitle line
// cannot open or close a turn of the chat frame.
inference::Prompt gguf_prompt(std::string_view text, std::string_view theme, std::string_view source_lang,
                              std::string_view target_lang, std::string_view custom_prompt,
                              std::string_view context) {
  // The context goes ahead of either kind of instruction; one made of blanks adds nothing.
  std::string block;
  if (auto c = util::trim(context); !c.empty()) block = fmt::format("Context: {}\n\n", c);
  std::string user, model;
  // A custom prompt replaces the whole built-in instruction: theme and language names are then
  // unused, and the answer gets no opening label.
  if (auto custom = util::trim(custom_prompt); !custom.empty()) {
    user = fmt::format("{}{}\n\nText: {}", block, custom, text);
  } else {
    // "General" counts as no theme, while "Medical" makes the instruction read "to French
    // (Medical)."
    std::string theme_part = theme.empty() || theme == "General" ? "" : fmt::format(" ({})", theme);
    user = fmt::format(
        "{0}Translate from {1} to {2}{3}. Output ONLY the {2} translation on one line, nothing else.\n\n[{1}]: {4}",
        block, source_lang, target_lang, theme_part, text);
    // Starts the answer with the target label, e.g. "[French]: ", mirroring the "[English]: "
    // before the source, so the model goes on with the translation itself.
    model = fmt::format("[{}]: ", target_lang);
  }
  inference::Prompt p;
  // The frame ends with the model's turn still open, so the label has to be added after it to
  // become the start of the answer.
  p.markup("<bos><|turn>user\n").text(user).markup("<turn|>\n<|turn>model\n");
  if (!model.empty()) p.text(model);
  return p;
}

// Entries are lower case because context_note lower-cases a word before the lookup. Words under
// four bytes are dropped there and need no entry.
constexpr std::array<std::string_view, 45> kStopWords = {
    "that",  "this",  "with",   "have",  "from",  "they",  "will",  "been",  "were",  "their", "what", "when",
    "your",  "also",  "into",   "some",  "more",  "than",  "then",  "just",  "like",  "over",  "such", "even",
    "most",  "well",  "back",   "only",  "very",  "after", "about", "would", "could", "should", "there",
    "these", "those", "which",  "them",  "here",  "each",  "much",  "many",  "both",  "does"};

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// Progress callback of both MLX steps: it never asks for an early stop. The cancel tokens go to
// the GGUF step alone.
bool always_go_on(const std::string&) { return true; }

}  // namespace

// translate_gguf_step passes the Prompt object on instead of this string, which keeps markup and
// plain text apart.
std::string build_prompt(std::string_view text, std::string_view theme, std::string_view source_lang,
                         std::string_view target_lang, std::string_view custom_prompt, std::string_view context) {
  return gguf_prompt(text, theme, source_lang, target_lang, custom_prompt, context).str();
}

// 5 words ask for 20 tokens and get 40, 20 words get 80, and 50 words ask for 200 and get 120. An
// empty text counts as one word.
uint32_t gguf_token_budget(std::string_view text) {
  size_t words = std::max<size_t>(util::split_white_space(text).size(), 1);
  return static_cast<uint32_t>(std::min<size_t>(120, std::max<size_t>(40, 4 * words)));
}

// The floor of 1 keeps first_lines from dropping the whole answer when the source is empty.
size_t gguf_line_limit(std::string_view text) { return std::max<size_t>(split_lines(text).size(), 1); }

// Trimming before the split keeps leading blank lines from using up the limit: "\nBonjour\nNote"
// with limit 1 gives "Bonjour".
std::string first_lines(std::string_view text, size_t limit) {
  auto lines = split_lines(util::trim(text));
  std::string out;
  for (size_t i = 0; i < lines.size() && i < limit; ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Goes over the texts twice: first to join up to four non-blank ones as the opening, then to count
// words across the whole list. The note is empty when neither pass finds something.
std::string context_note(const std::vector<std::string>& texts, std::string_view source_lang) {
  std::string opening;
  size_t taken = 0;
  for (const auto& t : texts) {
    auto s = util::trim(t);
    if (s.empty()) continue;
    // Blank texts are skipped before this count, so it is the fifth text with content that ends
    // the loop.
    if (taken++ == 4) break;
    if (!opening.empty()) opening.push_back(' ');
    opening.append(s);
  }
  // The limit is 200 bytes, moved back to the end of a complete UTF-8 character so that a
  // multi-byte letter is not cut in half.
  if (opening.size() > 200) opening.resize(util::utf8_complete_prefix(std::string_view(opening).substr(0, 200)));

  // Counted in first-seen order, so equal counts keep a stable order.
  std::unordered_map<std::string, size_t> counts;
  std::vector<std::string> seen;
  for (const auto& t : texts) {
    for (const auto& piece : util::split_white_space(t)) {
      std::u32string letters;
      // Keeping letters alone makes "Dragon," and "dragon" one term. A piece of digits becomes
      // empty and fails the length test below.
      for (char32_t c : util::decode_utf8(piece))
        if (util::is_letter(c)) letters.push_back(c);
      std::string w = util::to_lower(util::encode_utf8(letters));
      if (w.size() < 4 || is_stop_word(w)) continue;
      // A word enters seen at its first count only, so the list has no duplicates and keeps the
      // order that the map does not.
      if (counts[w]++ == 0) seen.push_back(w);
    }
  }
  std::vector<std::string> kept;
  for (auto& w : seen)
    if (counts[w] >= 2) kept.push_back(w);
  // Sorted before the cut to eight, so the most frequent words survive. Castle 2, dragon 3, king
  // 2, seen in that order, become dragon, castle, king.
  std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) { return counts[a] > counts[b]; });
  if (kept.size() > 8) kept.resize(8);

  std::string note;
  if (!opening.empty()) note = "Opening: " + opening;
  if (!kept.empty()) {
    if (!note.empty()) note.push_back('\n');
    note += fmt::format("Key terms ({}): {}", source_lang, fmt::join(kept, ", "));
  }
  return note;
}

// The flag is shared by the run and the owner's list. The run also keeps a reference to its owner,
// which must outlive it.
CancelTokens::Run::Run(CancelTokens& owner) : owner_(owner), flag_(std::make_shared<std::atomic<bool>>(false)) {
  std::lock_guard lk(owner_.m_);
  owner_.live_.push_back(flag_);
}

// Shared pointers compare by address, so this removes the run's own flag, not another with the
// same value. The lock keeps the list from changing while cancel_all walks it.
CancelTokens::Run::~Run() {
  std::lock_guard lk(owner_.m_);
  std::erase(owner_.live_, flag_);
}

// Relaxed order is enough, since a flag carries a bare yes or no and publishes no other data.
void CancelTokens::cancel_all() {
  std::lock_guard lk(m_);
  for (auto& f : live_) f->store(true, std::memory_order_relaxed);
}

// One set for the whole process, so translate_segment and cancel_translation meet on the same
// list. C++ makes the first construction of a local static thread-safe.
CancelTokens& gguf_cancel_tokens() {
  static CancelTokens tokens;
  return tokens;
}

Result<std::string> translate_gguf_step(std::string_view text, std::string_view theme, std::string_view source_lang,
                                        std::string_view target_lang, std::string_view custom_prompt,
                                        std::string_view context, const util::Slot<inference::LlamaInference>& slot,
                                        const CancelTokens::Run& run) {
  // The run may have been cancelled while queued, so this is checked before a prompt is built or
  // the slot is waited for.
  if (run.cancelled()) return Err("Cancelled");
  auto prompt = gguf_prompt(text, theme, source_lang, target_lang, custom_prompt, context);
  // g lives until the function returns, so it is still held during generation.
  auto g = slot.lock();
  if (!g) return Err("Task: {}", g.error());
  if (g->empty()) return Err("Model not loaded");
  auto out = (*g)->generate(prompt, gguf_token_budget(text), run.flag());
  if (!out) return out;
  // A run cancelled mid-generation answers as the front end expects, not
  // with the half translation.
  if (run.cancelled()) return Err("Cancelled");
  // A one-line source keeps one line of the answer; whatever the model adds below it is dropped.
  return first_lines(*out, gguf_line_limit(text));
}

Result<std::vector<uint32_t>> validate_step(const TextPairs& pairs,
                                            const util::Slot<validation::SentenceEncoder>& slot) {
  auto g = slot.lock();
  if (!g) return std::unexpected(std::move(g.error()));
  if (g->empty()) return Err("Validation model not loaded");
  return validation::collect_matches(**g, pairs);
}

// The lookup comes after both locks here, so even an exact match needs a loaded model, unlike in
// translate_gemma_step.
Result<std::string> translate_hunyuan_step(std::string_view text, std::string_view source_lang,
                                           std::string_view target_lang, std::string_view category,
                                           const TextPairs& history, std::mutex& mlx_lock,
                                           const util::Slot<hunyuan_mlx::HunyuanMlxTranslator>& slot) {
  // Both MLX steps take the two locks in this order; with opposite orders, two threads could each
  // hold one and wait forever for the other.
  std::lock_guard mlx(mlx_lock);  // always before the slot
  auto g = slot.lock();
  if (!g) return Err("Task: {}", g.error());
  if (g->empty()) return Err("Hy-MT2 MLX model not loaded");
  auto found = knowledge::lookup(text, source_lang, target_lang, category);
  if (found.exact) return *found.exact;
  return (*g)->translate_with_knowledge(text, target_lang, category, found.pairs, history, always_go_on);
}

// The lookup runs before the locks, so an exact match is answered even with no model loaded or
// while another translation holds the MLX lock.
Result<std::string> translate_gemma_step(std::string_view text, std::string_view source_lang,
                                         std::string_view target_lang, std::string_view category,
                                         std::mutex& mlx_lock,
                                         const util::Slot<gemma_mlx::GemmaMlxTranslator>& slot) {
  auto found = knowledge::lookup(text, source_lang, target_lang, category);
  if (found.exact) return *found.exact;
  std::lock_guard mlx(mlx_lock);  // always before the slot
  auto g = slot.lock();
  if (!g) return Err("Task: {}", g.error());
  if (g->empty()) return Err("TranslateGemma MLX model not loaded");
  auto parts = prompts::build_prompt_parts_with_knowledge(source_lang, target_lang, category, found.pairs,
                                                          static_cast<size_t>(found.terms_used));
  return (*g)->generate(text, std::move(parts), !found.pairs.empty(), always_go_on);
}

}  // namespace commands

namespace translate {

namespace {

using dispatch::Ctx;
using util::Json;

// Gives the pending count back when the step's body is left, before the
// command answers.
struct ReleaseAtEnd {
  // A reference only: the closure's shared pointer owns the count and must outlive this guard.
  live::PendingMlxTranslation& p;
  ~ReleaseAtEnd() { p.release(); }
};

Result<Json> text_json(Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(std::move(*r));
}

}  // namespace

void register_local_commands(dispatch::Dispatcher& d) {
  d.on("translate_segment",
       [](Ctx& c, std::string text, std::string theme, std::string source_lang, std::string target_lang,
          std::string custom_prompt, std::string context) -> Result<Json> {
         // Registered before it is queued, so a cancel that comes while it
         // waits for the model still reaches it.
         auto run = std::make_shared<commands::CancelTokens::Run>(commands::gguf_cancel_tokens());
         // Copied out of the state so that the closure does not refer to c. Run cannot be copied,
         // hence the shared pointer through which the closure holds it.
         auto slot = c.state.model;
         return text_json(util::run_blocking([=, text = std::move(text)] {
           return commands::translate_gguf_step(text, theme, source_lang, target_lang, custom_prompt, context, slot,
                                                *run);
         }));
       });

  d.on("cancel_translation", [](Ctx& c) -> Status {
    // Two separate signals: the tokens stop GGUF runs registered by now, while the shared flag
    // stays up until something lowers it, as analyze_context does.
    commands::gguf_cancel_tokens().cancel_all();
    c.state.cancel_flag->store(true, std::memory_order_relaxed);
    util::log("cancel", "cancel_flag set");
    return Ok();
  });

  d.on("analyze_context",
       [](Ctx& c, std::vector<std::string> texts, std::string source_lang, std::string) -> Result<Json> {
         // Clears an earlier cancel so that it does not carry over. GGUF tokens are untouched, and
         // the third argument is accepted but ignored.
         c.state.cancel_flag->store(false, std::memory_order_relaxed);
         return Json(commands::context_note(texts, source_lang));
       });

  d.on("validate_translations",
       [](Ctx& c, std::vector<std::string> sources, std::vector<std::string> translations) -> Result<Json> {
         // Checked first because the loop below indexes both lists by the length of sources.
         if (sources.size() != translations.size()) return Err("sources/translations length mismatch");
         commands::TextPairs pairs;
         pairs.reserve(sources.size());
         for (size_t i = 0; i < sources.size(); ++i) pairs.emplace_back(std::move(sources[i]), std::move(translations[i]));
         auto slot = c.state.validation;
         auto r = util::run_blocking([slot, pairs = std::move(pairs)] { return commands::validate_step(pairs, slot); },
                                     "");
         if (!r) return std::unexpected(std::move(r.error()));
         return Json(std::move(*r));
       });

  d.on("translate_segment_hunyuan_mlx",
       [](Ctx& c, std::string text, std::string source_lang, std::string target_lang, std::string category,
          std::optional<commands::TextPairs> history) -> Result<Json> {
         auto mlx_lock = c.state.mlx_lock;
         auto slot = c.state.hunyuan;
         // Raised before queuing: live captions see it while the step waits.
         auto pending = std::make_shared<live::PendingMlxTranslation>();
         // A missing history becomes an empty list, so the step needs no separate case for it.
         return text_json(util::run_blocking([=, history = history.value_or(commands::TextPairs{})] {
           ReleaseAtEnd done{*pending};
           return commands::translate_hunyuan_step(text, source_lang, target_lang, category, history, *mlx_lock,
                                                   slot);
         }));
       });

  d.on("translate_segment_gemma_mlx",
       [](Ctx& c, std::string text, std::string source_lang, std::string target_lang,
          std::string category) -> Result<Json> {
         auto mlx_lock = c.state.mlx_lock;
         auto slot = c.state.gemma;
         // Made before queuing, as in the Hunyuan command, so waiting work counts too; if the step
         // never runs, the destructor gives the count back.
         auto pending = std::make_shared<live::PendingMlxTranslation>();
         return text_json(util::run_blocking([=] {
           ReleaseAtEnd done{*pending};
           return commands::translate_gemma_step(text, source_lang, target_lang, category, *mlx_lock, slot);
         }));
       });

  d.on("hy_engine", [](Ctx&) -> Result<Json> { return Json("mlx"); });
}

}  // namespace translate
