// Embedded key-value database on SQLite: one table per named table,
// "key TEXT PRIMARY KEY, value BLOB", WAL journal.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

struct sqlite3;

namespace kv {

class Database {
 public:
  // Opens the file, creating it when missing; the file is made 0600.
  static Result<Database> open(const std::filesystem::path& path);

  // Opens the file and creates the named tables. A file that is not a
  // database, or whose schema is damaged, is moved aside as
  // "<name>.bad-<unix time>" (its -wal and -shm with it) and a new one is
  // started; `moved_to` then says where it went. Any other failure (busy,
  // permissions) leaves the file where it is.
  static Result<Database> open_or_set_aside(const std::filesystem::path& path, const std::vector<std::string>& tables,
                                            std::optional<std::filesystem::path>& moved_to);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Creates the named tables that do not exist yet, in one transaction.
  Status create_tables(const std::vector<std::string>& names);

  Result<std::optional<std::string>> get(std::string_view table, std::string_view key);
  Status put(std::string_view table, std::string_view key, std::string_view value);
  Status remove(std::string_view table, std::string_view key);
  // Every (key, value) of a table in key order.
  Result<std::vector<std::pair<std::string, std::string>>> scan(std::string_view table);
  Result<std::vector<std::string>> tables();

  // A transaction on this connection, rolled back when dropped uncommitted.
  // Calls on the database between begin and commit belong to it.
  class Txn {
   public:
    Txn(Txn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Txn(const Txn&) = delete;
    ~Txn();
    Status commit();

   private:
    friend class Database;
    explicit Txn(sqlite3* db) : db_(db) {}
    sqlite3* db_;
  };
  // A write transaction takes the file's write lock at once; a read one
  // sees one snapshot from its first read on.
  Result<Txn> begin_write();
  Result<Txn> begin_read();
  // Creates one table when missing, inside the caller's transaction.
  Status ensure_table(std::string_view name);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  // open(), with SQLite's code for the step that failed.
  static Result<Database> open_checked(const std::filesystem::path& path, int* rc);
  sqlite3* db_ = nullptr;
};

}  // namespace kv
