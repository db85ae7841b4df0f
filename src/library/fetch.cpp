// Web pages for documents and the library: one GET with the product's user
// agent and a 30-second limit, the body capped and decoded by its charset.
#include <gumbo.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "library/docs.h"
#include "library/tree_walk.h"
#include "util/http.h"
#include "util/http_status.h"
#include "util/text.h"

namespace docs {

namespace {

// Takes the text after "charset=" up to a semicolon, blank or tab, in lower case and without
// quotes: `text/html; Charset="Big5"; a=b` gives big5. With no charset, or a blank right after the
// equals sign, the result is empty and page_encoding turns to the page's own bytes.
std::string charset_of(std::string_view content_type) {
  std::string ct(content_type);
  std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string cs = ct.substr(at + 8);
  cs = cs.substr(0, cs.find_first_of("; \t"));
  std::erase(cs, '"');
  std::erase(cs, '\'');
  return cs;
}

// The sizes are compared first because std::equal reads b for the whole length of a. The casts to
// unsigned char matter for bytes above 0x7F, which std::tolower must not get as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `charset` is a name as page_encoding returns it, so the plain comparison with "utf-8" is enough.
// A body ICU fails to convert is read as UTF-8 instead, so the caller gets text and no error.
std::string decode_charset(const std::string& body, const std::string& charset) {
  if (charset == "utf-8") return util::encode_utf8(util::decode_utf8(body));
  UErrorCode err = U_ZERO_ERROR;
  // Three output bytes for each input byte covers a single-byte character that becomes a
  // three-byte one, such as the euro sign, 0x80 in windows-1252. ICU takes both sizes as int32_t,
  // so three times the body plus 16 has to fit in one.
  std::string out(body.size() * 3 + 16, '\0');
  int32_t len = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                             static_cast<int32_t>(body.size()), &err);
  if (U_FAILURE(err)) return util::encode_utf8(util::decode_utf8(body));
  out.resize(static_cast<size_t>(len));
  return out;
}

// The five characters HTML counts as whitespace; std::isspace would add the vertical tab.
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string lower_trimmed(std::string_view s) { return util::ascii_lower(util::trim_any(s, " \t\n\f\r")); }

// A charset label as browsers read it, as the name of an ICU converter;
// empty when it names none. Latin-1 and ASCII labels mean windows-1252 on
// the web (pages labelled so hold euros and curly quotes in 0x80-0x9F).
std::string encoding_for(std::string_view label) {
  std::string l = lower_trimmed(label);
  if (l.empty()) return {};
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"utf-8", "utf-8"}, {"utf8", "utf-8"}, {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"},
      {"unicode20utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
      {"windows-1252", "windows-1252"}, {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"},
      {"cp1252", "windows-1252"}, {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"},
      {"ibm819", "windows-1252"}, {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"},
      {"iso8859-1", "windows-1252"}, {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"},
      {"iso_8859-1:1987", "windows-1252"}, {"l1", "windows-1252"}, {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"}, {"x-cp1252", "windows-1252"},
      {"iso-8859-9", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
      {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"iso-ir-148", "windows-1254"},
      {"csisolatin5", "windows-1254"}, {"l5", "windows-1254"}, {"latin5", "windows-1254"},
      {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"}, {"iso885911", "windows-874"},
      {"tis-620", "windows-874"}, {"dos-874", "windows-874"},
      {"gb2312", "GBK"}, {"gbk", "GBK"}, {"x-gbk", "GBK"}, {"chinese", "GBK"}, {"csgb2312", "GBK"},
      {"euc-kr", "windows-949"}, {"ks_c_5601-1987", "windows-949"}, {"korean", "windows-949"},
      {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
      {"x-user-defined", "windows-1252"},
  };
  // The table goes before ICU, which knows iso-8859-1 as a converter of its own and would map
  // 0x80-0x9F to control characters.
  for (auto [name, enc] : kAliases)
    if (name == l) return std::string(enc);
  UErrorCode err = U_ZERO_ERROR;
  // Opened just to learn whether ICU knows the label, then closed; decode_charset later passes the
  // same name to ucnv_convert.
  UConverter* conv = ucnv_open(l.c_str(), &err);
  if (U_FAILURE(err) || !conv) return {};
  ucnv_close(conv);
  return l;
}

// One attribute of a tag at `i` as the prescan reads it; none at the tag's end.
std::optional<std::pair<std::string, std::string>> prescan_attribute(std::string_view s, size_t& i) {
  while (i < s.size() && (html_space(s[i]) || s[i] == '/')) ++i;
  // `i` stays on the '>', so the caller decides how to step over it.
  if (i >= s.size() || s[i] == '>') return std::nullopt;
  std::string name, value;
  // An '=' ends a name but may begin one, so each call that gets this far moves forward and the
  // callers' loops end.
  while (i < s.size() && s[i] != '>' && !html_space(s[i]) && s[i] != '/' && (s[i] != '=' || name.empty()))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++])));
  while (i < s.size() && html_space(s[i])) ++i;
  // An attribute without a value; `i` already stands on whatever follows the blanks.
  if (i >= s.size() || s[i] != '=') return std::pair{name, value};
  ++i;
  while (i < s.size() && html_space(s[i])) ++i;
  if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
    char q = s[i++];
    size_t end = s.find(q, i);
    // An unclosed quote takes the rest of the input and leaves `i` one past s.size(). Callers must
    // therefore compare `i` with the size before they index or call substr, which throws beyond
    // the end.
    if (end == std::string_view::npos) end = s.size();
    value = s.substr(i, end - i);
    i = end + 1;
  } else {
    while (i < s.size() && !html_space(s[i]) && s[i] != '>') value += s[i++];
  }
  return std::pair{name, value};
}

std::optional<std::pair<size_t, size_t>> charset_in(std::string_view v);

// The charset a page declares in a <meta> among its first bytes, the way
// browsers prescan them; empty when none is found.
std::string prescan_encoding(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i).starts_with("<!--")) {
      // The search starts at the comment's own dashes, so "<!-->" is a complete comment of five
      // characters.
      size_t end = s.find("-->", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 3;
      continue;
    }
    std::string_view rest = s.substr(i);
    // The character after the name must be a space or slash, so "<metadata" is no match; the size
    // test keeps rest[5] in range.
    bool meta = rest.size() > 5 && iequals(rest.substr(0, 5), "<meta") && (html_space(rest[5]) || rest[5] == '/');
    if (meta) {
      i += 5;
      std::string charset;
      bool pragma = false, has_content_charset = false;
      std::set<std::string> seen;
      while (auto attr = prescan_attribute(s, i)) {
        auto& [name, value] = *attr;
        // When an attribute is repeated, the first one counts.
        if (!seen.insert(name).second) continue;
        if (name == "http-equiv" && lower_trimmed(value) == "content-type") {
          pragma = true;
        } else if (name == "content" && charset.empty()) {
          if (auto cs = charset_in(value)) {
            charset = value.substr(cs->first, cs->second);
            has_content_charset = true;
          }
        } else if (name == "charset") {
          // A charset attribute replaces a charset found in `content`, and needs no http-equiv
          // beside it.
          charset = value;
          has_content_charset = false;
        }
      }
      if (!charset.empty() && (!has_content_charset || pragma)) {
        std::string enc = encoding_for(charset);
        // The tag was just matched byte by byte as ASCII, which UTF-16 text would not allow, so
        // such a label cannot be true.
        if (enc.starts_with("UTF-16")) enc = "utf-8";
        // A label that names no converter does not end the scan; a later meta may still supply
        // one.
        if (!enc.empty()) return enc;
      }
      continue;
    }
    bool tag = rest.size() > 1 && (std::isalpha(static_cast<unsigned char>(rest[1])) ||
                                  (rest[1] == '/' && rest.size() > 2 && std::isalpha(static_cast<unsigned char>(rest[2]))));
    if (rest.starts_with('<') && tag) {
      while (i < s.size() && !html_space(s[i]) && s[i] != '>') ++i;
      // The attributes are read and dropped so that markup inside a quoted value, as in `<a
      // title="<meta charset=big5>">`, is not mistaken for a tag.
      while (prescan_attribute(s, i)) {
      }
      ++i;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
      size_t end = s.find('>', i);
      if (end == std::string_view::npos) return {};
      i = end + 1;
      continue;
    }
    ++i;
  }
  return {};
}

// The encoding of a page as browsers choose it: a byte order mark, else the
// charset the response names, else the one its first 1024 bytes declare,
// else UTF-8.
std::string page_encoding(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (body.starts_with("\xFE\xFF")) return "UTF-16BE";
  if (body.starts_with("\xFF\xFE")) return "UTF-16LE";
  // A response charset that encoding_for does not know counts as absent, and the page's own
  // declaration is tried next.
  if (std::string enc = encoding_for(charset_of(content_type)); !enc.empty()) return enc;
  if (std::string enc = prescan_encoding(body.substr(0, 1024)); !enc.empty()) return enc;
  return "utf-8";
}

bool is_utf8_name(std::string_view cs) { return iequals(cs, "utf-8") || iequals(cs, "utf8"); }

// Replaces `len` bytes at offset `at` of the source page with `text`, which may differ in length.
struct Edit {
  size_t at, len;
  std::string text;
};

// The charset named in a content-type value ("text/html; charset=x") as
// an [offset, length) range of `v`, or none.
std::optional<std::pair<size_t, size_t>> charset_in(std::string_view v) {
  // Lowercasing byte by byte keeps the length, so an offset found in the copy holds in `v`. For
  // "text/html; charset=big5" the word is at 11, the '=' at 18, and the result is {19, 4}.
  std::string lower(v);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = lower.find("charset");
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + 7;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i >= v.size() || v[i] != '=') return std::nullopt;
  ++i;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i < v.size() && (v[i] == '"' || v[i] == '\'')) ++i;
  size_t end = i;
  while (end < v.size() && v[end] != ';' && v[end] != '"' && v[end] != '\'' && v[end] != ' ' && v[end] != '\t') ++end;
  if (end == i) return std::nullopt;
  return std::pair{i, end - i};
}

// `base` must be the start of the very buffer that was parsed, because gumbo's original_value
// pointers point into it and the offsets are differences from it. A byte order mark skipped by
// parse_html is thus still counted.
std::vector<Edit> meta_edits(const GumboNode* root, const char* base) {
  std::vector<Edit> out;
  auto enter = [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return true;
    if (node->type != GUMBO_NODE_ELEMENT) return false;
    if (node->v.element.tag != GUMBO_TAG_META) return true;
    const GumboVector& attrs = node->v.element.attributes;
    const GumboAttribute* content = nullptr;
    bool content_type = false;
    for (unsigned i = 0; i < attrs.length; ++i) {
      auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
      std::string_view name = a->name;
      const GumboStringPiece& raw = a->original_value;
      if (name == "charset" && raw.data && raw.length > 0 && !is_utf8_name(a->value)) {
        // The value as written, quotes included, gives way to the same quotes around utf-8.
        std::string_view v(raw.data, raw.length);
        std::string q = v.front() == '"' || v.front() == '\'' ? std::string(1, v.front()) : "";
        out.push_back({static_cast<size_t>(raw.data - base), raw.length, q + "utf-8" + q});
      } else if (name == "http-equiv" && iequals(a->value, "content-type")) {
        content_type = true;
      } else if (name == "content") {
        content = a;
      }
    }
    if (content_type && content && content->original_value.data) {
      // Searches the raw value, not the decoded one, so the range maps straight to source bytes;
      // the opening quote is part of `v` and of the offsets.
      std::string_view v(content->original_value.data, content->original_value.length);
      if (auto cs = charset_in(v); cs && !is_utf8_name(v.substr(cs->first, cs->second)))
        out.push_back({static_cast<size_t>(v.data() - base) + cs->first, cs->second, "utf-8"});
    }
    return true;
  };
  walk_html(root, enter, [](const GumboNode*) {});
  return out;
}

}  // namespace

// The text is already UTF-8 here, so a meta still naming the old encoding would mislead the next
// reader. Splicing changes those names and leaves the other bytes as they are.
std::string declare_utf8(std::string html) {
  auto parsed = parse_html(html);
  if (!parsed) return html;  // refused as too deep: the reader of the page says so
  std::vector<Edit> edits = meta_edits((*parsed)->document, html.data());
  // The tree points into `html`, so it is dropped before the string changes; the edits hold
  // offsets and their own text.
  parsed->reset();
  // From the end, so earlier offsets stay valid.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  for (const Edit& e : edits)
    if (e.at + e.len <= html.size()) html.replace(e.at, e.len, e.text);
  return html;
}

std::string decode_page_body(const http::Response& res) {
  return decode_charset(res.body, page_encoding(res.body, res.header("content-type").value_or("")));
}

Result<http::Response> get_page(const std::string& url) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "Mozilla/5.0 (Macintosh) Parlavo"}};
  req.timeout = std::chrono::seconds(30);
  std::string body;
  bool too_big = false;
  req.on_body = [&](std::string_view piece) {
    // Tested before appending, so the body cannot pass the cap even briefly; a page of exactly
    // kMaxPageBytes is accepted.
    if (body.size() + piece.size() > kMaxPageBytes) {
      too_big = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto res = http::fetch(req);
  // Comes before the check of `res`, so an oversized page gets this message whatever fetch
  // returned after the callback refused a piece.
  if (too_big) return Err("fetch: the page is larger than {} MiB", kMaxPageBytes >> 20);
  if (!res) return Err("fetch: {}", res.error());
  res->body = std::move(body);
  return res;
}

Result<Page> fetch_page(const std::string& url) {
  http::Response res = TRY(get_page(url));
  // get_page hands back a response of any status; here just 200 to 299 make a page.
  if (res.status < 200 || res.status > 299) return Err("fetch {}: HTTP {}", url, http::status_text(res.status));
  Page page;
  // Kept as the server sent it, so its charset may still name the old encoding although the body
  // below is UTF-8.
  page.content_type = res.header("content-type").value_or("");
  page.body = declare_utf8(decode_page_body(res));
  return page;
}

}  // namespace docs
