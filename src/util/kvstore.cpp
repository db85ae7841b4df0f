#include "util/kvstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/files.h"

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

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path) { return open_checked(path, nullptr); }

Result<Database> Database::open_checked(const std::filesystem::path& path, int* rc_out) {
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
  Database d(db);
  // The schema read finds a file that is not a database, or a damaged one.
  for (const char* sql : {"PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", "SELECT count(*) FROM sqlite_master;"}) {
    if (auto s = exec(db, sql); !s) {
      if (rc_out) *rc_out = sqlite3_extended_errcode(db);
      return std::unexpected(s.error());
    }
  }
  return d;
}

Result<Database> Database::open_or_set_aside(const std::filesystem::path& path, const std::vector<std::string>& tables,
                                             std::optional<std::filesystem::path>& moved_to) {
  moved_to.reset();
  int rc = SQLITE_OK;
  auto db = open_checked(path, &rc);  // a failed one is closed again
  if (!db && damaged(rc)) {
    auto bad = util::move_aside(path);
    if (!bad) return Err("{}; it could not be moved aside: {}", db.error(), bad.error());
    moved_to = *bad;
    // Its journal goes with it, so the copy stays whole and the new file
    // starts clean.
    for (const char* side : {"-wal", "-shm"}) {
      fs::path from = path, to = *bad;
      from += side;
      to += side;
      (void)::rename(from.c_str(), to.c_str());
    }
    db = open_checked(path, nullptr);
  }
  if (!db) return db;
  TRY_STATUS(db->create_tables(tables));
  return db;
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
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
  auto st = TRY(prepare(db_, table, "SELECT value FROM \"{}\" WHERE key = ?1"));
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return Err(errmsg(db_));
  auto* p = static_cast<const char*>(sqlite3_column_blob(st.s, 0));
  int n = sqlite3_column_bytes(st.s, 0);
  return std::optional<std::string>(std::string(p ? p : "", static_cast<size_t>(n)));
}

Status Database::put(std::string_view table, std::string_view key, std::string_view value) {
  auto st = TRY(prepare(db_, table, "INSERT INTO \"{}\" (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st.s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return Err(errmsg(db_));
  return Ok();
}

Status Database::remove(std::string_view table, std::string_view key) {
  auto st = TRY(prepare(db_, table, "DELETE FROM \"{}\" WHERE key = ?1"));
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return Err(errmsg(db_));
  return Ok();
}

Result<std::vector<std::pair<std::string, std::string>>> Database::scan(std::string_view table) {
  auto st = TRY(prepare(db_, table, "SELECT key, value FROM \"{}\" ORDER BY key"));
  std::vector<std::pair<std::string, std::string>> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
    auto* v = static_cast<const char*>(sqlite3_column_blob(st.s, 1));
    out.emplace_back(std::string(k ? k : ""), std::string(v ? v : "", static_cast<size_t>(sqlite3_column_bytes(st.s, 1))));
  }
  if (rc != SQLITE_DONE) return Err(errmsg(db_));
  return out;
}

Database::Txn::~Txn() {
  if (db_) (void)exec(db_, "ROLLBACK");
}

Status Database::Txn::commit() {
  if (!db_) return Err("transaction already ended");
  auto s = exec(db_, "COMMIT");
  if (s) db_ = nullptr;  // a failed commit is rolled back by the destructor
  return s;
}

Result<Database::Txn> Database::begin_write() {
  TRY_STATUS(exec(db_, "BEGIN IMMEDIATE"));
  return Txn(db_);
}

Result<Database::Txn> Database::begin_read() {
  TRY_STATUS(exec(db_, "BEGIN DEFERRED"));
  return Txn(db_);
}

Status Database::ensure_table(std::string_view name) {
  if (!valid_table(name)) return Err("invalid table name: {}", name);
  return exec(db_, fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" (key TEXT PRIMARY KEY, value BLOB NOT NULL)", name));
}

Result<std::vector<std::string>> Database::tables() {
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st.s, nullptr) != SQLITE_OK)
    return Err(errmsg(db_));
  std::vector<std::string> out;
  while (sqlite3_step(st.s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
  return out;
}

}  // namespace kv
