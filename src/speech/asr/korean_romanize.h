// Words reduced to the forced aligner's alphabet (a-z and the apostrophe):
// Korean Hangul spelled out syllable by syllable in Revised Romanization,
// nine Latin-script languages folded to plain lower-case letters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korean_romanize {

// lang is an ISO code, compared exactly: "ko" and "en", "vi", "es", "fr",
// "de", "it", "pt", "nl", "id" always give a text (maybe empty); any other
// code gives nothing, and the caller leaves that text's times alone.
std::optional<std::string> romanize_word(std::string_view word, std::string_view lang);

}  // namespace korean_romanize
