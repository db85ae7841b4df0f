// Decoders: tokens back to text (byte-level, metaspace, byte fallback,
// replacements, fusing and stripping).
#include "util/text.h"
#include "tokenizer/parts.h"

namespace tokenizer::tok {

// Copies well-formed UTF-8 and puts one U+FFFD for each broken piece. The tests on the lead byte
// set how many bytes must follow. A stray continuation byte, C0, C1 or anything above F4 leaves
// need at 0 and counts as broken.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // Below A0 the sequence would be an overlong form of a shorter one.
      if (c == 0xE0) lo = 0xA0;
      // Above 9F it would encode a surrogate.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // Below 90 it would again be overlong.
      if (c == 0xF0) lo = 0x90;
      // Above 8F it would pass U+10FFFF.
      if (c == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    bool ok = need > 0;
    for (size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      auto d = static_cast<unsigned char>(s[j]);
      // Only the second byte has the narrowed range; later ones take any continuation byte.
      bool in = k == 0 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      if (!in) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Resumes at the byte that failed, since it may start a character: E2 96 41 gives one U+FFFD
      // and then "A".
      i = std::max(j, i + 1);
    }
  }
  return out;
}

namespace {

// The bytes of all tokens are joined before decoding, because one character may be split across
// tokens. The result is therefore a single string, even for an empty list.
struct ByteLevel : Decoder {
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    std::string bytes;
    for (const auto& t : tokens) {
      std::string part;
      // Decided per token: one character without a byte value discards the mapped part and the
      // token's own text is used.
      bool mapped = true;
      for (char32_t c : decode_utf8(t)) {
        int b = unicode_to_byte(c);
        if (b < 0) {
          mapped = false;
          break;
        }
        part.push_back(static_cast<char>(b));
      }
      // Tokens outside the byte alphabet (added tokens) stand for themselves.
      bytes += mapped ? part : t;
    }
    return {utf8_lossy(bytes)};
  }
};

// Turns the replacement mark back into spaces, token by token. With prepend, "▁Hello" and "▁world"
// become "Hello" and " world".
struct Metaspace : Decoder {
  std::string replacement = "\xE2\x96\x81";
  bool prepend = true;  // the encoder added a replacement in front
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      std::string_view t(tokens[i]);
      for (size_t pos = 0; pos < t.size();) {
        if (t.compare(pos, replacement.size(), replacement) == 0) {
          // In the first token the mark is dropped wherever it stands, not just at the front, when
          // prepend is set.
          if (!(i == 0 && prepend)) out.push_back(' ');
          pos += replacement.size();
        } else {
          out.push_back(t[pos++]);
        }
      }
      tokens[i] = std::move(out);
    }
    return tokens;
  }
};

// Searches inside each token by itself, so a pattern that spans two tokens is not found.
struct Replace : Decoder {
  std::string pattern, content;
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    // An empty pattern would match at every position without moving on.
    if (pattern.empty()) return tokens;
    for (auto& t : tokens) {
      std::string out;
      size_t pos = 0;
      // The search resumes after the hit and does not look at inserted content: replacing "aa" by
      // "b" turns "aaa" into "ba".
      for (size_t hit; (hit = t.find(pattern, pos)) != std::string::npos; pos = hit + pattern.size()) {
        out.append(t, pos, hit - pos);
        out += content;
      }
      out.append(t, pos);
      t = std::move(out);
    }
    return tokens;
  }
};

// Runs of "<0xNN>" tokens become the text their bytes spell; bytes that
// do not form UTF-8 give one U+FFFD each.
struct ByteFallback : Decoder {
  static std::optional<unsigned char> byte_of(const std::string& t) {
    // The length test comes first and makes the fixed indices below valid.
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int h = hex(t[3]), l = hex(t[4]);
    if (h < 0 || l < 0) return std::nullopt;
    // For "<0x4A>" this is 4 * 16 + 10 = 74, the letter "J".
    return static_cast<unsigned char>(h * 16 + l);
  }
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // The run is judged as a whole. E2 96 81 comes out as one "▁", while 41 FF comes out as two
      // U+FFFD, the valid 41 included.
      if (valid_utf8(pending)) out.push_back(pending);
      else
        for (size_t i = 0; i < pending.size(); ++i) out.push_back("\xEF\xBF\xBD");
      pending.clear();
    };
    for (auto& t : tokens) {
      if (auto b = byte_of(t)) {
        pending.push_back(static_cast<char>(*b));
      } else {
        // Writes the waiting bytes first, so the output keeps the token order.
        flush();
        out.push_back(std::move(t));
      }
    }
    // A run at the very end has no later token to flush it.
    flush();
    return out;
  }
};

// Returns exactly one string, empty when there are no tokens, so later steps in a sequence see the
// text as one token.
struct Fuse : Decoder {
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    return {all};
  }
};

// Removes content from both ends of each token. start and stop are upper limits, not exact counts:
// "  hi" with start 1 becomes " hi", and "hi" stays as it is.
struct Strip : Decoder {
  std::string content;
  size_t start = 0, stop = 0;
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (auto& t : tokens) {
      size_t b = 0, e = t.size();
      for (size_t k = 0; k < start && b < e && t.compare(b, content.size(), content) == 0; ++k) b += content.size();
      // The bound on e keeps the two cuts from overlapping. A lone " " with start and stop both 1
      // is used up by the front cut, leaving nothing for the back.
      for (size_t k = 0; k < stop && e >= b + content.size() && t.compare(e - content.size(), content.size(), content) == 0;
           ++k)
        e -= content.size();
      t = t.substr(b, e - b);
    }
    return tokens;
  }
};

// Each part receives the whole list from the one before and may change its length, so order
// matters: a byte fallback placed after a fuse no longer sees separate byte tokens.
struct Sequence : Decoder {
  std::vector<std::unique_ptr<Decoder>> parts;
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (const auto& p : parts) tokens = p->decode_chain(std::move(tokens));
    return tokens;
  }
};

}  // namespace

std::unique_ptr<Decoder> make_byte_level_decoder() { return std::make_unique<ByteLevel>(); }

Result<std::unique_ptr<Decoder>> make_decoder(const JsonDoc& j) {
  // Null configuration is a success holding a null pointer, which callers must tell from an error.
  if (j.is_null()) return std::unique_ptr<Decoder>();
  std::string type = opt<std::string>(j, "type", "");
  if (type == "ByteLevel") return std::unique_ptr<Decoder>(std::make_unique<ByteLevel>());
  if (type == "Metaspace") {
    auto m = std::make_unique<Metaspace>();
    m->replacement = opt<std::string>(j, "replacement", m->replacement);
    // A prepend_scheme that is present and not null takes precedence over add_prefix_space, and
    // any value but "never" turns prepend on.
    if (j.contains("prepend_scheme") && !j["prepend_scheme"].is_null())
      m->prepend = j["prepend_scheme"].get<std::string>() != "never";
    else
      m->prepend = opt(j, "add_prefix_space", true);
    return std::unique_ptr<Decoder>(std::move(m));
  }
  if (type == "Replace") {
    auto r = std::make_unique<Replace>();
    const auto& pat = j.at("pattern");
    if (!pat.contains("String")) return Err("Replace decoder supports string patterns only");
    r->pattern = pat.at("String").get<std::string>();
    r->content = opt<std::string>(j, "content", "");
    return std::unique_ptr<Decoder>(std::move(r));
  }
  if (type == "ByteFallback") return std::unique_ptr<Decoder>(std::make_unique<ByteFallback>());
  if (type == "Fuse") return std::unique_ptr<Decoder>(std::make_unique<Fuse>());
  if (type == "Strip") {
    auto s = std::make_unique<Strip>();
    s->content = opt<std::string>(j, "content", " ");
    s->start = opt<size_t>(j, "start", 0);
    s->stop = opt<size_t>(j, "stop", 0);
    return std::unique_ptr<Decoder>(std::move(s));
  }
  if (type == "Sequence") {
    SequenceDepth depth;
    // make_decoder calls itself for nested sequences, so the depth is checked before descending.
    TRY_STATUS(depth.check("decoder"));
    auto seq = std::make_unique<Sequence>();
    for (const auto& d : j.at("decoders")) {
      auto part = TRY(make_decoder(d));
      // Null entries are left out, which lets decode_chain call every part without a test.
      if (part) seq->parts.push_back(std::move(part));
    }
    return std::unique_ptr<Decoder>(std::move(seq));
  }
  // A missing type reads as an empty string and also ends here.
  return Err("unsupported decoder `{}`", type);
}

}  // namespace tokenizer::tok
