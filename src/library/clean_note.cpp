// Note markup removed so that only readable Markdown remains.
#include "library/blocks.h"
#include "util/regex.h"
#include "util/text.h"

namespace docs {

namespace {

struct Patterns {
  // Non-greedy, so two comments do not swallow the text between them; an opening %% without a
  // closing one stays as text.
  util::Regex comment = util::Regex::compile(R"((?s)%%.*?%%)").value();
  util::Regex embed = util::Regex::compile(R"(!\[\[[^\]]*\]\])").value();
  util::Regex alias = util::Regex::compile(R"(\[\[[^\]|]*\|([^\]]*)\]\])").value();
  // "[[Page#Part]]" becomes "Page". Links with an alias must be replaced first, or this pattern
  // would keep "Page|shown" whole.
  util::Regex link = util::Regex::compile(R"(\[\[([^\]#]*)(#[^\]]*)?\]\])").value();
  util::Regex block_id = util::Regex::compile(R"(\s\^[A-Za-z0-9-]+\s*\z)").value();
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string_view strip_pair(std::string_view s, char q) {
  // The size check keeps a lone quote, which is both front and back, from being cut as a pair.
  if (s.size() >= 2 && s.front() == q && s.back() == q) return s.substr(1, s.size() - 2);
  return s;
}
UTIL_NO_VIEW_OF_TEMPORARY(strip_pair);

}  // namespace

CleanNote clean_note(std::string_view text) {
  const Patterns& re = patterns();
  CleanNote out;
  std::string_view body = text;
  size_t open_len = text.starts_with("---\n") ? 4 : text.starts_with("---\r\n") ? 5 : 0;
  if (open_len) {
    size_t close = text.find("\n---", open_len);
    // Without a closing line there is no front matter, and the whole text stays the body.
    if (close != std::string_view::npos) {
      std::string_view fm = text.substr(open_len, close > open_len ? close - open_len : 0);
      size_t pos = 0;
      while (pos <= fm.size()) {
        size_t nl = fm.find('\n', pos);
        std::string_view line = fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("title:")) {
          std::string_view v = strip_pair(strip_pair(util::trim(line.substr(6)), '"'), '\'');
          // The last title line wins, and an empty one clears a title found before it.
          if (v.empty()) out.title.reset();
          else out.title = std::string(v);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
      size_t line_end = text.find('\n', close + 1);
      size_t b = line_end == std::string_view::npos ? text.size() : line_end + 1;
      while (b < text.size() && text[b] == '\n') ++b;
      body = text.substr(b);
    }
  }
  // Runs on the whole body before it is split, because a comment may span lines.
  std::string no_comments = re.comment.replace_all(body, std::string_view(""));
  std::string_view rest = no_comments;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t nl = rest.find('\n', pos);
    std::string_view line = rest.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Embeds go before links: otherwise "![[pic]]" would leave "!pic" behind.
    std::string l = re.embed.replace_all(line, std::string_view(""));
    l = re.alias.replace_all(l, std::string_view("$1"));
    l = re.link.replace_all(l, std::string_view("$1"));
    // With the line ending already cut, the pattern's end of text is the end of this line: "Text
    // ^abc-1" becomes "Text".
    if (auto m = re.block_id.search(l)) l.erase(static_cast<size_t>(m->begin()), static_cast<size_t>(m->end() - m->begin()));
    out.body += l;
    // The last line gets a newline too, so "a" and "a\n" both give "a\n".
    out.body += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace docs
