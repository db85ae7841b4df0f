#include "video/progress.h"

#include <chrono>
#include <cmath>

namespace progress {

namespace {

using util::Json;

// The fields of a record given as an object (keys in any order, unknown keys
// skipped) or as an array of exactly its field count in declared order.
class Fields {
 public:
  static Result<Fields> of(const Json& v, std::string_view strukt, size_t count) {
    if (v.is_object()) return Fields(v, false);
    if (v.is_array()) {
      if (v.size() != count) return Err("invalid length {}, expected {} with {} elements", v.size(), strukt, count);
      return Fields(v, true);
    }
    return Err(util::invalid_type(v, strukt));
  }

  template <class T>
  Result<T> get(size_t i, std::string_view key) const {
    if (array_) return util::read_json<T>(v_[i]);
    return util::field<T>(v_, key);
  }

 private:
  Fields(const Json& v, bool array) : v_(v), array_(array) {}
  const Json& v_;
  bool array_;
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
  p.duration = duration;
  // NaN compares false, so an unknown duration is never complete.
  p.completed = duration > 0 && position / duration >= 0.9;
  p.last_watched = save_time();
  return p;
}

uint64_t save_time() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

Result<VideoProgress> VideoProgress::from_json(const Json& v) {
  auto f = TRY(Fields::of(v, "struct VideoProgress", 4));
  VideoProgress p;
  p.position = TRY(f.get<double>(0, "position"));
  p.duration = TRY(f.get<double>(1, "duration"));
  p.completed = TRY(f.get<bool>(2, "completed"));
  p.last_watched = TRY(f.get<uint64_t>(3, "last_watched"));
  return p;
}

Result<CourseItemProgress> CourseItemProgress::from_json(const Json& v) {
  auto f = TRY(Fields::of(v, "struct CourseItemProgress", 3));
  CourseItemProgress p;
  p.video_path = TRY(f.get<std::string>(0, "video_path"));
  p.completed = TRY(f.get<bool>(1, "completed"));
  p.position = TRY(f.get<double>(2, "position"));
  return p;
}

Result<CourseProgress> CourseProgress::from_json(const Json& v) {
  auto f = TRY(Fields::of(v, "struct CourseProgress", 3));
  CourseProgress p;
  p.current_index = TRY(f.get<uint64_t>(0, "current_index"));
  p.items = TRY(f.get<std::vector<CourseItemProgress>>(1, "items"));
  p.last_watched = TRY(f.get<uint64_t>(2, "last_watched"));
  return p;
}

Result<EvolveItem> EvolveItem::from_json(const Json& v) {
  auto f = TRY(Fields::of(v, "struct EvolveItem", 5));
  EvolveItem p;
  p.video_path = TRY(f.get<std::string>(0, "videoPath"));
  p.status = TRY(f.get<std::string>(1, "status"));
  p.step = TRY(f.get<std::string>(2, "step"));
  p.error = TRY(f.get<std::optional<std::string>>(3, "error"));  // a missing key reads as none
  p.order = TRY(f.get<uint64_t>(4, "order"));
  return p;
}

Json to_json(const VideoProgress& p) {
  Json j = Json::object();
  j["position"] = p.position;
  j["duration"] = p.duration;
  j["completed"] = p.completed;
  j["last_watched"] = p.last_watched;
  return j;
}

Json to_json(const CourseItemProgress& p) {
  Json j = Json::object();
  j["video_path"] = p.video_path;
  j["completed"] = p.completed;
  j["position"] = p.position;
  return j;
}

Json to_json(const CourseProgress& p) {
  Json items = Json::array();
  for (const auto& i : p.items) items.push_back(to_json(i));
  Json j = Json::object();
  j["current_index"] = p.current_index;
  j["items"] = std::move(items);
  j["last_watched"] = p.last_watched;
  return j;
}

Json to_json(const EvolveItem& p) {
  Json j = Json::object();
  j["videoPath"] = p.video_path;
  j["status"] = p.status;
  j["step"] = p.step;
  j["error"] = p.error ? Json(*p.error) : Json(nullptr);
  j["order"] = p.order;
  return j;
}

template <util::JsonRecord T>
Result<T> decode(std::string_view text) {
  auto v = util::parse_json(text);
  if (!v) {
    // The parser's own message already carries the position.
    std::string m = v.error();
    if (m.starts_with("[json.exception.")) m.erase(0, m.find("] ") == std::string::npos ? 0 : m.find("] ") + 2);
    if (m.find("line ") != std::string::npos) return Err(std::move(m));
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
