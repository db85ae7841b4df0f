// Text helpers of the blog writer: cutting, sentences, dates, labels, the
// cleaning of a written section, language shares, title case and paragraph
// kinds.
#include <time.h>

#include "projects/blog.h"
#include "projects/blog_util.h"
#include "util/regex.h"
#include "util/text.h"

namespace blog {

// The limit is in characters and the ellipsis comes on top of it. Cutting "alpha beta gamma" to 12
// keeps "alpha beta g", steps back to the space at 10 and gives "alpha beta…". "a bcdefghijklmnop"
// has its last space at 1, not past half the limit, so it is cut inside the word.
std::string cut(std::string_view text, size_t max) {
  if (util::char_count(text) <= max) return std::string(text);
  std::string_view kept = util::first_chars(text, max);
  // The last white-space character of the kept text, by its byte offset.
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < kept.size();) {
    size_t n = util::first_char_bytes(kept.substr(i));
    auto cs = util::decode_utf8(kept.substr(i, n));
    if (!cs.empty() && util::is_space(cs[0])) last = i;
    // A length of zero still moves on by one byte, so the loop ends.
    i += n ? n : 1;
  }
  std::string out(kept);
  if (last != std::string_view::npos && last * 2 > max) out.erase(last);
  out += "…";
  return out;
}

// The views point into the given text, which must outlive them. Put together they give the text
// back unchanged, since the space after a sentence starts the next one: "v1.2 works. Yes" becomes
// "v1.2 works." and " Yes". Callers rely on this when they append sentences without a separator.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    bool ends = i + 1 == text.size();
    if (!ends) {
      // A mark followed by something other than white space doesn't end a sentence, so "What?!" is
      // closed by its second mark and file names stay whole.
      auto next = util::decode_utf8(text.substr(i + 1, util::first_char_bytes(text.substr(i + 1))));
      ends = !next.empty() && util::is_space(next[0]);
    }
    if (!ends) continue;
    out.push_back(text.substr(begin, i + 1 - begin));
    begin = i + 1;
  }
  if (begin < text.size()) out.push_back(text.substr(begin));
  return out;
}

// The day is that of the machine's time zone, so one timestamp can give different dates on two
// machines.
std::string local_date(uint64_t ts) {
  time_t t = static_cast<time_t>(ts);
  struct tm tm {};
  // localtime_r returns null when it can't convert; the date is then taken in UTC.
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string Source::label(bool english) const {
  if (kind == "meeting") return fmt::format("{} \"{}\" · {}", english ? "meeting" : "họp", title, date);
  if (kind == "commit") return fmt::format("commit {} · {}", ref, date);
  if (kind == "note") return fmt::format("{} · {}", english ? "note" : "ghi chú", date);
  return title;
}

// ---- shared pieces ----

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> heads) {
  for (auto h : heads)
    if (s.starts_with(h)) return true;
  return false;
}

bool ascii_digits(std::string_view s) {
  // An empty string is refused, which keeps a line starting with ". " from passing as a numbered
  // item.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "12. Done": the part before the first ". " is made only of digits.
bool numbered_item(std::string_view s) {
  size_t at = s.find(". ");
  return at != std::string_view::npos && ascii_digits(s.substr(0, at));
}

// ---- paragraph kinds ----

unsigned block_kind(std::string_view paragraph) {
  // Judged by how the paragraph starts: 0 is ordinary prose, 1 a list, 2 a table, 3 a heading,
  // code fence or quote. "2. Done" is a list, while "2024 was slow. Then" is prose because the
  // part before ". " isn't just digits.
  std::string_view s = util::trim_start(paragraph);
  if (s.starts_with("|")) return 2;
  if ((s.size() >= 2 && (s.starts_with("- ") || s.starts_with("* "))) ||
      (!s.empty() && s[0] >= '0' && s[0] <= '9' && numbered_item(s)))
    return 1;
  if (starts_with_any(s, {"#", "```", ">"})) return 3;
  return 0;
}

// ---- cleaning a written section ----

namespace {

// Matches a line that holds nothing but the label, with optional bold marks and colon:
// "**sources:**" matches, "sources of delay" doesn't. The pattern is compiled once, on first use,
// and dereferenced unchecked, so an edit must leave it valid.
const util::Regex& sources_line() {
  static const util::Regex re = *util::Regex::compile(
      R"(^\s*(\*\*)?(nguồn|nguồn tham khảo|tài liệu tham khảo|sources?|references?)(\*\*)?\s*:?\s*(\*\*)?\s*$)",
      {true});
  return re;
}

// The white space before the bracket belongs to the match, so "fast [S1]." becomes "fast." with no
// stray space. Brackets holding other text, such as "[x]", stay.
const util::Regex& invented_citation() {
  static const util::Regex re =
      *util::Regex::compile(R"(\s*\[(S\d+(,\s*S\d+)*|commit [0-9a-f]{7,}[^\]]*|[^\]\n]*\.md[^\]\n]*)\])");
  return re;
}

const util::Regex& praise() {
  static const util::Regex re = *util::Regex::compile(
      R"(\b(rõ rệt|đáng kể|liền mạch|vượt trội|mạnh mẽ|đột phá|không chỉ|hiệu quả cao|tối ưu hoá trải nghiệm|tối ưu hóa trải nghiệm|significantly|seamless(ly)?|robust|powerful|game.changer|dramatically|cutting.edge)\b)",
      {true});
  return re;
}

std::string strip_stars(std::string_view s) {
  while (!s.empty() && s.front() == '*') s.remove_prefix(1);
  while (!s.empty() && s.back() == '*') s.remove_suffix(1);
  return std::string(util::trim(s));
}

bool structured_line(std::string_view line) {
  std::string_view s = util::trim_start(line);
  if (starts_with_any(s, {"#", "|", "```", ">"})) return true;
  if (s.size() >= 2 && (s.starts_with("- ") || s.starts_with("* "))) return true;
  return numbered_item(s);
}

// Works on sentences, not words: "It is powerful." goes, but "It is powerful: 3 ms." stays because
// a digit or a backtick marks it as concrete. Headings, tables and code fences pass whole, and a
// paragraph left without sentences is removed.
std::string drop_praise(std::string_view text) {
  std::vector<std::string> kept;
  for (auto para : util::split(text, "\n\n")) {
    if (starts_with_any(util::trim_start(para), {"#", "|", "```"})) {
      kept.emplace_back(para);
      continue;
    }
    std::string out;
    for (auto s : sentences(para)) {
      bool concrete = s.find('`') != std::string_view::npos ||
                      std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (concrete || !praise().search(s)) out += s;
    }
    std::string t(util::trim(out));
    if (!t.empty()) kept.push_back(std::move(t));
  }
  return join(kept, "\n\n");
}

std::string shape_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  for (auto para : util::split(text, "\n\n")) {
    auto lines = util::split_lines_all(para);
    // A single list, table, heading, quote or fence line is enough to keep the paragraph's line
    // breaks, as joining the lines would destroy its Markdown.
    bool structured = std::any_of(lines.begin(), lines.end(), structured_line);
    if (structured || util::trim(para).empty()) {
      std::vector<std::string> ls;
      for (auto l : lines) ls.emplace_back(util::trim_end(l));
      out.push_back(join(ls, "\n"));
      continue;
    }
    std::vector<std::string> ls;
    for (auto l : lines)
      if (auto t = util::trim(l); !t.empty()) ls.emplace_back(t);
    std::string one = join(ls, " ");
    auto ss = sentences(one);
    // Four sentences stay together; five become 3 and 2, seven become 3, 3 and 1.
    if (ss.size() <= 4) {
      out.emplace_back(util::trim(one));
      continue;
    }
    // Long prose reads better in paragraphs of three sentences.
    for (size_t i = 0; i < ss.size(); i += 3) {
      std::string group;
      for (size_t k = i; k < std::min(i + 3, ss.size()); ++k) group += ss[k];
      out.emplace_back(util::trim(group));
    }
  }
  return join(out, "\n\n");
}

}  // namespace

// Runs on streamed text as well as on the finished answer, so it has to cope with text that stops
// anywhere.
std::string clean_section(std::string_view text, std::string_view heading) {
  auto lines = util::split_lines_all(text);
  std::string_view head = util::trim(heading);
  size_t first = 0;
  // Skips whatever repeats the heading before the body: blank lines, Markdown headings and the
  // heading as plain or bold text, in any number and order, up to the first other line.
  while (first < lines.size()) {
    std::string_view t = util::trim(lines[first]);
    if (t.empty() || t.starts_with("#")) {
      ++first;
      continue;
    }
    std::string bare = strip_stars(t);
    if (!bare.empty() && util::equals_ignore_ascii_case(bare, head)) {
      ++first;
      continue;
    }
    break;
  }
  // Everything from the first sources label on is cut, including text after it. The search starts
  // at first, so last can't fall before it and the range below stays valid.
  size_t last = lines.size();
  for (size_t i = first; i < lines.size(); ++i)
    if (sources_line().search(lines[i])) {
      last = i;
      break;
    }
  std::vector<std::string> kept(lines.begin() + static_cast<ptrdiff_t>(first),
                                lines.begin() + static_cast<ptrdiff_t>(last));
  // Citations go before the praise check: the 1 in "It is powerful [S1]." would otherwise count as
  // a concrete figure and save the sentence.
  std::string joined = invented_citation().replace_all(join(kept, "\n"), "");
  std::string body(util::trim(joined));
  return shape_paragraphs(drop_praise(body));
}

// A word counts as Vietnamese when it has a character from U+00C0 to U+1EF9: "Tôi dùng cache"
// gives 2 of 3. Unaccented Vietnamese words count against the share, so callers compare it with
// low limits.
float vietnamese_share(std::string_view text) {
  size_t letters = 0, vietnamese = 0;
  bool in_code = false;
  for (auto word : util::words(text)) {
    // An odd number of backticks opens a code span that runs on to the next word with an odd
    // number, so the words of a quoted command aren't counted.
    size_t ticks = static_cast<size_t>(std::count(word.begin(), word.end(), '`'));
    if (in_code) {
      if (ticks % 2) in_code = false;
      continue;
    }
    if (ticks % 2) in_code = true;
    if (word.starts_with("`")) continue;
    auto cs = util::decode_utf8(word);
    if (!std::any_of(cs.begin(), cs.end(), util::is_letter)) continue;
    ++letters;
    if (std::any_of(cs.begin(), cs.end(), [](char32_t c) { return c >= 0xC0 && c <= 0x1EF9; })) ++vietnamese;
  }
  // Text without countable words, such as pure code, scores as Vietnamese, so it is neither
  // rewritten nor dropped.
  if (letters == 0) return 1.0f;
  return static_cast<float>(vietnamese) / static_cast<float>(letters);
}

std::string drop_english(std::string_view text) {
  auto paras = util::split(text, "\n\n");
  auto english = [](std::string_view p) {
    std::string_view s = util::trim_start(p);
    if (s.empty() || starts_with_any(s, {"#", "|", "```"})) return false;
    // Short paragraphs are left alone, since a few technical terms can make them look English. Ten
    // words with one accented word score 0.1, which isn't below the limit, so they stay.
    return util::count_words(p) > 7 && vietnamese_share(p) < 0.1f;
  };
  std::vector<std::string> kept;
  bool other = false;
  for (auto p : paras) {
    if (english(p)) continue;
    if (!util::trim(p).empty()) other = true;
    kept.emplace_back(p);
  }
  // A section is never emptied this way.
  if (!other) return std::string(text);
  return join(kept, "\n\n");
}

// Turns title case into sentence case where the topic shows how a word is written: with the topic
// "faster cache lookups", "Faster Cache Lookups" becomes "Faster cache lookups". Topic words
// containing a capital give no such evidence and are left out.
std::string sentence_case(std::string_view title, std::string_view topic) {
  auto has_upper = [](const std::u32string& w) { return std::any_of(w.begin(), w.end(), util::is_upper); };
  std::vector<std::string> lower_topic;
  for (auto w : util::words(topic))
    if (!has_upper(util::decode_utf8(w))) lower_topic.emplace_back(w);
  auto pieces = util::split(title, " ");
  std::vector<std::string> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    auto cs = util::decode_utf8(p);
    // Acronyms, names written like GitHub, and the first word keep their capitals.
    bool keep = cs.empty() || !util::is_upper(cs[0]) || std::any_of(cs.begin() + 1, cs.end(), util::is_upper) || i == 0;
    if (keep) {
      out.emplace_back(p);
      continue;
    }
    std::string lower = util::to_lower(p);
    if (std::find(lower_topic.begin(), lower_topic.end(), lower) != lower_topic.end()) {
      out.push_back(std::move(lower));
      continue;
    }
    // Reading the previous piece is fine here because the first one was kept above.
    bool after_colon = pieces[i - 1].ends_with(":");
    bool non_ascii = std::any_of(cs.begin(), cs.end(), [](char32_t c) { return c >= 0xAA && util::is_letter(c); });
    bool next_upper = false;
    if (i + 1 < pieces.size()) {
      auto ncs = util::decode_utf8(pieces[i + 1]);
      next_upper = !ncs.empty() && util::is_upper(ncs[0]);
    }
    // After a colon, a capitalised word with a non-ASCII letter is lowered unless the next word is
    // capitalised too, which suggests a name: "Kết quả: Đo lại" gets "đo", while "Đà Nẵng" keeps
    // its capitals.
    out.push_back(after_colon && non_ascii && !next_upper ? std::move(lower) : std::string(p));
  }
  return join(out, " ");
}

// Neighbours are checked as whole code points, so an accented letter beside the hit also counts as
// part of a longer word. For "cat" in "concat cat" the first hit fails on the "n" before it and
// the search goes on to the second.
bool has_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  auto boundary_ok = [](std::u32string_view cs) { return cs.empty() || !util::is_alphanumeric(cs[0]); };
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    // The character before: decode backwards to its first byte.
    bool before = true;
    if (at > 0) {
      size_t b = at - 1;
      while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
      auto cs = util::decode_utf8(text.substr(b, at - b));
      before = boundary_ok(cs);
    }
    size_t after_at = at + word.size();
    // At the end of the text this is empty, which counts as a boundary.
    auto after = util::decode_utf8(text.substr(after_at, util::first_char_bytes(text.substr(after_at))));
    if (before && boundary_ok(after)) return true;
  }
  return false;
}

}  // namespace blog
