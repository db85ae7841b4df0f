// Translation on the models loaded on this machine (the GGUF model, Hy-MT2
// and TranslateGemma), the validation scores, the context note of a run and
// the cancelling of GGUF translations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/slot.h"

namespace dispatch { class Dispatcher; }
namespace inference { class LlamaInference; }
namespace validation { class SentenceEncoder; }
namespace gemma_mlx { class GemmaMlxTranslator; }
namespace hunyuan_mlx { class HunyuanMlxTranslator; }

namespace commands {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// The one-turn chat prompt of the GGUF translation.
std::string build_prompt(std::string_view text, std::string_view theme, std::string_view source_lang,
                         std::string_view target_lang, std::string_view custom_prompt, std::string_view context);

// New tokens allowed: 4 a word, 40 to 120.
uint32_t gguf_token_budget(std::string_view text);
// Lines of the text (a final line break opens none), at least 1.
size_t gguf_line_limit(std::string_view text);
// The trimmed text cut to its first `limit` lines, joined by "\n".
std::string first_lines(std::string_view text, size_t limit);

// "Opening: …" and "Key terms (lang): …", each when it has something.
std::string context_note(const std::vector<std::string>& texts, std::string_view source_lang);

// Cancelling of GGUF translations. Each translation holds a token of its
// own, registered before it is queued; cancel_all() raises every token
// registered at that moment, so a translation started afterwards runs.
class CancelTokens {
 public:
  class Run {
   public:
    explicit Run(CancelTokens& owner);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    const std::atomic<bool>& flag() const { return *flag_; }
    bool cancelled() const { return flag_->load(std::memory_order_relaxed); }
    // The flag itself, for work that takes a shared cancel flag.
    std::shared_ptr<std::atomic<bool>> shared_flag() const { return flag_; }

   private:
    CancelTokens& owner_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };
  void cancel_all();

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<std::atomic<bool>>> live_;
};
CancelTokens& gguf_cancel_tokens();

// The blocking steps, run on the blocking pool by the commands.
Result<std::string> translate_gguf_step(std::string_view text, std::string_view theme, std::string_view source_lang,
                                        std::string_view target_lang, std::string_view custom_prompt,
                                        std::string_view context, const util::Slot<inference::LlamaInference>& slot,
                                        const CancelTokens::Run& run);
Result<std::vector<uint32_t>> validate_step(const TextPairs& pairs,
                                            const util::Slot<validation::SentenceEncoder>& slot);
Result<std::string> translate_hunyuan_step(std::string_view text, std::string_view source_lang,
                                           std::string_view target_lang, std::string_view category,
                                           const TextPairs& history, std::mutex& mlx_lock,
                                           const util::Slot<hunyuan_mlx::HunyuanMlxTranslator>& slot);
Result<std::string> translate_gemma_step(std::string_view text, std::string_view source_lang,
                                         std::string_view target_lang, std::string_view category,
                                         std::mutex& mlx_lock,
                                         const util::Slot<gemma_mlx::GemmaMlxTranslator>& slot);

}  // namespace commands

namespace translate {

// translate_segment, cancel_translation, analyze_context,
// validate_translations, translate_segment_hunyuan_mlx,
// translate_segment_gemma_mlx and hy_engine.
void register_local_commands(dispatch::Dispatcher& d);

}  // namespace translate
