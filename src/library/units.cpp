/*
 * Splits Markdown into segments and the layout around them, reads and writes CSV, and handles
 * character references and white space. md_parse and md_join are two halves of one round trip: the
 * nth MdText part stands for the nth segment, so both lists must keep their order and length in
 * between. Two decoders for references follow different rules: resolve_ref takes one bare name and
 * rejects bad numbers, while decode_entities scans a whole text and replaces them. csv_write
 * quotes fields so that csv_read gets the same values back with the same delimiter.
 */
#include "library/units.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "util/regex.h"
#include "util/text.h"

namespace docs {

namespace {

#include "html_entities.inc"

// The text of an HTML5 named reference ("eacute"), empty when unknown.
std::string_view named_ref(std::string_view name) {
  const NamedRef* end = std::end(kNamedRefs);
  // The binary search needs kNamedRefs sorted by name in byte order. It returns the first entry
  // not below `name`, hence the equality test after it.
  const NamedRef* it =
      std::lower_bound(std::begin(kNamedRefs), end, name, [](const NamedRef& r, std::string_view n) { return std::string_view(r.name) < n; });
  return it != end && std::string_view(it->name) == name ? std::string_view(it->text) : std::string_view();
}

bool has_alphabetic(std::string_view s) { return has_letter(s); }


}  // namespace

bool has_letter(std::string_view s) {
  for (char c : s)
    if ((static_cast<unsigned char>(c) | 0x20) >= 'a' && (static_cast<unsigned char>(c) | 0x20) <= 'z') return true;
  // Pure ASCII without a letter is settled here, which spares the decoding and the ICU lookups
  // below.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
  for (char32_t c : util::decode_utf8(s))
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  return false;
}

size_t utf8_bom_size(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

// Decides whether a text holds words worth translating. Addresses are refused first, so the length
// and space rules below cannot let them through. Sizes are in bytes after trimming.
bool translatable(std::string_view text) {
  std::string_view t = util::trim(text);
  if (!has_alphabetic(t)) return false;
  if (t.size() >= 7 && t.starts_with("http://")) return false;
  if (t.size() >= 8 && t.starts_with("https://")) return false;
  if (t.find('@') != std::string_view::npos && t.find(' ') == std::string_view::npos) return false;
  if (t.size() > 12) return true;
  if (t.find(' ') != std::string_view::npos) return true;
  size_t digits = 0;
  for (char c : t) digits += (c >= '0' && c <= '9');
  // A short single word passes only if fewer than half its bytes are digits: "MP3" passes with 2 <
  // 3, "A4" fails with 2 < 2.
  return 2 * digits < t.size();
}

// Judges by the first line alone. A comma wins ties, also when no delimiter occurs at all, and a
// semicolon wins a tie with tabs: "a;b;c,d" has two semicolons against one comma and gives ';'.
char csv_delim(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t tabs = 0, semis = 0, commas = 0;
  for (char c : line) {
    tabs += c == '\t';
    semis += c == ';';
    commas += c == ',';
  }
  if (commas >= std::max(tabs, semis)) return ',';
  return semis < tabs ? '\t' : ';';
}

MdParsed md_parse(std::string_view text) {
  // Group 1 takes all nested markers at once, so "> - [ ] item" splits into "> - [ ] " and "item".
  // Group 3 keeps trailing white space out of the body.
  static const auto line_re =
      util::Regex::compile(R"(^(\s*(?:#{1,6}\s+|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+[.)]\s+|>\s?)*)(.*?)(\s*)$)").value();
  MdParsed out;
  std::vector<std::string_view> pending;
  bool in_fence = false;
  auto raw = [&](std::string s) { out.parts.emplace_back(MdRaw{std::move(s)}); };
  // Joins the collected lines of a paragraph into one segment, so a sentence wrapped over two
  // lines is translated whole. It must run before any other part is added, or the paragraph would
  // land after it.
  auto flush = [&] {
    if (pending.empty()) return;
    std::string seg;
    for (auto p : pending) {
      if (!seg.empty()) seg += ' ';
      seg += util::trim(p);
    }
    out.segments.push_back(std::move(seg));
    out.parts.emplace_back(MdText{"", "\n"});
    pending.clear();
  };
  for (std::string_view line : util::split_lines(text)) {
    std::string_view t = util::trim_start(line);
    // Fences are tested before `in_fence`, since the closing line would otherwise be kept as code
    // and the state never reset.
    if (t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"))) {
      flush();
      raw(std::string(line) + "\n");
      in_fence = !in_fence;
      continue;
    }
    // Lines without a letter stay as they are, which includes table rules such as "|---|---|", so
    // these do not reach the table branch.
    if (t.empty() || in_fence || !has_alphabetic(line) || (t.size() >= 4 && t.starts_with("<!--"))) {
      flush();
      raw(std::string(line) + "\n");
      continue;
    }
    // "| Name | 12 |" becomes raw "|", a text slot for "Name" with " " before and " |" after, raw
    // " 12 |" and a raw newline. Each cell writes the bar that closes it.
    if (t.size() >= 1 && t.front() == '|' && t.back() == '|') {
      flush();
      raw("|");
      std::string_view inner = t;
      while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
      size_t pos = 0;
      while (true) {
        size_t bar = inner.find('|', pos);
        std::string_view cell = inner.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
        if (translatable(cell)) {
          out.segments.emplace_back(util::trim(cell));
          out.parts.emplace_back(MdText{" ", " |"});
        } else {
          raw(std::string(cell) + "|");
        }
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
      }
      raw("\n");
      continue;
    }
    auto m = line_re.match_at(line);
    std::string_view markers = m ? m->group(line, 1) : std::string_view{};
    std::string_view body = m ? m->group(line, 2) : line;
    // Headings, list items and quoted lines each form their own segment. Group 1 also matches bare
    // indentation, hence the trim: an indented line without a marker still joins the paragraph.
    if (!util::trim(markers).empty()) {
      flush();
      out.segments.emplace_back(body);
      out.parts.emplace_back(MdText{std::string(markers), "\n"});
    } else {
      pending.push_back(body);
    }
  }
  // A paragraph that runs to the end of the text has no later line to flush it.
  flush();
  return out;
}

// Fills the text slots with `texts` in order. When texts run out, the remaining slots keep only
// prefix and suffix; surplus texts are ignored.
std::string md_join(std::span<const MdPart> parts, std::span<const std::string> texts) {
  std::string out;
  size_t next = 0;
  for (const auto& p : parts) {
    if (auto* r = std::get_if<MdRaw>(&p)) {
      out += r->text;
    } else {
      const auto& s = std::get<MdText>(p);
      out += s.prefix;
      if (next < texts.size()) out += texts[next++];
      out += s.suffix;
    }
  }
  return out;
}

// Takes the reference without '&' and ';' and knows only the five XML names and numbers. An empty
// result means it could not be resolved. "#x41" gives 4 * 16 + 1 = 65, "A".
std::string resolve_ref(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (!name.starts_with('#')) return {};
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.starts_with('x') || digits.starts_with('X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return {};
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return {};
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked at each digit, so `v` stays small enough that the next multiplication cannot
    // overflow 64 bits.
    if (v > 0xFFFFFFFFull) return {};
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {};
  return util::encode_utf8(static_cast<char32_t>(v));
}

namespace {

// The cast matters because the ctype functions are undefined for negative values, which bytes from
// 0x80 have where char is signed.
bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool ascii_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What a numeric reference stands for in HTML: NUL, surrogates and numbers
// past Unicode are U+FFFD, and 0x80-0x9F are read as windows-1252 bytes.
char32_t html_numeric(uint64_t v) {
  static constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                       0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  // For example &#150; is 0x96, entry 22, and yields U+2013.
  if (v >= 0x80 && v <= 0x9F) return kC1[v - 0x80];
  return static_cast<char32_t>(v);
}

// The longest name at the start of `run` that stands without a semicolon.
const NamedRef* legacy_prefix(std::string_view run) {
  // Tries the longest candidate first, so a short name cannot hide a longer one. Runs under two
  // characters skip the loop and give null, which decode_entities relies on for a lone '&'.
  for (size_t len = std::min<size_t>(run.size(), 8); len >= 2; --len) {
    std::string_view name = run.substr(0, len);
    const NamedRef* end = std::end(kNamedRefs);
    const NamedRef* it = std::lower_bound(std::begin(kNamedRefs), end, name,
                                          [](const NamedRef& r, std::string_view n) { return std::string_view(r.name) < n; });
    if (it != end && std::string_view(it->name) == name && it->legacy) return it;
  }
  return nullptr;
}

}  // namespace

// Works in a single pass and never rescans its output, so an ampersand that was itself decoded
// does not start another reference. `pos` marks the first input byte not yet handled.
std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(text, pos, amp - pos);
    pos = amp + 1;
    size_t i = amp + 1;
    if (i < text.size() && text[i] == '#') {
      bool hex = i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X');
      size_t digits = i + 1 + (hex ? 1 : 0), e = digits;
      uint64_t v = 0;
      while (e < text.size() && (hex ? ascii_hex(text[e]) : std::isdigit(static_cast<unsigned char>(text[e])))) {
        char c = text[e++];
        int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // The cap is one past the last code point, so any number of digits fits and html_numeric
        // still turns the result into U+FFFD.
        v = std::min<uint64_t>(v * (hex ? 16 : 10) + static_cast<uint64_t>(d), 0x110000);
      }
      if (e == digits) {  // "&#" or "&#x" without digits is text
        out += '&';
        // `pos` already stands behind the ampersand, so the '#' is copied with the text that
        // follows.
        continue;
      }
      out += util::encode_utf8(html_numeric(v));
      // The semicolon is optional after a number and is swallowed when present.
      pos = e < text.size() && text[e] == ';' ? e + 1 : e;
      continue;
    }
    size_t e = i;
    while (e < text.size() && ascii_alnum(text[e])) ++e;
    std::string_view run = text.substr(i, e - i);
    std::string_view name;
    std::string_view value;
    // A complete name with its semicolon takes precedence. Otherwise a legacy name may match just
    // the start of the run, and the rest of the run stays text.
    if (!run.empty() && e < text.size() && text[e] == ';' && !(value = named_ref(run)).empty()) {
      name = run;
      pos = e + 1;
    } else if (const NamedRef* legacy = legacy_prefix(run)) {
      name = legacy->name;
      value = legacy->text;
      pos = i + name.size();
    } else {
      out += '&';
      continue;
    }
    // The named form becomes an ordinary space, while &#160; keeps U+00A0.
    out += name == "nbsp" ? std::string_view(" ") : value;
  }
  if (pos < text.size()) out.append(text, pos);
  return out;
}

// Replaces only the characters listed in `which`, so callers can escape differently for text and
// attributes. A listed character without an entity here is copied unchanged.
std::string escape_chars(std::string_view s, std::string_view which) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (which.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string collapse_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A gap is only remembered, then written as one space before the next visible character. This
  // drops leading and trailing white space: "  a \n b " gives "a b".
  bool gap = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');
    } else {
      // Only a few characters beyond ASCII are white space (U+0085, U+00A0, U+1680, U+2000..).
      len = std::max<size_t>(util::first_char_bytes(s.substr(i)), 1);
      std::u32string c = util::decode_utf8(s.substr(i, len));
      space = !c.empty() && util::is_space(c[0]);
    }
    if (space) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

std::vector<std::vector<std::string>> csv_read(std::string_view text, char delim) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // `any` records that the current record has content even if its field is still empty. A line
  // holding just "" therefore gives a row with one empty field, while a blank line gives no row.
  bool quoted = false, any = false;
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  auto end_record = [&] {
    // An empty line is no record.
    if (any || !row.empty()) {
      end_field();
      rows.push_back(std::move(row));
    }
    row.clear();
    field.clear();
    any = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one literal quote, while delimiters and line
        // breaks are plain data.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    // A quote opens a quoted field only at its start; in 5" pipe it is an ordinary character.
    if (c == '"' && field.empty()) {
      quoted = true;
      any = true;
    } else if (c == delim) {
      end_field();
      any = true;
    } else if (c == '\n' || c == '\r') {
      end_record();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      field += c;
      any = true;
    }
  }
  // Stores a last record that has no line break after it, and adds nothing if the text ended with
  // one.
  end_record();
  return rows;
}

std::string csv_write(const std::vector<std::vector<std::string>>& rows, char delim) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += delim;
      const std::string& f = row[i];
      // A row of one empty field is written as "" because csv_read would skip the blank line it
      // would otherwise become. A row without fields does become a blank line and is lost on
      // reading.
      bool quote = f.find_first_of(std::string{delim, '"', '\r', '\n'}) != std::string::npos ||
                   (row.size() == 1 && f.empty());
      if (!quote) {
        out += f;
        continue;
      }
      out += '"';
      for (char c : f) {
        // Quotes inside a quoted field are doubled, so a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

}  // namespace docs
