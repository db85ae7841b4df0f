// Walks over trees parsed from outside input (gumbo's HTML, pugixml's XML)
// with a stack of our own: a page or part nested 10^5 deep must not take the
// thread's stack with it.
#pragma once

#include <gumbo.h>
#include <pugixml.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace docs {

// What parsing one page may take. Parsing is linear for real pages (up to
// about 70 bytes of tree per byte of dense markup, a second or two of
// processor time per MiB), but some markup grows faster: formatting
// elements reopened in every paragraph, thousands of attributes on one
// element.
struct HtmlLimits {
  size_t max_bytes;                  // of the tree and the parser's own data
  std::chrono::nanoseconds max_cpu;  // of the parsing thread's processor time
};
// 64 MiB and 3 s, and 128 times the page's size and 4 s for every MiB of
// it, never past these ceilings: a page of 100 MB must not take the machine.
inline constexpr size_t kMaxHtmlTreeBytes = size_t{1} << 30;
inline constexpr std::chrono::nanoseconds kMaxHtmlCpu = std::chrono::seconds(60);
HtmlLimits html_limits(size_t page_bytes);

struct PageArena;

// A parsed page. Its nodes live in memory of its own, freed as one.
class HtmlTree {
 public:
  HtmlTree();
  HtmlTree(HtmlTree&&) noexcept;
  HtmlTree& operator=(HtmlTree&&) noexcept;
  ~HtmlTree();
  const GumboOutput* operator->() const { return out_; }
  explicit operator bool() const { return out_ != nullptr; }
  void reset();

 private:
  friend Result<HtmlTree> parse_html(std::string_view, const HtmlLimits&);
  std::unique_ptr<PageArena> arena_;
  const GumboOutput* out_ = nullptr;
};

// The page (after a byte order mark) parsed, once its nesting passed
// `check_html_depth`; offsets into it are offsets into `html`'s bytes. Past
// a limit: "html: the page needs more than {} MiB to read" or "html: the page
// takes more than {:.1f} s to read" (processor time, so a busy machine does
// not refuse what an idle one reads).
Result<HtmlTree> parse_html(std::string_view html, const HtmlLimits& limits);
inline Result<HtmlTree> parse_html(std::string_view html) { return parse_html(html, html_limits(html.size())); }

// Document order: `enter(node)` before a node's children; when it answers
// true the children follow and then `leave(node)`, else neither.
template <class Enter, class Leave>
void walk_html(const GumboNode* root, Enter&& enter, Leave&& leave) {
  auto children = [](const GumboNode* n) -> const GumboVector* {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
    return nullptr;
  };
  if (!enter(root)) return;
  std::vector<std::pair<const GumboNode*, unsigned>> open{{root, 0}};
  while (!open.empty()) {
    const GumboNode* node = open.back().first;
    const GumboVector* kids = children(node);
    unsigned i = open.back().second;
    if (kids && i < kids->length) {
      open.back().second = i + 1;
      auto* child = static_cast<const GumboNode*>(kids->data[i]);
      if (enter(child)) open.emplace_back(child, 0);
      continue;
    }
    leave(node);
    open.pop_back();
  }
}

// The same over the children of an XML node (the root itself is not visited).
template <class Enter, class Leave>
void walk_xml(pugi::xml_node root, Enter&& enter, Leave&& leave) {
  pugi::xml_node n = root.first_child();
  while (n) {
    if (enter(n)) {
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
      leave(n);
    }
    while (!n.next_sibling()) {
      n = n.parent();
      if (!n || n == root) return;
      leave(n);
    }
    n = n.next_sibling();
  }
}

}  // namespace docs
