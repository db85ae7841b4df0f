// Blocks cut into passages of roughly one embedding's worth: pieces of at most
// 315 word units and 423 tokens, chunks of at most 350 units and 470 tokens,
// a new chunk at a heading once the current one holds 120 units, the last
// sentence of a full chunk carried into the next, a short tail merged back.
#include <cmath>

#include "library/text_measures.h"
#include "util/text.h"

namespace library {

namespace {

using util::join;

// A carried sentence and a full piece can come to 50 + 315 = 365 units, which add_body accepts
// although it is over kChunkUnits.
constexpr float kPieceUnits = 315, kChunkUnits = 350, kMergeUnits = 380, kTailUnits = 50, kOverlapUnits = 50,
                kMinFullUnits = 60;
// Tokens are kept more strictly: 78 + 423 = 501 is over 470, so add_body gives up the carried
// sentence in that case.
constexpr uint64_t kPieceTokens = 423, kChunkTokens = 470, kOverlapTokens = 78;

// For joined sentences or words, units and tokens are the sums of the separately measured parts,
// not a new count of the joined text.
struct Piece {
  std::string text;
  float units;
  uint64_t tokens;
};

// Removing the marks can leave nothing, as with "****", so callers must test for empty text
// afterwards.
std::string clean(std::string_view text) {
  std::string s(util::trim(text));
  s = util::replace_all(s, "**", "");
  s = util::replace_all(s, "__", "");
  return s;
}

// A block too long for one piece, cut at sentences, then words, then inside
// words that are longer than a piece on their own.
std::vector<Piece> long_split(std::string_view text, const TokenCounter& count) {
  std::vector<Piece> out;
  auto emit = [&](std::string s, float u, uint64_t t, bool trim) {
    if (trim) s = std::string(util::trim(s));
    if (!s.empty()) out.push_back({std::move(s), u, t});
  };
  std::string buf;
  float bu = 0;
  uint64_t bt = 0;
  for (const std::string& sentence : split_sentences(text)) {
    float u = word_units(sentence);
    uint64_t t = count(sentence);
    if (u <= kPieceUnits && t <= kPieceTokens) {
      // Sentences are packed while both limits hold. With 200, 100 and 50 units the first two make
      // a piece of 300, and the third starts the next since 350 is over 315.
      if (!buf.empty() && (bu + u > kPieceUnits || bt + t > kPieceTokens)) {
        emit(std::move(buf), bu, bt, true);
        // The string has been moved from, so it is cleared explicitly before reuse.
        buf.clear(), bu = 0, bt = 0;
      }
      if (!buf.empty()) buf += ' ';
      buf += sentence, bu += u, bt += t;
      continue;
    }
    // What is buffered goes out ahead of the oversized sentence to keep the text in order.
    if (!buf.empty()) emit(std::move(buf), bu, bt, true);
    buf.clear(), bu = 0, bt = 0;
    std::string wbuf;
    float wu = 0;
    uint64_t wt = 0;
    auto add = [&](std::string frag, float fu, uint64_t ft, bool whole) {
      if (!wbuf.empty() && (wu + fu > kPieceUnits || wt + ft > kPieceTokens)) {
        emit(std::move(wbuf), wu, wt, false);
        wbuf.clear(), wu = 0, wt = 0;
      } else if (whole && !wbuf.empty()) {
        wbuf += ' ';
      }
      wbuf += frag, wu += fu, wt += ft;
    };
    std::u32string s = util::decode_utf8(sentence);
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && util::is_space(s[i])) ++i;
      size_t b = i;
      while (i < s.size() && !util::is_space(s[i])) ++i;
      if (i == b) continue;
      std::u32string_view w32(s.data() + b, i - b);
      std::string word = util::encode_utf8(w32);
      float u2 = word_units(word);
      uint64_t t2 = count(word);
      if (u2 <= kPieceUnits && t2 <= kPieceTokens) {
        add(std::move(word), u2, t2, true);
        continue;
      }
      double ratio = std::max(u2 / kPieceUnits, static_cast<float>(t2) / static_cast<float>(kPieceTokens));
      // The 15 percent margin allows for fragments that measure unevenly. A word of 846 tokens has
      // ratio 2, and 2.3 rounds up to 3 parts; at 1000 characters each takes up to 334. Cutting by
      // code point never splits a character.
      size_t k = std::max<size_t>(static_cast<size_t>(std::ceil(ratio * 1.15)), 2);
      size_t per = (w32.size() + k - 1) / k;
      for (size_t at = 0; at < w32.size(); at += per) {
        std::string frag = util::encode_utf8(w32.substr(at, per));
        float fu = word_units(frag);
        uint64_t ft = count(frag);
        add(std::move(frag), fu, ft, false);
      }
    }
    if (!wbuf.empty()) emit(std::move(wbuf), wu, wt, true);
  }
  if (!buf.empty()) emit(std::move(buf), bu, bt, true);
  return out;
}

// Builds chunks from blocks fed in reading order through add_heading and add_body, with finish
// called once at the end. The first `carried` parts repeat the end of the previous chunk and the
// rest are new; chunks and measures grow together.
struct Chunker {
  const TokenCounter& count;
  float min_units;

  // The chunk being built.
  std::vector<std::string> parts;
  std::optional<std::string> heading;
  std::optional<uint32_t> first_page, last_page;
  uint64_t tokens = 0;
  float units = 0;
  size_t carried = 0;
  // True while the chunk has opened with headings and has no body yet.
  bool heading_pending = false;

  // The open headings, outermost first, with strictly rising levels.
  std::vector<std::pair<uint8_t, std::string>> stack;
  std::vector<Chunk> chunks;
  std::vector<std::pair<float, uint64_t>> measures;  // per emitted chunk

  bool own_text() const { return parts.size() > carried; }

  std::optional<std::string> trail() const {
    if (stack.empty()) return std::nullopt;
    std::string s;
    for (size_t i = 0; i < stack.size(); ++i) {
      if (i) s += " › ";
      s += stack[i].second;
    }
    return s;
  }

  void clear() {
    parts.clear();
    heading.reset();
    first_page.reset();
    // last_page is deliberately left alone: flush needs it afterwards as the page of the carried
    // sentence.
    tokens = 0, units = 0, carried = 0, heading_pending = false;
  }

  void flush(bool overlap) {
    // A carried sentence alone already stands in the previous chunk, so it is discarded instead of
    // being emitted twice.
    if (!own_text()) {
      clear();
      return;
    }
    std::optional<std::string> carry;
    if (overlap) {
      auto sentences = split_sentences(parts.back());
      if (!sentences.empty() && word_units(sentences.back()) <= kOverlapUnits &&
          count(sentences.back()) <= kOverlapTokens)
        carry = sentences.back();
    }
    Chunk c;
    c.idx = static_cast<uint32_t>(chunks.size());
    c.text = join(parts, "\n\n");
    c.heading = heading;
    c.page = first_page;
    // Set only for a real range: pages 3 to 4 give 4, a chunk wholly on page 3 gives none.
    if (last_page && (!first_page || *first_page != *last_page)) c.pageEnd = last_page;
    chunks.push_back(std::move(c));
    measures.emplace_back(units, tokens);
    clear();
    if (carry) {
      units = word_units(*carry);
      tokens = count(*carry);
      parts.push_back(std::move(*carry));
      carried = 1;
      heading = chunks.back().heading;
      first_page = last_page;
    }
  }

  void add_heading(const docs::TextBlock& b, std::string text, uint8_t level) {
    // Below min_units the new section joins the current chunk, and headings directly following one
    // another stay together.
    if (units >= min_units && own_text() && !heading_pending) flush(false);
    // A sentence carried from the section before has no place under a new heading.
    if (carried && !own_text()) clear();
    // Text of its own next to a carried sentence goes out with it rather
    // than being cleared away with the sentence.
    if (carried && own_text()) flush(false);
    // Closes headings of the same or a deeper level: with levels 1, 2 and 3 open, a new level 2
    // leaves 1 and 2.
    std::erase_if(stack, [&](auto& e) { return e.first >= level; });
    stack.emplace_back(level, text);
    uint64_t t = count(text);
    bool starts = parts.empty();
    if (!starts && tokens + t > kChunkTokens) {
      flush(false);
      starts = true;
    }
    // A heading in the middle of a chunk does not change the chunk's own heading, which names
    // where it began.
    if (starts || heading_pending) {
      heading_pending = true;
      heading = trail();
      if (!first_page) first_page = b.page;
    }
    units += word_units(text);
    tokens += t;
    parts.push_back(std::move(text));
    if (b.page) last_page = b.page;
  }

  void add_body(const docs::TextBlock& b, const std::string& text) {
    float bu = word_units(text);
    uint64_t bt = count(text);
    std::vector<Piece> pieces;
    if (bu <= kPieceUnits && bt <= kPieceTokens) pieces.push_back({text, bu, bt});
    else pieces = long_split(text, count);
    for (Piece& p : pieces) {
      bool over_tokens = tokens + p.tokens > kChunkTokens;
      // The unit limit is soft: it does not part a heading from its first body, nor close a chunk
      // of under 60 units. At 50 units a piece of 315 is still added, at 60 it starts a new chunk.
      // Too many tokens override both exceptions.
      if ((units + p.units > kChunkUnits || over_tokens) && own_text() && (!heading_pending || over_tokens) &&
          (units >= kMinFullUnits || over_tokens)) {
        flush(true);
        if (tokens + p.tokens > kChunkTokens) clear();
      }
      if (!own_text()) {
        heading = trail();
        // With a carried sentence the chunk begins on that sentence's page, which flush has set.
        if (!carried) first_page = b.page;
      }
      if (!first_page) first_page = b.page;
      heading_pending = false;
      units += p.units;
      tokens += p.tokens;
      parts.push_back(std::move(p.text));
      if (b.page) last_page = b.page;
    }
  }

  void finish() {
    if (!own_text()) return;
    if (!chunks.empty()) {
      Chunk& last = chunks.back();
      auto [lu, lt] = measures.back();
      // A tail of 40 units after a chunk of 330 is merged, as 370 is within 380. The tail's figure
      // includes its carried sentence, which the loop leaves out because the last chunk already
      // ends with it.
      if (units + lu <= kMergeUnits && units < kTailUnits && tokens + lt <= kChunkTokens) {
        for (size_t i = carried; i < parts.size(); ++i) last.text += "\n\n" + parts[i];
        if (last_page && (!last.page || *last.page != *last_page)) last.pageEnd = last_page;
        return;
      }
    }
    flush(false);
  }
};

}  // namespace

std::vector<Chunk> chunk_blocks_with(const std::vector<docs::TextBlock>& blocks, const TokenCounter& count,
                                     float min_units_before_heading) {
  Chunker c{count, min_units_before_heading};
  for (const docs::TextBlock& b : blocks) {
    std::string text = clean(b.text);
    if (text.empty()) continue;
    if (b.heading) c.add_heading(b, std::move(text), *b.heading);
    else c.add_body(b, text);
  }
  c.finish();
  // A member is not moved implicitly on return, so without std::move the list would be copied.
  return std::move(c.chunks);
}

}  // namespace library
