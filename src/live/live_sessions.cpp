/*
 * Stores caption sessions as JSON records and answers the commands that save, list, read, rename,
 * delete and export them. A handler moves its arguments into a task on one queue; the task fetches
 * the shared store from db(), does its work and, after a write, emits a change event. Edits go
 * through update(), which reads, changes and writes one record in a single transaction, while
 * listing and exporting scan the table and filter afterwards. Both paths run inside locked(),
 * which holds the store's mutex. Deletion empties a record and marks it, but keeps its row.
 */
#include "live/live_sessions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "core/dispatcher.h"
#include "util/log.h"
#include "util/record.h"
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

// An object (members in any order, unknown ones ignored, type errors as
// they come, then the first missing required key) or an array of the values
// in key order with at least `min_values` of them.
constexpr util::RecordForm form(std::string_view expected, size_t min_values) {
  return {.expected = expected,
          .document_order = true,
          .seq = util::RecordForm::Seq::at_least,
          .min_values = min_values};
}

constexpr util::Field<Line> kLineFields[] = {
    util::field<&Line::start_ms>("startMs", {.required = true}),
    util::field<&Line::end_ms>("endMs", {.required = true}),
    util::field<&Line::text>("text", {.required = true}),
    util::field<&Line::translation>("translation"),
    util::field<&Line::language>("language"),
};

constexpr util::Field<Summary> kSummaryFields[] = {
    util::field<&Summary::text>("text", {.required = true}),
    util::field<&Summary::language>("language", {.required = true}),
    util::field<&Summary::writer>("writer", {.required = true}),
    util::field<&Summary::created_at>("createdAt", {.required = true}),
};

// The first six keys are also those a list row opens with.
constexpr util::Field<Session> kSessionFields[] = {
    util::field<&Session::id>("id", {.required = true}),
    util::field<&Session::started_at>("startedAt", {.required = true}),
    util::field<&Session::ended_at>("endedAt"),
    util::field<&Session::title>("title"),
    util::field<&Session::source_lang>("sourceLang"),
    util::field<&Session::target_lang>("targetLang"),
    util::field<&Session::lines>("lines"),
    util::field<&Session::summary>("summary"),
    util::field<&Session::updated_at>("updatedAt"),
    util::field<&Session::synced_at>("syncedAt"),
    util::field<&Session::deleted>("deleted"),
    util::field<&Session::schema>("schema"),
};
// Covers id to targetLang. The table's order matters twice: info_json takes this many fields from
// the front, and the array form of a record is read by position, so a new key belongs at the end.
constexpr size_t kHeadFields = 6;

constexpr util::Field<SaveReq> kSaveReqFields[] = {
    util::read_only<&SaveReq::id>("id", {.required = true}),
    util::read_only<&SaveReq::started_at>("startedAt", {.required = true}),
    util::read_only<&SaveReq::ended_at>("endedAt"),
    util::read_only<&SaveReq::source_lang>("sourceLang"),
    util::read_only<&SaveReq::target_lang>("targetLang"),
    util::read_only<&SaveReq::lines>("lines", {.required = true}),
};

// Keeps three outcomes apart: no stored value is a success holding none, a readable one holds the
// record, and bad JSON or a bad record is an error. get() passes that error on, whereas all()
// skips the row.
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

Result<Line> Line::from_json(const Json& v) { return util::read_record(v, kLineFields, form("struct Line", 3)); }
Json to_json(const Line& l) { return util::write_record(l, kLineFields); }

Result<Summary> Summary::from_json(const Json& v) {
  return util::read_record(v, kSummaryFields, form("struct Summary", 4));
}
Json to_json(const Summary& s) { return util::write_record(s, kSummaryFields); }

// Two values suffice in the array form because only the first two keys, id and startedAt, are
// required.
Result<Session> Session::from_json(const Json& v) {
  return util::read_record(v, kSessionFields, form("struct Session", 2));
}
Json to_json(const Session& s) { return util::write_record(s, kSessionFields); }

// Only three keys are required, but lines is the sixth, and an array can't reach it without a
// value in each place before it; hence six.
Result<SaveReq> SaveReq::from_json(const Json& v) {
  return util::read_record(v, kSaveReqFields, form("struct SaveReq", 6));
}

Json info_json(const Session& s) {
  std::span<const util::Field<Session>> head(kSessionFields, kHeadFields);
  Json j = util::write_record(s, head, Json::object());
  j["lines"] = static_cast<uint64_t>(s.lines.size());
  // The duration is the end of the last line, not endedAt minus startedAt: a last line ending at
  // 12500 gives 12500. It relies on lines being in time order.
  j["durationMs"] = s.lines.empty() ? uint64_t{0} : s.lines.back().end_ms;
  j["summary"] = s.summary ? Json(s.summary->text) : Json(nullptr);
  j["updatedAt"] = s.updated_at;
  return j;
}

// ---- the store ----

Result<std::shared_ptr<Store>> open(const fs::path& path, std::function<void(const kv::Database::SetAside&)> on_set_aside) {
  auto db = kv::Database::deferred(path, {kTable}, "live-sessions");
  // Installed before the file is opened, so that a file set aside during the opening itself is
  // reported too.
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
  // The first attempt's transaction is local to f and already gone here. As f may run twice, it
  // must start from a fresh read and must not move from what it captures. An error returned by a
  // change callback also comes through this test.
  if (!r && st.db.recover()) r = f();
  return r;
}

}  // namespace

Result<std::shared_ptr<Store>> db(const host::AppHandle& app) {
  static std::mutex opening;
  static std::shared_ptr<Store> DB;
  std::lock_guard lk(opening);
  // DB is assigned only after a successful open, so a failed one is tried again on the next call.
  // Holding the mutex throughout keeps two first callers from opening the file twice.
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
  // Decoding happens after locked() has returned, so parsing many records does not keep the mutex
  // from other users.
  for (auto& [key, raw] : rows)
    if (auto rec = decode(raw); rec && *rec) out.push_back(std::move(**rec));
  return out;
}

Result<bool> update(Store& st, std::string_view id, const Change& change) {
  return locked(st, [&]() -> Result<bool> {
    auto txn = TRY(st.db.begin_write());
    auto rec = TRY(get_in(st, id));
    // The callback also runs when nothing is stored, with rec empty; that is how save() creates a
    // record. Answering true while leaving rec empty still writes nothing.
    if (!TRY(change(rec)) || !rec) return false;  // dropped uncommitted: rolled back
    // Written under the record's own id, not the argument, so a callback must leave the two equal
    // or it would write a different row.
    TRY_STATUS(put_in(st, *rec));
    TRY_STATUS(txn.commit());
    return true;
  });
}

std::string auto_title(const std::vector<Line>& lines) {
  std::string joined;
  // Lines after the third count for nothing, not even the ellipsis: three lines of four words give
  // nine words and "…", while three lines of two words give six words without it, however many
  // lines follow.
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
  // Wall-clock time, because the value is stored and compared across runs; it can step back when
  // the system clock is set.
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
    // A save arriving after the deletion must not bring the session back, so a tombstone is left
    // as it is.
    if (rec->deleted) return false;
    // Must be worked out before the lines are replaced, as it compares the title with the one the
    // old lines would give. With the old line "hello there" and that same title, adding "how are
    // you" retitles it "hello there how are you"; a session renamed "Standup" keeps its name. A
    // blank title counts as automatic, so renaming to nothing brings the generated title back on
    // the next save.
    bool automatic = rec->title.empty() || rec->title == auto_title(rec->lines);
    rec->lines = req.lines;
    if (automatic) rec->title = auto_title(rec->lines);
    // A request without an end keeps the stored one, whereas the languages below are overwritten
    // even with none. The start time is taken only on creation, and the summary is not touched.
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
    // The id, times and languages stay so that an export can still report the deletion; the texts
    // go. The new updated_at is what lets export_since pick it up.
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
  // all() yields ascending ids and the sort is stable, so sessions with the same start stay in id
  // order.
  std::stable_sort(recs.begin(), recs.end(), [](const Session& a, const Session& b) { return a.started_at > b.started_at; });
  return recs;
}

Result<std::vector<Session>> export_since(Store& st, std::optional<int64_t> since) {
  auto recs = TRY(all(st));
  // The bound is exclusive: with since at 1000, a record updated at 1000 is left out and one at
  // 1001 is kept. Tombstones and sessions without lines are included, unlike in list().
  if (since) std::erase_if(recs, [&](const Session& s) { return s.updated_at <= *since; });
  return recs;
}

// ---- commands ----

util::Strand& store_queue() {
  static util::Strand q(util::blocking_pool());
  return q;
}

namespace {

// The callback chooses between a short row and the full record. No records give an empty array,
// not null.
Json sessions_json(const std::vector<Session>& recs, Json (*one)(const Session&)) {
  Json out = Json::array();
  for (const auto& s : recs) out.push_back(one(s));
  return out;
}

// After a committed write only; a failed emission changes no answer.
void changed(const host::AppHandle& app, bool written) {
  if (written) (void)app.emit(kChanged, nullptr);
}

// The work runs after the handler has returned, so it must own what it uses; the handlers
// therefore capture the app handle and arguments by value, never the context.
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
      // The time is read when the task runs, so updated_at follows the order of writes in the
      // queue rather than the arrival of commands. A failed save leaves through TRY before the
      // event is sent.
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
      // A deleted session looks the same to the page as one that never existed.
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
