// What the Supertonic graphs are fed besides the model: voice styles, the
// seeded noise, the tagged text, and the thread count from the environment.

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "speech/tts/supertonic_tts.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace supertonic_tts {

namespace {

constexpr std::array<std::string_view, 10> kVoices = {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};

// Zero maps to zero, so a zero state would repeat forever; callers must start from a nonzero one.
uint32_t xorshift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Emoji, pictographs, symbols and dingbats carry no speech.
bool dropped(char32_t c) { return (c >= 0x1F000 && c <= 0x1FFFF) || (c >= 0x2600 && c <= 0x27BF); }

}  // namespace

Status check_voice(std::string_view voice) {
  for (auto v : kVoices)
    if (v == voice) return Ok();
  return Err("Unknown Supertonic voice \"{}\" (expected F1–F5 or M1–M5)", util::escape_control(voice));
}

// Strings, booleans, nulls and objects add nothing. tensor_of notices the gap when it compares the
// number of values with the dimensions.
void flatten(const util::Json& v, std::vector<float>& out) {
  if (v.is_number()) {
    out.push_back(static_cast<float>(v.get<double>()));
  } else if (v.is_array()) {
    for (const auto& e : v) flatten(e, out);
  }
}

Result<StyleTensor> tensor_of(const util::Json& v) {
  const util::Json* dims = nullptr;
  if (v.is_object()) {
    auto it = v.find("dims");
    if (it != v.end() && it->is_array()) dims = &*it;
  }
  if (!dims) return Err("style tensor: missing dims");
  StyleTensor t;
  // An entry that is not a non-negative integer is left out here, and the product check below then
  // judges the dimensions that remain.
  for (const auto& d : *dims)
    if (d.is_number_unsigned() || (d.is_number_integer() && d.get<int64_t>() >= 0))
      t.dims.push_back(static_cast<size_t>(d.get<uint64_t>()));
  if (auto it = v.find("data"); it != v.end()) flatten(*it, t.data);
  // The product of the dimensions must equal the number of values: [1, 2, 3] needs 6, and an empty
  // list needs exactly one. The division tests for overflow before multiplying, since a wrapped
  // product could match by chance.
  size_t want = 1;
  bool overflow = false;
  for (size_t d : t.dims) {
    if (d != 0 && want > std::numeric_limits<size_t>::max() / d) overflow = true;
    want *= d;
  }
  if (overflow || want != t.data.size())
    return Err("style tensor: {} values for dims [{}]", t.data.size(), fmt::join(t.dims, ", "));
  return t;
}

std::vector<float> randn(size_t n, uint32_t& state) {
  std::vector<float> out(n);
  auto pair = [&](double& a, double& b) {
    const uint32_t u1 = xorshift(state);
    const uint32_t u2 = xorshift(u1);
    state = u2;
    constexpr double kScale = 4294967296.0;
    // The floor of 1e-7 keeps the logarithm's argument away from zero and limits the radius to
    // about 5.68.
    const double r = std::sqrt(-2.0 * std::log(std::max(double(u1) / kScale, 1e-7)));
    const double theta = 2.0 * std::numbers::pi * (double(u2) / kScale);
    a = r * std::cos(theta);
    b = r * std::sin(theta);
  };
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    double a, b;
    pair(a, b);
    out[i] = static_cast<float>(a);
    out[i + 1] = static_cast<float>(b);
  }
  // An odd n still draws a full pair and drops the sine half, so n = 5 advances the state by six
  // draws.
  if (i < n) {
    double a, b;
    pair(a, b);
    out[i] = static_cast<float>(a);
  }
  return out;
}

std::string tagged_text(std::string_view text, std::string_view lang) {
  std::u32string cps = util::decode_utf8(util::normalize(text, util::NormalForm::NFKD));
  std::erase_if(cps, dropped);
  const std::string kept = util::encode_utf8(cps);
  // Trimming comes after the emoji are dropped, so "Hi 😀" with "en" gives "<en>Hi</en>" without a
  // trailing space.
  return fmt::format("<{0}>{1}</{0}>", lang, util::trim(kept));
}

std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes, while 6
    // is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

size_t threads_from_env() {
  // A malformed value is ignored and the processor count decides. An explicit 0 is returned as it
  // is and leaves the choice to the runtime.
  if (const char* v = std::getenv("SUPERTONIC_THREADS"); v && util::valid_utf8(v))
    if (auto n = parse_unsigned(v)) return static_cast<size_t>(*n);
  if (auto n = util::available_processors()) return std::min<size_t>(*n, 8);
  return 4;
}

}  // namespace supertonic_tts
