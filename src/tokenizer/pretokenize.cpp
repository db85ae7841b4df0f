// Pre-tokenisers: how normalised text is cut into words before the model
// sees them (split patterns on Oniguruma, byte-level mapping, metaspace).
#include <cctype>
#include <functional>

#include "util/regex.h"
#include "util/text.h"
#include "tokenizer/parts.h"

namespace tokenizer::tok {

// Bytes outside the three printable ranges are numbered upwards from 256 in byte order, so each
// byte has its own code point and mapped text holds no spaces. Byte 0x20 is the 33rd of them (n =
// 32) and becomes code point 288, U+0120, while 'A' stays 'A'.
const std::array<std::string, 256>& byte_to_unicode() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    int n = 0;
    for (int b = 0; b < 256; ++b) t[b] = encode_utf8(static_cast<char32_t>(printable[b] ? b : 256 + n++));
    return t;
  }();
  return table;
}

// Inverts the table above. 188 bytes map to themselves and the other 68 to 256..323, so 512 slots
// cover the map and the bounds test turns larger code points into -1.
int unicode_to_byte(char32_t c) {
  static const std::vector<int> back = [] {
    std::vector<int> v(512, -1);
    const auto& t = byte_to_unicode();
    for (int b = 0; b < 256; ++b) v[decode_utf8(t[b])[0]] = b;
    return v;
  }();
  return c < back.size() ? back[c] : -1;
}

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Result<Behavior> behavior_of(const std::string& s) {
  if (s == "Removed") return Behavior::Removed;
  if (s == "Isolated") return Behavior::Isolated;
  if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::MergedWithNext;
  if (s == "Contiguous") return Behavior::Contiguous;
  return Err("unknown split behavior `{}`", s);
}

using Span = std::pair<size_t, size_t>;
// The delimiters found in a piece, in order and not overlapping.
using Finder = std::function<std::vector<Span>(std::string_view)>;

// Cuts every piece at the spans `find` reports, keeping them as `b` says.
void split_pieces(std::vector<Piece>& pieces, const Finder& find, Behavior b, bool invert) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  struct Seg {
    size_t begin, end;
    bool match;
  };
  std::vector<Seg> segs, merged;
  for (auto& p : pieces) {
    // A view into p.text, so `pieces` must stay as it is until the cut copies are in `out`.
    std::string_view s(p.text);
    segs.clear();
    size_t prev = 0;
    // The gaps between spans become segments too, so `segs` covers the whole piece in order: "a-b"
    // with span {1,2} gives "a" (no match), "-" (match), "b" (no match).
    for (auto [b0, e0] : find(s)) {
      if (prev != b0) segs.push_back({prev, b0, false});
      segs.push_back({b0, e0, true});
      prev = e0;
    }
    if (prev != s.size()) segs.push_back({prev, s.size(), false});
    // Only the flags flip, not the cuts, which lets a pattern describe the words to keep instead
    // of the delimiters.
    if (invert)
      for (auto& g : segs) g.match = !g.match;

    merged.clear();
    switch (b) {
      case Behavior::Isolated:
        merged = segs;
        break;
      case Behavior::Removed:
        for (auto& g : segs)
          if (!g.match) merged.push_back(g);
        break;
      // A delimiter joins the text before it, but a second one in a row stands alone: "a--b" with
      // single "-" spans gives "a-", "-", "b". A leading delimiter has nothing to join and is kept
      // by itself.
      case Behavior::MergedWithPrevious: {
        bool prev_match = false;
        for (auto& g : segs) {
          if (g.match && !prev_match && !merged.empty()) merged.back().end = g.end;
          else merged.push_back(g);
          prev_match = g.match;
        }
        break;
      }
      // The mirror image, walked from the back: "a--b" gives "a", "-", "-b". `merged` fills in
      // reverse order, hence the std::reverse at the end.
      case Behavior::MergedWithNext: {
        bool next_match = false;
        for (size_t i = segs.size(); i-- > 0;) {
          auto& g = segs[i];
          if (g.match && !next_match && !merged.empty()) merged.back().begin = g.begin;
          else merged.push_back(g);
          next_match = g.match;
        }
        std::reverse(merged.begin(), merged.end());
        break;
      }
      // Neighbours with the same flag are joined, so "a--b" gives "a", "--", "b". The empty test
      // matters because prev_match starts false and a first non-match has nothing to extend.
      case Behavior::Contiguous: {
        bool prev_match = false;
        for (auto& g : segs) {
          if (g.match == prev_match && !merged.empty()) merged.back().end = g.end;
          else merged.push_back(g);
          prev_match = g.match;
        }
        break;
      }
    }
    for (auto& g : merged) {
      // A zero-length regex match leaves an empty segment, which must not reach the model as a
      // word.
      if (g.end == g.begin) continue;
      // Only the cut at byte 0 of a first piece is still first. If leading white space was
      // removed, as in " a", the remaining "a" is not.
      out.push_back(Piece{std::string(s.substr(g.begin, g.end - g.begin)), p.first && g.begin == 0});
    }
  }
  pieces = std::move(out);
}

Finder regex_finder(Regex re) {
  return [re = std::move(re)](std::string_view s) {
    std::vector<Span> spans;
    for (const auto& m : re.find_all(s)) spans.emplace_back(m.begin(), m.end());
    return spans;
  };
}

Finder literal_finder(std::string lit) {
  return [lit = std::move(lit)](std::string_view s) {
    std::vector<Span> spans;
    // find() would report an empty literal at `pos` without moving on, and the loop below would
    // not end. No spans means the piece stays whole.
    if (lit.empty()) return spans;
    // The search resumes after the hit, so spans do not overlap: "aa" in "aaa" is found once, at
    // 0.
    for (size_t pos = 0, hit; (hit = s.find(lit, pos)) != std::string_view::npos; pos = hit + lit.size())
      spans.emplace_back(hit, hit + lit.size());
    return spans;
  };
}

// Spans of consecutive code points for which `pred` holds, or single ones.
Finder class_finder(std::function<bool(char32_t)> pred, bool each) {
  return [pred = std::move(pred), each](std::string_view s) {
    std::vector<Span> spans;
    for (size_t i = 0; i < s.size();) {
      // The length comes from the lead byte alone, so it is clamped for a sequence cut short by
      // the end of the text.
      size_t n = std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i);
      auto u = decode_utf8(s.substr(i, n));
      bool hit = !u.empty() && pred(u[0]);
      if (hit) {
        // A span grows only if it ends exactly where this code point starts. Digits in "a123" give
        // {1,4}, or {1,2}, {2,3}, {3,4} with `each`.
        if (!each && !spans.empty() && spans.back().second == i) spans.back().second = i + n;
        else spans.emplace_back(i, i + n);
      }
      i += n;
    }
    return spans;
  };
}

// The optional space lets a word carry the one space before it, and `\s+(?!\S)` gives back the
// last white space before a word: "a  b" becomes "a", " ", " b". The final `\s+` takes what is
// left, such as a lone newline before a word.
const char* kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct ByteLevel : PreTokenizer {
  bool add_prefix_space = false;
  std::optional<Regex> re;  // when the pre-tokeniser also splits
  void split(std::vector<Piece>& pieces) const override {
    // Done before the split, so that a word at the start of a piece looks like one in mid-text:
    // "hi" is treated as " hi".
    if (add_prefix_space)
      for (auto& p : pieces)
        if (p.text.empty() || p.text[0] != ' ') p.text.insert(0, 1, ' ');
    // Must come before the byte mapping, which turns spaces and newlines into letters that `\s`
    // would no longer match. Isolated keeps all of the text.
    if (re) split_pieces(pieces, regex_finder(*re), Behavior::Isolated, false);
    const auto& map = byte_to_unicode();
    for (auto& p : pieces) {
      std::string mapped;
      // The mapped code points are below U+0800, at most two bytes each, so this is enough.
      mapped.reserve(p.text.size() * 2);
      for (unsigned char c : p.text) mapped += map[c];
      p.text = std::move(mapped);
    }
  }
};

struct Split : PreTokenizer {
  Finder find;
  Behavior behavior;
  bool invert;
  void split(std::vector<Piece>& pieces) const override { split_pieces(pieces, find, behavior, invert); }
};

// Turns spaces into a visible mark, puts one in front if `prepend` asks, then cuts ahead of the
// marks: "hey you" with Always gives the words "▁hey" and "▁you".
struct Metaspace : PreTokenizer {
  std::string replacement = "\xE2\x96\x81";  // ▁
  enum class Prepend { Always, Never, First } prepend = Prepend::Always;
  bool split_words = true;
  void split(std::vector<Piece>& pieces) const override {
    for (auto& p : pieces) {
      std::string r;
      r.reserve(p.text.size() + 3);
      for (char c : p.text) {
        // Only the ASCII space is replaced; tabs and newlines pass through.
        if (c == ' ') r += replacement;
        else r.push_back(c);
      }
      bool add = prepend == Prepend::Always || (prepend == Prepend::First && p.first);
      // Text that already starts with the mark, because it began with a space, does not get a
      // second one.
      if (add && r.compare(0, replacement.size(), replacement) != 0) r.insert(0, replacement);
      p.text = std::move(r);
    }
    // MergedWithNext glues each mark to the word after it. In a run of marks only the last is
    // glued, and the others become words of their own.
    if (split_words) split_pieces(pieces, literal_finder(replacement), Behavior::MergedWithNext, false);
  }
};

// Each part cuts the pieces the previous one left, so the order in the file matters.
struct Sequence : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  void split(std::vector<Piece>& pieces) const override {
    for (const auto& p : parts) p->split(pieces);
  }
};

}  // namespace

std::unique_ptr<PreTokenizer> make_byte_level_pre_tokenizer(bool add_prefix_space) {
  auto b = std::make_unique<ByteLevel>();
  b->add_prefix_space = add_prefix_space;
  b->re = *Regex::compile(kGpt2Pattern);
  return b;
}

// Unknown types come back as errors, while a missing or mistyped member makes the JSON library
// throw; Tokenizer::from_json catches that.
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const JsonDoc& j) {
  if (j.is_null()) return std::unique_ptr<PreTokenizer>();
  std::string type = opt<std::string>(j, "type", "");
  if (type == "ByteLevel") {
    auto b = std::make_unique<ByteLevel>();
    b->add_prefix_space = opt(j, "add_prefix_space", true);
    // Without the regex only the bytes are mapped, and the pieces stay as they came.
    if (opt(j, "use_regex", true)) b->re = TRY(Regex::compile(kGpt2Pattern));
    return std::unique_ptr<PreTokenizer>(std::move(b));
  }
  if (type == "Split") {
    auto s = std::make_unique<Split>();
    const auto& pat = j.at("pattern");
    if (pat.contains("Regex")) s->find = regex_finder(TRY(Regex::compile(pat.at("Regex").get<std::string>())));
    else s->find = literal_finder(pat.at("String").get<std::string>());
    s->behavior = TRY(behavior_of(opt<std::string>(j, "behavior", "Isolated")));
    s->invert = opt(j, "invert", false);
    return std::unique_ptr<PreTokenizer>(std::move(s));
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<Metaspace>();
    m->replacement = opt<std::string>(j, "replacement", m->replacement);
    // prepend_scheme wins when present; otherwise add_prefix_space chooses between Always and
    // Never, so First can only come from the scheme.
    if (j.contains("prepend_scheme") && !j["prepend_scheme"].is_null()) {
      std::string s = j["prepend_scheme"].get<std::string>();
      if (s == "always") m->prepend = Metaspace::Prepend::Always;
      else if (s == "never") m->prepend = Metaspace::Prepend::Never;
      else if (s == "first") m->prepend = Metaspace::Prepend::First;
      else return Err("unknown prepend_scheme `{}`", s);
    } else {
      m->prepend = opt(j, "add_prefix_space", true) ? Metaspace::Prepend::Always : Metaspace::Prepend::Never;
    }
    m->split_words = opt(j, "split", true);
    return std::unique_ptr<PreTokenizer>(std::move(m));
  }
  if (type == "Whitespace") {
    auto s = std::make_unique<Split>();
    s->find = regex_finder(TRY(Regex::compile(R"(\w+|[^\w\s]+)")));
    s->behavior = Behavior::Removed;
    // The pattern matches the words, so inverting makes the gaps the delimiters that Removed
    // drops: "Hey, you" gives "Hey", ",", "you".
    s->invert = true;
    return std::unique_ptr<PreTokenizer>(std::move(s));
  }
  if (type == "WhitespaceSplit") {
    auto s = std::make_unique<Split>();
    s->find = class_finder(is_space, false);
    s->behavior = Behavior::Removed;
    s->invert = false;
    return std::unique_ptr<PreTokenizer>(std::move(s));
  }
  if (type == "Digits") {
    auto s = std::make_unique<Split>();
    bool each = opt(j, "individual_digits", false);
    s->find = class_finder(is_number, each);
    s->behavior = Behavior::Isolated;  // runs of digits are one span unless `each`
    s->invert = false;
    return std::unique_ptr<PreTokenizer>(std::move(s));
  }
  if (type == "Punctuation") {
    auto s = std::make_unique<Split>();
    // ispunct also takes ASCII symbols such as "$" and "+", and the range test keeps its argument
    // to values it accepts. Each mark is its own span, so `behavior` decides whether runs are
    // joined.
    s->find = class_finder([](char32_t c) { return (c < 0x80 && std::ispunct(static_cast<int>(c))) || is_punct(c); },
                           true);
    s->behavior = TRY(behavior_of(opt<std::string>(j, "behavior", "Isolated")));
    s->invert = false;
    return std::unique_ptr<PreTokenizer>(std::move(s));
  }
  if (type == "Sequence") {
    // Counts this level until the block is left, so the recursive calls below see the depth
    // reached so far. It has to exist before check() is called.
    SequenceDepth depth;
    TRY_STATUS(depth.check("pre_tokenizer"));
    auto seq = std::make_unique<Sequence>();
    for (const auto& p : j.at("pretokenizers")) {
      auto part = TRY(make_pre_tokenizer(p));
      // A null entry yields an empty pointer, which Sequence::split would dereference.
      if (part) seq->parts.push_back(std::move(part));
    }
    return std::unique_ptr<PreTokenizer>(std::move(seq));
  }
  return Err("unsupported pre_tokenizer `{}`", type);
}

}  // namespace tokenizer::tok
