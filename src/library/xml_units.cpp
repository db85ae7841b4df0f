// Office XML units read with pugixml and rewritten by splicing into the
// original bytes: pugixml gives the structure and where each piece lies, so
// declarations, namespaces, formatting and whitespace pass through unchanged.
#include <pugixml.hpp>

#include <cstring>

#include "library/tree_walk.h"
#include "library/units.h"

namespace docs {

namespace {

// Raw text and character data kept as they are, so offsets and lengths
// are those of the source bytes.
constexpr unsigned kParse = pugi::parse_cdata | pugi::parse_ws_pcdata;

// The text without what XML 1.0 cannot hold (control characters other than
// tab and line ends, U+FFFE, U+FFFF), which would leave a part that no
// reader opens.
std::string xml_chars_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') continue;
    if (b == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

struct Edit {
  size_t at;
  size_t remove;
  std::string insert;
};

// Where the start tag whose name begins at `name_at` ends: the offset of its
// '>', and whether it closes itself ("/>").
std::pair<size_t, bool> start_tag_end(std::string_view src, size_t name_at) {
  char quote = 0;
  for (size_t i = name_at; i < src.size(); ++i) {
    char c = src[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return {i, i > name_at && src[i - 1] == '/'};
    }
  }
  return {src.size(), false};
}

struct Walk {
  std::string_view src;
  std::string_view unit, text;
  std::vector<std::string> units;
  std::vector<size_t> stack;
  int depth = 0;
  // Writing only: the replacement of each unit, whether it was written yet,
  // and the edits in source order.
  bool writing = false;
  std::vector<const std::string*> plan;
  std::vector<bool> written;
  size_t next_unit = 0;
  std::vector<Edit> edits;

  const std::string* pending_replacement() const {
    if (stack.empty()) return nullptr;
    size_t u = stack.back();
    return u < plan.size() && plan[u] && !written[u] ? plan[u] : nullptr;
  }
  bool has_replacement() const { return !stack.empty() && stack.back() < plan.size() && plan[stack.back()]; }

  void visit(pugi::xml_node root) {
    walk_xml(root, [&](pugi::xml_node n) { return enter(n); }, [&](pugi::xml_node n) { leave(n); });
  }

  // Before an element's children; false for empty elements and all else
  // (CDATA and comments add nothing).
  bool enter(pugi::xml_node el) {
    if (el.type() == pugi::node_pcdata) pcdata(el);
    if (el.type() != pugi::node_element) return false;
    std::string_view name = el.name();
    ptrdiff_t at = el.offset_debug();
    bool self_closing = false;
    size_t tag_end = 0;
    if (at >= 0) std::tie(tag_end, self_closing) = start_tag_end(src, static_cast<size_t>(at));
    if (self_closing) return false;  // an empty element changes nothing
    if (name == unit) {
      if (writing) {
        stack.push_back(next_unit++);
      } else {
        stack.push_back(units.size());
        units.emplace_back();
      }
    }
    if (name == text) {
      ++depth;
      if (writing && pending_replacement() && !el.attribute("xml:space") && at >= 0)
        edits.push_back({tag_end, 0, " xml:space=\"preserve\""});
    }
    return true;
  }

  void leave(pugi::xml_node el) {
    std::string_view name = el.name();
    if (name == text && depth > 0) --depth;
    if (name == unit && !stack.empty()) stack.pop_back();
  }

  void pcdata(pugi::xml_node node) {
    if (depth <= 0 || stack.empty()) return;
    const char* v = node.value();
    std::string_view raw(v, std::strlen(v));
    if (!writing) {
      append_resolved(units[stack.back()], raw);
      return;
    }
    if (!has_replacement()) return;
    ptrdiff_t at = node.offset_debug();
    if (at < 0) return;
    size_t u = stack.back();
    std::string insert;
    if (!written[u]) {
      insert = escape_chars(xml_chars_only(*plan[u]), "&<>'\"");
      written[u] = true;
    }
    edits.push_back({static_cast<size_t>(at), raw.size(), std::move(insert)});
  }
};

}  // namespace

void append_resolved(std::string& out, std::string_view raw) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) break;
    size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) break;
    out.append(raw, pos, amp - pos);
    out += resolve_ref(raw.substr(amp + 1, semi - amp - 1));
    pos = semi + 1;
  }
  out.append(raw, pos);
}

bool xml_empty_element(std::string_view src, ptrdiff_t name_at) {
  return name_at >= 0 && start_tag_end(src, static_cast<size_t>(name_at)).second;
}

Result<XmlUnits> xml_units(std::string_view xml, std::string_view unit, std::string_view text, TextCursor* cursor) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kParse, pugi::encoding_utf8);
  if (!parsed) return Err("xml: {} at position {}", parsed.description(), parsed.offset);

  Walk w{xml, unit, text};
  w.visit(doc);
  XmlUnits out;
  out.units = std::move(w.units);
  if (!cursor) return out;

  Walk r{xml, unit, text};
  r.writing = true;
  r.plan.resize(out.units.size(), nullptr);
  r.written.resize(out.units.size(), false);
  for (size_t i = 0; i < out.units.size(); ++i)
    if (translatable(out.units[i])) {
      r.plan[i] = cursor->take();
      // A unit given back its own text keeps its runs and their formatting.
      if (r.plan[i] && *r.plan[i] == out.units[i]) r.plan[i] = nullptr;
    }
  r.visit(doc);

  out.xml.reserve(xml.size() + xml.size() / 4);
  size_t copied = 0;
  for (const Edit& e : r.edits) {
    out.xml.append(xml, copied, e.at - copied);
    out.xml += e.insert;
    copied = e.at + e.remove;
  }
  out.xml.append(xml, copied);
  return out;
}

}  // namespace docs
