// Model files from the model hub into a folder of the data directory, one
// after another, with progress events for the windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "util/result.h"

namespace downloads {

// A hub that trickles (a few bytes a second, which no stall limit notices)
// must still end: a transfer slower than this for this long fails with
// curl's "Operation too slow" and frees its folder for a retry.
inline constexpr long kRateFloorBytes = 1024;
inline constexpr long kRateFloorSecs = 60;

// A hub that trickles just above that floor (2 kB/s: seven hours for 50 MB)
// must end too: window after window, a transfer has to average this much.
// 8 KiB/s (64 kbit/s) is below any link a user downloads models over; five
// minutes leave room for a real link's dips.
inline constexpr uint64_t kWindowFloorBytesPerSec = 8 * 1024;
inline constexpr std::chrono::seconds kRateWindow{300};

// The window in use: kRateWindow, or $PARLAVO_DOWNLOAD_RATE_WINDOW_SECS
// (seconds, fractions allowed) so a test of a trickle takes seconds.
std::chrono::milliseconds rate_window();

// One transfer's progress, window after window from its first byte.
class RateWatch {
 public:
  explicit RateWatch(std::chrono::milliseconds window = rate_window()) : window_(window) {}
  // With the bytes received so far: false once a whole window passed with
  // less than the floor's share of it.
  bool keeps_up(uint64_t received);
  // "{file}: too slow: {rate} B/s over {secs} s, under the floor of {floor}
  // B/s; try again later".
  std::string why(std::string_view file) const;

 private:
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> start_;  // of the current window
  uint64_t start_bytes_ = 0;
  uint64_t slow_bytes_ = 0;                                     // the window that failed
  std::chrono::milliseconds slow_span_{0};
};

// "{file}: the hub sent more than {cap in MiB} MiB, more than such a file
// holds; the download was stopped": a body past model_file::size_cap.
std::string too_large(std::string_view file, uint64_t cap);

// The folder's download lock, taken without waiting: a second download of
// the same model answers at once "{folder}: a download of this model is
// already running; wait for it to end" instead of waiting behind the first.
Result<std::unique_lock<std::mutex>> lock_folder(const std::filesystem::path& folder);

// The hub's address: $PARLAVO_HUB_BASE (trailing "/" dropped) when set, so a
// test or a mirror can stand in, else the public hub.
std::string hub_base();

// "{hub}/{repo}/resolve/main": where a repository's files are fetched from.
std::string repo_files_url(std::string_view repo);

// Downloads every file of `files` (relative names, "/" allowed) that does
// not exist under `dest` from "{base_url}/{name}", each through a ".part"
// file renamed when complete. Emits `event` with {file, downloaded, total,
// percent} whenever the whole percentage of the current file changes.
// Stops at the first failure; finished files stay. Calls for the same folder
// run one after another.
Status fetch_files(const host::AppHandle& app, std::string_view base_url, const std::vector<std::string>& files,
                   const std::filesystem::path& dest, const std::string& event);

}  // namespace downloads
