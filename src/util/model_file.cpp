#include "util/model_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include <gguf.h>

#include "util/files.h"
#include "util/text.h"

namespace model_file {

namespace {

// A byte-order mark and white space skipped.
std::string_view skip_space(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return util::trim_ascii_start(s);
}
UTIL_NO_VIEW_OF_TEMPORARY(skip_space);

bool web_page(std::string_view head) {
  std::string h = util::ascii_lower(skip_space(head));
  return h.starts_with("<!doctype") || h.starts_with("<html") || h.starts_with("<head") ||
         h.starts_with("<body");
}

bool safetensors_start(std::string_view head, uint64_t size) {
  if (head.size() < 9) return false;
  uint64_t n = 0;
  std::memcpy(&n, head.data(), 8);  // little-endian on every machine we run on
  return n > 0 && n <= size - 8 && head[8] == '{';
}

// Where a GGUF's tensor data ends by its own header; none when the header
// does not read.
std::optional<uint64_t> gguf_data_end(const std::filesystem::path& path) {
  gguf_context* ctx = gguf_init_from_file(path.c_str(), gguf_init_params{/*no_alloc=*/true, /*ctx=*/nullptr});
  if (!ctx) return std::nullopt;
  const uint64_t base = gguf_get_data_offset(ctx);
  uint64_t end = base;
  for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
    unsigned __int128 e = static_cast<unsigned __int128>(base) + gguf_get_tensor_offset(ctx, i) + gguf_get_tensor_size(ctx, i);
    end = std::max<uint64_t>(end, e > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(e));
  }
  gguf_free(ctx);
  return end;
}

}  // namespace

uint64_t size_cap(const std::filesystem::path& name) {
  const std::string ext = util::ascii_lower(name.extension().string());
  if (ext == ".json" || ext == ".txt" || ext == ".model" || ext == ".vocab") return uint64_t(256) << 20;
  return uint64_t(32) << 30;
}

Status check(const std::filesystem::path& path, const std::filesystem::path& named_as) {
  const std::string name = (named_as.empty() ? path : named_as).string();
  auto fd = util::open_regular(path);
  if (!fd) return Err("{}: {}", name, fd.error());
  struct stat st{};
  char buf[512];
  ssize_t n = ::fstat(*fd, &st) == 0 ? ::pread(*fd, buf, sizeof buf, 0) : -1;
  ::close(*fd);
  if (n < 0) return Err("{}: {}", name, std::strerror(errno));
  std::string_view head(buf, static_cast<size_t>(n));
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string ext = util::ascii_lower((named_as.empty() ? path : named_as).extension().string());

  // GGUF, safetensors and JSON have first bytes no real file lacks; ONNX's
  // protobuf has none, so for it and the rest only an empty file or a web
  // page (a proxy's or captive portal's answer) is refused.
  std::string_view format = "model";
  bool ok = size > 0 && !web_page(head);
  if (ext == ".gguf") {
    format = "GGUF";
    ok = ok && head.starts_with("GGUF");
  } else if (ext == ".safetensors") {
    format = "safetensors";
    ok = ok && safetensors_start(head, size);
  } else if (ext == ".json") {
    format = "JSON";
    auto t = skip_space(head);
    ok = ok && !t.empty() && (t.front() == '{' || t.front() == '[');
  } else if (ext == ".onnx") {
    format = "ONNX";
  }
  if (ok && format == "GGUF") {
    // A file cut short with an honest length starts like a whole one; llama.cpp would only say "null result".
    auto end = gguf_data_end(path);
    // Cut inside its header, llama.cpp too would only say "null result".
    if (!end) return Err("{} is truncated or damaged: its GGUF header does not read; download it again", name);
    if (*end > size)
      return Err("{} is truncated: its tensors end at byte {} but the file holds {}; download it again", name, *end,
                 size);
  }
  if (ok) return Ok();
  std::string what;
  if (size == 0) what = "it is empty";
  else if (web_page(head)) what = fmt::format("it is a {}-byte web page", size);
  else what = "its first bytes do not match";
  return Err("{} is not a {} file ({}); download it again", name, format, what);
}

Status check_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Ok();
  return check(path);
}

}  // namespace model_file
