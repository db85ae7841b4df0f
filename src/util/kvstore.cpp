#include "util/kvstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/files.h"
#include "util/log.h"

namespace kv {

namespace {

// Table names are ours, never the caller's text, but they are still checked
// before they go into a statement.
bool valid_table(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9'); });
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
  Stmt(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
};

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

Status exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : errmsg(db);
    sqlite3_free(err);
    return Err(m);
  }
  return Ok();
}

Result<Stmt> prepare(sqlite3* db, std::string_view table, const char* fmt_sql) {
  if (!valid_table(table)) return Err("invalid table name: {}", table);
  std::string sql = fmt::format(fmt::runtime(fmt_sql), table);
  Stmt st;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return Err(errmsg(db));
  return st;
}

namespace fs = std::filesystem;

// A failure that says the file is not a readable database (as opposed to
// one that is busy, missing a permission or out of space).
bool damaged(int rc) {
  rc &= 0xff;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

// The store holds the user's own records: readable by the user alone, like
// every other store. SQLite gives its -wal and -shm files the main file's mode.
void make_private(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* side : {"-wal", "-shm"}) {
    fs::path p = path;
    p += side;
    (void)::chmod(p.c_str(), 0600);
  }
}

// Connects and checks the file: its journal mode, its schema and every page
// (quick_check is one pass over the file, cheap at the size of our stores).
// `rc` receives SQLite's code for the step that failed.
Result<sqlite3*> connect(const fs::path& path, int* rc_out) {
  make_private(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc_out) *rc_out = rc;
  if (rc != SQLITE_OK) {
    std::string m = db ? errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Err(m);
  }
  sqlite3_busy_timeout(db, 5000);
  auto fail = [&](std::string m, int code) -> Result<sqlite3*> {
    if (rc_out) *rc_out = code;
    // A damaged file is kept as it was found: no checkpoint into it on close.
    if (damaged(code)) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    return Err(m);
  };
  for (const char* sql : {"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", "SELECT count(*) FROM sqlite_master;"})
    if (auto s = exec(db, sql); !s) return fail(s.error(), sqlite3_extended_errcode(db));
  Stmt check;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check.s, nullptr) != SQLITE_OK)
    return fail(errmsg(db), sqlite3_extended_errcode(db));
  int step = sqlite3_step(check.s);
  if (step == SQLITE_ROW) {
    auto* first = reinterpret_cast<const char*>(sqlite3_column_text(check.s, 0));
    if (!first || std::string_view(first) != "ok") {
      sqlite3_finalize(std::exchange(check.s, nullptr));
      return fail(sqlite3_errstr(SQLITE_CORRUPT), SQLITE_CORRUPT);
    }
  } else if (step != SQLITE_DONE) {
    const int code = sqlite3_extended_errcode(db);
    std::string m = errmsg(db);
    sqlite3_finalize(std::exchange(check.s, nullptr));
    return fail(m, code);
  }
  return db;
}

// Moves a damaged file aside with its journal, so the copy stays whole and
// the new file starts clean.
Result<fs::path> set_aside(const fs::path& path) {
  auto bad = TRY(util::move_aside(path));
  for (const char* side : {"-wal", "-shm"}) {
    fs::path from = path, to = bad;
    from += side;
    to += side;
    (void)::rename(from.c_str(), to.c_str());
  }
  return bad;
}

// Copies the rows of `tables` that still read in the damaged file `bad`
// into `into`. A walk of the table stops at its first damaged page, so rows
// are read one by one by rowid instead, each lookup going round the damage:
// every rowid up to the highest known, then on until a long run finds none
// (rows may lie beyond a damaged page on the right). Only rows on damaged
// pages are lost.
size_t salvage(const fs::path& bad, sqlite3* into, const std::vector<std::string>& tables) {
  constexpr sqlite3_int64 kProbeRun = 4096;  // misses past the highest rowid before giving up
  sqlite3* from = nullptr;
  std::string uri = "file:" + bad.string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(from);
    return 0;
  }
  sqlite3_db_config(from, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  size_t copied = 0;
  if (!exec(into, "BEGIN IMMEDIATE")) {
    sqlite3_close(from);
    return 0;
  }
  for (const auto& t : tables) {
    auto highest = prepare(from, t, "SELECT max(rowid) FROM \"{}\"");
    auto one = prepare(from, t, "SELECT key, value FROM \"{}\" WHERE rowid = ?1");
    auto put = prepare(into, t, "INSERT OR IGNORE INTO \"{}\" (key, value) VALUES (?1, ?2)");
    if (!one || !put) continue;
    sqlite3_int64 hi = 0;
    if (highest && sqlite3_step(highest->s) == SQLITE_ROW) hi = sqlite3_column_int64(highest->s, 0);
    for (sqlite3_int64 id = 1, misses = 0; id <= hi || misses < kProbeRun; ++id) {
      sqlite3_reset(one->s);
      sqlite3_bind_int64(one->s, 1, id);
      if (sqlite3_step(one->s) != SQLITE_ROW) {
        if (id > hi) ++misses;
        continue;
      }
      misses = 0;
      sqlite3_reset(put->s);
      sqlite3_bind_text(put->s, 1, reinterpret_cast<const char*>(sqlite3_column_text(one->s, 0)),
                        sqlite3_column_bytes(one->s, 0), SQLITE_TRANSIENT);
      sqlite3_bind_blob(put->s, 2, sqlite3_column_blob(one->s, 1), sqlite3_column_bytes(one->s, 1), SQLITE_TRANSIENT);
      if (sqlite3_step(put->s) == SQLITE_DONE && sqlite3_changes(into) > 0) ++copied;
    }
  }
  sqlite3_close(from);
  if (!exec(into, "COMMIT")) {
    (void)exec(into, "ROLLBACK");
    return 0;
  }
  return copied;
}

}  // namespace

template <class T>
T Database::checked(T r) {
  if (!r && db_ && damaged(sqlite3_extended_errcode(db_))) damaged_ = true;
  return r;
}

Status Database::exec(const char* sql) { return checked(kv::exec(db_, sql)); }

Result<Database> Database::open(const std::filesystem::path& path) {
  Database d;
  d.db_ = TRY(connect(path, nullptr));
  return d;
}

Database Database::deferred(const std::filesystem::path& path, std::vector<std::string> tables, std::string log_tag) {
  Database d;
  d.path_ = path;
  d.tables_ = std::move(tables);
  d.tag_ = std::move(log_tag);
  return d;
}

Result<Database> Database::open_or_set_aside(const std::filesystem::path& path, const std::vector<std::string>& tables,
                                             std::optional<std::filesystem::path>& moved_to) {
  auto d = deferred(path, tables, "");
  auto s = d.ensure_open();
  moved_to = d.moved_to_;
  if (!s) return std::unexpected(s.error());
  return d;
}

Status Database::ensure_open() {
  if (db_) return Ok();
  if (path_.empty()) return Err("database is closed");
  int rc = SQLITE_OK;
  auto c = connect(path_, &rc);
  std::optional<fs::path> fresh_from;  // set aside just now: its records are copied in
  if (!c && damaged(rc)) {
    auto bad = set_aside(path_);
    if (!bad) return Err("{}; it could not be moved aside: {}", c.error(), bad.error());
    moved_to_ = *bad;
    fresh_from = *bad;
    c = connect(path_, nullptr);
  }
  if (!c) return std::unexpected(c.error());
  db_ = *c;
  damaged_ = false;
  // Tables that exist already need no write lock, so another program's
  // write does not hold up reads.
  auto have = tables();
  std::vector<std::string> missing;
  for (const auto& t : tables_)
    if (!have || std::find(have->begin(), have->end(), t) == have->end()) missing.push_back(t);
  if (!missing.empty())
    if (auto s = create_tables(missing); !s) {
      close();
      return s;
    }
  if (fresh_from) {
    const size_t kept = salvage(*fresh_from, db_, tables_);
    if (!tag_.empty())
      util::log(tag_, "{} could not be read; kept as {}; a new one was started with the {} records that still read",
                path_.string(), fresh_from->string(), kept);
    if (on_set_aside_) on_set_aside_(SetAside{*fresh_from, kept});
  }
  return Ok();
}

bool Database::recover() {
  if (!damaged_ || path_.empty()) return false;
  const std::string was = path_.string();
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  close();
  auto bad = set_aside(path_);
  if (!bad) {
    if (!tag_.empty()) util::log(tag_, "{} is damaged and could not be moved aside: {}", was, bad.error());
    return false;
  }
  moved_to_ = *bad;
  if (auto s = ensure_open(); !s) {
    if (!tag_.empty()) util::log(tag_, "{} is damaged; kept as {}; a new one cannot be opened: {}", was, bad->string(), s.error());
    return false;
  }
  const size_t kept = salvage(*bad, db_, tables_);
  if (!tag_.empty())
    util::log(tag_, "{} is damaged; kept as {}; a new one was started with the {} records that still read", was,
              bad->string(), kept);
  if (on_set_aside_) on_set_aside_(SetAside{*bad, kept});
  return true;
}

void Database::close() {
  sqlite3_close(db_);
  db_ = nullptr;
}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      path_(std::move(o.path_)),
      tables_(std::move(o.tables_)),
      tag_(std::move(o.tag_)),
      damaged_(o.damaged_),
      moved_to_(std::move(o.moved_to_)),
      on_set_aside_(std::move(o.on_set_aside_)) {}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    tables_ = std::move(o.tables_);
    tag_ = std::move(o.tag_);
    damaged_ = o.damaged_;
    moved_to_ = std::move(o.moved_to_);
    on_set_aside_ = std::move(o.on_set_aside_);
  }
  return *this;
}
Database::~Database() { sqlite3_close(db_); }

Status Database::create_tables(const std::vector<std::string>& names) {
  auto txn = TRY(begin_write());
  for (auto& n : names) TRY_STATUS(ensure_table(n));
  return txn.commit();
}

Result<std::optional<std::string>> Database::get(std::string_view table, std::string_view key) {
  TRY_STATUS(ensure_open());
  auto st = TRY(checked(prepare(db_, table, "SELECT value FROM \"{}\" WHERE key = ?1")));
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return checked(Result<std::optional<std::string>>(Err(errmsg(db_))));
  auto* p = static_cast<const char*>(sqlite3_column_blob(st.s, 0));
  int n = sqlite3_column_bytes(st.s, 0);
  return std::optional<std::string>(std::string(p ? p : "", static_cast<size_t>(n)));
}

Status Database::put(std::string_view table, std::string_view key, std::string_view value) {
  TRY_STATUS(ensure_open());
  auto st = TRY(checked(prepare(db_, table, "INSERT INTO \"{}\" (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value")));
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st.s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return checked(Status(Err(errmsg(db_))));
  return Ok();
}

Status Database::remove(std::string_view table, std::string_view key) {
  TRY_STATUS(ensure_open());
  auto st = TRY(checked(prepare(db_, table, "DELETE FROM \"{}\" WHERE key = ?1")));
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return checked(Status(Err(errmsg(db_))));
  return Ok();
}

Result<std::vector<std::pair<std::string, std::string>>> Database::scan(std::string_view table) {
  TRY_STATUS(ensure_open());
  auto st = TRY(checked(prepare(db_, table, "SELECT key, value FROM \"{}\" ORDER BY key")));
  std::vector<std::pair<std::string, std::string>> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
    auto* v = static_cast<const char*>(sqlite3_column_blob(st.s, 1));
    out.emplace_back(std::string(k ? k : ""), std::string(v ? v : "", static_cast<size_t>(sqlite3_column_bytes(st.s, 1))));
  }
  if (rc != SQLITE_DONE) return checked(Result<std::vector<std::pair<std::string, std::string>>>(Err(errmsg(db_))));
  return out;
}

Database::Txn::~Txn() {
  if (db_ && db_->db_) (void)db_->exec("ROLLBACK");
}

Status Database::Txn::commit() {
  if (!db_ || !db_->db_) return Err("transaction already ended");
  auto s = db_->exec("COMMIT");
  if (s) db_ = nullptr;  // a failed commit is rolled back by the destructor
  return s;
}

Result<Database::Txn> Database::begin_write() {
  TRY_STATUS(ensure_open());
  TRY_STATUS(exec("BEGIN IMMEDIATE"));
  return Txn(this);
}

Result<Database::Txn> Database::begin_read() {
  TRY_STATUS(ensure_open());
  TRY_STATUS(exec("BEGIN DEFERRED"));
  return Txn(this);
}

Status Database::ensure_table(std::string_view name) {
  TRY_STATUS(ensure_open());
  if (!valid_table(name)) return Err("invalid table name: {}", name);
  return exec(fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" (key TEXT PRIMARY KEY, value BLOB NOT NULL)", name).c_str());
}

Result<std::vector<std::string>> Database::tables() {
  TRY_STATUS(ensure_open());
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st.s, nullptr) != SQLITE_OK)
    return checked(Result<std::vector<std::string>>(Err(errmsg(db_))));
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
  if (rc != SQLITE_DONE) return checked(Result<std::vector<std::string>>(Err(errmsg(db_))));
  return out;
}

}  // namespace kv
