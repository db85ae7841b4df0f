#include "translate/vllm_client.h"

#include <algorithm>
#include <mutex>

#include "util/http_status.h"
#include "util/record.h"
#include "util/slot.h"
#include "util/text.h"

namespace commands {

VllmOptionsStore VLLM_OPTIONS;

namespace {

constexpr std::string_view kStruct = "struct VllmOptions";

constexpr util::Field<VllmOptions> kOptionFields[] = {
    util::read_only<&VllmOptions::api_key>("apiKey"),
    util::read_only<&VllmOptions::temperature>("temperature"),
    util::read_only<&VllmOptions::top_p>("topP"),
    util::read_only<&VllmOptions::max_tokens>("maxTokens"),
    util::read_only<&VllmOptions::timeout_secs>("timeoutSecs"),
    util::read_only<&VllmOptions::system_prompt>("systemPrompt"),
    util::read_only<&VllmOptions::extra_body>("extraBody"),
};

}  // namespace

Result<VllmOptions> VllmOptions::from_json(const util::Json& v) {
  // An array may stop early: missing trailing values keep their defaults, as missing keys do.
  return util::read_record(v, kOptionFields, {.expected = kStruct, .seq = util::RecordForm::Seq::at_least});
}

VllmOptions VllmOptionsStore::get() const {
  if (poisoned_) return {};
  std::shared_lock lk(m_);
  return opts_ ? *opts_ : VllmOptions{};
}

Status VllmOptionsStore::set(VllmOptions opts) {
  if (poisoned_) return Err(util::kPoisonedLock);
  std::unique_lock lk(m_);
  try {
    opts_ = std::move(opts);
  } catch (...) {
    // A half-replaced record must not be read as the user's options.
    poisoned_ = true;
    return Err(util::kPoisonedLock);
  }
  return Ok();
}

VllmOptions vllm_options() { return VLLM_OPTIONS.get(); }

Status set_vllm_options(VllmOptions opts) {
  if (opts.extra_body && !opts.extra_body->is_object()) return Err("Extra body must be a JSON object");
  return VLLM_OPTIONS.set(std::move(opts));
}

void apply_vllm_options(util::Json& body) {
  VllmOptions o = vllm_options();
  // A 32-bit option is written as the same value widened to 64 bits.
  if (o.temperature) body["temperature"] = static_cast<double>(*o.temperature);
  if (o.top_p) body["top_p"] = static_cast<double>(*o.top_p);
  if (o.max_tokens && *o.max_tokens > 0) body["max_tokens"] = static_cast<uint64_t>(*o.max_tokens);
  if (body.is_object() && o.extra_body && o.extra_body->is_object())
    for (const auto& [k, v] : o.extra_body->items()) body[k] = v;
}

std::expected<http::Response, SendError> VllmClient::send(http::Request req, BodyRead read) const {
  // The one time limit covers the whole exchange: a model may think for
  // minutes before its first byte, so no stall limit cuts in earlier.
  req.timeout = timeout_;
  req.connect_timeout = timeout_;
  req.low_speed_secs = 0;
  // An answer is at most a few thousand tokens; a server that streams on
  // must not fill memory.
  req.max_body_bytes = uint64_t(16) << 20;
  if (authorization_) req.headers.emplace_back("Authorization", *authorization_);
  // The status is kept as soon as the headers are in, so a body that then
  // breaks or stalls does not hide it.
  std::optional<http::Response> head;
  bool skipped = false;
  req.on_response = [&](const http::Response& r) {
    head = r;
    bool ok = r.status >= 200 && r.status <= 299;
    skipped = read == BodyRead::never || (read == BodyRead::on_success && !ok);
    return !skipped;
  };
  // The body is collected here so a failure after it began is told apart.
  bool in_body = false;
  std::string body;
  req.on_body = [&](std::string_view piece) {
    in_body = true;
    body.append(piece);
    return true;
  };
  auto r = http::fetch(req);
  if (!r && skipped) return std::move(*head);
  if (!r) return std::unexpected(SendError{std::move(r.error()), in_body || head.has_value(), head ? head->status : 0});
  r->body = std::move(body);
  return std::move(*r);
}

std::expected<http::Response, SendError> VllmClient::get(std::string url, BodyRead read) const {
  return send({.method = "GET", .url = std::move(url)}, read);
}

std::expected<http::Response, SendError> VllmClient::post_json(std::string url, const util::Json& body) const {
  return send({.method = "POST",
               .url = std::move(url),
               .headers = {{"Content-Type", "application/json"}},
               .body = util::dump_json(body)});
}

Result<VllmClient> vllm_client(uint64_t default_secs) {
  VllmOptions o = vllm_options();
  std::optional<std::string> auth;
  auto key = util::trim(o.api_key);
  if (!key.empty()) {
    for (unsigned char c : key)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Err("API key contains invalid characters");
    auth = fmt::format("Bearer {}", key);
  }
  uint64_t secs = o.timeout_secs && *o.timeout_secs > 0 ? *o.timeout_secs : default_secs;
  secs = std::min<uint64_t>(secs, 1'000'000'000);  // beyond any wait, and no overflow in milliseconds
  return VllmClient(std::chrono::seconds(secs), std::move(auth));
}

namespace {
std::mutex key_base_m;
std::string key_base;  // empty until a translation request ran
}  // namespace

void note_key_base(std::string_view base) {
  std::lock_guard lk(key_base_m);
  key_base = util::trim_any_end(base, "/");
}

Result<VllmClient> vllm_client_for(std::string_view base, uint64_t default_secs) {
  VllmClient client = TRY(vllm_client(default_secs));
  bool same;
  {
    std::lock_guard lk(key_base_m);
    same = !key_base.empty() && key_base == util::trim_any_end(base, "/");
  }
  if (same) return client;
  return VllmClient(client.timeout(), std::nullopt);
}

Result<std::string> resolve_vllm_model(const VllmClient& client, std::string_view base, std::string_view model) {
  if (!util::trim(model).empty()) return std::string(model);
  auto r = client.get(fmt::format("{}/models", base));
  if (!r) {
    if (is_error_status(r.error().status)) return Err(status_error(r.error().status, ""));
    if (r.error().in_body) return Err("Parse /models: {}", r.error().message);
    return Err("GET /models: {}", r.error().message);
  }
  auto j = parse_reply(r->body);
  if (j && j->is_object()) {
    auto data = j->find("data");
    if (data != j->end() && data->is_array() && !data->empty()) {
      const auto& first = (*data)[0];
      if (first.is_object())
        if (auto id = first.find("id"); id != first.end() && id->is_string()) return id->get<std::string>();
    }
  }
  // An error status still counts when its body lists a model; otherwise its
  // status and body say why there is none (a wrong key, a model loading).
  if (is_error_status(r->status)) return Err(status_error(r->status, r->body));
  if (!j) return Err("Parse /models: {}", j.error());
  return Err("No models available on vLLM endpoint");
}

bool is_error_status(long status) { return status != 0 && (status < 200 || status > 299); }

std::string status_error(long status, std::string_view body) {
  return fmt::format("HTTP {}: {}", http::status_text(status), body);
}

Result<util::Json> parse_reply(std::string_view body) {
  try {
    return util::Json::parse(body);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

}  // namespace commands
