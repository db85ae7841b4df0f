// Web pages for documents and the library: one GET with the product's user
// agent and a 30-second limit, the body capped and decoded by its charset.
#include <unicode/ucnv.h>

#include <algorithm>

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

}  // namespace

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
  page.body = decode_page_body(res);
  return page;
}

}  // namespace docs
