// Translation, optimisation and summaries through the user's
// OpenAI-compatible server, its reachability check and model list, and the
// cleaning of model answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/text.h"

namespace commands {

// One text: an exact translation-memory hit answers at once; otherwise the
// glossary and similar corrections go into the system prompt.
Result<std::string> translate_segment_vllm(std::string_view text, std::string_view source_lang,
                                           std::string_view target_lang, std::string_view context,
                                           std::string_view category, std::string_view vllm_url,
                                           std::string_view vllm_model);

// Improves a rough translation of `source`.
Result<std::string> optimize_segment(std::string_view source, std::string_view rough, std::string_view source_lang,
                                     std::string_view target_lang, std::string_view category,
                                     std::string_view vllm_url, std::string_view vllm_model);

// A short summary of a transcript (its first 4000 characters) in `target_lang`.
Result<std::string> summarize_srt(std::string_view text, std::string_view target_lang, std::string_view vllm_url,
                                  std::string_view vllm_model);

// True when "{base}/models" answers with a 2xx status.
bool check_vllm(std::string_view vllm_url);

// The ids the server lists, in its order.
Result<std::vector<std::string>> list_vllm_models(std::string_view vllm_url);

// Drops a leading label ("Translation:") and a first line that repeats the
// source or announces it ("Original: ..."), from a model's answer.
std::string clean_translation(std::string_view raw, std::string_view source);

// The URL without its trailing slashes.
std::string_view vllm_base(std::string_view url);
UTIL_NO_VIEW_OF_TEMPORARY(vllm_base);

// min(300, max(40, 5 × words)): the answer cannot run far past its source.
uint64_t translation_max_tokens(std::string_view text);

}  // namespace commands
