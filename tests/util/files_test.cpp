#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

TEST(Files, WriteAtomicReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  auto p = dir.path / "store.json";
  ASSERT_TRUE(util::write_atomic(p, "old"));
  ASSERT_TRUE(util::write_atomic(p, "new contents", 0600));
  EXPECT_EQ(*util::read_file(p), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Files, WriteAtomicIntoMissingFolderFailsWithSystemMessage) {
  TempDir dir;
  auto r = util::write_atomic(dir.path / "no" / "such" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Files, PrivateDirIsTightenedAndMoveAsideKeepsTheFile) {
  TempDir dir;
  auto d = dir.path / "priv";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(util::ensure_private_dir(d));
  struct stat st {};
  ::stat(d.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto f = dir.path / "knowledge.json";
  ASSERT_TRUE(util::write_atomic(f, "{broken"));
  auto moved = util::move_aside(f);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(std::filesystem::exists(f));
  EXPECT_EQ(*util::read_file(*moved), "{broken");
  EXPECT_TRUE(moved->filename().string().starts_with("knowledge.json.bad-"));
}

TEST(Files, OpenRegularRefusesPipesAndFoldersWithoutBlocking) {
  TempDir dir;
  auto fifo = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A blocking open of a pipe with no writer would hang here.
  auto p = util::open_regular(fifo);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "not a regular file");
  auto d = util::open_regular(dir.path);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "not a regular file");
  EXPECT_EQ(util::open_regular(dir.path / "missing").error(), "No such file or directory");

  auto f = dir.path / "a.txt";
  ASSERT_TRUE(util::write_atomic(f, "abc"));
  auto fd = util::open_regular(f);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);  // handed back blocking
  char buf[4] = {};
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 3);
  ::close(*fd);
}
