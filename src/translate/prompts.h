// Every fixed text the translation paths put in front of a model: category
// hints, the TranslateGemma and Hy-MT2 prompts, the server's system prompt
// and the glossary and knowledge blocks. Pure functions, except that a
// custom category reads its domain from the knowledge store.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prompts {

// (source, target) text pair: a glossary term, a correction or a history line.
using Pair = std::pair<std::string, std::string>;

// A translation prompt: the model's input is prefix + source text + suffix.
// The prefix never depends on the text, so translators may cache its state.
// Only the prefix's first `markup_head` bytes (the model's opening markers)
// and the suffix are the template's markup; the rest of the prefix carries
// caller text (hints, glossary, context lines) and, like the source text,
// is tokenised as plain text.
struct PromptParts {
  std::string prefix;
  std::string suffix;
  size_t markup_head = 0;
  bool operator==(const PromptParts&) const = default;
};

// The Hy-MT2 translation context: none, background lines (what the text is
// about, e.g. the captions before it) or reference pairs (source,
// translation) chosen from the knowledge store and the history. An empty
// list is no context.
struct MtContext {
  std::vector<std::string> background;
  std::vector<Pair> reference;

  static MtContext none() { return {}; }
  static MtContext of(std::vector<Pair> pairs) { return {{}, std::move(pairs)}; }
  static MtContext of_background(std::vector<std::string> lines) { return {std::move(lines), {}}; }
  bool empty() const { return background.empty() && reference.empty(); }
};

// The subject hint of a category for a target language: empty, or text that
// ends in one line feed. "custom:<key>" reads the knowledge store's domain.
std::string category_hint(std::string_view category, std::string_view target_lang);

// Two-letter code of an English language name; "en" for any name not known.
std::string_view lang_iso(std::string_view lang);

PromptParts build_prompt_parts(std::string_view src, std::string_view tgt, std::string_view category);
// With glossary terms (the first `terms_used` pairs) and approved
// corrections (the rest) written in before "Produce only".
PromptParts build_prompt_parts_with_knowledge(std::string_view src, std::string_view tgt, std::string_view category,
                                              const std::vector<Pair>& pairs, size_t terms_used);

// `chat_tokens`: the tokenizer has the added token "<｜hy_User｜>".
PromptParts build_hunyuan_prompt_parts(std::string_view tgt, std::string_view category, bool chat_tokens);
PromptParts build_hunyuan_ctx_prompt_parts(std::string_view tgt, std::string_view category, bool chat_tokens,
                                           const MtContext& ctx);

// The system message of a server translation.
std::string vllm_translate_system_prompt(std::string_view src, std::string_view tgt, std::string_view category);

// "" for no pairs, else a block that begins with a line feed.
std::string glossary_block(const std::vector<Pair>& pairs);

}  // namespace prompts
