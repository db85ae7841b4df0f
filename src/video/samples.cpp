/*
 * Hands out sample files by copying them from a source folder to a target folder on request. The
 * name must match a fixed list exactly before any path is built from it, so a caller cannot reach
 * other files. One pass over the list then copies what is missing or differs in size, and the
 * requested copy is checked before its path is returned.
 */
#include "video/samples.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "util/text.h"

namespace samples {

namespace {

namespace fs = std::filesystem;

// In copy order.
constexpr std::array<std::string_view, 10> kNames = {
    "parlavo-sample.mp4",    "parlavo-sample.en.srt", "parlavo-sample.vi.srt", "meeting.m4a",
    "voice-vi.m4a",          "menu.png",              "rental-agreement.docx", "meeting-notes.md",
    "ghi-chu-bi-a.md",       "embedding-memo.ja.md",
};
constexpr std::string_view kFamily = "parlavo-sample.";

bool in_family(std::string_view n) { return n.starts_with(kFamily); }

// True only for a regular file; when a size is asked for, failing to read it also makes the answer
// false.
bool is_file(const fs::path& p, uintmax_t* size = nullptr) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  if (size) *size = fs::file_size(p, ec);
  return !ec;
}

}  // namespace

Result<std::string> sample_path(const std::string& name, const Result<fs::path>& source,
                                const Result<fs::path>& target) {
  if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) return Err("Unknown sample: {}", name);
  // The video stands for the whole set: without it every name is refused, even "menu.png".
  if (!source || !is_file(*source / "parlavo-sample.mp4")) return Err("Sample files are missing from this build");
  if (!target) return Err(target.error());
  std::error_code ec;
  fs::create_directories(*target, ec);
  if (ec) return Err(ec.message());

  for (std::string_view entry : kNames) {
    // "parlavo-sample.en.srt" selects all three family entries, "menu.png" only itself.
    if (in_family(name) ? !in_family(entry) : entry != name) continue;
    const fs::path from = *source / entry, to = *target / entry;
    uintmax_t from_size = 0, to_size = 0;
    // A missing source is skipped, so an absent subtitle does not hold back the video; the check
    // after the loop reports it only if it was the file asked for and no earlier copy exists.
    if (!is_file(from, &from_size)) continue;
    if (is_file(to, &to_size) && to_size == from_size) continue;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return Err("{}: {}", entry, ec.message());
  }
  const fs::path copy = *target / name;
  if (!is_file(copy)) return Err("Sample file not found: {}", name);
  return util::lossy_utf8(copy.string());
}

}  // namespace samples
