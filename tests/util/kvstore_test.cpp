#include "util/kvstore.h"

#include <gtest/gtest.h>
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
