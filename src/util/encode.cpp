#include "util/encode.h"

#include <curl/curl.h>
#include <glib.h>
#include <sodium.h>

namespace util {

std::string base64(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  // Padding is skipped like a line break, so either form of either alphabet reads.
  for (int variant : {sodium_base64_VARIANT_ORIGINAL_NO_PADDING, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "=\r\n",
                          &len, nullptr, variant) == 0) {
      out.resize(len);
      return out;
    }
  }
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  // The handle is not used by the encoder (libcurl 7.82 and later).
  char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!e) throw std::bad_alloc();
  std::string out(e);
  curl_free(e);
  return out;
}

std::string file_uri(const std::string& path) {
  if (gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr)) {
    std::string out(uri);
    g_free(uri);
    return out;
  }
  // A relative path has no file: URI; escaped the same way it still makes one, which the opener refuses.
  gchar* esc = g_uri_escape_string(path.c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH, FALSE);
  std::string out = std::string("file://") + esc;
  g_free(esc);
  return out;
}

}  // namespace util
