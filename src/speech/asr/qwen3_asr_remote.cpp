/*
 * Sends speech samples to a transcription server over HTTP and turns the reply into text and a
 * language. An object is obtained through connect, which cleans up the settings, fetches the
 * server's model list and settles on a model; later calls read that state and do not change it.
 * Each transcription encodes the samples as WAV, posts them in one of two request forms and passes
 * the reply text through split_header, which separates a language prefix from the transcript.
 * Every request goes through send, which adds the time limits, the reply size limit and the key.
 */
#include "speech/asr/qwen3_asr_remote.h"

#include <algorithm>

#include "speech/asr/audio_io.h"
#include "util/http_status.h"
#include "util/record.h"
#include "util/log.h"
#include "util/encode.h"
#include "util/text.h"

namespace qwen3_asr_remote {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{60};
// Counted in code points, not bytes, because http_error decodes the body before it cuts.
constexpr size_t kErrorBodyChars = 300;
// Longer limits mean "no limit" in practice; the cap keeps the millisecond
// arithmetic of the transfer from overflowing.
constexpr uint64_t kMaxTimeoutSecs = 1000000;

// Missing members are empty; a string of another type (null too) is refused.
constexpr util::Field<RemoteAsrConfig> kConfigFields[] = {
    util::read_only<&RemoteAsrConfig::url>("url"),
    util::read_only<&RemoteAsrConfig::model>("model"),
    util::read_only<&RemoteAsrConfig::api_key>("apiKey"),
    util::read_only<&RemoteAsrConfig::mode>("mode"),
    util::read_only<&RemoteAsrConfig::timeout_secs>("timeoutSecs"),
};

// Control bytes cannot travel in a header value; a tab can.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Where plain char is signed, bytes from 0x80 up are negative and would pass for control bytes
    // without this cast, so a non-ASCII value would be refused.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// The base URL for the log line, without any user:password part.
std::string loggable_url(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return util::escape_control(url);
  size_t host = scheme + 3;
  // The search for "@" stops where the host part ends, so an "@" in the path or query is not taken
  // for the end of a login.
  size_t end = url.find_first_of("/?#", host);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < host) return util::escape_control(url);
  return util::escape_control(url.substr(0, host) + url.substr(at + 1));
}

// A redirect status that gets this far counts as a failure too.
bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

Result<RemoteAsrConfig> RemoteAsrConfig::from_json(const util::Json& v) {
  return util::read_record(v, kConfigFields, {"struct RemoteAsrConfig"});
}

std::pair<std::optional<std::string>, std::string> split_header(std::string_view s) {
  constexpr std::string_view kMarker = "<asr_text>";
  size_t at = s.find(kMarker);
  // Without the marker the whole reply is the transcript. In "language English<asr_text>Hello" the
  // marker is at 16, so the head is "language English" and the text starts at 26.
  if (at == std::string_view::npos) return {std::nullopt, std::string(util::trim(s))};
  std::string_view head = util::trim(s.substr(0, at));
  std::optional<std::string> lang;
  if (head.starts_with("language")) {
    // 8 is the length of "language". A head that starts otherwise is dropped and gives no
    // language, as does the name "None".
    std::string_view rest = util::trim(head.substr(8));
    if (!rest.empty() && rest != "None") lang = std::string(rest);
  }
  return {std::move(lang), std::string(util::trim(s.substr(at + kMarker.size())))};
}

std::string http_error(const http::Response& res) {
  std::u32string body = util::decode_utf8(res.body);
  // Cutting decoded text cannot split a multi-byte character. The size test matters because resize
  // would pad a shorter body with null characters.
  if (body.size() > kErrorBodyChars) body.resize(kErrorBodyChars);
  return fmt::format("ASR server HTTP {}: {}", http::status_text(res.status), util::encode_utf8(body));
}

Result<http::Response> RemoteAsr::send(http::Request req) const {
  req.timeout = timeout_;
  // Connecting may not be given longer than the whole request: with a limit of 5 s,
  // connect_timeout is at most 5 s.
  req.connect_timeout = std::min<std::chrono::milliseconds>(req.connect_timeout, timeout_);
  req.low_speed_secs = 0;  // a server may think for long before it answers; the time limit rules
  req.max_body_bytes = uint64_t(16) << 20;  // a transcript is small; a runaway reply must not fill memory
  if (authorization_) req.headers.emplace_back("Authorization", *authorization_);
  return http::fetch(req);
}

Result<RemoteAsr> RemoteAsr::connect(const RemoteAsrConfig& config) {
  RemoteAsr r;
  std::string_view url = util::trim(config.url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return Err("vLLM ASR: server URL is empty");
  r.base_ = std::string(url);

  std::string_view key = util::trim(config.api_key);
  if (!key.empty()) {
    std::string value = fmt::format("Bearer {}", key);
    if (!valid_header_value(value)) return Err("API key contains invalid characters");
    r.authorization_ = std::move(value);
  }
  // Absent and 0 both give 60 s, and 5000000 is cut to 1000000.
  if (config.timeout_secs && *config.timeout_secs > 0)
    r.timeout_ = std::chrono::seconds(std::min(*config.timeout_secs, kMaxTimeoutSecs));
  else r.timeout_ = kDefaultTimeout;

  // send reads timeout_ and authorization_, so both must be set before this first request.
  auto res = r.send({.url = r.base_ + "/models"});
  if (!res) return Err("Cannot reach ASR server at {}: {}", r.base_, res.error());
  if (!is_success(res->status)) return Err(http_error(*res));
  auto body = util::parse_json(res->body);
  if (!body) return Err("Parse /models: {}", body.error());

  // Entries without a string id are skipped, and a reply of another shape leaves the list empty
  // instead of failing.
  std::vector<std::string> ids;
  if (body->is_object()) {
    auto data = body->find("data");
    if (data != body->end() && data->is_array())
      for (const auto& m : *data)
        if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"].get<std::string>());
  }

  std::string model(util::trim(config.model));
  if (model.empty()) {
    if (ids.empty()) return Err("ASR server lists no models — set the model id");
    model = ids.front();
  }
  // An empty list cannot disprove a configured model, so the model is then accepted unchecked.
  if (!ids.empty() && std::find(ids.begin(), ids.end(), model) == ids.end()) {
    std::string available;
    for (size_t i = 0; i < ids.size(); ++i) available += (i ? ", " : "") + ids[i];
    return Err("Model '{}' is not served at {} (available: {})", model, r.base_, available);
  }
  r.model_ = std::move(model);
  // The comparison is exact: an empty mode, "Chat" or any other value selects the transcription
  // endpoint.
  r.chat_ = config.mode == "chat";
  util::log("asr-remote", "{} model={} mode={}", loggable_url(r.base_), util::escape_control(r.model_),
            r.chat_ ? "chat" : "transcriptions");
  return r;
}

Result<asr::AsrOutput> RemoteAsr::transcribe_samples(std::span<const float> samples,
                                                     const std::optional<std::string>& language,
                                                     const std::shared_ptr<std::atomic<bool>>& cancel) const {
  std::optional<std::string> lang;
  // The dereference relies on is_auto_language returning true for an absent language.
  if (!asr::is_auto_language(language)) lang = std::string(util::trim(*language));
  const std::string wav = audio_io::encode_wav_16k(samples);

  // Stays empty when a successful reply is valid JSON but lacks the expected string; the result is
  // then an empty transcript, not an error.
  std::string raw;
  std::optional<std::string> body_language;
  if (chat_) {
    // The message holds just the audio. The caller's language is not sent in this form; it labels
    // the result at the end.
    util::Json body = {
        {"model", model_},
        {"messages", util::Json::array({{{"role", "user"},
                                         {"content", util::Json::array({{{"type", "audio_url"},
                                                                          {"audio_url", {{"url", "data:audio/wav;base64," + util::base64(wav)}}}}})}}})},
        {"temperature", 0},
        {"max_tokens", 512},
    };
    auto res = send({.method = "POST",
                     .url = base_ + "/chat/completions",
                     .headers = {{"Content-Type", "application/json"}},
                     .body = util::dump_json(body),
                     .cancel = cancel});
    if (!res) return Err("ASR request: {}", res.error());
    if (!is_success(res->status)) return Err(http_error(*res));
    auto reply = util::parse_json(res->body);
    if (!reply) return Err("Parse chat response: {}", reply.error());
    // Each level's type is checked before the next lookup, down to choices[0].message.content.
    if (reply->is_object()) {
      auto choices = reply->find("choices");
      if (choices != reply->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
        const auto& first = (*choices)[0];
        auto msg = first.find("message");
        if (msg != first.end() && msg->is_object()) {
          auto content = msg->find("content");
          if (content != msg->end() && content->is_string()) raw = content->get<std::string>();
        }
      }
    }
  } else {
    std::vector<http::FormPart> form{
        {.name = "file", .data = wav, .filename = "audio.wav", .content_type = "audio/wav"},
        {.name = "model", .data = model_},
        {.name = "response_format", .data = "json"},
        {.name = "temperature", .data = "0"},
    };
    // The endpoint gets a language code, not the name. A name without a code is left out of the
    // form but still labels the result.
    if (lang)
      if (auto code = audio_io::name_to_lang_code(*lang)) form.push_back({.name = "language", .data = std::string(*code)});
    auto res = send({.method = "POST", .url = base_ + "/audio/transcriptions", .form = std::move(form), .cancel = cancel});
    if (!res) return Err("ASR request: {}", res.error());
    if (!is_success(res->status)) return Err(http_error(*res));
    auto reply = util::parse_json(res->body);
    if (!reply) return Err("Parse transcription: {}", reply.error());
    if (reply->is_object()) {
      if (auto t = reply->find("text"); t != reply->end() && t->is_string()) raw = t->get<std::string>();
      if (auto l = reply->find("language"); l != reply->end() && l->is_string()) body_language = l->get<std::string>();
    }
  }

  // Applied to both reply forms; text without the marker comes back merely trimmed.
  auto [header_language, text] = split_header(raw);
  asr::AsrOutput out;
  out.text = std::move(text);
  // The caller's language wins, then the one in the text's prefix, then the reply's "language"
  // member. If none is there, the language stays absent.
  if (lang) out.language = lang;
  else if (header_language) out.language = std::move(header_language);
  else out.language = std::move(body_language);
  return out;
}

}  // namespace qwen3_asr_remote
