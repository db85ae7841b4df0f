// Numbers in material and in written text: the reader, the unit classes,
// the facts of a set of material texts and the support test that lets a
// stated number through only when the material holds it.
#include <charconv>
#include <cmath>

#include "projects/blog.h"
#include "util/regex.h"
#include "util/text.h"

namespace blog {

namespace {

// Tried in this order; the first unit the text begins with is the one.
const std::vector<std::u32string>& units() {
  // A unit must stand before any other that is its prefix: with "M" ahead of "MB", "5 MB" would
  // match "M", see the letter B after it and end up with no unit. unit_at compares six characters,
  // so a longer unit would never match.
  static const std::vector<std::u32string> u = {
      U"tok/s", U"giây", U"phút", U"lần", U"GiB", U"MiB", U"kHz", U"fps", U"ms", U"µs", U"GB", U"MB", U"KB",
      U"kB",    U"Hz",   U"dB",   U"px",  U"%",   U"×",   U"x",   U"s",   U"k",  U"K",  U"h",  U"B",  U"M"};
  return u;
}

bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Stripped from both ends of a token's word.
bool word_punct(char32_t c) {
  static const std::u32string set = U"()[]{},.:;!?\"'‘’“”*|~≈<>_`";
  return set.find(c) != std::u32string::npos;
}

const util::Regex& range_connector() {
  static const util::Regex re =
      *util::Regex::compile(R"(\A\s*(->|→|=>|⇒|to|tới|xuống|lên|đến|còn|vs\.?|-|–)\s*[~≈]?\s*\z)");
  return re;
}

// The text must be consumed to its end. A value out of range also gives nothing, and readings then
// leaves that reading out.
std::optional<double> parse_double(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Examples: "1.500,25" and "1,500.25" both read as 1500.25, "1,5" as 1.5, "1.234.567" as 1234567.
// A single separator before exactly three digits is ambiguous, so "1,500" yields both 1.5 and
// 1500.
std::vector<double> readings(const std::string& num) {
  size_t dots = static_cast<size_t>(std::count(num.begin(), num.end(), '.'));
  size_t commas = static_cast<size_t>(std::count(num.begin(), num.end(), ','));
  std::vector<std::string> texts;
  auto digits_only = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c >= '0' && c <= '9') out += c;
    return out;
  };
  if (dots >= 1 && commas >= 1) {
    // The last separator of either kind is the decimal point.
    size_t at = num.find_last_of(".,");
    texts.push_back(digits_only(num.substr(0, at)) + "." + num.substr(at + 1));
  } else if (dots + commas == 1) {
    size_t at = num.find_first_of(".,");
    std::string a = num.substr(0, at), c = num.substr(at + 1);
    texts.push_back(a + "." + c);
    if (c.size() == 3) texts.push_back(a + c);  // 1,500 may be a thousands separator
  } else {
    texts.push_back(digits_only(num));
  }
  std::vector<double> out;
  for (const auto& t : texts)
    if (auto v = parse_double(t)) out.push_back(*v);
  return out;
}

// The tolerance is a billionth of v, and never less than 1e-9, because values divided by 1000 in
// Facts::supports are rarely exact in binary.
bool matches(double a, double v) { return std::fabs(a - v) <= std::max(std::fabs(v), 1.0) * 1e-9; }

bool small_whole(double v) { return v >= 0 && v <= 10 && v == std::floor(v); }

}  // namespace

// One reading is enough, so "1,500" is notable through either of its two. A bare "7" is not, but
// "7 ms" and "1.5" are.
bool NumTok::notable() const {
  if (list_marker) return false;
  if (glued || !unit.empty()) return true;
  return std::any_of(values.begin(), values.end(), [](double v) { return v > 10 || v != std::floor(v); });
}

// Units of one class are compared without conversion, so 4 GiB backs 4 GB. Keep the table in step
// with units(): a unit missing here falls into "?", where it would match any other missing unit of
// the same value.
std::string_view unit_class(std::string_view unit) {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"tok/s", "tok/s"}, {"s", "s"},     {"giây", "s"},  {"phút", "min"}, {"x", "x"},   {"×", "x"},
      {"lần", "x"},       {"ms", "ms"},   {"µs", "us"},   {"GB", "GB"},    {"GiB", "GB"}, {"MB", "MB"},
      {"MiB", "MB"},      {"KB", "KB"},   {"kB", "KB"},   {"kHz", "kHz"},  {"Hz", "Hz"}, {"fps", "fps"},
      {"dB", "dB"},       {"px", "px"},   {"%", "%"},     {"k", "k"},      {"K", "k"},   {"h", "h"},
      {"B", "B"},         {"M", "M"}};
  if (unit.empty()) return "";
  for (const auto& [u, c] : table)
    if (u == unit) return c;
  return "?";
}

// All positions are character indices into the decoded text, not bytes. Facts::of decodes the same
// text again and slices it with them.
std::vector<NumTok> extract_numbers(std::string_view text) {
  std::u32string s = util::decode_utf8(text);
  const size_t n = s.size();
  std::vector<NumTok> out;
  size_t pos = 0;
  while (pos < n) {
    if (!digit(s[pos]) || (pos > 0 && digit(s[pos - 1]))) {
      ++pos;
      continue;
    }
    // A dot or comma belongs to the number only when a digit follows, so the number in "took 3.5,
    // then" ends before the comma.
    size_t start = pos, e = pos;
    while (e < n && (digit(s[e]) || ((s[e] == U'.' || s[e] == U',') && e + 1 < n && digit(s[e + 1])))) ++e;
    std::string number = util::encode_utf8(std::u32string_view(s).substr(start, e - start));

    // The unit right after the number, else after one space.
    std::u32string unit;
    bool spaced = false;
    auto unit_at = [&](size_t at, bool second) -> std::optional<std::u32string> {
      std::u32string_view head = std::u32string_view(s).substr(at, 6);
      for (const auto& u : units()) {
        if (!head.starts_with(u)) continue;
        size_t after = at + u.size();
        // The first unit that fits decides, and a letter after it means no unit at all: "5seconds"
        // starts with "s" but goes on, so it has none and counts as glued.
        if (after < n && util::is_letter(s[after])) return std::nullopt;
        // After a space, a one-character unit is accepted only if it is h, s, % or ×. "5 s" has a
        // unit, while "5 x" and "10 k" stay bare numbers.
        if (second && u.size() == 1 && u != U"h" && u != U"s" && u != U"%" && u != U"×") return std::nullopt;
        return u;
      }
      return std::nullopt;
    };
    if (auto u = unit_at(e, false)) {
      unit = *u;
    } else if (e + 1 < n && (s[e] == U' ' || s[e] == U'\u00A0')) {
      if (auto u2 = unit_at(e + 1, true)) {
        unit = *u2;
        spaced = true;
      }
    }
    size_t end = unit.empty() ? e : e + (spaced ? 1 : 0) + unit.size();

    NumTok t;
    t.start = start;
    t.end = end;
    t.unit = util::encode_utf8(unit);
    t.text = number + (spaced ? " " : "") + t.unit;
    t.values = readings(number);

    // The word runs from the white space before the number to the white space after the unit, so a
    // spaced unit is part of it. Punctuation then goes from both ends: "(v2.1)," gives "v2.1".
    size_t ws = start;
    while (ws > 0 && !util::is_space(s[ws - 1])) --ws;
    size_t we = end;
    while (we < n && !util::is_space(s[we])) ++we;
    size_t a = ws, b = we;
    while (a < b && word_punct(s[a])) ++a;
    while (b > a && word_punct(s[b - 1])) --b;
    t.word = util::encode_utf8(std::u32string_view(s).substr(a, b - a));
    auto letter_in = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        if (util::is_letter(s[i])) return true;
      return false;
    };
    // Only the parts outside the number and its unit are searched, so "20ms" is not glued but "v2"
    // is.
    t.glued = letter_in(ws, start) || letter_in(end, we);

    // A marker is a number and a dot followed by white space or the end, with only "#" and white
    // space before it on its line: the 2 in "## 2. Setup", but not the 2024 in "since 2024."
    if (unit.empty() && e < n && s[e] == U'.' && (e + 1 == n || util::is_space(s[e + 1]))) {
      bool line_start = true;
      for (size_t i = start; i > 0; --i) {
        char32_t c = s[i - 1];
        if (c == U'\n') break;
        if (c != U'#' && !util::is_space(c)) {
          line_start = false;
          break;
        }
      }
      t.list_marker = line_start;
    }
    t.slash = (end + 1 < n && s[end] == U'/' && digit(s[end + 1])) ||
              (start >= 2 && digit(s[start - 2]) && s[start - 1] == U'/');
    out.push_back(std::move(t));
    pos = end;
  }
  return out;
}

Facts Facts::of(const std::vector<std::string_view>& texts) {
  Facts f;
  for (auto text : texts) {
    f.lower += util::to_lower(text);
    f.lower += '\n';
    auto toks = extract_numbers(text);
    std::vector<std::string> cls;
    std::vector<bool> slash;
    for (const auto& t : toks) {
      cls.emplace_back(unit_class(t.unit));
      slash.push_back(t.slash);
    }
    // "10–20 ms": the unit travels left through a range.
    std::u32string s = util::decode_utf8(text);
    // Going from right to left lets a unit cross a chain: in "10 → 20 → 30 ms" the 20 takes ms
    // from the 30, then the 10 takes it from the 20. A number with its own unit, or beside a
    // slash, keeps what it has.
    for (size_t i = toks.size(); i-- > 1;) {
      size_t k = i - 1;
      if (!cls[k].empty() || slash[k]) continue;
      size_t from = std::min(toks[k].end, toks[i].start);
      std::string gap = util::encode_utf8(std::u32string_view(s).substr(from, toks[i].start - from));
      if (range_connector().search(gap)) {
        cls[k] = cls[i];
        slash[k] = slash[i];
      }
    }
    // Every reading becomes a fact of its own, so "1,500" in the material backs both 1.5 and 1500.
    for (size_t k = 0; k < toks.size(); ++k)
      for (double v : toks[k].values) f.items.push_back({cls[k], v, slash[k], toks[k].glued});
  }
  return f;
}

bool Facts::supports(const NumTok& t) const {
  // A glued token passes when its word occurs anywhere in the material, ignoring case, even inside
  // a longer word: "v2.1" is found in "V2.1-beta". Otherwise its value is still tested below.
  if (t.glued && util::char_count(t.word) > 1 && lower.find(util::to_lower(t.word)) != std::string::npos) return true;
  std::string_view c = unit_class(t.unit);
  for (double v : t.values) {
    for (const auto& f : items) {
      // A number stated without a unit is backed by an equal value of any class, so "45" passes
      // when the material says "45 ms".
      if (c.empty()) {
        if (matches(f.value, v)) return true;
        continue;
      }
      if (matches(f.value, v)) {
        if (f.cls == c) return true;
        // A bare number in the material backs a number with a unit, but not
        // a percentage, a multiplier or a small count.
        if (f.cls.empty() && !f.slash && !f.glued && c != "%" && c != "x" && !small_whole(v)) return true;
      }
      // Seconds and milliseconds are the only classes converted into each other: "1500 ms" is
      // backed by "1.5 s", but "2 phút" is not backed by "120 s".
      if (c == "ms" && f.cls == "s" && matches(f.value, v / 1000)) return true;
      if (c == "s" && f.cls == "ms" && matches(f.value, v * 1000)) return true;
    }
  }
  return false;
}

std::vector<std::string> flag_numbers(std::string_view text, const Facts& facts) {
  std::vector<std::string> out;
  for (const auto& t : extract_numbers(text)) {
    if (!t.notable() || facts.supports(t)) continue;
    // A glued number is reported as its whole word, "v2.1" rather than "2.1", others with their
    // unit. Repeats are listed once, in order of first appearance.
    std::string s = t.glued ? t.word : t.text;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace blog
