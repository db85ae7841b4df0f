// One request from a window to the backend, and its one answer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.h"

namespace host {

// Raw request bodies (application/octet-stream) arrive as bytes.
struct Bytes {
  std::string data;
};

struct InvokeRequest {
  std::string command;
  std::variant<util::Json, Bytes> payload;
  // Members the JSON body repeats (the last value is in `payload`); each
  // argument's reader refuses a repetition within its own member.
  std::vector<util::JsonPath> duplicates;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string window = "main";                 // the calling window's label
};

// Reads a JSON request body into `r` as the bridge does: bad JSON is
// "invalid JSON body: {}", repeated keys are recorded for the arguments.
inline Status set_json_body(InvokeRequest& r, std::string_view body) {
  auto j = util::parse_json_lenient(body);
  if (!j) return Err("invalid JSON body: {}", j.error());
  r.payload = std::move(j->value);
  r.duplicates = std::move(j->duplicates);
  return Ok();
}

// Refuses a body that repeats a member: within argument `member` when one is
// named (the dispatcher reads each argument apart), else anywhere. The
// message is "duplicate field `{key}`"; the dispatcher and the framework's
// own plugin requests both read bodies through this.
inline Status check_duplicates(const InvokeRequest& r, std::optional<std::string_view> member = std::nullopt) {
  for (const auto& path : r.duplicates)
    if (!path.empty() && (!member || path.front() == *member)) return Err("duplicate field `{}`", path.back());
  return Ok();
}

struct Answer {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  util::Json json;
  std::string bytes;
  std::string error;

  static Answer of_json(util::Json j) { return {Kind::Json, std::move(j), {}, {}}; }
  static Answer of_bytes(std::string b) { return {Kind::Bytes, {}, std::move(b), {}}; }
  static Answer of_error(std::string e) { return {Kind::Error, {}, {}, std::move(e)}; }
};

using Responder = std::move_only_function<void(Answer)>;

// Returns false when the name is not one of the application's commands;
// the responder is then not called.
using InvokeHandler = std::function<bool(InvokeRequest, Responder&)>;

}  // namespace host
