// The progress database's records (video and course progress, evolve queue
// items), their JSON forms, and the one way every command reaches the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/kvstore.h"
#include "util/result.h"
#include "util/slot.h"

namespace progress {

inline constexpr std::string_view kVideoTable = "video_progress";
inline constexpr std::string_view kCourseTable = "course_progress";
inline constexpr std::string_view kEvolveTable = "evolve_queue";

// Where the user stopped in one video.
struct VideoProgress {
  double position = 0;        // seconds, as sent
  double duration = 0;        // seconds, as sent
  bool completed = false;     // at least 90 % watched
  uint64_t last_watched = 0;  // Unix seconds of the save

  // Copies both values and derives completed and the save time.
  static VideoProgress make(double position, double duration);

  static Result<VideoProgress> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:progress::VideoProgress";
};

// One video of a course, as the front end sends it.
struct CourseItemProgress {
  std::string video_path;
  bool completed = false;
  double position = 0;

  static Result<CourseItemProgress> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:progress::CourseItemProgress";
};

// Where the user stands in one course folder.
struct CourseProgress {
  uint64_t current_index = 0;            // stored as sent, never checked against items
  std::vector<CourseItemProgress> items; // in the order sent
  uint64_t last_watched = 0;

  static Result<CourseProgress> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:progress::CourseProgress";
};

// One video of the batch queue; the front end owns the state words.
struct EvolveItem {
  std::string video_path;            // equal to the entry's key
  std::string status;                // "pending", "processing", "done", "error", "skipped"
  std::string step;                  // the stage under way; empty when none
  std::optional<std::string> error;  // the last run's failure
  uint64_t order = 0;                // smaller first

  static Result<EvolveItem> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:progress::EvolveItem";
};

util::Json to_json(const VideoProgress& p);
util::Json to_json(const CourseItemProgress& p);
util::Json to_json(const CourseProgress& p);
util::Json to_json(const EvolveItem& p);

// The compact JSON text a record is stored as.
template <class T>
std::string encode(const T& record) {
  return util::dump_json(to_json(record));
}

// Reads a stored text strictly (duplicate keys and trailing text refused);
// the message names the problem with its line and column.
template <util::JsonRecord T>
Result<T> decode(std::string_view text);

// Seconds since 1970 of the system clock, 0 before it.
uint64_t save_time();

// The access steps: lock the handle ("poisoned lock: …"), refuse an empty one
// ("progress_db not initialized"), run `f` on the database under the lock.
// A file found damaged on the way is set aside and `f` runs once more on
// the new one.
template <class F>
auto with_db(const util::Slot<kv::Database>& slot, F f) -> decltype(f(std::declval<kv::Database&>())) {
  auto guard = slot.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (guard->empty()) return std::unexpected(std::string("progress_db not initialized"));
  auto r = f(**guard);
  if (!r && (*guard)->recover()) r = f(**guard);
  return r;
}

// One write transaction: the table is created when missing, `f` runs, and
// the commit makes its changes stick; any failure leaves the file as it was.
template <class F>
Status write_txn(kv::Database& db, std::string_view table, F f) {
  auto txn = TRY(db.begin_write());
  TRY_STATUS(db.ensure_table(table));
  TRY_STATUS(f());
  return txn.commit();
}

// One key read in its own read transaction: none when absent.
Result<std::optional<std::string>> read_one(kv::Database& db, std::string_view table, std::string_view key);

}  // namespace progress
