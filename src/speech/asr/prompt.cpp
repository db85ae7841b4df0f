// The recogniser's chat layout around the audio, the reading of its output,
// and the windowed attention mask of the audio encoder.
#include <algorithm>
#include <limits>

#include "speech/asr/asr.h"
#include "util/text.h"

namespace asr {

namespace {

// "vietnamese" -> "Vietnamese": the first character's full upper-case
// mapping, the rest untouched.
std::string capitalize_first(std::string_view s) {
  const size_t n = util::first_char_bytes(s);
  const std::string_view first = s.substr(0, n);
  if (n == 0 || !util::valid_utf8(first)) return std::string(s);  // a malformed byte stays as it is
  // The upper-case form may differ in byte length, so the rest is cut from the original at n.
  return util::to_upper(first) + std::string(s.substr(n));
}

}  // namespace

bool is_auto_language(const std::optional<std::string>& language) {
  if (!language) return true;
  std::string_view t = util::trim(*language);
  // Blank text and "auto" in any ASCII case count as no language, so " Auto " does too.
  return t.empty() || util::equals_ignore_ascii_case(t, "auto");
}

// The audio embeddings belong between the halves, which is why the first ends in kAudioStart and
// the second opens with kAudioEnd. A named language is written as the start of the answer:
// "korean" adds the ids of "language Korean" and then kAsrText, so decoding continues straight
// with the text.
Result<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> prompt_halves(
    const Tokenizer& tok, const std::optional<std::string>& language) {
  std::vector<uint32_t> first{kImStart, kSystem, kNewline, kImEnd, kNewline, kImStart, kUser, kNewline, kAudioStart};
  std::vector<uint32_t> second{kAudioEnd, kImEnd, kNewline, kImStart, kAssistant, kNewline};
  if (!is_auto_language(language)) {
    std::string name = capitalize_first(util::trim(*language));
    std::vector<uint32_t> ids = TRY(tok.encode("language " + name));
    second.insert(second.end(), ids.begin(), ids.end());
    second.push_back(kAsrText);
  }
  return std::pair{std::move(first), std::move(second)};
}

Result<AsrOutput> parse_output(const Tokenizer& tok, std::span<const uint32_t> ids) {
  // Ids before the first marker are the header and those after it the text. Without a marker
  // everything is text and the language stays unset.
  auto marker = std::find(ids.begin(), ids.end(), kAsrText);
  std::span<const uint32_t> header, body;
  if (marker != ids.end()) {
    header = ids.subspan(0, static_cast<size_t>(marker - ids.begin()));
    body = ids.subspan(header.size() + 1);
  } else {
    body = ids;
  }
  AsrOutput out;
  out.text = util::trimmed(TRY(tok.decode(body)));
  if (!header.empty()) {
    std::string decoded = TRY(tok.decode(header));
    std::string_view head = util::trim(decoded);
    if (head.starts_with("language")) {
      // 8 is the length of "language", so "language English" leaves "English".
      std::string_view cand = util::trim(head.substr(8));
      if (!cand.empty() && cand != "None") out.language = std::string(cand);
    }
  }
  out.tokens.assign(body.begin(), body.end());
  return out;
}

// Tokens attend only within their window of eight chunks: 0 inside the window, minus infinity
// elsewhere. Nine chunks of 13 tokens and one of 5 make 122 tokens in two blocks, 0 to 103 and 104
// to 121. The mask grows with the square of the total.
std::pair<std::vector<float>, size_t> window_mask(std::span<const size_t> counts) {
  size_t total = 0;
  for (size_t c : counts) total += c;
  std::vector<float> mask(total * total, -std::numeric_limits<float>::infinity());
  size_t g = 0;
  for (size_t i = 0; i < counts.size(); i += 8) {
    size_t n = 0;
    for (size_t j = i; j < std::min(i + 8, counts.size()); ++j) n += counts[j];
    for (size_t q = g; q < g + n; ++q) std::fill_n(mask.begin() + static_cast<ptrdiff_t>(q * total + g), n, 0.0f);
    g += n;
  }
  return {std::move(mask), total};
}

}  // namespace asr
