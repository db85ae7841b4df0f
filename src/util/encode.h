// Encodings other programs read back, done by the libraries that define
// them: Base64 (libsodium), URI percent-encoding (libcurl), file: URIs (GLib).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes);

// Decodes Base64 in the standard or the URL-safe alphabet, with or without
// padding, line breaks skipped; none when it is neither.
std::optional<std::string> base64_decode(std::string_view text);

// Every byte but ALPHA, DIGIT and "-._~" as %XX (upper-case hex), so the
// text can stand as one path segment or query value.
std::string percent_encode(std::string_view text);

// The file: URI of an absolute path.
std::string file_uri(const std::string& path);

}  // namespace util
