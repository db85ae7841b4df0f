/*
 * Connects three DeepL operations to the dispatcher under their command names. Handlers forward
 * their arguments to functions in the commands namespace; the two that produce a string go through
 * text_answer, which wraps it as JSON or hands the error on, while check_deepl already answers
 * JSON.
 */
#include "core/dispatcher.h"
#include "translate/deepl.h"

namespace translate {

namespace {

Result<util::Json> text_answer(Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return util::Json(std::move(*r));
}

}  // namespace

void register_deepl_commands(dispatch::Dispatcher& d) {
  d.on("translate_segment_deepl",
       [](dispatch::Ctx&, std::string text, std::string source_lang, std::string target_lang, std::string api_key,
          std::optional<std::string> category) -> Result<util::Json> {
         // The view points into the handler's own category string, which outlives the call; an
         // absent category stays nullopt.
         std::optional<std::string_view> cat;
         if (category) cat = *category;
         return text_answer(commands::translate_segment_deepl(text, source_lang, target_lang, api_key, cat));
       });
  d.on("optimize_segment_deepl",
       [](dispatch::Ctx&, std::string source, std::string rough, std::string source_lang, std::string target_lang,
          std::string api_key) -> Result<util::Json> {
         return text_answer(commands::optimize_segment_deepl(source, rough, source_lang, target_lang, api_key));
       });
  d.on("check_deepl", [](dispatch::Ctx&, std::string api_key) -> Result<util::Json> {
    return commands::check_deepl(api_key);
  });
}

}  // namespace translate
