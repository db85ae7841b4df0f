/*
 * Converts progress records to JSON and back, and fetches single stored texts. One field table per
 * record type drives both directions, so from_json and to_json cannot disagree about a key. decode
 * parses a text, hands the value to the type's from_json, and adds a line and column to an error
 * that carries none. read_one returns the raw text under a key, undecoded.
 */
#include "video/progress.h"

#include <chrono>
#include <cmath>

#include "util/record.h"

namespace progress {

namespace {

using util::Json;

// Every field must be there, as an object's key (in any order, unknown keys
// skipped) or by position in an array of exactly the field count; an
// optional one may be missing.
constexpr util::RecordForm form(std::string_view expected) {
  return {.expected = expected, .seq = util::RecordForm::Seq::exact};
}

// The order of the entries is also the order of the array form, so moving one changes which value
// an array-shaped text gives to each field.
constexpr util::Field<VideoProgress> kVideoFields[] = {
    util::field<&VideoProgress::position>("position", {.required = true}),
    util::field<&VideoProgress::duration>("duration", {.required = true}),
    util::field<&VideoProgress::completed>("completed", {.required = true}),
    util::field<&VideoProgress::last_watched>("last_watched", {.required = true}),
};

constexpr util::Field<CourseItemProgress> kCourseItemFields[] = {
    util::field<&CourseItemProgress::video_path>("video_path", {.required = true}),
    util::field<&CourseItemProgress::completed>("completed", {.required = true}),
    util::field<&CourseItemProgress::position>("position", {.required = true}),
};

constexpr util::Field<CourseProgress> kCourseFields[] = {
    util::field<&CourseProgress::current_index>("current_index", {.required = true}),
    util::field<&CourseProgress::items>("items", {.required = true}),
    util::field<&CourseProgress::last_watched>("last_watched", {.required = true}),
};

// The path key is camelCase here, unlike "video_path" in the course items. It is required, so
// renaming it would make texts stored earlier fail to read.
constexpr util::Field<EvolveItem> kEvolveFields[] = {
    util::field<&EvolveItem::video_path>("videoPath", {.required = true}),
    util::field<&EvolveItem::status>("status", {.required = true}),
    util::field<&EvolveItem::step>("step", {.required = true}),
    util::field<&EvolveItem::error>("error"),  // a missing key reads as none
    util::field<&EvolveItem::order>("order", {.required = true}),
};

// 1-based line and column of a byte offset.
std::pair<size_t, size_t> line_col(std::string_view text, size_t offset) {
  size_t line = 1, col = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') ++line, col = 0;
    else ++col;
  }
  return {line, col};
}

}  // namespace

VideoProgress VideoProgress::make(double position, double duration) {
  VideoProgress p;
  p.position = position;
  // The test for > 0 comes first, so a zero duration is never divided by. The limit itself counts:
  // 540 of 600 seconds is complete, 539 is not.
  p.duration = duration;
  // NaN compares false, so an unknown duration is never complete.
  p.completed = duration > 0 && position / duration >= 0.9;
  p.last_watched = save_time();
  return p;
}

uint64_t save_time() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

Result<VideoProgress> VideoProgress::from_json(const Json& v) {
  return util::read_record(v, kVideoFields, form("struct VideoProgress"));
}
Result<CourseItemProgress> CourseItemProgress::from_json(const Json& v) {
  return util::read_record(v, kCourseItemFields, form("struct CourseItemProgress"));
}
Result<CourseProgress> CourseProgress::from_json(const Json& v) {
  return util::read_record(v, kCourseFields, form("struct CourseProgress"));
}
Result<EvolveItem> EvolveItem::from_json(const Json& v) {
  return util::read_record(v, kEvolveFields, form("struct EvolveItem"));
}

Json to_json(const VideoProgress& p) { return util::write_record(p, kVideoFields); }
Json to_json(const CourseItemProgress& p) { return util::write_record(p, kCourseItemFields); }
Json to_json(const CourseProgress& p) { return util::write_record(p, kCourseFields); }
Json to_json(const EvolveItem& p) { return util::write_record(p, kEvolveFields); }

template <util::JsonRecord T>
Result<T> decode(std::string_view text) {
  auto v = util::parse_json(text);
  if (!v) {
    // The parser's own message already carries the position.
    std::string m = v.error();
    // Drops the JSON library's bracketed exception tag up to and including "] ", so the message
    // starts with its readable part. Without a closing "] " nothing is erased.
    if (m.starts_with("[json.exception.")) m.erase(0, m.find("] ") == std::string::npos ? 0 : m.find("] ") + 2);
    if (m.find("line ") != std::string::npos) return Err(std::move(m));
    // A message without a line is placed at the end of the whole text.
    auto [l, c] = line_col(text, text.size());
    return Err("{} at line {} column {}", m, l, c);
  }
  auto r = T::from_json(*v);
  if (!r) {
    size_t end = text.find_last_not_of(" \t\r\n");
    auto [l, c] = line_col(text, end == std::string_view::npos ? 0 : end + 1);
    return Err("{} at line {} column {}", r.error(), l, c);
  }
  return r;
}

// The header only declares decode, so each record type decoded elsewhere needs its instantiation
// here; a new type without one fails to link.
template Result<VideoProgress> decode<VideoProgress>(std::string_view);
template Result<CourseProgress> decode<CourseProgress>(std::string_view);
template Result<CourseItemProgress> decode<CourseItemProgress>(std::string_view);
template Result<EvolveItem> decode<EvolveItem>(std::string_view);

Result<std::optional<std::string>> read_one(kv::Database& db, std::string_view table, std::string_view key) {
  auto txn = TRY(db.begin_read());
  auto v = TRY(db.get(table, key));
  (void)txn.commit();  // nothing to keep; ending the snapshot cannot lose data
  return v;
}

}  // namespace progress
