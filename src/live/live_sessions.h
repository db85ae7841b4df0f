// Saved live-captions sessions: one record per capture session in their own
// SQLite file (table "sessions", the record's compact JSON under its id).
// Deleted records stay as tombstones so that an export also tells of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "util/json.h"
#include "util/kvstore.h"
#include "util/result.h"
#include "util/tasks.h"

namespace dispatch { class Dispatcher; }

namespace live_sessions {

// One final transcript line; times from the start of the capture.
struct Line {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::string text;
  std::optional<std::string> translation;
  std::optional<std::string> language;  // as the recogniser reported it

  static Result<Line> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:live_sessions::Line";
};
util::Json to_json(const Line& l);

struct Summary {
  std::string text;
  std::string language;  // the language it is written in
  std::string writer;    // "local" or the cloud writer's provider
  int64_t created_at = 0;

  static Result<Summary> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:live_sessions::Summary";
};
util::Json to_json(const Summary& s);

// The stored record; times in epoch milliseconds.
struct Session {
  std::string id;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  std::string title;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::vector<Line> lines;
  std::optional<Summary> summary;
  int64_t updated_at = 0;           // set by the backend on every change
  std::optional<int64_t> synced_at; // carried over, never set here
  bool deleted = false;             // a tombstone
  uint32_t schema = 1;

  static Result<Session> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:live_sessions::Session";
};
util::Json to_json(const Session& s);

// What the page saves: the transcript, without the backend's own fields.
struct SaveReq {
  std::string id;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::vector<Line> lines;

  static Result<SaveReq> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:live_sessions::SaveReq";
};

// One row of the list: the record without its lines and summary, with
// the line count, the duration and the summary's text.
util::Json info_json(const Session& s);

// The open file. One connection, so every use holds the mutex; a
// read-modify-write holds it (and one write transaction) from read to write.
struct Store {
  explicit Store(kv::Database d) : db(std::move(d)) {}
  std::mutex m;
  kv::Database db;
};

// Opens (creating) a store file with its table; `on_set_aside` hears of
// every time a damaged file is set aside.
Result<std::shared_ptr<Store>> open(const std::filesystem::path& path,
                                    std::function<void(const kv::Database::SetAside&)> on_set_aside = {});
// The store's commands are at-once commands whose work runs in this one
// queue off the main thread: another program holding the file's lock (the
// busy timeout) or a large export must not hold up every other command.
// A task's steps on the store wait their turn here too.
util::Strand& store_queue();

// The process-wide store in the application data folder, opened on first use.
Result<std::shared_ptr<Store>> db(const host::AppHandle& app);

Result<std::optional<Session>> get(Store& st, std::string_view id);
Status put(Store& st, const Session& s);
// Every readable record in ascending id order; unreadable values are skipped.
Result<std::vector<Session>> all(Store& st);

// Reads the record under `id` (none when absent), lets `change` edit it
// and stores it when `change` answers true, all in one write transaction,
// so a concurrent change of the same record is never lost.
using Change = std::function<Result<bool>(std::optional<Session>& rec)>;
Result<bool> update(Store& st, std::string_view id, const Change& change);

// The first nine words of the first three lines, "…" when there are more.
std::string auto_title(const std::vector<Line>& lines);

int64_t now_ms();

// The commands' work; each answers whether a record was written.
Result<bool> save(Store& st, const SaveReq& req, int64_t now);
Result<bool> rename(Store& st, std::string_view id, std::string_view title, int64_t now);
Result<bool> remove(Store& st, std::string_view id, int64_t now);
Result<std::vector<Session>> list(Store& st);  // live records with lines, newest first
Result<std::vector<Session>> export_since(Store& st, std::optional<int64_t> since);

inline constexpr const char* kChanged = "live-sessions-changed";
// {"keptAs": the damaged file's new name, "recovered": records copied from it}
inline constexpr const char* kSetAside = "live-sessions-set-aside";

// live_session_save/list/get/rename/delete, live_sessions_export.
void register_commands(dispatch::Dispatcher& d);

}  // namespace live_sessions
