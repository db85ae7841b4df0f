// HTML text nodes found by gumbo's parser and rewritten by splicing into the
// original bytes: gumbo only tells where each text node lies, so markup,
// attributes, comments and untouched text pass through byte for byte.
#include <gumbo.h>

#include <algorithm>
#include <memory>

#include "library/units.h"
#include "util/text.h"

namespace docs {

namespace {

struct TextNode {
  size_t begin;  // byte offsets of the raw node text in the source
  size_t end;
};

bool skipped_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
      return true;
    default:
      return false;
  }
}

// Elements whose text the tokenizer reads as text to their end tag, so a
// '<' inside is text, not markup.
bool raw_text_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_IFRAME:
      return true;
    default:
      return false;
  }
}

// Text nodes outside skipped elements, in tree order: the runs of text in
// each node's source span, which also holds the markup the parser ignored.
void collect(const GumboNode* node, std::string_view src, bool skip, bool raw_text, std::vector<TextNode>& out) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboVector* children;
      if (node->type == GUMBO_NODE_DOCUMENT) {
        children = &node->v.document.children;
      } else {
        children = &node->v.element.children;
        skip = skip || skipped_tag(node->v.element.tag);
        raw_text = raw_text_tag(node->v.element.tag);
      }
      for (unsigned i = 0; i < children->length; ++i)
        collect(static_cast<const GumboNode*>(children->data[i]), src, skip, raw_text, out);
      break;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE: {
      if (skip) break;
      const GumboStringPiece& raw = node->v.text.original_text;
      if (!raw.data || raw.length == 0) break;
      // Only text that lies in the source can be spliced.
      if (raw.data < src.data() || raw.data + raw.length > src.data() + src.size()) break;
      size_t b = static_cast<size_t>(raw.data - src.data());
      if (raw_text) {
        out.push_back({b, b + raw.length});
        break;
      }
      for (auto [rb, re] : html_text_runs(std::string_view(raw.data, raw.length))) out.push_back({b + rb, b + re});
      break;
    }
    default:
      break;  // comments, CDATA
  }
}

// Leading and trailing whitespace of a text as byte counts.
std::pair<size_t, size_t> ws_edges(std::string_view s) {
  std::string_view t = util::trim(s);
  if (t.empty()) return {s.size(), 0};
  size_t lead = static_cast<size_t>(t.data() - s.data());
  return {lead, s.size() - lead - t.size()};
}

}  // namespace

namespace {

bool ascii_alpha(char c) { return (static_cast<unsigned char>(c) | 0x20) >= 'a' && (static_cast<unsigned char>(c) | 0x20) <= 'z'; }
bool tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The end of a start or end tag whose name begins at `i`, as the HTML
// tokenizer reads it: quotes count only around attribute values.
size_t tag_end(std::string_view s, size_t i) {
  enum { Name, BeforeAttr, AttrName, AfterAttrName, BeforeValue, Dq, Sq, Unquoted } st = Name;
  for (; i < s.size(); ++i) {
    char c = s[i];
    switch (st) {
      case Name:
        if (tag_space(c) || c == '/') st = BeforeAttr;
        else if (c == '>') return i + 1;
        break;
      case BeforeAttr:
        if (c == '>') return i + 1;
        if (!tag_space(c) && c != '/') st = AttrName;
        break;
      case AttrName:
      case AfterAttrName:
        if (c == '>') return i + 1;
        if (c == '=') st = BeforeValue;
        else if (c == '/') st = BeforeAttr;
        else if (tag_space(c)) st = AfterAttrName;
        else st = AttrName;
        break;
      case BeforeValue:
        if (c == '>') return i + 1;
        if (c == '"') st = Dq;
        else if (c == '\'') st = Sq;
        else if (!tag_space(c)) st = Unquoted;
        break;
      case Dq:
        if (c == '"') st = BeforeAttr;
        break;
      case Sq:
        if (c == '\'') st = BeforeAttr;
        break;
      case Unquoted:
        if (c == '>') return i + 1;
        if (tag_space(c)) st = BeforeAttr;
        break;
    }
  }
  return s.size();  // a tag cut off by the end of the page is no text either
}

size_t past(std::string_view s, size_t from, std::string_view what) {
  size_t at = s.find(what, from);
  return at == std::string_view::npos ? s.size() : at + what.size();
}

// Where the markup that begins with the '<' at `i` ends, or npos when that
// '<' is text.
size_t markup_end(std::string_view s, size_t i) {
  std::string_view rest = s.substr(i + 1);
  if (rest.empty()) return std::string_view::npos;
  if (ascii_alpha(rest[0])) return tag_end(s, i + 1);
  if (rest[0] == '/') {
    if (rest.size() < 2) return std::string_view::npos;
    if (ascii_alpha(rest[1])) return tag_end(s, i + 2);
    return past(s, i + 2, ">");  // "</>" and bogus comments
  }
  if (rest.starts_with("!--")) {
    if (rest.substr(3).starts_with(">")) return i + 5;
    if (rest.substr(3).starts_with("->")) return i + 6;
    return past(s, i + 4, "-->");
  }
  if (rest[0] == '!' || rest[0] == '?') return past(s, i + 2, ">");  // doctype, bogus comments
  return std::string_view::npos;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> html_text_runs(std::string_view raw) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t start = 0, i = 0;
  while ((i = raw.find('<', i)) != std::string_view::npos) {
    size_t end = markup_end(raw, i);
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    if (i > start) runs.emplace_back(start, i);
    start = i = end;
  }
  if (start < raw.size()) runs.emplace_back(start, raw.size());
  return runs;
}

Result<Walked> html_walk(std::string_view html, const std::vector<std::string>* translations) {
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;  // errors are not needed, only the tree
  // The parser is given the page after its byte order mark, which stays in
  // the output as it was.
  std::string_view page = html.substr(utf8_bom_size(html));
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&opts, page.data(), page.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (!parsed) return Err("html: the document could not be parsed");

  std::vector<TextNode> nodes;
  collect(parsed->document, html, false, false, nodes);
  // The tree may move text (tables); the source order is the reading order.
  // Overlapping pieces, if any, keep the first, in reading and writing alike.
  std::sort(nodes.begin(), nodes.end(), [](const TextNode& a, const TextNode& b) { return a.begin < b.begin; });
  size_t kept = 0;
  for (const TextNode& node : nodes)
    if (kept == 0 || node.begin >= nodes[kept - 1].end) nodes[kept++] = node;
  nodes.resize(kept);

  Walked out;
  std::string rewritten;
  if (translations) rewritten.reserve(html.size() + html.size() / 4);
  size_t copied = 0, n = 0;
  for (const TextNode& node : nodes) {
    std::string_view raw = html.substr(node.begin, node.end - node.begin);
    std::string decoded = decode_entities(raw);
    if (!translatable(decoded)) continue;
    if (!translations) {
      out.segments.push_back(collapse_ws(decoded));
      continue;
    }
    size_t index = n++;
    // A node without a translation keeps its bytes: re-escaping its own
    // decoded text would turn "&nbsp;" into a plain space.
    // Neither does one whose translation is its own segment text.
    if (index >= translations->size() || (*translations)[index] == collapse_ws(decoded)) continue;
    auto [lead, trail] = ws_edges(raw);
    rewritten.append(html, copied, node.begin - copied);
    rewritten.append(raw.substr(0, lead));
    rewritten += escape_html_text((*translations)[index]);
    rewritten.append(raw.substr(raw.size() - trail));
    copied = node.end;
  }
  if (translations) {
    rewritten.append(html, copied);
    out.html = std::move(rewritten);
  } else {
    out.html = std::string(html);
  }
  return out;
}

}  // namespace docs
