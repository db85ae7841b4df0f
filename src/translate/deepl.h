// Translation, optimisation and the key check through the DeepL API, guided
// by the knowledge store: an exact translation-memory hit answers without a
// request, the user's terms travel as a DeepL glossary (or as context when
// none can be had), and similar corrections as context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace dispatch { class Dispatcher; }

namespace commands {

// One segment or text; the same call serves the command and live captions.
// A null category counts as the empty one.
Result<std::string> translate_segment_deepl(std::string_view text, std::string_view source_lang,
                                            std::string_view target_lang, std::string_view api_key,
                                            std::optional<std::string_view> category);

// Re-translates `source` with its rough translation as DeepL context.
Result<std::string> optimize_segment_deepl(std::string_view source, std::string_view rough,
                                           std::string_view source_lang, std::string_view target_lang,
                                           std::string_view api_key);

// DeepL's usage object for the key, unchanged.
Result<util::Json> check_deepl(std::string_view api_key);

}  // namespace commands

namespace translate {

// translate_segment_deepl, optimize_segment_deepl and check_deepl.
void register_deepl_commands(dispatch::Dispatcher& d);

}  // namespace translate
