#include "util/kvstore.h"

#include <gtest/gtest.h>

#include "test_support.h"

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
