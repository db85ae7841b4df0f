/*
 * Joins the desktop commands to the platform's screen capture, text recognition and file manager.
 * It names the image files, copies recognised lines into its own type for JSON, and checks a path
 * before showing it.
 */
#include "desktop/ocr.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "host/paths.h"
#include "platform/ocr.h"
#include "platform/opener.h"
#include "util/record.h"

namespace ocr {

namespace {
constexpr util::Field<OcrLine> kOcrLineFields[] = {
    util::write_only<&OcrLine::text>("text"),
    util::write_only<&OcrLine::x>("x"),
    util::write_only<&OcrLine::y>("y"),
    util::write_only<&OcrLine::w>("w"),
    util::write_only<&OcrLine::h>("h"),
};
}  // namespace

util::Json to_json(const OcrLine& l) { return util::write_record(l, kOcrLineFields); }

std::string capture_path() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The last three digits are the milliseconds within the second: process 4321 at 567 ms gives
  // 4321567.
  uint64_t n = static_cast<uint64_t>(::getpid()) * 1000 + static_cast<uint64_t>(ms > 0 ? ms % 1000 : 0);
  auto dir = host::temp_dir();
  auto folder = dir ? *dir : std::filesystem::temp_directory_path();
  return (folder / fmt::format("parlavo-shot-{}.png", n)).string();
}

std::optional<std::string> capture_region() {
  std::string path = capture_path();
  // The path is returned only when the platform reports a capture.
  if (!platform::opener::capture_region(path)) return std::nullopt;
  return path;
}

Result<std::vector<OcrLine>> recognize(const std::string& path) {
  auto lines = TRY(platform::ocr::recognize(path));
  std::vector<OcrLine> out;
  for (auto& l : lines) out.push_back({std::move(l.text), l.x, l.y, l.w, l.h});
  return out;
}

Status reveal_path(const std::string& path) {
  // A C string ends at the first NUL, so a path holding one could name a different file from the
  // one checked.
  if (path.empty() || path.find('\0') != std::string::npos) return Err("No such file: {}", path);
  std::error_code ec;
  // Resolves links and ".." parts, so the file manager gets the real absolute path. It also fails
  // when the file does not exist.
  auto canon = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::exists(canon, ec)) return Err("No such file: {}", path);
  return platform::opener::show_item(canon.string());
}

}  // namespace ocr
