// What every request to the user's OpenAI-compatible server shares: the
// process-wide options, the client built from them (time limit, API key),
// the merge of the options into a chat body, and model resolution.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/http.h"
#include "util/json.h"
#include "util/result.h"

namespace commands {

// The user's server options, as the settings page sends them.
struct VllmOptions {
  std::string api_key;                   // trimmed, when not empty: the bearer token
  std::optional<float> temperature;      // replaces the request's temperature
  std::optional<float> top_p;            // adds top_p
  std::optional<uint32_t> max_tokens;    // replaces max_tokens when > 0 (summaries excepted)
  std::optional<uint64_t> timeout_secs;  // whole-request limit when > 0, else the caller's default
  std::string system_prompt;             // when not blank, the translation's system prompt
  std::optional<util::Json> extra_body;  // an object written over every chat body, last

  // An object (every key optional, unknown keys ignored) or an array of the
  // values in field order.
  static Result<VllmOptions> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:commands::VllmOptions";
};

// The process-wide options: empty until the first set_vllm_options.
class VllmOptionsStore {
 public:
  // A copy; the defaults when nothing was stored or the store is poisoned.
  VllmOptions get() const;
  // Replaces the record whole.
  Status set(VllmOptions opts);

 private:
  mutable std::shared_mutex m_;
  std::optional<VllmOptions> opts_;
  std::atomic<bool> poisoned_{false};
};

extern VllmOptionsStore VLLM_OPTIONS;

VllmOptions vllm_options();

// Refuses an extraBody that is not an object, keeping the stored record.
Status set_vllm_options(VllmOptions opts);

// Writes temperature, top_p, max_tokens (when > 0) and then the extra body's
// keys into a chat request body.
void apply_vllm_options(util::Json& body);

// A transport failure; `in_body` once the response's headers had arrived, so
// callers can tell a lost reply from an unreadable one, with their status.
struct SendError {
  std::string message;
  bool in_body = false;
  long status = 0;  // 0 while no response had arrived
};

// How much of a response its caller reads: a skipped body is left unread
// (the transfer stops at the headers) and answered as empty.
enum class BodyRead { always, on_success, never };

// An HTTP client bound to the options of the moment it was built.
class VllmClient {
 public:
  VllmClient(std::chrono::seconds timeout, std::optional<std::string> authorization)
      : timeout_(timeout), authorization_(std::move(authorization)) {}

  // Sends with the client's time limit and Authorization header.
  std::expected<http::Response, SendError> send(http::Request req, BodyRead read = BodyRead::always) const;
  std::expected<http::Response, SendError> get(std::string url, BodyRead read = BodyRead::always) const;
  std::expected<http::Response, SendError> post_json(std::string url, const util::Json& body) const;

  std::chrono::seconds timeout() const { return timeout_; }

 private:
  std::chrono::seconds timeout_;
  std::optional<std::string> authorization_;  // "Bearer {key}"
};

// A client with `timeoutSecs` or else `default_secs`, carrying the API key.
// "API key contains invalid characters" for a key with a control byte.
Result<VllmClient> vllm_client(uint64_t default_secs);

// The API key belongs to the translation server: its base URL is noted each
// time a translation request names it, and a client for another service
// carries the key only when that service has the same base.
void note_translation_base(std::string_view base);
Result<VllmClient> vllm_client_for(uint64_t default_secs, std::string_view base);

// The user's model when not blank (unchanged), else the first id the
// server lists at "{base}/models".
Result<std::string> resolve_vllm_model(const VllmClient& client, std::string_view base, std::string_view model);

// A status a reply is refused with (0, no response yet, is none).
bool is_error_status(long status);
// "HTTP {code} {reason}: {body}", the text of a refused request.
std::string status_error(long status, std::string_view body);

// A server's JSON reply. Lenient where the user's server may be: a repeated
// key keeps its last value.
Result<util::Json> parse_reply(std::string_view body);

}  // namespace commands
