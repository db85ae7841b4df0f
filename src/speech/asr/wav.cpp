// The 16-bit mono WAV image of a 16 kHz signal, and the language names
// recognisers announce, with their ISO codes.
#include <algorithm>
#include <array>
#include <cmath>

#include "speech/asr/audio_io.h"

namespace audio_io {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kLanguages{{
    {"English", "en"},    {"Chinese", "zh"},   {"Cantonese", "yue"}, {"Japanese", "ja"},  {"Korean", "ko"},
    {"Vietnamese", "vi"}, {"French", "fr"},    {"German", "de"},     {"Spanish", "es"},   {"Italian", "it"},
    {"Portuguese", "pt"}, {"Russian", "ru"},   {"Arabic", "ar"},     {"Turkish", "tr"},   {"Hindi", "hi"},
    {"Thai", "th"},       {"Indonesian", "id"}, {"Malay", "ms"},     {"Filipino", "fil"}, {"Dutch", "nl"},
    {"Polish", "pl"},     {"Czech", "cs"},     {"Swedish", "sv"},    {"Danish", "da"},    {"Finnish", "fi"},
    {"Greek", "el"},      {"Hungarian", "hu"}, {"Romanian", "ro"},   {"Persian", "fa"},   {"Macedonian", "mk"},
}};

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::optional<std::string_view> name_to_lang_code(std::string_view name) {
  for (auto& [n, code] : kLanguages)
    if (n == name) return code;
  return std::nullopt;
}

int16_t pcm16(float s) {
  // NaN has no sensible value: it becomes silence.
  const float c = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
  return static_cast<int16_t>(std::trunc(c * 32767.0f));
}

std::string encode_wav_16k(std::span<const float> samples) {
  const auto data_bytes = static_cast<uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, kSampleRate);
  put_u32(out, kSampleRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  // Sized once and written in place: a ten-hour signal is 1.15 GB of samples.
  const size_t at = out.size();
  out.resize(at + data_bytes);
  char* p = out.data() + at;
  for (float s : samples) {
    const auto v = static_cast<uint16_t>(pcm16(s));
    *p++ = static_cast<char>(v & 0xff);
    *p++ = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace audio_io
