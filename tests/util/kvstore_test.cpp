#include "util/kvstore.h"

#include <gtest/gtest.h>

#include <map>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "test_support.h"
#include "util/files.h"

TEST(KvStore, TablesPersistAcrossReopen) {
  TempDir dir;
  auto path = dir.path / "progress.sqlite";
  {
    auto db = kv::Database::open(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->create_tables({"video_progress", "course_progress"}));
    ASSERT_TRUE(db->put("video_progress", "/v/a.mp4", std::string("\x00\x01{}", 4)));
    ASSERT_TRUE(db->put("video_progress", "/v/a.mp4", "second"));
    ASSERT_TRUE(db->put("video_progress", "'; DROP TABLE video_progress; --", "k"));
  }
  auto db = kv::Database::open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(**db->get("video_progress", "/v/a.mp4"), "second");
  EXPECT_FALSE(db->get("video_progress", "missing")->has_value());
  EXPECT_EQ(db->scan("video_progress")->size(), 2u);
  ASSERT_TRUE(db->remove("video_progress", "/v/a.mp4"));
  EXPECT_EQ(db->scan("video_progress")->size(), 1u);
  // Table names never come from callers, and odd ones are refused.
  EXPECT_FALSE(db->put("x\"; --", "k", "v"));
  EXPECT_FALSE(db->get("no_such_table", "k"));
}

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A store of `n` records large enough to span many pages, closed with its
// journal folded into the file.
void fill(const fs::path& p, int n) {
  auto db = kv::Database::open(p);
  ASSERT_TRUE(db && db->create_tables({"t"}));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db->put("t", fmt::format("key-{:04}", i), std::string(1000, char('a' + i % 26))));
}

// Pages 20, 30 and 40 overwritten: the header and the schema stay readable.
void spoil_pages(const fs::path& p) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  for (int page : {20, 30, 40}) {
    f.seekp((page - 1) * 4096);
    f << std::string(4096, '\xa5');
  }
}

std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".bad-") != std::string::npos) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A file that is not a database (or whose schema is damaged) is kept aside
// under another name and a new one takes its place; the records of a
// healthy file stay.
TEST(KvStore, DamagedFileSetAsideAndStartedAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"text", [](const fs::path& p) { std::ofstream(p) << std::string(5000, 'x'); }},
      {"zeros", [](const fs::path& p) { std::ofstream(p) << std::string(8192, '\0'); }},
      {"pages after the first damaged",
       [](const fs::path& p) {
         fill(p, 300);
         ASSERT_FALSE(fs::exists(fs::path(p) += "-wal"));
         spoil_pages(p);
       }},
      {"schema page damaged",
       [](const fs::path& p) {
         {
           auto db = kv::Database::open(p);
           ASSERT_TRUE(db && db->create_tables({"t"}) && db->put("t", "k", "v"));
         }
         fs::remove(fs::path(p) += "-wal");
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f << std::string(3000, '\xff');
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path / "progress.sqlite";
    c.spoil(path);
    const std::string before = *util::read_file(path);
    std::optional<fs::path> moved;
    auto db = kv::Database::open_or_set_aside(path, {"video_progress"}, moved);
    ASSERT_TRUE(db) << c.what << ": " << db.error();
    ASSERT_TRUE(moved) << c.what;
    EXPECT_EQ(set_aside(dir.path).front(), *moved) << c.what;
    EXPECT_EQ(*util::read_file(*moved), before) << c.what;
    EXPECT_TRUE(db->put("video_progress", "/v/a.mp4", "1")) << c.what;
    EXPECT_EQ(**db->get("video_progress", "/v/a.mp4"), "1") << c.what;
  }

  TempDir dir;
  const fs::path path = dir.path / "progress.sqlite";
  std::optional<fs::path> moved;
  {
    auto db = kv::Database::open_or_set_aside(path, {"video_progress"}, moved);
    ASSERT_TRUE(db && db->put("video_progress", "k", "kept"));
  }
  auto db = kv::Database::open_or_set_aside(path, {"video_progress"}, moved);
  ASSERT_TRUE(db);
  EXPECT_FALSE(moved);
  EXPECT_EQ(**db->get("video_progress", "k"), "kept");
  EXPECT_TRUE(set_aside(dir.path).empty());
}

// The store holds the user's own records: 0600, its journal too, and a
// file an earlier version left readable by others is made private.
TEST(KvStore, FilesReadableByTheUserAlone) {
  TempDir dir;
  const fs::path fresh = dir.path / "fresh.sqlite", old = dir.path / "old.sqlite";
  {
    auto db = kv::Database::open(fresh);
    ASSERT_TRUE(db && db->create_tables({"t"}) && db->put("t", "k", "v"));
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(mode_of(fs::path(fresh) += "-wal"), 0600u);
  }
  {
    auto db = kv::Database::open(old);
    ASSERT_TRUE(db && db->create_tables({"t"}));
  }
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  auto db = kv::Database::open(old);
  ASSERT_TRUE(db);
  EXPECT_EQ(mode_of(old), 0600u);
}

// Damage that a statement meets after the file was opened (another program
// wrote to it, then its pages were spoiled): the file is set aside and
// logged, and the store starts anew with the records that still read; until
// then, nothing touched the file.
TEST(KvStore, DamageMetByAStatementStartsTheStoreAnew) {
  TempDir dir;
  const fs::path path = dir.path / "store.sqlite";
  auto db = kv::Database::deferred(path, {"t"}, "store");
  EXPECT_FALSE(fs::exists(path));  // opened when first used
  fill(path, 300);
  ASSERT_EQ(db.scan("t")->size(), 300u);
  {
    // Another program's write makes this connection read the file again.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES ('zz', 'x'); PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  spoil_pages(path);
  const std::string spoiled = *util::read_file(path);
  testing::internal::CaptureStderr();
  auto rows = db.scan("t");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "database disk image is malformed");
  ASSERT_TRUE(db.recover());
  const std::string err = testing::internal::GetCapturedStderr();
  // The file and its journal, under one name.
  auto bads = set_aside(dir.path);
  std::erase_if(bads, [](const fs::path& p) { return p.string().ends_with("-wal") || p.string().ends_with("-shm"); });
  ASSERT_EQ(bads.size(), 1u);
  const fs::path bad = bads.front();
  EXPECT_TRUE(fs::exists(fs::path(bad) += "-wal"));
  // The new store holds every record the damaged file still reads, as it was written.
  std::map<std::string, std::string> readable;
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(("file:" + bad.string() + "?mode=ro").c_str(), &other,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    for (int i = 0; i < 300; ++i) {
      std::string key = fmt::format("key-{:04}", i), sql = "SELECT value FROM t WHERE key = '" + key + "'";
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(other, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        readable[key] = std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(other);
  }
  auto kept = db.scan("t");
  ASSERT_TRUE(kept);
  ASSERT_GT(readable.size(), 200u);
  EXPECT_LT(kept->size(), 301u);  // the damage took some
  std::map<std::string, std::string> kept_map(kept->begin(), kept->end());
  for (const auto& [k, v] : readable) EXPECT_EQ(kept_map[k], v) << k;
  for (const auto& [k, v] : kept_map)
    if (k != "zz") EXPECT_EQ(v, std::string(1000, char('a' + std::stoi(k.substr(4)) % 26))) << k;
  EXPECT_EQ(err, fmt::format("[store] {} is damaged; kept as {}; a new one was started with the {} records that still read\n",
                             path.string(), bad.string(), kept->size()));
  EXPECT_EQ(*util::read_file(bad), spoiled);
  EXPECT_TRUE(db.put("t", "k", "v"));
  EXPECT_EQ(**db.get("t", "k"), "v");
  // A failure that is not damage leaves the file alone.
  EXPECT_FALSE(db.get("no_such_table", "k"));
  EXPECT_FALSE(db.recover());
  EXPECT_EQ(set_aside(dir.path).size(), 3u);
}
