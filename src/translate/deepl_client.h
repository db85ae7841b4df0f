// What every DeepL request shares: the language codes, the base URL for a
// key (or PARLAVO_DEEPL_BASE), and a client that carries the key only to
// that base.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.h"
#include "util/json.h"
#include "util/result.h"

namespace commands {

// The DeepL code of an English language name (exact, case-sensitive), or
// none outside the thirteen names DeepL serves here.
std::optional<std::string_view> deepl_source_code(std::string_view language);
// As the source code, with a region for English, Chinese and Portuguese.
std::optional<std::string_view> deepl_target_code(std::string_view language);

// PARLAVO_DEEPL_BASE verbatim when set; else the Free API for a key ending
// in ":fx" (trailing white space ignored), the Pro API otherwise.
std::string deepl_base(std::string_view api_key);

// The glossary (version 3) base: the first "/v2" of the base's path turned
// into "/v3"; a base without one is used unchanged.
std::string deepl_v3_base(std::string_view base);

// "EN-US" -> "en": the code before its first "-", lower case.
std::string glossary_lang(std::string_view code);

// An HTTP client bound to one DeepL base: every request carries the key,
// follows no redirect, and goes nowhere but that base's origin.
class DeeplClient {
 public:
  DeeplClient(std::string api_key, std::string origin, std::chrono::seconds timeout)
      : api_key_(std::move(api_key)), origin_(std::move(origin)), timeout_(timeout) {}

  // A transport failure is the HTTP library's message; any status is a Response.
  Result<http::Response> get(std::string url) const;
  Result<http::Response> del(std::string url) const;
  Result<http::Response> post_json(std::string url, const util::Json& body) const;

  // The same client with another time limit for the whole request.
  DeeplClient with_timeout(std::chrono::seconds timeout) const {
    DeeplClient c = *this;
    c.timeout_ = timeout;
    return c;
  }

 private:
  Result<http::Response> send(http::Request req) const;

  std::string api_key_;  // sent exactly as the caller gave it
  std::string origin_;   // of the base: where the key may go
  std::chrono::seconds timeout_;
};

// Errors: "API key contains invalid characters" for a key with a control
// byte; a plain-http base that is not a loopback address is refused.
Result<DeeplClient> deepl_client(std::string_view api_key, std::string_view base, std::chrono::seconds timeout);

// A status DeepL may answer differently a moment later (rate limit,
// overload, a gateway's time-out): never remembered as a refusal.
bool transient_status(long status);

// "{code} {reason}", with DeepL's own 456 named ("456 Quota Exceeded").
std::string deepl_status_text(long status);

}  // namespace commands
