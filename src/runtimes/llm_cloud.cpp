// The cloud writer: one streamed request to the Anthropic Messages API or to
// an OpenAI-compatible chat-completions service, read as server-sent events.
#include <chrono>
#include <cstdlib>
#include <optional>

#include "runtimes/llm.h"
#include "util/http.h"
#include "util/http_status.h"
#include "util/sse.h"
#include "util/text.h"

namespace llm {

namespace {

constexpr std::string_view kAnthropic = "https://api.anthropic.com";
constexpr auto kLimit = std::chrono::seconds(300);
constexpr size_t kErrorChars = 300;

std::string drop_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A string member of an object, or none.
const std::string* string_at(const util::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const std::string* anthropic_text(const util::Json& ev) {
  auto type = string_at(ev, "type");
  if (!type || *type != "content_block_delta") return nullptr;
  auto delta = ev.find("delta");
  return delta == ev.end() ? nullptr : string_at(*delta, "text");
}

const std::string* openai_text(const util::Json& ev) {
  if (!ev.is_object()) return nullptr;
  auto choices = ev.find("choices");
  if (choices == ev.end() || !choices->is_array() || choices->empty()) return nullptr;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  auto delta = first.find("delta");
  return delta == first.end() ? nullptr : string_at(*delta, "content");
}

// The message of an event that reports a failure after the 200: the
// OpenAI form {"error":{"message":…}} and the Messages API's
// {"type":"error","error":{"type":…,"message":…}}.
std::optional<std::string> event_error(const util::Json& ev) {
  if (!ev.is_object()) return std::nullopt;
  auto it = ev.find("error");
  if (it == ev.end() || it->is_null()) return std::nullopt;
  if (auto message = string_at(*it, "message")) return *message;
  if (it->is_string()) return it->get<std::string>();
  return util::dump_json(*it);
}

// A key the service echoed back is masked, so it never reaches a message or
// a log.
std::string mask_key(std::string text, std::string_view api_key) {
  if (api_key.size() >= 4)
    for (size_t at; (at = text.find(api_key)) != std::string::npos;) text.replace(at, api_key.size(), "***");
  return text;
}

// The first characters of an error body, lossily decoded.
std::string error_excerpt(const std::string& body, std::string_view api_key) {
  std::u32string chars = util::decode_utf8(body);
  if (chars.size() > kErrorChars) chars.resize(kErrorChars);
  return mask_key(util::encode_utf8(chars), api_key);
}

bool header_safe(std::string_view v) { return v.find_first_of("\r\n", 0) == std::string_view::npos && v.find('\0') == std::string_view::npos; }

}  // namespace

std::string anthropic_base() {
  if (const char* v = std::getenv("PARLAVO_ANTHROPIC_BASE"); v && *v) {
    std::string s = drop_trailing_slashes(v);
    if (!s.empty()) return s;
  }
  return std::string(kAnthropic);
}

Result<std::string> cloud_stream(const CloudCfg& cfg, std::string_view system, std::string_view user,
                                 uint32_t max_tokens, const Cancel& cancel, const OnText& on_text) {
  // Pasted keys often carry white space at their ends; a blank key sends no
  // key header at all.
  const std::string_view key = util::trim(cfg.api_key);
  // A key with a line break would add headers of its own to the request.
  if (!header_safe(key)) return Err("Cloud writer: the API key holds a line break");
  const bool anthropic = cfg.provider == "anthropic";

  http::Request req;
  req.method = "POST";
  req.timeout = kLimit;
  req.low_speed_secs = 0;  // a model may think for long; the 300 s bound the wait
  // The key is for this address only; a redirect could carry it elsewhere.
  req.follow_redirects = false;
  req.cancel = cancel;
  util::Json body = util::Json::object();
  body["model"] = cfg.model;
  if (anthropic) {
    req.url = anthropic_base() + "/v1/messages";
    if (!key.empty()) req.headers.emplace_back("x-api-key", key);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
    body["system"] = system;
    body["max_tokens"] = max_tokens;
    body["stream"] = true;
    body["messages"] = util::Json::array({{{"role", "user"}, {"content", user}}});
  } else {
    req.url = fmt::format("{}/chat/completions", drop_trailing_slashes(cfg.base_url));
    if (!key.empty()) req.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
    body["max_tokens"] = max_tokens;
    body["temperature"] = 0.6;
    body["stream"] = true;
    body["messages"] = util::Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}});
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = util::dump_json(body);

  long status = 0;
  bool streaming = false;   // headers in, body arriving
  std::string error_body;   // of a refused request
  std::string answer;
  std::optional<std::string> failed;  // an error event's message
  sse::DataLines lines;
  req.on_response = [&](const http::Response& r) {
    status = r.status;
    streaming = true;
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    if (cancel && cancel->load()) return false;
    if (status < 200 || status > 299) {
      if (error_body.size() < 64 * 1024) error_body.append(chunk);
      return true;
    }
    auto fed = lines.feed(chunk, [&](std::string_view payload) {
      if (failed || payload == "[DONE]") return;
      auto ev = util::Json::parse(payload, nullptr, false);
      if (ev.is_discarded()) return;
      if ((failed = event_error(ev))) return;
      const std::string* text = anthropic ? anthropic_text(ev) : openai_text(ev);
      if (!text || text->empty()) return;
      answer += *text;
      if (on_text) on_text(answer);
    });
    if (!fed && !failed) failed = fed.error();
    return !failed;  // the generation ended with the error
  };

  auto res = http::fetch(req);
  if (failed) return Err("Cloud writer: {}", mask_key(*failed, key));
  if (!res && cancel && cancel->load()) return std::string(util::trim(answer));
  if (!res && !streaming) return Err("Cloud writer: {}", res.error());
  if (res) status = res->status;
  if (status < 200 || status > 299)
    return Err("Cloud writer: HTTP {}: {}", http::status_text(status), error_excerpt(error_body, key));
  if (!res) return Err("Cloud writer: {}", res.error());  // the stream broke
  return std::string(util::trim(answer));
}

}  // namespace llm
