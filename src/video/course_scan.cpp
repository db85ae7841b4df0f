#include "video/course_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "util/text.h"

namespace commands {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kVideoExtensions = {"mp4", "mkv", "webm", "mov"};

// The extension without its dot, as the walk compares it.
std::string extension_of(const fs::path& p) {
  std::string e = p.extension().string();
  return e.empty() ? e : e.substr(1);
}

bool is_video(const fs::path& p) {
  std::string ext = extension_of(p);
  if (ext.empty() || !util::valid_utf8(ext) || !util::valid_utf8(p.stem().string())) return false;
  std::string lower = util::to_lower(ext);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lower) != kVideoExtensions.end();
}

// The folder's entries in listing order; none when it cannot be listed.
std::optional<std::vector<fs::path>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// S.srt when it exists, else the first S*.srt in listing order; none inside
// the optional means no subtitle, an empty outer optional an unlistable folder.
std::optional<std::optional<std::string>> subtitle_for(const fs::path& video) {
  const fs::path folder = video.parent_path();
  const std::string stem = video.stem().string();
  std::error_code ec;
  fs::path exact = folder / (stem + ".srt");
  if (fs::exists(exact, ec)) return std::optional<std::string>(util::lossy_utf8(exact.string()));
  auto entries = list(folder);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    std::string ext = extension_of(e), s = e.stem().string();
    if (util::to_lower(ext) == "srt" && util::valid_utf8(s) && s.starts_with(stem))
      return std::optional<std::string>(util::lossy_utf8(e.string()));
  }
  return std::optional<std::string>();
}

std::string title_of(const fs::path& video, const fs::path& root) {
  fs::path rel = video.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return util::lossy_utf8(video.string());
  return util::lossy_utf8(rel.string());
}

struct Walk {
  fs::path root;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<CourseItem> items;

  void scan(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) return;
    auto entries = list(dir);
    if (!entries) return;
    std::vector<CourseItem> own;
    for (const auto& e : *entries) {
      std::error_code ec;
      auto status = fs::status(e, ec);  // links followed
      if (ec) continue;
      if (fs::is_directory(status)) {
        scan(e);
      } else if (fs::is_regular_file(status) && is_video(e)) {
        auto srt = subtitle_for(e);
        if (!srt) continue;
        own.push_back(CourseItem{title_of(e, root), util::lossy_utf8(e.string()), std::move(*srt)});
      }
    }
    std::move(own.begin(), own.end(), std::back_inserter(items));
  }
};

}  // namespace

util::Json to_json(const CourseItem& item) {
  util::Json j = util::Json::object();
  j["title"] = item.title;
  j["video_path"] = item.video_path;
  j["srt_path"] = item.srt_path ? util::Json(*item.srt_path) : util::Json(nullptr);
  return j;
}

util::Json to_json(const std::vector<CourseItem>& items) {
  util::Json a = util::Json::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

Result<std::vector<CourseItem>> scan_folder_for_course(const std::string& folder_path) {
  std::error_code ec;
  if (!fs::is_directory(folder_path, ec)) return Err("Not a directory: {}", folder_path);
  Walk walk{fs::path(folder_path), {}, {}};
  walk.scan(walk.root);
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < walk.items.size(); ++i) keys.emplace_back(util::to_lower(walk.items[i].title), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CourseItem> out;
  for (auto& [key, i] : keys) out.push_back(std::move(walk.items[i]));
  return out;
}

}  // namespace commands
