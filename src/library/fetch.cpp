// Web pages for documents and the library: one GET with the product's user
// agent and a 30-second limit, the body capped and decoded by its charset.
#include <gumbo.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "library/docs.h"
#include "util/http.h"
#include "util/http_status.h"
#include "util/text.h"

namespace docs {

namespace {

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

std::string decode_charset(const std::string& body, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return util::encode_utf8(util::decode_utf8(body));
  UErrorCode err = U_ZERO_ERROR;
  std::string out(body.size() * 3 + 16, '\0');
  int32_t len = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                             static_cast<int32_t>(body.size()), &err);
  if (U_FAILURE(err)) return util::encode_utf8(util::decode_utf8(body));  // unknown charset: read as UTF-8
  out.resize(static_cast<size_t>(len));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_utf8_name(std::string_view cs) { return iequals(cs, "utf-8") || iequals(cs, "utf8"); }

struct Edit {
  size_t at, len;
  std::string text;
};

// The charset named in a content-type value ("text/html; charset=x") as
// an [offset, length) range of `v`, or none.
std::optional<std::pair<size_t, size_t>> charset_in(std::string_view v) {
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

void meta_edits(const GumboNode* node, const char* base, std::vector<Edit>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_META) {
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
      std::string_view v(content->original_value.data, content->original_value.length);
      if (auto cs = charset_in(v); cs && !is_utf8_name(v.substr(cs->first, cs->second)))
        out.push_back({static_cast<size_t>(v.data() - base) + cs->first, cs->second, "utf-8"});
    }
  }
  for (unsigned i = 0; i < children.length; ++i) meta_edits(static_cast<const GumboNode*>(children.data[i]), base, out);
}

}  // namespace

std::string declare_utf8(std::string html) {
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;
  size_t bom = utf8_bom_size(html);
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&opts, html.data() + bom, html.size() - bom),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (!parsed) return html;
  std::vector<Edit> edits;
  meta_edits(parsed->document, html.data(), edits);
  parsed.reset();
  // From the end, so earlier offsets stay valid.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  for (const Edit& e : edits)
    if (e.at + e.len <= html.size()) html.replace(e.at, e.len, e.text);
  return html;
}

std::string decode_page_body(const http::Response& res) {
  return decode_charset(res.body, charset_of(res.header("content-type").value_or("")));
}

Result<http::Response> get_page(const std::string& url) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "Mozilla/5.0 (Macintosh) Parlavo"}};
  req.timeout = std::chrono::seconds(30);
  std::string body;
  bool too_big = false;
  req.on_body = [&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxPageBytes) {
      too_big = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto res = http::fetch(req);
  if (too_big) return Err("fetch: the page is larger than {} MiB", kMaxPageBytes >> 20);
  if (!res) return Err("fetch: {}", res.error());
  res->body = std::move(body);
  return res;
}

Result<Page> fetch_page(const std::string& url) {
  http::Response res = TRY(get_page(url));
  if (res.status < 200 || res.status > 299) return Err("fetch {}: HTTP {}", url, http::status_text(res.status));
  Page page;
  page.content_type = res.header("content-type").value_or("");
  page.body = declare_utf8(decode_page_body(res));
  return page;
}

}  // namespace docs
