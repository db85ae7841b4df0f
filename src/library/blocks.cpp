/*
 * Turns a document into an ordered list of text blocks, choosing a reader by the file's extension.
 * HTML and Word trees are walked with a state struct whose enter and leave gather text in a buffer
 * and push it as a block where an element ends it; Markdown, CSV and PDF text is cut in plain
 * loops. Each reader drops blocks without enough readable text, though the test differs by format.
 * Page numbers come only from PDF and Word, heading levels only from Markdown, HTML and Word. A
 * title is taken from the document's own metadata or from an early level-1 heading.
 */
#include "library/blocks.h"

#include <gumbo.h>
#include <unicode/uchar.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "library/docs.h"
#include "library/note_links.h"
#include "library/tree_walk.h"
#include "library/units.h"
#include "util/files.h"
#include "util/regex.h"
#include "util/text.h"

namespace docs {

namespace {

// A text file for the library: a byte order mark is no text.
Result<std::string> read_body(const std::string& path) {
  std::string text = TRY(read_text(path));
  text.erase(0, utf8_bom_size(text));
  return text;
}

// One letter or number is enough, so a Markdown table row of bare figures survives while a row or
// code block of punctuation alone is dropped.
bool has_alnum(std::string_view s) {
  for (char32_t c : util::decode_utf8(s))
    if (util::is_letter(c) || util::is_number(c)) return true;
  return false;
}

// The first level-1 heading among the first six blocks.
std::optional<std::string> heading_title(const std::vector<TextBlock>& blocks) {
  for (size_t i = 0; i < blocks.size() && i < 6; ++i)
    if (blocks[i].heading == 1) return blocks[i].text;
  return std::nullopt;
}

// Office parts with the main document first, the rest by name.
void office_order(std::vector<OfficePart>& parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const OfficePart& a, const OfficePart& b) {
    // Names decide only when both or neither are the main document. For Word this gives
    // word/document.xml, docProps/core.xml, word/endnotes.xml, word/footnotes.xml, so notes follow
    // the body in the block list.
    bool da = a.name.ends_with("document.xml"), db = b.name.ends_with("document.xml");
    if (da != db) return da;
    return a.name < b.name;
  });
}

// ---- HTML ----

bool html_skipped(GumboTag t) {
  // Text below these elements is left out at whatever depth it lies, because HtmlState counts how
  // many of them are open.
  switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NAV: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM: case GUMBO_TAG_BUTTON: case GUMBO_TAG_SELECT: case GUMBO_TAG_IFRAME:
      return true;
    default:
      return false;
  }
}

// These elements end the running text at their start tag and, unless void, at their end tag.
// Inline ones such as a or span are absent, so a link stays inside its sentence, while each table
// cell becomes a block of its own.
bool html_block(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_LI: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_TR: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN: case GUMBO_TAG_ASIDE: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_BR: case GUMBO_TAG_HR:
      return true;
    default:
      return false;
  }
}

// The heading level set by an h1 to h6 applies to every block flushed until that element is left.
// The skip count returns to zero only if each enter of a skipped element is matched by its leave.
struct HtmlState {
  std::string text, title;
  std::vector<TextBlock> blocks;
  uint32_t skip = 0;
  std::optional<uint8_t> heading;
  bool in_title = false;

  void flush() {
    // The buffer holds source text with its entities still encoded, so they are decoded before
    // whitespace is collapsed and letters are looked for. The buffer is emptied even when the
    // block is dropped, or its text would leak into the next one.
    std::string t = collapse_ws(decode_entities(text));
    text.clear();
    if (has_letter(t)) blocks.push_back({std::move(t), std::nullopt, heading});
  }

  // Before a node's children; false: it has none to visit.
  bool enter(const GumboNode* node) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      const GumboStringPiece& raw = node->v.text.original_text;
      std::string_view piece = raw.data ? std::string_view(raw.data, raw.length) : std::string_view(node->v.text.text);
      if (in_title) {
        title += piece;  // a title holds no markup: its text runs to its end tag
      } else if (skip == 0) {
        // Markup the parser ignored lies in the node's span; only its text counts.
        for (auto [b, e] : html_text_runs(piece)) text.append(piece, b, e - b);
      }
      return false;
    }
    if (node->type == GUMBO_NODE_DOCUMENT) return true;
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return false;
    GumboTag tag = node->v.element.tag;
    std::optional<uint8_t> level = heading_of(tag);
    if (html_skipped(tag)) ++skip;
    if (tag == GUMBO_TAG_TITLE) in_title = true;
    if (html_block(tag)) {
      // The flush comes before the new level is set, so text standing before a heading keeps its
      // own level. In "<h2>A<br>B</h2>" the br flushes A and the end tag flushes B, both at level
      // 2.
      flush();
      if (level && !is_void(tag)) heading = level;
    }
    return true;
  }

  // Reads the element's tag unless the node is the document, so it must not be called for text
  // nodes, for which enter returned false. It flushes before the level is reset; the other way
  // round the heading's text would go out as a plain paragraph.
  void leave(const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return;
    GumboTag tag = node->v.element.tag;
    if (html_block(tag) && !is_void(tag)) {
      flush();
      if (heading_of(tag)) heading.reset();
    }
    if (tag == GUMBO_TAG_TITLE) in_title = false;
    if (html_skipped(tag)) --skip;
  }

  static bool is_void(GumboTag tag) { return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR; }
  static std::optional<uint8_t> heading_of(GumboTag tag) {
    // Relies on the six heading tags being consecutive in Gumbo's enum: H3 gives 1 + 2 = 3.
    if (tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6) return static_cast<uint8_t>(1 + (tag - GUMBO_TAG_H1));
    return std::nullopt;
  }
};

// ---- DOCX ----

struct DocxPart {
  // Must be the very bytes the tree was parsed from, because node offsets are looked up in it. It
  // is a view, so the part has to outlive this struct.
  std::string_view src;
  std::vector<TextBlock> blocks;
  int text_depth = 0, para_depth = 0;
  // The running page, and the page the current paragraph is credited to. They part when a break
  // falls after the paragraph's first text.
  uint32_t page = 1, para_page = 1;
  bool break_seen = false;
  std::string para;
  std::optional<std::string> style;

  static std::optional<std::string> attr(pugi::xml_node el, const char* name) {
    // pugixml does not resolve namespaces, so names are compared with their prefix, as in "w:val".
    for (pugi::xml_attribute a : el.attributes())
      if (std::strcmp(a.name(), name) == 0) return util::encode_utf8(util::decode_utf8(a.value()));
    return std::nullopt;
  }

  // Before an element's children; false for text and empty elements.
  bool enter(pugi::xml_node node) {
    if (node.type() == pugi::node_pcdata) {
      if (text_depth > 0) append_resolved(para, node.value());
      return false;
    }
    if (node.type() != pugi::node_element) return false;
    std::string_view name = node.name();
    // Read ahead of the empty-element test, since a style is normally written as an empty element
    // and would be passed over by the return below.
    if (name == "w:pStyle") style = attr(node, "w:val");
    if (xml_empty_element(src, node.offset_debug())) {
      if (name == "w:lastRenderedPageBreak" || (name == "w:br" && attr(node, "w:type") == "page")) {
        // A break before any text moves the paragraph itself: on page 1 it is credited to page 2.
        // A break after some text leaves it on page 1, and only the next paragraph starts on 2.
        if (util::trim(para).empty()) para_page = page + 1;
        ++page;
        break_seen = true;
      } else if (name == "w:tab" && !attr(node, "w:val")) {
        // A tab with w:val defines a tab stop in the paragraph's properties and is no character of
        // the text.
        para += ' ';
      }
      return false;
    }
    if (name == "w:t") ++text_depth;
    if (name == "w:p") {
      // Only the outermost paragraph resets the buffer. One nested inside it, as in a text box,
      // adds its text to the same block, which leave pushes when the depth is back at one.
      if (para_depth == 0) {
        para.clear();
        style.reset();
        para_page = page;
      }
      ++para_depth;
    }
    return true;
  }

  void leave(pugi::xml_node el) {
    std::string_view name = el.name();
    if (name == "w:t" && text_depth > 0) --text_depth;
    if (name == "w:p") {
      if (para_depth < 2) {
        std::string t = collapse_ws(para);
        // Digits alone are enough here, so a paragraph such as "2024" is kept.
        bool digit = std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (has_letter(t) || digit)
          blocks.push_back({std::move(t), para_page, style ? style_heading(*style) : std::nullopt});
      }
      if (para_depth > 0) --para_depth;
    }
  }
};

Result<std::pair<std::vector<TextBlock>, std::optional<std::string>>> docx_blocks(const std::string& path) {
  // Page headers and footers are not asked for, so their repeated lines stay out of the blocks.
  // The core properties serve only for the title.
  auto parts = TRY(read_zip_parts(path, [](std::string_view n) {
    return n == "word/document.xml" || n == "word/footnotes.xml" || n == "word/endnotes.xml" || n == "docProps/core.xml";
  }));
  office_order(parts);
  std::vector<TextBlock> blocks;
  std::optional<std::string> core_title;
  for (const OfficePart& part : parts) {
    if (part.name == "docProps/core.xml") {
      static const auto re = util::Regex::compile("<dc:title>([^<]+)</dc:title>").value();
      if (auto m = re.search(part.xml)) {
        core_title.emplace();
        append_resolved(*core_title, util::trim(m->group(part.xml, 1)));
      }
      continue;
    }
    pugi::xml_document doc;
    // Without parse_escapes entities stay encoded, which is why text goes through append_resolved.
    // parse_ws_pcdata keeps text nodes of blanks alone; without it a run holding just a space
    // would vanish and join two words.
    auto parsed = doc.load_buffer(part.xml.data(), part.xml.size(), pugi::parse_cdata | pugi::parse_ws_pcdata,
                                  pugi::encoding_utf8);
    if (!parsed) return Err("xml: {} at position {}", parsed.description(), parsed.offset);
    // Each part starts afresh at page 1. If it shows no page break its pages are unknown rather
    // than all 1, so they are removed again.
    DocxPart w{part.xml};
    walk_xml(doc, [&](pugi::xml_node n) { return w.enter(n); },
             [&](pugi::xml_node n) { w.leave(n); });
    if (!w.break_seen)
      for (auto& b : w.blocks) b.page.reset();
    for (auto& b : w.blocks) blocks.push_back(std::move(b));
  }
  // An early level-1 heading wins over the title in the properties, the reverse of the order used
  // for Markdown notes and HTML. It must be read before the blocks are moved out.
  auto title = heading_title(blocks);
  if (!title && core_title && has_letter(*core_title)) title = core_title;
  return std::pair{std::move(blocks), std::move(title)};
}

Result<std::vector<TextBlock>> xlsx_blocks(const std::string& path) {
  auto parts = TRY(read_office_parts(path, false));
  office_order(parts);
  std::vector<TextBlock> blocks;
  for (const OfficePart& part : parts) {
    auto [unit, text] = office_elements(part.name);
    XmlUnits u = TRY(xml_units(part.xml, unit, text, nullptr));
    for (auto& s : u.units)
      if (translatable(s)) blocks.push_back({std::move(s), std::nullopt, std::nullopt});
  }
  return blocks;
}

std::vector<TextBlock> csv_blocks(std::string_view text, char delim) {
  std::vector<TextBlock> blocks;
  for (auto& row : csv_read(text, delim)) {
    std::string joined;
    for (auto& cell : row) {
      auto t = util::trim(cell);
      // Empty cells leave no gap, so "a,,b" becomes "a | b" and a cell's place no longer tells its
      // column.
      if (t.empty()) continue;
      if (!joined.empty()) joined += " | ";
      joined += t;
    }
    if (has_letter(joined)) blocks.push_back({std::move(joined), std::nullopt, std::nullopt});
  }
  return blocks;
}

}  // namespace

std::optional<uint8_t> style_heading(std::string_view style) {
  std::string s = util::to_lower(style);
  if (s == "title") return 1;
  if (s == "subtitle") return 2;
  // "berschrift" and "ttulo" are the German and Spanish or Portuguese words without their accented
  // first or second letter, the form Word's style ids take.
  bool heading = s.starts_with("heading") || s.starts_with("berschrift") || s.starts_with("titre") ||
                 s.starts_with("ttulo") || s.find("heading") != std::string::npos;
  if (!heading) return std::nullopt;
  uint64_t n = 0;
  bool any = false;
  for (char c : s) {
    if (c < '0' || c > '9') continue;
    any = true;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Stops long before a long run of digits could overflow n. "Titre3" gives 3; "Heading" without
    // a number and "Heading10" give no level.
    if (n > 1000) return std::nullopt;
  }
  if (!any || n < 1 || n > 9) return std::nullopt;
  return static_cast<uint8_t>(n);
}

std::vector<TextBlock> md_blocks(std::string_view text) {
  MdParsed md = md_parse(text);
  std::vector<TextBlock> blocks;
  std::optional<std::string> code;
  std::optional<std::vector<std::string>> row;
  size_t next = 0;
  for (const MdPart& part : md.parts) {
    if (auto* slot = std::get_if<MdText>(&part)) {
      // Texts and segments are paired purely by order, so next has to advance for table cells as
      // well, or every later block would get the wrong text.
      std::string seg = next < md.segments.size() ? md.segments[next] : "";
      ++next;
      if (row) {
        row->emplace_back(util::trim(seg));
        continue;
      }
      std::string_view p = util::trim(slot->prefix);
      // The level is the number of # signs leading the prefix: "## " gives 2, while a list marker
      // such as "- " gives none.
      size_t hashes = 0;
      while (hashes < p.size() && p[hashes] == '#') ++hashes;
      std::optional<uint8_t> level;
      if (hashes) level = static_cast<uint8_t>(hashes);
      blocks.push_back({std::move(seg), std::nullopt, level});
      continue;
    }
    const std::string& raw = std::get<MdRaw>(part).text;
    std::string_view lead = raw;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
    // A part that starts with a fence only switches code on or off and is not kept, so a language
    // name after the marks stays out of the block.
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      if (!code) {
        code.emplace();
      } else {
        if (has_alnum(*code)) {
          // Only the end is trimmed, which preserves the indentation of the first code line.
          std::string c = *code;
          while (!c.empty() && util::is_space(static_cast<unsigned char>(c.back()))) c.pop_back();
          blocks.push_back({std::move(c), std::nullopt, std::nullopt});
        }
        code.reset();
      }
      continue;
    }
    if (code) {
      *code += raw;
      continue;
    }
    if (raw == "|") {
      row.emplace();
      continue;
    }
    if (raw == "\n" && row) {
      std::string joined;
      for (auto& c : *row) {
        if (c.empty()) continue;
        if (!joined.empty()) joined += " | ";
        joined += c;
      }
      if (has_alnum(joined)) blocks.push_back({std::move(joined), std::nullopt, std::nullopt});
      row.reset();
      continue;
    }
    // A raw cell may still carry its closing pipe: "12 |" is stored as "12". Raw text outside both
    // code and rows is dropped.
    if (row) {
      std::string_view cell = raw;
      while (cell.ends_with('|')) cell.remove_suffix(1);
      row->emplace_back(util::trim(cell));
    }
  }
  return blocks;
}

Result<std::vector<TextBlock>> pdf_blocks(const std::string& path) {
  auto pages = pdf_pages(path);
  if (!pages) return Err("PDF: {}", pages.error());
  std::vector<TextBlock> blocks;
  for (size_t pi = 0; pi < pages->size(); ++pi) {
    std::string_view page = (*pages)[pi];
    size_t pos = 0;
    while (pos <= page.size()) {
      // Paragraphs are sought within one page, so none spans two. Extra blank lines yield empty
      // lines, which are skipped below and produce no block.
      size_t cut = page.find("\n\n", pos);
      std::string_view para = page.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
      std::string joined;
      size_t lp = 0;
      while (lp <= para.size()) {
        size_t nl = para.find('\n', lp);
        std::string_view line = util::trim(para.substr(lp, nl == std::string_view::npos ? std::string_view::npos : nl - lp));
        if (!line.empty()) {
          if (joined.empty()) {
            joined = line;
          } else {
            std::u32string first = util::decode_utf8(line.substr(0, util::first_char_bytes(line)));
            bool lower = !first.empty() && u_isULowercase(static_cast<UChar32>(first[0]));
            // Undoes hyphenation at a line end: "exam-" and "ple" give "example". Before a capital
            // or a digit the hyphen is kept and a space follows.
            if (joined.back() == '-' && lower) {
              joined.pop_back();
            } else {
              joined += ' ';
            }
            joined += line;
          }
        }
        if (nl == std::string_view::npos) break;
        lp = nl + 1;
      }
      std::string t = collapse_ws(joined);
      if (has_letter(t)) blocks.push_back({std::move(t), static_cast<uint32_t>(pi + 1), std::nullopt});
      if (cut == std::string_view::npos) break;
      pos = cut + 2;
    }
  }
  // A PDF without text is an error, whereas the other readers return an empty list.
  if (blocks.empty()) return Err("No text found in this PDF (scanned? use an image/OCR instead)");
  return blocks;
}

Result<HtmlBlocks> html_blocks(std::string_view html) {
  HtmlTree parsed = TRY(parse_html(html));
  HtmlState st;
  walk_html(parsed->document, [&](const GumboNode* n) { return st.enter(n); }, [&](const GumboNode* n) { st.leave(n); });
  // The state holds copies of the text, so the tree can be freed before the result is built.
  parsed.reset();
  // Catches text after the last block element, for instance words standing directly in the body.
  st.flush();
  HtmlBlocks out;
  out.blocks = std::move(st.blocks);
  std::string title = collapse_ws(decode_entities(util::trim(st.title)));
  if (!title.empty()) out.title = std::move(title);
  return out;
}

Result<Extracted> extract_blocks(const std::string& path) {
  std::filesystem::path p(path);
  // substr(1) throws on an empty string, hence the test first. A file named just ".md" has no
  // extension for std::filesystem and ends as unsupported.
  std::string ext = p.has_extension() ? util::encode_utf8(util::decode_utf8(p.extension().string().substr(1))) : "";
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Extracted out;
  if (ext == "md" || ext == "markdown") {
    std::string text = TRY(read_body(path));
    // Embeds are expanded first, because clean_note removes those still in the text.
    CleanNote note = clean_note(vault::expand_embeds(path, text));
    out.kind = "md";
    out.blocks = md_blocks(note.body);
    out.title = note.title ? note.title : heading_title(out.blocks);
  } else if (ext == "txt" || ext == "text") {
    std::string text = TRY(read_body(path));
    out.kind = "txt";
    // Plain text takes the Markdown path too, so its # lines become headings, but note markup is
    // not cleaned.
    out.blocks = md_blocks(text);
    out.title = heading_title(out.blocks);
  } else if (ext == "csv" || ext == "tsv") {
    std::string text = TRY(read_body(path));
    out.kind = "csv";
    out.blocks = csv_blocks(text, ext == "tsv" ? '\t' : csv_delim(text));
  } else if (ext == "pdf") {
    out.kind = "pdf";
    out.blocks = TRY(pdf_blocks(path));
  } else if (ext == "htm" || ext == "html") {
    std::string text = TRY(read_body(path));
    HtmlBlocks h = TRY(html_blocks(text));
    out.kind = "html";
    out.blocks = std::move(h.blocks);
    out.title = h.title ? h.title : heading_title(out.blocks);
  } else if (ext == "docx") {
    auto [blocks, title] = TRY(docx_blocks(path));
    out.kind = "docx";
    out.blocks = std::move(blocks);
    out.title = std::move(title);
  } else if (ext == "xlsx") {
    out.kind = "xlsx";
    out.blocks = TRY(xlsx_blocks(path));
  } else {
    return Err("Unsupported format: .{} (DOCX, XLSX, PDF, MD, TXT, CSV, HTML)", ext);
  }
  return out;
}

}  // namespace docs
