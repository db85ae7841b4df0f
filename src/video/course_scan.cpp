/*
 * Walks a folder tree depth first, collects the regular files with a video extension and pairs
 * each with a subtitle file whose stem equals or extends its own. Each folder is listed once, and
 * that listing feeds both the loop over its entries and a small index for the subtitle lookups.
 * Walk carries the visited folders and the items found through the recursion; the public scan then
 * orders the items by lower-cased title.
 */
#include "video/course_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "util/record.h"
#include "util/text.h"

namespace commands {

namespace {

namespace fs = std::filesystem;

// Compared with a lower-cased extension, so entries must be lower case and without the dot.
constexpr std::array<std::string_view, 4> kVideoExtensions = {"mp4", "mkv", "webm", "mov"};

// The extension without its dot, as the walk compares it.
std::string extension_of(const fs::path& p) {
  // "a.mp4" gives "mp4", and "a." gives an empty text. A file named just ".mp4" has no extension
  // by the library's rules, so it is not taken for a video.
  std::string e = p.extension().string();
  return e.empty() ? e : e.substr(1);
}

bool is_video(const fs::path& p) {
  std::string ext = extension_of(p);
  // Only the file's own name has to be valid UTF-8; a malformed folder name above it is shown with
  // U+FFFD instead.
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
  // When increment fails it leaves the end iterator, so a listing that breaks off midway keeps the
  // entries read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// The subtitle files of one folder, from its one listing: S.srt when that
// name is there, else the first S*.srt in listing order.
class Subtitles {
 public:
  explicit Subtitles(const std::vector<fs::path>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const fs::path& e = entries[i];
      names_.insert(e.filename().string());
      std::string s = e.stem().string();
      // The extension counts in any case here, while the exact lookup in names_ wants ".srt" as
      // written: "a.SRT" is found through the prefix search.
      if (util::to_lower(extension_of(e)) == "srt" && util::valid_utf8(s)) by_stem_.push_back({std::move(s), i, e});
    }
    // Equal stems may land in any order, since the choice between them goes by place and not by
    // position.
    std::sort(by_stem_.begin(), by_stem_.end(), [](const auto& a, const auto& b) { return a.stem < b.stem; });
    // Sparse table of the earliest listing place over runs of the sorted
    // stems, so each video's prefix range answers in constant time.
    first_.push_back({});
    for (size_t i = 0; i < by_stem_.size(); ++i) first_[0].push_back(i);
    // Level k covers runs of 2^k stems. With 5 stems the levels hold 5, 4 and 2 entries, for runs
    // of 1, 2 and 4. prev points into first_, so it must not be used after the push_back.
    for (size_t w = 1; 2 * w <= by_stem_.size(); w *= 2) {
      const auto& prev = first_.back();
      std::vector<size_t> next(by_stem_.size() - 2 * w + 1);
      for (size_t i = 0; i < next.size(); ++i) next[i] = earlier(prev[i], prev[i + w]);
      first_.push_back(std::move(next));
    }
  }

  std::optional<std::string> for_video(const fs::path& video) const {
    const fs::path folder = video.parent_path();
    const std::string stem = video.stem().string();
    std::error_code ec;
    // Any kind of entry counts, as long as it exists (a dangling link does not).
    if (names_.contains(stem + ".srt")) {
      const fs::path exact = folder / (stem + ".srt");
      if (fs::exists(exact, ec)) return util::lossy_utf8(exact.string());
    }
    // Stems sharing a prefix lie side by side once sorted. For "01" among "00", "01.en", "01.vi",
    // "02", lo is at 1 and hi at 3.
    auto lo = std::lower_bound(by_stem_.begin(), by_stem_.end(), stem,
                               [](const Srt& a, const std::string& s) { return a.stem < s; });
    auto hi = std::partition_point(lo, by_stem_.end(), [&](const Srt& a) { return a.stem.starts_with(stem); });
    if (lo == hi) return std::nullopt;
    const size_t a = static_cast<size_t>(lo - by_stem_.begin()), n = static_cast<size_t>(hi - lo);
    // Two runs of 2^level cover the range and may overlap, which does not change a minimum: n = 5
    // gives level 2, runs of 4 at a and a + 1. n must not be 0 here, which the return above
    // ensures.
    const size_t level = std::bit_width(n) - 1;
    const size_t best = earlier(first_[level][a], first_[level][a + n - (size_t{1} << level)]);
    return util::lossy_utf8(by_stem_[best].path.string());
  }

 private:
  struct Srt {
    std::string stem;
    size_t place;  // in the listing
    fs::path path;
  };
  // Takes and answers indexes into by_stem_, not listing places.
  size_t earlier(size_t a, size_t b) const { return by_stem_[a].place <= by_stem_[b].place ? a : b; }

  // Names of all entries, whatever their kind, so most lookups of an absent file need no file
  // system call.
  std::unordered_set<std::string> names_;
  std::vector<Srt> by_stem_;
  // first_[k][i] is the index in by_stem_ of the earliest listed among the 2^k stems from i.
  std::vector<std::vector<size_t>> first_;
};

std::string title_of(const fs::path& video, const fs::path& root) {
  // Works on the text of the paths alone. Root "/c" and "/c/a/1.mp4" give "a/1.mp4"; a path
  // outside the root keeps its full form.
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
    // The folder is marked before its entries are walked, so a link back to a parent ends here
    // instead of recursing forever.
    if (::stat(dir.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) return;
    auto entries = list(dir);
    if (!entries) return;
    const Subtitles subtitles(*entries);
    // Held back until the loop ends, so items of subfolders come before the folder's own. The
    // stable sort keeps that order for titles equal but for case.
    std::vector<CourseItem> own;
    for (const auto& e : *entries) {
      std::error_code ec;
      auto status = fs::status(e, ec);  // links followed
      if (ec) continue;
      if (fs::is_directory(status)) {
        scan(e);
      } else if (fs::is_regular_file(status) && is_video(e)) {
        own.push_back(CourseItem{title_of(e, root), util::lossy_utf8(e.string()), subtitles.for_video(e)});
      }
    }
    std::move(own.begin(), own.end(), std::back_inserter(items));
  }
};

}  // namespace

namespace {
constexpr util::Field<CourseItem> kCourseItemFields[] = {
    util::write_only<&CourseItem::title>("title"),
    util::write_only<&CourseItem::video_path>("video_path"),
    util::write_only<&CourseItem::srt_path>("srt_path"),
};
}  // namespace

util::Json to_json(const CourseItem& item) { return util::write_record(item, kCourseItemFields); }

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
  // Each title is lower-cased once, not at every comparison. The order is by bytes, so "10.mp4"
  // comes before "2.mp4".
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < walk.items.size(); ++i) keys.emplace_back(util::to_lower(walk.items[i].title), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CourseItem> out;
  // Each index occurs once in keys, so moving the item out is sound.
  for (auto& [key, i] : keys) out.push_back(std::move(walk.items[i]));
  return out;
}

}  // namespace commands
