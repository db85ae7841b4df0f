// Text units of documents: the readers that cut a format into the texts a
// translator sees, and write the document back with new texts in the same
// places. Pure functions over strings.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace docs {

// Whether a text is worth sending to a translator (not a number, a code, an
// address or a handle).
bool translatable(std::string_view text);

// The field delimiter of a CSV text, guessed from its first line: ',', ';' or '\t'.
char csv_delim(std::string_view text);

// One piece of a parsed Markdown or plain-text file, in file order.
struct MdRaw {
  std::string text;  // written back as it is
};
struct MdText {
  std::string prefix;  // written before the segment's text
  std::string suffix;  // written after it
};
using MdPart = std::variant<MdRaw, MdText>;

struct MdParsed {
  std::vector<MdPart> parts;
  std::vector<std::string> segments;  // one per MdText, in order
};
MdParsed md_parse(std::string_view text);
// The parts with each slot filled by the next text; a slot whose text is
// exhausted keeps its prefix and suffix only.
std::string md_join(std::span<const MdPart> parts, std::span<const std::string> texts);

// Walks the text nodes of an HTML document. Without translations it reads
// (the answer's html is the input); with them it rewrites: translation n
// replaces the node that gave segment n, every other byte passes through.
struct Walked {
  std::vector<std::string> segments;
  std::string html;
};
Result<Walked> html_walk(std::string_view html, const std::vector<std::string>* translations);
// The runs of text, as [begin, end) offsets, in the source span of a parsed
// text node: the parser folds the markup it ignores (a stray end tag,
// "</body>", a doctype after a byte order mark) into the node's span.
std::vector<std::pair<size_t, size_t>> html_text_runs(std::string_view raw);
// Pages nested deeper are refused before they are parsed: the parser's work
// grows with the square of the depth, and 10^5 levels take minutes.
inline constexpr size_t kMaxHtmlDepth = 512;
// "html: elements nested deeper than 512 levels" when the elements a page
// leaves open, as a tree builder would close them, reach past the limit.
Status check_html_depth(std::string_view html);
// 3 when the text begins with a UTF-8 byte order mark, else 0.
size_t utf8_bom_size(std::string_view text);

// A borrowed cursor over translations, shared by several parts in a row.
struct TextCursor {
  std::span<const std::string> texts;
  size_t next = 0;
  const std::string* take() { return next < texts.size() ? &texts[next++] : nullptr; }
};

// The units (e.g. Word paragraphs) of an Office XML part. With a cursor, the
// part is also rewritten: each translatable unit takes the next text, which
// goes into its first text element; its other text elements are emptied.
struct XmlUnits {
  std::vector<std::string> units;
  std::string xml;  // empty when only read
};
Result<XmlUnits> xml_units(std::string_view xml, std::string_view unit, std::string_view text, TextCursor* cursor);

// Character references of HTML text replaced as HTML5 reads them: the older
// names also without ';' ("&amp", "&copy2024"), numbers without ';', NUL,
// surrogates and numbers past Unicode as U+FFFD, 0x80-0x9F as windows-1252
// ("&#128;" is the euro); "&nbsp;" becomes a plain space.
std::string decode_entities(std::string_view text);
// The text of one reference name ("amp", "#x41") by XML's rules, as Office
// parts hold them; empty when not recognised.
std::string resolve_ref(std::string_view name);

// Each of the characters in `which` (of & < > " ') as its character reference.
std::string escape_chars(std::string_view s, std::string_view which);
// '&', '<', '>' as character references (HTML text).
inline std::string escape_html_text(std::string_view s) { return escape_chars(s, "&<>"); }

// CSV as the documents read and write it: double quotes, doubled quotes
// inside, records of any length, "\n" record ends.
std::vector<std::vector<std::string>> csv_read(std::string_view text, char delim);
std::string csv_write(const std::vector<std::vector<std::string>>& rows, char delim);

// Whitespace runs collapsed to one space, ends trimmed.
std::string collapse_ws(std::string_view s);
// Whether a text holds an alphabetic character (a letter of any script).
bool has_letter(std::string_view s);

// For readers that walk pugixml trees parsed without escapes: the raw text of
// a node with its references resolved (unknown ones dropped), and whether the
// start tag whose name begins at `name_at` closes itself ("<w:br/>").
void append_resolved(std::string& out, std::string_view raw);
bool xml_empty_element(std::string_view src, ptrdiff_t name_at);

}  // namespace docs
