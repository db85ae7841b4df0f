// Embedded key-value database on SQLite: one table per named table,
// "key TEXT PRIMARY KEY, value BLOB", WAL journal.
#pragma once

#include <filesystem>
#include <functional>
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
  // Opens the file, creating it when missing; the file is made 0600. A file
  // that fails its check (not a database, or damaged) does not open.
  static Result<Database> open(const std::filesystem::path& path);

  // Opens the file and creates the named tables. A file that is not a
  // database, or that is damaged, is moved aside as "<name>.bad-<unix
  // time>" (its -wal and -shm with it) and a new one is started; `moved_to`
  // then says where it went. Any other failure (busy, permissions) leaves
  // the file where it is.
  static Result<Database> open_or_set_aside(const std::filesystem::path& path, const std::vector<std::string>& tables,
                                            std::optional<std::filesystem::path>& moved_to);

  // The same, opened when first used rather than now: a file another
  // program holds locked is tried again at the next use. Set-asides are
  // logged under `log_tag`.
  static Database deferred(const std::filesystem::path& path, std::vector<std::string> tables, std::string log_tag);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // What a set-aside did: where the damaged file went and how many of its
  // records still read and were copied into the new one.
  struct SetAside {
    std::filesystem::path moved_to;
    size_t recovered = 0;
  };
  // Called after every set-aside of this database (from the thread that met
  // the damage), so the owner can tell the windows.
  void on_set_aside(std::function<void(const SetAside&)> fn) { on_set_aside_ = std::move(fn); }

  // Opens a deferred database now; the open's error when it cannot.
  Status ensure_open();

  // After a failed call, outside any transaction: when the failure was
  // damage to the file, moves the file aside, logs it and starts a new
  // one. Answers whether it did, so the caller can try once more.
  bool recover();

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
    explicit Txn(Database* db) : db_(db) {}
    Database* db_;
  };
  // A write transaction takes the file's write lock at once; a read one
  // sees one snapshot from its first read on.
  Result<Txn> begin_write();
  Result<Txn> begin_read();
  // Creates one table when missing, inside the caller's transaction.
  Status ensure_table(std::string_view name);

 private:
  Database() = default;
  // Notes a failure that came from damage to the file.
  template <class T>
  T checked(T r);
  Status exec(const char* sql);
  void close();

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;       // empty for open(): never moved aside
  std::vector<std::string> tables_;  // made at every open
  std::string tag_;                  // set-asides are logged under it when set
  bool damaged_ = false;             // a call met damage to the file
  std::optional<std::filesystem::path> moved_to_;
  std::function<void(const SetAside&)> on_set_aside_;
};

}  // namespace kv
