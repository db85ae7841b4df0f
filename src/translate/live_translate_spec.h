// The translation backend of a live capture: the language pair and category,
// the shared MLX lock, and either an MLX translator slot or a boxed
// translator over a remote service. Built once per capture start.
// Owned here, where live_translate_spec builds it; live/ only reads it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"
#include "util/slot.h"

namespace gemma_mlx { class GemmaMlxTranslator; }
namespace hunyuan_mlx { class HunyuanMlxTranslator; }

namespace live {

// (text, source language name, target language name) → translation or error
// text. Safe to call from any thread, any number of times.
using BoxedTranslator = std::function<Result<std::string>(std::string_view text, std::string_view source_lang,
                                                          std::string_view target_lang)>;

struct TranslateSpec {
  std::string target_lang;
  std::string category;
  std::string source_lang;
  std::shared_ptr<std::mutex> mlx_lock;  // taken before either MLX slot
  std::variant<util::Slot<gemma_mlx::GemmaMlxTranslator>, util::Slot<hunyuan_mlx::HunyuanMlxTranslator>,
               BoxedTranslator>
      backend;
};

}  // namespace live
