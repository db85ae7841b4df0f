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

// Text nodes outside skipped elements, in tree order.
void collect(const GumboNode* node, std::string_view src, bool skip, std::vector<TextNode>& out) {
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
      }
      for (unsigned i = 0; i < children->length; ++i)
        collect(static_cast<const GumboNode*>(children->data[i]), src, skip, out);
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
      out.push_back({b, b + raw.length});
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

Result<Walked> html_walk(std::string_view html, const std::vector<std::string>* translations) {
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;  // errors are not needed, only the tree
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&opts, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (!parsed) return Err("html: the document could not be parsed");

  std::vector<TextNode> nodes;
  collect(parsed->document, html, false, nodes);
  // The tree may move text (tables); the source order is the reading order.
  std::sort(nodes.begin(), nodes.end(), [](const TextNode& a, const TextNode& b) { return a.begin < b.begin; });

  Walked out;
  std::string rewritten;
  if (translations) rewritten.reserve(html.size() + html.size() / 4);
  size_t copied = 0, n = 0;
  for (const TextNode& node : nodes) {
    if (node.begin < copied) continue;  // overlapping pieces: keep the first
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
