// Text preparation for the Kokoro voice: sentences of a text, the phoneme
// string of one sentence adapted to the model's symbols, and its token ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vi_g2p::g2p { class G2PEngine; }

namespace kokoro_tts {

// Dictionary phonemes (or a non-word token when `word` is absent) in the
// model's symbol inventory: tone digits to contour arrows, and the
// spelling-dependent onsets of the word.
std::string fix_phonemes(std::string_view phonemes, std::optional<std::string_view> word);

// The model's id of one phoneme character; none for characters it lacks.
std::optional<int64_t> vocab_id(char32_t c);
size_t vocab_size();

// The sentences of a text, white space collapsed, each trimmed.
std::vector<std::string> split_sentences(std::string_view text);
// One sentence as the model's phoneme string (may be empty).
std::string sentence_phonemes(const vi_g2p::g2p::G2PEngine& g2p, std::string_view sentence);
// The phoneme string as ids, characters without an id dropped.
std::vector<int64_t> phoneme_ids(std::string_view phonemes);

}  // namespace kokoro_tts
