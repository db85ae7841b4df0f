// HTML text nodes found by gumbo's parser and rewritten by splicing into the
// original bytes: gumbo only tells where each text node lies, so markup,
// attributes, comments and untouched text pass through byte for byte.
#include <gumbo.h>

#include <time.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <unordered_map>

#include "library/tree_walk.h"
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
std::vector<TextNode> collect(const GumboNode* root, std::string_view src) {
  std::vector<TextNode> out;
  unsigned skip = 0;
  auto enter = [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return true;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      skip += skipped_tag(node->v.element.tag);
      return true;
    }
    if ((node->type != GUMBO_NODE_TEXT && node->type != GUMBO_NODE_WHITESPACE) || skip) return false;  // comments, CDATA
    const GumboStringPiece& raw = node->v.text.original_text;
    if (!raw.data || raw.length == 0) return false;
    // Only text that lies in the source can be spliced.
    if (raw.data < src.data() || raw.data + raw.length > src.data() + src.size()) return false;
    size_t b = static_cast<size_t>(raw.data - src.data());
    const GumboNode* parent = node->parent;
    if (parent && parent->type == GUMBO_NODE_ELEMENT && raw_text_tag(parent->v.element.tag)) {
      out.push_back({b, b + raw.length});
      return false;
    }
    for (auto [rb, re] : html_text_runs(std::string_view(raw.data, raw.length))) out.push_back({b + rb, b + re});
    return false;
  };
  auto leave = [&](const GumboNode* node) {
    if (node->type != GUMBO_NODE_DOCUMENT) skip -= skipped_tag(node->v.element.tag);
  };
  walk_html(root, enter, leave);
  return out;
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

// ---- nesting before parsing ----

bool name_char(char c) { return !tag_space(c) && c != '/' && c != '>'; }

template <size_t N>
bool one_of(std::string_view name, const std::string_view (&set)[N]) {
  for (std::string_view s : set)
    if (s == name) return true;
  return false;
}

constexpr std::string_view kVoid[] = {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                                      "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
// Elements whose text runs to their end tag.
constexpr std::string_view kRawText[] = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"};
// Start tags that close an open paragraph.
constexpr std::string_view kClosesP[] = {
    "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl", "fieldset",
    "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p", "search", "section",
    "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "table", "hr", "xmp", "li", "dd",
    "dt", "plaintext"};
constexpr std::string_view kCells[] = {"table", "td", "th", "caption", "button", "object", "marquee", "applet", "template"};

// The open elements as a tree builder would leave them, roughly: the implied
// end tags that real pages lean on (paragraphs, list items, cells, options)
// are modelled, so only markup that nests for real counts.
// The elements an end tag of an ordinary element (span, label, ...) does not
// close past: such an end tag with one of these above its element is
// ignored, so "<span><div></span>" nests deeper at every repeat.
constexpr std::string_view kSpecial[] = {
    "address", "applet", "article", "aside", "blockquote", "body", "button", "caption", "center", "colgroup",
    "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
    "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "html", "iframe", "li", "listing",
    "main", "marquee", "menu", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "pre", "search",
    "section", "select", "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "tr",
    "ul", "xmp", "title", "style", "script"};
// End tags with rules of their own (the adoption of formatting elements).
constexpr std::string_view kFormatting[] = {"a",     "b",      "big",    "code", "em", "font", "i",
                                            "nobr",  "s",      "small",  "strike", "strong", "tt", "u"};

class OpenElements {
 public:
  size_t depth() const { return stack_.size(); }
  bool foreign() const { return open("svg") || open("math"); }

  void start(const std::string& name) {
    if (one_of(name, kClosesP)) close_above("p", kCells);
    if (name == "li") {
      static constexpr std::string_view b[] = {"ul", "ol", "table", "td", "th", "caption"};
      close_above("li", b);
    } else if (name == "dd" || name == "dt") {
      static constexpr std::string_view b[] = {"dl", "table", "td", "th", "caption"};
      close_above("dd", b);
      close_above("dt", b);
    } else if (name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" || name == "tfoot") {
      static constexpr std::string_view b[] = {"table"};
      bool section = name != "td" && name != "th" && name != "tr";
      close_above("td", b);
      close_above("th", b);
      if (name == "tr" || section) close_above("tr", b);
      if (section)
        for (std::string_view s : {"tbody", "thead", "tfoot"}) close_above(s, b);
    } else if (name == "table") {
      static constexpr std::string_view b[] = {"td", "th", "caption"};
      close_above("table", b);
    } else if (name == "a" || name == "nobr" || name == "button" || name == "select" || name == "option") {
      static constexpr std::string_view b[] = {"table", "td", "th", "caption"};
      close_above(name, b);
    } else if (name == "optgroup") {
      static constexpr std::string_view b[] = {"select", "table", "td", "th"};
      close_above("option", b);
      close_above("optgroup", b);
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' && !stack_.empty()) {
      const std::string& top = stack_.back();
      if (top.size() == 2 && top[0] == 'h' && top[1] >= '1' && top[1] <= '6') pop_to(stack_.size() - 1);
    }
    // The root elements are made once, and a form inside a form is dropped.
    if (name == "html" || name == "head" || name == "body" || name == "frameset" || (name == "form" && open("form")))
      return;
    at_[name].push_back(stack_.size());
    specials_.push_back((specials_.empty() ? 0 : specials_.back()) + (one_of(name, kSpecial) ? 1 : 0));
    stack_.push_back(name);
  }

  void end(const std::string& name) {
    auto it = at_.find(name);
    if (it == at_.end() || it->second.empty()) return;
    size_t at = it->second.back();
    if (!one_of(name, kSpecial) && !one_of(name, kFormatting) && !foreign() && specials_.back() > specials_[at]) return;
    pop_to(at);
  }

 private:
  std::vector<std::string> stack_;
  std::unordered_map<std::string, std::vector<size_t>> at_;  // where each name lies on the stack
  std::vector<uint32_t> specials_;  // special elements in the stack up to each place

  bool open(const std::string& name) const {
    auto it = at_.find(name);
    return it != at_.end() && !it->second.empty();
  }
  size_t last(std::string_view name) const {
    auto it = at_.find(std::string(name));
    return it == at_.end() || it->second.empty() ? SIZE_MAX : it->second.back();
  }
  template <size_t N>
  void close_above(std::string_view name, const std::string_view (&bounds)[N]) {
    size_t at = last(name);
    if (at == SIZE_MAX) return;
    for (std::string_view b : bounds)
      if (size_t lb = last(b); lb != SIZE_MAX && lb > at) return;
    pop_to(at);
  }
  void pop_to(size_t size) {
    while (stack_.size() > size) {
      at_[stack_.back()].pop_back();
      stack_.pop_back();
      specials_.pop_back();
    }
  }
};

size_t find_ci(std::string_view s, std::string_view what, size_t from) {
  for (size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1))
    if (s.size() - i - 2 >= what.size() && util::ascii_lower(s.substr(i + 2, what.size())) == what) return i;
  return std::string_view::npos;
}

}  // namespace

Status check_html_depth(std::string_view html) {
  OpenElements open;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::string_view rest = html.substr(i + 1);
    bool closing = rest.starts_with('/');
    size_t name_at = i + 1 + (closing ? 1 : 0);
    if (name_at >= html.size() || !ascii_alpha(html[name_at])) {
      size_t end = markup_end(html, i);
      i = end == std::string_view::npos ? i + 1 : end;
      continue;
    }
    size_t name_end = name_at;
    while (name_end < html.size() && name_char(html[name_end])) ++name_end;
    std::string name = util::ascii_lower(html.substr(name_at, name_end - name_at));
    size_t end = tag_end(html, name_at);
    if (closing) {
      open.end(name);
      i = end;
      continue;
    }
    bool self_closing = end >= 2 && html[end - 1] == '>' && html[end - 2] == '/';
    if (name == "plaintext") break;  // the rest of the page is text
    if (!one_of(name, kVoid) && !(self_closing && open.foreign())) {
      open.start(name);
      if (open.depth() > kMaxHtmlDepth) return Err("html: elements nested deeper than {} levels", kMaxHtmlDepth);
    }
    i = end;
    if (one_of(name, kRawText)) {
      size_t close = find_ci(html, name, i);
      if (close == std::string_view::npos) break;
      open.end(name);
      i = tag_end(html, close + 2);
    }
  }
  return Ok();
}

// Every block the parser takes, linked, so that a parse given up halfway is
// freed whole; a parse past its limits jumps back out of the parser (plain C,
// no destructors in its frames) from the allocator.
struct PageArena {
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    size_t size;
  };
  enum Over { kMemory = 1, kTime };

  Block* head = nullptr;
  size_t live = 0;
  size_t max_bytes = 0;
  int64_t cpu_end = 0;
  unsigned calls = 0;
  Over over = kMemory;
  std::jmp_buf escape;

  PageArena() = default;
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;
  ~PageArena() {
    while (head) {
      Block* next = head->next;
      std::free(head);
      head = next;
    }
  }
};

namespace {

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void give_up(PageArena* a, PageArena::Over why) {
  a->over = why;
  std::longjmp(a->escape, 1);
}

void* page_alloc(void* userdata, size_t size) {
  auto* a = static_cast<PageArena*>(userdata);
  if (size > a->max_bytes - a->live) give_up(a, PageArena::kMemory);
  // The clock is a system call: looked at every 256 blocks.
  if ((++a->calls & 255) == 0 && thread_cpu_ns() > a->cpu_end) give_up(a, PageArena::kTime);
  auto* b = static_cast<PageArena::Block*>(std::malloc(sizeof(PageArena::Block) + size));
  if (!b) give_up(a, PageArena::kMemory);
  b->prev = nullptr;
  b->next = a->head;
  b->size = size;
  if (a->head) a->head->prev = b;
  a->head = b;
  a->live += size;
  return b + 1;
}

void page_free(void* userdata, void* ptr) {
  if (!ptr) return;
  auto* a = static_cast<PageArena*>(userdata);
  auto* b = static_cast<PageArena::Block*>(ptr) - 1;
  (b->prev ? b->prev->next : a->head) = b->next;
  if (b->next) b->next->prev = b->prev;
  a->live -= b->size;
  std::free(b);
}

// Apart, so that the frame the allocator may jump back to holds nothing
// with a destructor. False when the parse was given up.
bool parse_guarded(PageArena* a, const GumboOptions* opts, std::string_view page, GumboOutput** out) {
  if (setjmp(a->escape) != 0) return false;
  *out = gumbo_parse_with_options(opts, page.data(), page.size());
  return true;
}

}  // namespace

HtmlTree::HtmlTree() = default;
HtmlTree::HtmlTree(HtmlTree&& o) noexcept : arena_(std::move(o.arena_)), out_(std::exchange(o.out_, nullptr)) {}
HtmlTree& HtmlTree::operator=(HtmlTree&& o) noexcept {
  arena_ = std::move(o.arena_);
  out_ = std::exchange(o.out_, nullptr);
  return *this;
}
HtmlTree::~HtmlTree() = default;
void HtmlTree::reset() {
  out_ = nullptr;
  arena_.reset();
}

HtmlLimits html_limits(size_t page_bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t pages = std::min(page_bytes, kMaxHtmlTreeBytes) / 1024;  // no overflow whatever the size
  return {std::min(64 * kMiB + 128 * pages * 1024, kMaxHtmlTreeBytes),
          std::min<std::chrono::nanoseconds>(
              std::chrono::seconds(3) + std::chrono::nanoseconds(int64_t{4'000'000'000} * static_cast<int64_t>(pages) / 1024),
              kMaxHtmlCpu)};
}

Result<HtmlTree> parse_html(std::string_view html, const HtmlLimits& limits) {
  TRY_STATUS(check_html_depth(html));
  auto arena = std::make_unique<PageArena>();
  arena->max_bytes = limits.max_bytes;
  arena->cpu_end = thread_cpu_ns() + limits.max_cpu.count();
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;  // errors are not needed, only the tree
  opts.allocator = page_alloc;
  opts.deallocator = page_free;
  opts.userdata = arena.get();
  // The parser is given the page after its byte order mark, which stays in
  // the output as it was.
  std::string_view page = html.substr(utf8_bom_size(html));
  GumboOutput* out = nullptr;
  if (!parse_guarded(arena.get(), &opts, page, &out)) {
    if (arena->over == PageArena::kTime)
      return Err("html: the page takes more than {:.1f} s to read",
                 std::chrono::duration<double>(limits.max_cpu).count());
    return Err("html: the page needs more than {} MiB to read", limits.max_bytes >> 20);
  }
  if (!out) return Err("html: the document could not be parsed");
  HtmlTree tree;
  tree.arena_ = std::move(arena);
  tree.out_ = out;
  return tree;
}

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
  HtmlTree parsed = TRY(parse_html(html));
  std::vector<TextNode> nodes = collect(parsed->document, html);
  parsed.reset();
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
    std::erase(decoded, '\0');  // a raw NUL in text is dropped by the parser, so by the reader too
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
