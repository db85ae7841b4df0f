// The translation settings of live captions and Speak & Translate, and the
// live translation backend they select.
#pragma once

#include <string>
#include <string_view>

#include "translate/live_translate_spec.h"
#include "util/json.h"
#include "util/result.h"

namespace state { struct AppState; }

namespace commands {

struct LiveTranslateConfig {
  std::string provider;     // "mlx", "hunyuan", "vllm" or "deepl"
  std::string target_lang;
  std::string category;     // empty: "general"
  std::string source_lang;  // empty: "English"
  std::string vllm_url;
  std::string vllm_model;   // empty: the server's first model
  std::string deepl_key;

  static constexpr std::string_view json_type = "record:commands::LiveTranslateConfig";
  // An object with camelCase keys, or an array of 2 to 7 values in field order.
  static Result<LiveTranslateConfig> from_json(const util::Json& v);
};

// Fails only on an unknown provider; missing models and unreachable
// services show up per line as the translator's error text.
Result<live::TranslateSpec> live_translate_spec(const LiveTranslateConfig& cfg, const state::AppState& st);

}  // namespace commands
