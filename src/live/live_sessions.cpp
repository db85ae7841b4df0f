#include "live/live_sessions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "core/dispatcher.h"
#include "util/log.h"
#include "util/text.h"

namespace live_sessions {

namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* kTable = "sessions";
constexpr const char* kFile = "live-sessions.sqlite3";
constexpr size_t kTitleWords = 9;
constexpr size_t kTitleLines = 3;
constexpr size_t kTitleChars = 120;

// One member of a record: its key, whether it must be there, its reader.
template <class R>
struct FieldDef {
  std::string_view key;
  bool required;
  Status (*read)(const Json&, R&);
};

#define LS_FIELD(R, key, required, member)                                    \
  FieldDef<R> {                                                               \
    key, required, [](const Json& j, R& r) -> Status {                        \
      r.member = TRY(util::read_json<decltype(r.member)>(j));                 \
      return Ok();                                                            \
    }                                                                         \
  }

// An object (members in any order, unknown ones ignored, type errors as
// they come, then the first missing required key) or an array of the
// values in key order with at least `min_values` of them.
template <class R, size_t N>
Result<R> read_record(const Json& v, std::string_view name, const std::array<FieldDef<R>, N>& fields,
                      size_t min_values, R r = {}) {
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = v.begin(); it != v.end(); ++it)
      for (size_t k = 0; k < N; ++k)
        if (it.key() == fields[k].key) {
          TRY_STATUS(fields[k].read(it.value(), r));
          seen[k] = true;
        }
    for (size_t k = 0; k < N; ++k)
      if (fields[k].required && !seen[k]) return Err("missing field `{}`", fields[k].key);
    return r;
  }
  if (v.is_array()) {
    if (v.size() < min_values) return Err("invalid length {}, expected struct {} with {} elements", v.size(), name, N);
    if (v.size() > N) return Err("invalid length {}, expected fewer elements in array", v.size());
    for (size_t k = 0; k < v.size(); ++k) TRY_STATUS(fields[k].read(v[k], r));
    return r;
  }
  return Err(util::invalid_type(v, fmt::format("struct {}", name)));
}

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Result<std::optional<Session>> decode(const std::optional<std::string>& raw) {
  if (!raw) return std::optional<Session>{};
  auto j = TRY(util::parse_json(*raw));
  return std::optional<Session>(TRY(Session::from_json(j)));
}

// The caller holds the store's mutex and a transaction.
Result<std::optional<Session>> get_in(Store& st, std::string_view id) { return decode(TRY(st.db.get(kTable, id))); }
Status put_in(Store& st, const Session& s) { return st.db.put(kTable, s.id, util::dump_json(to_json(s))); }

}  // namespace

// ---- records ----

Result<Line> Line::from_json(const Json& v) {
  static const std::array<FieldDef<Line>, 5> fields{{
      LS_FIELD(Line, "startMs", true, start_ms),
      LS_FIELD(Line, "endMs", true, end_ms),
      LS_FIELD(Line, "text", true, text),
      LS_FIELD(Line, "translation", false, translation),
      LS_FIELD(Line, "language", false, language),
  }};
  return read_record(v, "Line", fields, 3);
}

Json to_json(const Line& l) {
  Json j = Json::object();
  j["startMs"] = l.start_ms;
  j["endMs"] = l.end_ms;
  j["text"] = l.text;
  j["translation"] = opt(l.translation);
  j["language"] = opt(l.language);
  return j;
}

Result<Summary> Summary::from_json(const Json& v) {
  static const std::array<FieldDef<Summary>, 4> fields{{
      LS_FIELD(Summary, "text", true, text),
      LS_FIELD(Summary, "language", true, language),
      LS_FIELD(Summary, "writer", true, writer),
      LS_FIELD(Summary, "createdAt", true, created_at),
  }};
  return read_record(v, "Summary", fields, 4);
}

Json to_json(const Summary& s) {
  Json j = Json::object();
  j["text"] = s.text;
  j["language"] = s.language;
  j["writer"] = s.writer;
  j["createdAt"] = s.created_at;
  return j;
}

Result<Session> Session::from_json(const Json& v) {
  static const std::array<FieldDef<Session>, 12> fields{{
      LS_FIELD(Session, "id", true, id),
      LS_FIELD(Session, "startedAt", true, started_at),
      LS_FIELD(Session, "endedAt", false, ended_at),
      LS_FIELD(Session, "title", false, title),
      LS_FIELD(Session, "sourceLang", false, source_lang),
      LS_FIELD(Session, "targetLang", false, target_lang),
      LS_FIELD(Session, "lines", false, lines),
      LS_FIELD(Session, "summary", false, summary),
      LS_FIELD(Session, "updatedAt", false, updated_at),
      LS_FIELD(Session, "syncedAt", false, synced_at),
      LS_FIELD(Session, "deleted", false, deleted),
      LS_FIELD(Session, "schema", false, schema),
  }};
  return read_record(v, "Session", fields, 2);
}

// The six keys a record and its list row open with.
static Json head_json(const Session& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["startedAt"] = s.started_at;
  j["endedAt"] = opt(s.ended_at);
  j["title"] = s.title;
  j["sourceLang"] = opt(s.source_lang);
  j["targetLang"] = opt(s.target_lang);
  return j;
}

Json to_json(const Session& s) {
  Json j = head_json(s);
  Json lines = Json::array();
  for (const auto& l : s.lines) lines.push_back(to_json(l));
  j["lines"] = std::move(lines);
  j["summary"] = s.summary ? to_json(*s.summary) : Json(nullptr);
  j["updatedAt"] = s.updated_at;
  j["syncedAt"] = opt(s.synced_at);
  j["deleted"] = s.deleted;
  j["schema"] = s.schema;
  return j;
}

Result<SaveReq> SaveReq::from_json(const Json& v) {
  static const std::array<FieldDef<SaveReq>, 6> fields{{
      LS_FIELD(SaveReq, "id", true, id),
      LS_FIELD(SaveReq, "startedAt", true, started_at),
      LS_FIELD(SaveReq, "endedAt", false, ended_at),
      LS_FIELD(SaveReq, "sourceLang", false, source_lang),
      LS_FIELD(SaveReq, "targetLang", false, target_lang),
      LS_FIELD(SaveReq, "lines", true, lines),
  }};
  return read_record(v, "SaveReq", fields, 6);
}

Json info_json(const Session& s) {
  Json j = head_json(s);
  j["lines"] = static_cast<uint64_t>(s.lines.size());
  j["durationMs"] = s.lines.empty() ? uint64_t{0} : s.lines.back().end_ms;
  j["summary"] = s.summary ? Json(s.summary->text) : Json(nullptr);
  j["updatedAt"] = s.updated_at;
  return j;
}

// ---- the store ----

Result<std::shared_ptr<Store>> open(const fs::path& path, std::function<void(const kv::Database::SetAside&)> on_set_aside) {
  auto db = kv::Database::deferred(path, {kTable}, "live-sessions");
  db.on_set_aside(std::move(on_set_aside));
  TRY_STATUS(db.ensure_open());
  return std::make_shared<Store>(std::move(db));
}

namespace {

// One use of the store under its mutex. A file found damaged on the way is
// set aside and the use runs once more on the new one.
template <class F>
auto locked(Store& st, F f) -> decltype(f()) {
  std::lock_guard lk(st.m);
  auto r = f();
  if (!r && st.db.recover()) r = f();
  return r;
}

}  // namespace

Result<std::shared_ptr<Store>> db(const host::AppHandle& app) {
  static std::mutex opening;
  static std::shared_ptr<Store> DB;
  std::lock_guard lk(opening);
  if (DB) return DB;
  auto dir = TRY(app.app_data_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(ec.message());
  // A damaged file is set aside with what still reads copied over: the
  // windows hear of it and list again.
  DB = TRY(open(dir / kFile, [app](const kv::Database::SetAside& a) {
    (void)app.emit(kSetAside, Json{{"keptAs", a.moved_to.string()}, {"recovered", a.recovered}});
    (void)app.emit(kChanged, nullptr);
  }));
  return DB;
}

Result<std::optional<Session>> get(Store& st, std::string_view id) {
  return locked(st, [&]() -> Result<std::optional<Session>> {
    auto txn = TRY(st.db.begin_read());
    auto rec = TRY(get_in(st, id));
    TRY_STATUS(txn.commit());
    return rec;
  });
}

Status put(Store& st, const Session& s) {
  return locked(st, [&]() -> Status {
    auto txn = TRY(st.db.begin_write());
    TRY_STATUS(put_in(st, s));
    return txn.commit();
  });
}

Result<std::vector<Session>> all(Store& st) {
  auto rows = TRY(locked(st, [&]() -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto txn = TRY(st.db.begin_read());
    auto rows = TRY(st.db.scan(kTable));
    TRY_STATUS(txn.commit());
    return rows;
  }));
  std::vector<Session> out;
  out.reserve(rows.size());
  for (auto& [key, raw] : rows)
    if (auto rec = decode(raw); rec && *rec) out.push_back(std::move(**rec));
  return out;
}

Result<bool> update(Store& st, std::string_view id, const Change& change) {
  return locked(st, [&]() -> Result<bool> {
    auto txn = TRY(st.db.begin_write());
    auto rec = TRY(get_in(st, id));
    if (!TRY(change(rec)) || !rec) return false;  // dropped uncommitted: rolled back
    TRY_STATUS(put_in(st, *rec));
    TRY_STATUS(txn.commit());
    return true;
  });
}

std::string auto_title(const std::vector<Line>& lines) {
  std::string joined;
  for (size_t i = 0; i < std::min(lines.size(), kTitleLines); ++i) {
    if (i) joined += ' ';
    joined += util::trim(lines[i].text);
  }
  auto w = util::split_white_space(joined);
  std::string title;
  for (size_t i = 0; i < std::min(w.size(), kTitleWords); ++i) {
    if (i) title += ' ';
    title += w[i];
  }
  if (w.size() > kTitleWords) title += "…";
  return title;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- the commands' work ----

Result<bool> save(Store& st, const SaveReq& req, int64_t now) {
  return update(st, req.id, [&](std::optional<Session>& rec) -> Result<bool> {
    if (!rec) {
      rec.emplace();
      rec->id = req.id;
      rec->started_at = req.started_at;
    }
    if (rec->deleted) return false;
    bool automatic = rec->title.empty() || rec->title == auto_title(rec->lines);
    rec->lines = req.lines;
    if (automatic) rec->title = auto_title(rec->lines);
    if (req.ended_at) rec->ended_at = req.ended_at;
    rec->source_lang = req.source_lang;
    rec->target_lang = req.target_lang;
    rec->updated_at = now;
    return true;
  });
}

Result<bool> rename(Store& st, std::string_view id, std::string_view title, int64_t now) {
  return update(st, id, [&](std::optional<Session>& rec) -> Result<bool> {
    if (!rec) return Err("Session not found");
    rec->title = std::string(util::first_chars(util::trim(title), kTitleChars));
    rec->updated_at = now;
    return true;
  });
}

Result<bool> remove(Store& st, std::string_view id, int64_t now) {
  return update(st, id, [&](std::optional<Session>& rec) -> Result<bool> {
    if (!rec) return false;
    rec->deleted = true;
    rec->title.clear();
    rec->lines.clear();
    rec->summary.reset();
    rec->updated_at = now;
    return true;
  });
}

Result<std::vector<Session>> list(Store& st) {
  auto recs = TRY(all(st));
  std::erase_if(recs, [](const Session& s) { return s.deleted || s.lines.empty(); });
  std::stable_sort(recs.begin(), recs.end(), [](const Session& a, const Session& b) { return a.started_at > b.started_at; });
  return recs;
}

Result<std::vector<Session>> export_since(Store& st, std::optional<int64_t> since) {
  auto recs = TRY(all(st));
  if (since) std::erase_if(recs, [&](const Session& s) { return s.updated_at <= *since; });
  return recs;
}

// ---- commands ----

util::Strand& store_queue() {
  static util::Strand q(util::blocking_pool());
  return q;
}

namespace {

Json sessions_json(const std::vector<Session>& recs, Json (*one)(const Session&)) {
  Json out = Json::array();
  for (const auto& s : recs) out.push_back(one(s));
  return out;
}

// After a committed write only; a failed emission changes no answer.
void changed(const host::AppHandle& app, bool written) {
  if (written) (void)app.emit(kChanged, nullptr);
}

template <class F>
Status in_order(dispatch::Ctx& c, F work) {
  return dispatch::defer_in_order(c, store_queue(), std::move(work));
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("live_session_save", [](Ctx& c, SaveReq req) {
    return in_order(c, [app = c.app, req = std::move(req)]() -> Status {
      auto st = TRY(db(app));
      changed(app, TRY(save(*st, req, now_ms())));
      return Ok();
    });
  });
  d.on("live_session_list", [](Ctx& c) {
    return in_order(c, [app = c.app]() -> Result<Json> {
      auto st = TRY(db(app));
      return sessions_json(TRY(list(*st)), info_json);
    });
  });
  d.on("live_session_get", [](Ctx& c, std::string id) {
    return in_order(c, [app = c.app, id = std::move(id)]() -> Result<Json> {
      auto st = TRY(db(app));
      auto rec = TRY(get(*st, id));
      if (!rec || rec->deleted) return Json(nullptr);
      return to_json(*rec);
    });
  });
  d.on("live_session_rename", [](Ctx& c, std::string id, std::string title) {
    return in_order(c, [app = c.app, id = std::move(id), title = std::move(title)]() -> Status {
      auto st = TRY(db(app));
      changed(app, TRY(rename(*st, id, title, now_ms())));
      return Ok();
    });
  });
  d.on("live_session_delete", [](Ctx& c, std::string id) {
    return in_order(c, [app = c.app, id = std::move(id)]() -> Status {
      auto st = TRY(db(app));
      changed(app, TRY(remove(*st, id, now_ms())));
      return Ok();
    });
  });
  d.on("live_sessions_export", [](Ctx& c, std::optional<int64_t> since) {
    return in_order(c, [app = c.app, since]() -> Result<Json> {
      auto st = TRY(db(app));
      return sessions_json(TRY(export_since(*st, since)), [](const Session& s) { return to_json(s); });
    });
  });
}

}  // namespace live_sessions
