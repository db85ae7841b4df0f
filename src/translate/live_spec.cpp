#include "translate/live_spec.h"

#include <array>

#include "core/state.h"
#include "translate/deepl.h"
#include "translate/vllm_translate.h"
#include "util/tasks.h"

namespace commands {

namespace {

constexpr std::string_view kStruct = "struct LiveTranslateConfig";

// The fields in declaration order, with their keys.
std::array<std::string*, 7> fields_of(LiveTranslateConfig& c) {
  return {&c.provider, &c.target_lang, &c.category, &c.source_lang, &c.vllm_url, &c.vllm_model, &c.deepl_key};
}
constexpr std::array<std::string_view, 7> kFieldKeys = {"provider", "targetLang", "category", "sourceLang",
                                                         "vllmUrl",  "vllmModel",  "deeplKey"};

// Runs a translation on the async pool and waits for it: the calling thread
// is a live capture's translation worker, never a pool thread.
Result<std::string> on_async_pool(std::function<Result<std::string>()> f) {
  try {
    return util::spawn(std::move(f)).get();
  } catch (const std::exception& e) {
    return Err("Task: {}", e.what());
  }
}

}  // namespace

Result<LiveTranslateConfig> LiveTranslateConfig::from_json(const util::Json& v) {
  LiveTranslateConfig c;
  auto fields = fields_of(c);
  if (v.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = v.find(kFieldKeys[i]);
      if (it == v.end()) {
        if (i < 2) return Err("missing field `{}`", kFieldKeys[i]);
        continue;
      }
      *fields[i] = TRY(util::read_json<std::string>(*it));
    }
    return c;
  }
  if (v.is_array()) {
    if (v.size() < 2) return Err("invalid length {}, expected {} with 7 elements", v.size(), kStruct);
    if (v.size() > 7) return Err("invalid length {}, expected fewer elements in array", v.size());
    for (size_t i = 0; i < v.size(); ++i) *fields[i] = TRY(util::read_json<std::string>(v[i]));
    return c;
  }
  return Err(util::invalid_type(v, kStruct));
}

Result<live::TranslateSpec> live_translate_spec(const LiveTranslateConfig& cfg, const state::AppState& st) {
  live::TranslateSpec spec;
  spec.target_lang = cfg.target_lang;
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
