/*
 * Runs one blocking libcurl transfer per fetch() call and turns its outcome into a Response or an
 * error message. While curl performs, it calls the header, body and progress callbacks, which
 * share one Transfer on fetch()'s stack. A callback that wants to end the transfer sets a flag
 * there and returns a failing value, and fetch() reads the flags afterwards to choose the message.
 * The two URL helpers at the end stand apart and use curl's own URL parser.
 */
#include "util/http.h"
#include "util/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace http {

namespace {

// Runs once per process, before the first easy handle is made, even when several threads call
// fetch() together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrows fetch()'s request and response. The flags are needed because curl reports an abort from
// a callback only as a general failure, without the reason.
struct Transfer {
  const Request* req;
  Response* res;
  bool stopped = false;
  CURL* curl = nullptr;
  bool response_seen = false;
  bool headers_ended = false;  // the last response's header block was complete
  uint64_t body_bytes = 0;
  bool too_large = false;
};

// The caller's look at the final response, once, when its headers are
// complete (or at the first body byte, whichever comes first); false stops.
bool answer_seen(Transfer* t) {
  if (t->response_seen) return true;
  // Set before the callback runs, so the end of the headers and the first body byte cannot both
  // trigger it.
  t->response_seen = true;
  if (!t->req->on_response) return true;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->res->status);
  curl_off_t cl = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  // curl gives -1 for an unknown length, and content_length then stays empty, distinct from a real
  // length of 0.
  if (cl >= 0) t->res->content_length = static_cast<uint64_t>(cl);
  if (!t->req->on_response(*t->res)) {
    t->stopped = true;
    return false;
  }
  return true;
}

// Returning any count other than len makes curl abort the transfer, so each refusal returns 0
// after setting its flag.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->cancel && t->req->cancel->load()) {
    t->stopped = true;
    return 0;
  }
  if (!answer_seen(t)) return 0;
  // Counted before delivery, so the piece that crosses the cap is dropped whole: with a cap of 10
  // and two pieces of 6, the first is delivered and the second, reaching 12, ends the transfer.
  t->body_bytes += len;
  if (t->req->max_body_bytes && t->body_bytes > t->req->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
  } else {
    t->res->body.append(data, len);
  }
  return len;
}

// curl passes one complete header line per call, including the status line and the blank line that
// closes the block.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->res->headers.clear();  // a new response (after a redirect or 100-continue)
    t->headers_ended = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    t->headers_ended = true;
    // The end of one response's headers: the final one is answered now, so
    // a body that breaks before its first byte still counts as answered.
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    // Mirrors when curl goes on to another request: a redirect status without a Location header
    // has nowhere to go, so it counts as the final response.
    const bool followed = t->req->follow_redirects && (code == 301 || code == 302 || code == 303 || code == 307 ||
                                                       code == 308) && t->res->header("location").has_value();
    if (!interim && !followed && !answer_seen(t)) return 0;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  // Names are lowered here because Response::header() compares against a lowered name.
  // "Content-Type: text/html\r\n" is stored as "content-type" and "text/html".
  std::string name = util::ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t->res->headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

// curl calls this also while no data moves, so a raised cancel flag is noticed even when the peer
// is silent; on_write sees it only when a piece arrives. A nonzero return aborts.
int on_xfer(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->cancel && t->req->cancel->load()) {
    t->stopped = true;
    return 1;
  }
  if (t->req->on_progress && dlnow > 0) t->req->on_progress(static_cast<uint64_t>(dlnow), static_cast<uint64_t>(dltotal));
  return 0;
}

}  // namespace

// When a header was sent more than once, the first one to arrive is returned.
std::optional<std::string> Response::header(std::string_view name) const {
  std::string n = util::ascii_lower(name);
  for (auto& [k, v] : headers)
    if (k == n) return v;
  return std::nullopt;
}

Result<Response> fetch(const Request& req) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Err("could not start an HTTP transfer");
  CURL* c = curl.get();
  Response res;
  Transfer t{&req, &res};
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // several threads run transfers.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.low_speed_secs > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, req.low_speed_secs);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xfer);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl calls the progress callback only when this is switched off, and cancelling a silent
  // transfer depends on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  curl_slist* headers = nullptr;
  // curl copies each string into the list, so the temporary may go at once. The list itself must
  // live until the transfer is over.
  for (auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for large bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = nullptr;
  if (!req.form.empty()) {
    mime = curl_mime_init(c);
    for (auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      // The explicit size lets a part contain zero bytes; curl takes its own copy of the data.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // The size is given because the body may contain zero bytes. curl does not copy this buffer,
    // so req.body must stay unchanged until the transfer returns. An empty POST or PUT still sends
    // a body of length 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
  // The body options above make curl send a POST, so a PUT gets its verb only from here.
  if (req.method != "GET" && req.method != "POST" && req.method != "HEAD")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Without this curl would wait for a body that a HEAD reply never carries.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  // The flags are tested before rc, since a callback's abort also sets rc and would otherwise
  // surface as curl's write error. The cap is rounded up to whole MiB: 1.5 MiB is reported as 2,
  // and a single byte as 1.
  if (t.too_large) return Err("reply larger than {} MiB", (req.max_body_bytes + (1 << 20) - 1) >> 20);
  if (t.stopped) return Err(kCancelled);
  if (rc != CURLE_OK) return Err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  // curl answers a connection closed inside the headers with what it read of
  // them and no error; that is no response.
  if (!t.headers_ended) return Err(kHeadersCut);
  // Read again here because answer_seen() fills these in only when the request has an on_response
  // callback.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  curl_off_t cl = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  if (cl >= 0) res.content_length = static_cast<uint64_t>(cl);
  return res;
}

std::string origin_of(std::string_view url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // Asks for the scheme's default when the URL names no port, so an https URL without one ends
    // in ":443" and compares equal to one that spells it out.
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (scheme && host && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https"))
      out = util::ascii_lower(std::string(scheme) + "://" + host + ":" + (port ? port : ""));
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Judges the text of the host alone, without a name lookup. A URL that does not parse is not
// loopback.
bool is_loopback_host(std::string_view url) {
  CURLU* u = curl_url();
  bool loop = false;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h = util::ascii_lower(host);
      // Only digits and dots may follow, so a host name that merely begins with "127." is not
      // taken for an address.
      bool dotted = std::all_of(h.begin(), h.end(), [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; });
      loop = h == "localhost" || h == "[::1]" || h == "::1" || (dotted && h.starts_with("127."));
    }
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loop;
}

}  // namespace http
