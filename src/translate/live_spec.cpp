/*
 * Turns the settings of a live translation, given as JSON, into a spec with a backend ready to
 * call. from_json reads the record, then live_translate_spec fills in defaults and picks the
 * backend by provider name. The local models are taken from the application state, while vLLM and
 * DeepL become functions that carry their own copies of the settings. Those functions run each
 * request on the async pool and block the caller until it is done.
 */
#include "translate/live_spec.h"

#include <array>

#include "core/state.h"
#include "translate/deepl.h"
#include "translate/vllm_translate.h"
#include "util/record.h"
#include "util/tasks.h"

namespace commands {

namespace {

constexpr std::string_view kStruct = "struct LiveTranslateConfig";

// The first two must be there; an array holds 2 to 7 values in field order.
constexpr util::Field<LiveTranslateConfig> kConfigFields[] = {
    util::read_only<&LiveTranslateConfig::provider>("provider", {.required = true}),
    util::read_only<&LiveTranslateConfig::target_lang>("targetLang", {.required = true}),
    util::read_only<&LiveTranslateConfig::category>("category"),
    util::read_only<&LiveTranslateConfig::source_lang>("sourceLang"),
    util::read_only<&LiveTranslateConfig::vllm_url>("vllmUrl"),
    util::read_only<&LiveTranslateConfig::vllm_model>("vllmModel"),
    util::read_only<&LiveTranslateConfig::deepl_key>("deeplKey"),
};

// Runs a translation on the async pool and waits for it: the calling thread
// is a live capture's translation worker, never a pool thread.
Result<std::string> on_async_pool(std::function<Result<std::string>()> f) {
  try {
    // get() rethrows what the task threw, so exceptions from the request and from starting it both
    // end up as an error result.
    return util::spawn(std::move(f)).get();
  } catch (const std::exception& e) {
    return Err("Task: {}", e.what());
  }
}

}  // namespace

Result<LiveTranslateConfig> LiveTranslateConfig::from_json(const util::Json& v) {
  // In the array form the position decides the field: ["mlx", "German"] sets provider and target
  // language. Reordering the field table would therefore change how such arrays are read.
  return util::read_record(v, kConfigFields,
                           {.expected = kStruct, .seq = util::RecordForm::Seq::at_least, .min_values = 2});
}

Result<live::TranslateSpec> live_translate_spec(const LiveTranslateConfig& cfg, const state::AppState& st) {
  live::TranslateSpec spec;
  spec.target_lang = cfg.target_lang;
  // An empty string counts as not set, here and for the source language.
  spec.category = cfg.category.empty() ? "general" : cfg.category;
  spec.source_lang = cfg.source_lang.empty() ? "English" : cfg.source_lang;
  spec.mlx_lock = st.mlx_lock;
  if (cfg.provider == "mlx") {
    spec.backend = st.gemma;
  } else if (cfg.provider == "hunyuan") {
    spec.backend = st.hunyuan;
  } else if (cfg.provider == "vllm") {
    spec.backend = live::BoxedTranslator(
        [category = spec.category, url = cfg.vllm_url, model = cfg.vllm_model](
            std::string_view text, std::string_view source, std::string_view target) -> Result<std::string> {
          // Capturing by reference is enough here, since on_async_pool waits for the result while
          // the arguments are still alive.
          return on_async_pool([&] { return translate_segment_vllm(text, source, target, "", category, url, model); });
        });
  } else if (cfg.provider == "deepl") {
    spec.backend = live::BoxedTranslator(
        [category = spec.category, key = cfg.deepl_key](std::string_view text, std::string_view source,
                                                         std::string_view target) -> Result<std::string> {
          return on_async_pool(
              [&] { return translate_segment_deepl(text, source, target, key, std::string_view(category)); });
        });
  } else {
    return Err("Live translation: unsupported provider '{}'", cfg.provider);
  }
  return spec;
}

}  // namespace commands
