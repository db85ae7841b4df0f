// The course folder scan: every video of a folder tree, paired with a
// subtitle file beside it, in title order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace commands {

struct CourseItem {
  std::string title;                    // path below the scanned folder, extension included
  std::string video_path;               // full path
  std::optional<std::string> srt_path;  // the paired subtitle file, if any
};
util::Json to_json(const CourseItem& item);
util::Json to_json(const std::vector<CourseItem>& items);

// "Not a directory: {}" when the path names no folder (a link to one counts).
// Unreadable folders and entries are skipped; links are followed, but a
// folder already visited (by device and inode) is not walked again.
Result<std::vector<CourseItem>> scan_folder_for_course(const std::string& folder_path);

}  // namespace commands
