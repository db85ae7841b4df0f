// Normalisers: Unicode forms, case, stripping, replacements, prefixes, and
// SentencePiece's precompiled character map.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstring>

#include "util/regex.h"
#include "util/encode.h"
#include "util/text.h"
#include "tokenizer/parts.h"

namespace tokenizer::tok {

namespace {

struct UnicodeForm : Normalizer {
  NormalForm form;
  explicit UnicodeForm(NormalForm f) : form(f) {}
  std::string normalize(std::string s) const override { return util::normalize(s, form); }
};

// Each code point lowered on its own (no context rules such as final sigma).
struct Lowercase : Normalizer {
  std::string normalize(std::string s) const override {
    bool ascii = true;
    for (unsigned char c : s) ascii &= c < 0x80;
    // In pure ASCII each byte is a character, so the text is lowered in place by adding 32: "A" is
    // 65 and "a" is 97. Other text takes the slower ICU path.
    if (ascii) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      return s;
    }
    std::string out;
    out.reserve(s.size());
    for (char32_t c : decode_utf8(s)) {
      // A code point takes one or two UTF-16 units, and its lowercase form may be longer than the
      // source.
      UChar src[2], dst[8];
      int32_t n = 0;
      U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
      UErrorCode err = U_ZERO_ERROR;
      // The empty locale is ICU's root locale, so results do not follow the machine's language
      // settings, as Turkish rules for "I" would.
      int32_t m = u_strToLower(dst, 8, src, n, "", &err);
      // A code point ICU cannot lower is kept unchanged.
      if (U_FAILURE(err)) {
        out += encode_utf8(c);
        continue;
      }
      // One code point may become several: U+0130 gives "i" followed by U+0307.
      for (int32_t i = 0; i < m;) {
        UChar32 cp;
        U16_NEXT(dst, i, m, cp);
        out += encode_utf8(static_cast<char32_t>(cp));
      }
    }
    return out;
  }
};

// Trims by code point rather than byte, since a space character may take several bytes.
struct Strip : Normalizer {
  bool left, right;
  Strip(bool l, bool r) : left(l), right(r) {}
  std::string normalize(std::string s) const override {
    auto u = decode_utf8(s);
    size_t b = 0, e = u.size();
    if (left)
      while (b < e && is_space(u[b])) ++b;
    // Stops at b, so a text of spaces alone becomes empty and the bounds never cross.
    if (right)
      while (e > b && is_space(u[e - 1])) --e;
    // Nothing was trimmed, so the original bytes go back without being encoded again.
    if (b == 0 && e == u.size()) return s;
    return encode_utf8(std::u32string_view(u).substr(b, e - b));
  }
};

// Tests code points one by one, so an accent goes only if it stands as its own mark. A composed
// letter has to be split by an earlier step, such as NFD in a sequence.
struct StripAccents : Normalizer {
  std::string normalize(std::string s) const override {
    std::u32string out;
    for (char32_t c : decode_utf8(s))
      if (!is_mark(c)) out.push_back(c);
    return encode_utf8(out);
  }
};

struct Replace : Normalizer {
  std::optional<Regex> re;  // for a regex pattern
  std::string literal;      // for a string pattern
  std::string content;
  std::string normalize(std::string s) const override {
    // The callback ignores the match, so each hit gets the same content whatever its groups
    // captured. When re is set, literal is not consulted.
    if (re) return re->replace_all(s, [&](const RegexMatch&) { return content; });
    // An empty literal would match everywhere without moving on.
    if (literal.empty()) return s;
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = s.find(literal, pos)) != std::string::npos; pos = hit + literal.size()) {
      out.append(s, pos, hit - pos);
      out += content;
    }
    out.append(s, pos);
    return out;
  }
};

struct Prepend : Normalizer {
  std::string prefix;
  // Empty text stays empty rather than turning into the bare prefix.
  std::string normalize(std::string s) const override { return s.empty() ? s : prefix + s; }
};

struct Sequence : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> parts;
  std::string normalize(std::string s) const override {
    // Each part works on the output of the one before, so the configured order decides the result.
    for (const auto& p : parts) s = p->normalize(std::move(s));
    return s;
  }
};

// SentencePiece's character map: a darts-clone double array over source
// byte strings whose values point at NUL-terminated replacements. The text
// is rewritten left to right by the longest source string at each point, as
// SentencePiece itself does (so a decomposed "ệ" becomes "ệ", not the "ẹ" a
// shortest match would leave).
struct Precompiled : Normalizer {
  // The double array, one 32-bit unit per node. Empty means no map, and normalize then returns its
  // input.
  std::vector<uint32_t> units;
  // The replacement strings, end to end. The views that longest returns point in here.
  std::string normalized;

  // The decoded blob is a 4-byte trie size, the trie, then the replacement strings. A trie size of
  // 1024 means 256 units, with the strings starting at byte 1028.
  static Result<std::unique_ptr<Precompiled>> parse(std::string_view b64) {
    auto decoded = util::base64_decode(b64);
    if (!decoded) return Err("precompiled_charsmap is not valid base64");
    auto blob = std::move(*decoded);
    auto p = std::make_unique<Precompiled>();
    if (blob.empty()) return p;
    // Also keeps the subtraction in the trie size check from wrapping.
    if (blob.size() < 4) return Err("precompiled_charsmap is too short");
    uint32_t trie_bytes;
    std::memcpy(&trie_bytes, blob.data(), 4);  // little-endian, as on every target we build for
    // Units are 4 bytes each, so the size must divide evenly. Comparing with size - 4 avoids a sum
    // that could overflow.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) return Err("precompiled_charsmap has a bad trie size");
    p->units.resize(trie_bytes / 4);
    if (trie_bytes) std::memcpy(p->units.data(), blob.data() + 4, trie_bytes);
    p->normalized = blob.substr(4 + trie_bytes);
    return p;
  }

  // The distance to the children, combined with the position by XOR. Bit 9 picks a coarser scale
  // by shifting 8 more places: 3 << 10 gives 3, and with bit 9 also set it gives 3 << 8 = 768.
  static uint32_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  // Bit 31 is kept so that a unit with it set, as on a value, cannot equal an input byte.
  static uint32_t label(uint32_t u) { return u & ((1u << 31) | 0xFF); }
  // Bit 8 says that a source string ends at this node.
  static bool has_leaf(uint32_t u) { return (u >> 8) & 1; }
  // Drops the top bit, leaving an index into normalized.
  static uint32_t value(uint32_t u) { return u & ((1u << 31) - 1); }

  // (matched length, replacement) of the longest source string at s.
  std::optional<std::pair<size_t, std::string_view>> longest(std::string_view s) const {
    if (units.empty()) return std::nullopt;
    std::optional<std::pair<size_t, std::string_view>> best;
    size_t pos = 0;
    uint32_t unit = units[0];
    pos ^= offset(unit);
    for (size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      // The value of a node sits where label 0 would lead, so a zero byte in the text must not be
      // followed.
      if (c == 0) break;
      pos ^= c;
      // Positions come from the loaded table, so they are checked before every read.
      if (pos >= units.size()) break;
      unit = units[pos];
      // A different label means the slot belongs to another node and no source string continues
      // this way.
      if (label(unit) != c) break;
      pos ^= offset(unit);
      if (pos >= units.size()) break;
      // The walk goes on after a hit, and a later, longer one replaces best.
      if (has_leaf(unit)) {
        uint32_t v = value(units[pos]);
        if (v < normalized.size()) {
          size_t end = normalized.find('\0', v);
          // The last string may lack its terminator and then runs to the end.
          if (end == std::string::npos) end = normalized.size();
          best.emplace(i + 1, std::string_view(normalized).substr(v, end - v));
        }
      }
    }
    return best;
  }

  std::string normalize(std::string s) const override {
    if (units.empty()) return s;
    std::string out;
    out.reserve(s.size());
    std::string_view v(s);
    for (size_t i = 0; i < v.size();) {
      // Replacements go straight to the output and are not matched again. An empty one deletes its
      // source string.
      if (auto m = longest(v.substr(i))) {
        out += m->second;
        i += m->first;
      } else {
        // Copies a whole character, so the next lookup does not start in the middle of one. The
        // clamp handles a cut-off character at the end.
        size_t n = std::min(utf8_len(static_cast<unsigned char>(v[i])), v.size() - i);
        out.append(v.substr(i, n));
        i += n;
      }
    }
    return out;
  }
};

// Expects non-null configuration; make_normalizer deals with null first and is also what nested
// sequences go through.
Result<std::unique_ptr<Normalizer>> make_one(const JsonDoc& j) {
  std::string type = opt<std::string>(j, "type", "");
  if (type == "NFC") return std::make_unique<UnicodeForm>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<UnicodeForm>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(NormalForm::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") return std::make_unique<Strip>(opt(j, "strip_left", true), opt(j, "strip_right", true));
  if (type == "Prepend") {
    auto p = std::make_unique<Prepend>();
    p->prefix = opt<std::string>(j, "prepend", "");
    return p;
  }
  if (type == "Replace") {
    auto r = std::make_unique<Replace>();
    const auto& pat = j.at("pattern");
    r->content = opt<std::string>(j, "content", "");
    // A Regex entry wins if both kinds are given, and a pattern that does not compile fails the
    // whole load.
    if (pat.contains("Regex")) r->re = TRY(Regex::compile(pat.at("Regex").get<std::string>()));
    else r->literal = pat.at("String").get<std::string>();
    return r;
  }
  if (type == "Precompiled") {
    auto p = TRY(Precompiled::parse(opt<std::string>(j, "precompiled_charsmap", "")));
    return std::unique_ptr<Normalizer>(std::move(p));
  }
  if (type == "Sequence") {
    SequenceDepth depth;
    TRY_STATUS(depth.check("normalizer"));
    auto seq = std::make_unique<Sequence>();
    for (const auto& n : j.at("normalizers")) {
      auto part = TRY(make_normalizer(n));
      // Null parts are skipped, so normalize can call each one without a test.
      if (part) seq->parts.push_back(std::move(part));
    }
    return seq;
  }
  return Err("unsupported normalizer `{}`", type);
}

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(const JsonDoc& j) {
  // Null means no normalizer: a success with a null pointer, not an error.
  if (j.is_null()) return std::unique_ptr<Normalizer>();
  return make_one(j);
}

}  // namespace tokenizer::tok
