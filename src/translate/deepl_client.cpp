#include "translate/deepl_client.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "util/http_status.h"
#include "util/text.h"

namespace commands {

namespace {

constexpr std::string_view kFreeBase = "https://api-free.deepl.com/v2";
constexpr std::string_view kProBase = "https://api.deepl.com/v2";
constexpr uint64_t kMaxReplyBytes = uint64_t(16) << 20;

struct Codes {
  std::string_view name, source, target;
};

constexpr std::array<Codes, 13> kCodes{{
    {"English", "EN", "EN-US"},
    {"Vietnamese", "VI", "VI"},
    {"Chinese", "ZH", "ZH-HANS"},
    {"Japanese", "JA", "JA"},
    {"Korean", "KO", "KO"},
    {"French", "FR", "FR"},
    {"German", "DE", "DE"},
    {"Spanish", "ES", "ES"},
    {"Portuguese", "PT", "PT-BR"},
    {"Russian", "RU", "RU"},
    {"Italian", "IT", "IT"},
    {"Arabic", "AR", "AR"},
    {"Thai", "TH", "TH"},
}};

const Codes* codes_of(std::string_view language) {
  for (const auto& c : kCodes)
    if (c.name == language) return &c;
  return nullptr;
}

}  // namespace

std::optional<std::string_view> deepl_source_code(std::string_view language) {
  if (auto* c = codes_of(language)) return c->source;
  return std::nullopt;
}

std::optional<std::string_view> deepl_target_code(std::string_view language) {
  if (auto* c = codes_of(language)) return c->target;
  return std::nullopt;
}

std::string deepl_base(std::string_view api_key) {
  if (const char* env = std::getenv("PARLAVO_DEEPL_BASE"); env && util::valid_utf8(env)) return env;
  return std::string(util::trim(api_key).ends_with(":fx") ? kFreeBase : kProBase);
}

std::string deepl_v3_base(std::string_view base) {
  // Only the path may change: a host such as "v2.example" stays as it is,
  // so the key never travels to a host the user did not name.
  size_t path = 0;
  if (size_t scheme = base.find("://"); scheme != std::string_view::npos) {
    path = base.find('/', scheme + 3);
    if (path == std::string_view::npos) return std::string(base);
  }
  std::string out(base);
  if (size_t at = out.find("/v2", path); at != std::string::npos) out.replace(at, 3, "/v3");
  return out;
}

std::string glossary_lang(std::string_view code) {
  std::string out(code.substr(0, code.find('-')));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool transient_status(long status) { return status == 408 || status == 429 || status >= 500; }

std::string deepl_status_text(long status) {
  // DeepL's answer when the account's character quota is used up.
  if (status == 456) return "456 Quota Exceeded";
  return http::status_text(status);
}

Result<http::Response> DeeplClient::send(http::Request req) const {
  if (http::origin_of(req.url) != origin_) return Err("refusing to send the DeepL key outside {}", origin_);
  req.timeout = timeout_;
  req.connect_timeout = std::min<std::chrono::milliseconds>(timeout_, std::chrono::seconds(10));
  // A redirect could carry the key to another host.
  req.follow_redirects = false;
  // A translation or a glossary list is kilobytes; a peer that streams on
  // must not fill memory.
  req.max_body_bytes = kMaxReplyBytes;
  req.headers.emplace_back("Authorization", fmt::format("DeepL-Auth-Key {}", api_key_));
  return http::fetch(req);
}

Result<http::Response> DeeplClient::get(std::string url) const {
  return send({.method = "GET", .url = std::move(url)});
}

Result<http::Response> DeeplClient::del(std::string url) const {
  return send({.method = "DELETE", .url = std::move(url)});
}

Result<http::Response> DeeplClient::post_json(std::string url, const util::Json& body) const {
  return send({.method = "POST",
               .url = std::move(url),
               .headers = {{"Content-Type", "application/json"}},
               .body = util::dump_json(body)});
}

Result<DeeplClient> deepl_client(std::string_view api_key, std::string_view base, std::chrono::seconds timeout) {
  // A line break in the key would forge headers; like the server key, any
  // control byte but a tab is refused.
  for (unsigned char c : api_key)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return Err("API key contains invalid characters");
  std::string origin = http::origin_of(base);
  if (origin.empty()) return Err("Invalid DeepL base URL: {}", base);
  if (origin.starts_with("http://") && !http::is_loopback_host(base))
    return Err("DeepL base URL must use https unless it is a loopback address: {}", base);
  return DeeplClient(std::string(api_key), std::move(origin), timeout);
}

}  // namespace commands
