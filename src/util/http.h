// HTTP client on libcurl: http and https only (redirects too, at most 5),
// a connect timeout and a low-speed limit so a stalled peer cannot hang a
// caller, optional streaming of the body, and a cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body, in the order given.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                     // sent when not empty (or method is POST/PUT)
  std::vector<FormPart> form;           // multipart body instead of `body`
  std::chrono::milliseconds timeout{0};  // whole request; 0 = none
  std::chrono::milliseconds connect_timeout{10000};
  long low_speed_bytes = 1;             // abort below this rate ...
  long low_speed_secs = 60;             // ... for this long (0 = never)
  bool follow_redirects = true;
  // Streaming: each received piece of the body (then not kept in the
  // response); answering false stops the transfer with "cancelled".
  std::function<bool(std::string_view)> on_body;
  // Called with (received, total or 0) as the body arrives.
  std::function<void(uint64_t, uint64_t)> on_progress;
  // Called once the final response's status, headers and length are in
  // (when its headers are complete, so also for an empty or broken body),
  // before the first piece of the body; answering false stops the transfer
  // with "cancelled".
  std::function<bool(const Response&)> on_response;
  std::shared_ptr<std::atomic<bool>> cancel;  // raised: the transfer stops
  // A body (streamed or kept) longer than this ends the transfer with
  // "reply larger than {} MiB"; 0: no cap.
  uint64_t max_body_bytes = 0;
};

struct Response {
  long status = 0;
  Headers headers;  // names in lower case, in arrival order (final response only)
  std::string body;
  std::optional<uint64_t> content_length;

  std::optional<std::string> header(std::string_view name) const;
};

// Performs the request; a transport failure is curl's own message
// (e.g. "Couldn't connect to server"); an HTTP error status is a Response.
Result<Response> fetch(const Request& req);

// The message of a transfer stopped by on_body or the cancel flag.
inline constexpr const char* kCancelled = "cancelled";
// The message of a reply whose connection closed inside its headers.
inline constexpr const char* kHeadersCut = "Connection closed before the response headers were complete";

// "http://host:port" of a URL's origin, lower case, for checks that a secret
// goes only where it was configured for. Empty for anything but http(s).
std::string origin_of(std::string_view url);
// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view url);

}  // namespace http
