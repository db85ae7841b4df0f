// The two generators practice asks for tips and listening questions (the
// user's OpenAI-compatible server, or a local GGUF model only when free),
// the tip prompt and its cleaning, and the checks a generated question must
// pass before a learner sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "practice/records.h"
#include "util/slot.h"

namespace inference { class LlamaInference; }

namespace practice {

using LlamaSlot = util::Slot<inference::LlamaInference>;

// Which model to ask, from the assistant's settings.
struct LlmCfg {
  std::string backend;       // "server": the OpenAI-compatible server; else local models
  std::string server_url;    // the server's base URL
  std::string server_model;  // empty: the server's first model

  static Result<LlmCfg> from_json(const Json& j);
  static constexpr std::string_view json_type = "record:practice::LlmCfg";
};

// (system message, user message) of a tip request.
std::pair<std::string, std::string> tip_prompt(std::string_view vi, std::string_view said, std::string_view natural);
// At most two sentences, no markup; none when nothing usable is left.
std::optional<std::string> clean_tip(std::string_view raw);

// Whether the slot may be tried: busy or failed counts as loaded.
bool loaded(const LlamaSlot& slot);

Result<std::string> server_generate(const LlmCfg& cfg, std::string_view system, std::string_view user,
                                    uint32_t max_tokens, double temperature);
// Only when the slot is free this instant; none when busy, empty or failing.
std::optional<std::string> try_local(const LlamaSlot& slot, std::string_view system, std::string_view user,
                                     uint32_t max_tokens, const std::optional<std::string>& grammar,
                                     float temperature);
// Blocking; the caller holds the model's slot.
Result<std::string> local_generate(inference::LlamaInference& model, std::string_view system, std::string_view user,
                                   uint32_t max_tokens, const std::optional<std::string>& grammar,
                                   float temperature);

// A model's question about `passage`, checked, options shuffled by `seed`.
std::optional<Question> parse_question(std::string_view output, std::string_view passage, std::string_view seed);

}  // namespace practice
