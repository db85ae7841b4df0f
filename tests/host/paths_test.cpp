#include "host/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The temporary folder is on disk in the user's cache, private, and what an
// earlier run left there goes on request; the runtime folder (a small tmpfs
// on desktops) is not used for it.
TEST(Paths, TemporaryFolderInTheCache) {
  TempDir cache, runtime;
  ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  auto dir = host::temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, cache.path / "parlavo" / "tmp");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(runtime.path / "parlavo" / "tmp"));

  std::ofstream(*dir / "parlavo_fmp4_1700000000000.mp4") << "left over";
  std::ofstream(*dir / "parlavo_dub_1700000000001.pcm") << "left over";
  fs::create_directory(*dir / "half-made");
  std::ofstream(*dir / "half-made" / "x") << "x";
  EXPECT_EQ(host::clear_temp_dir().value_or(0), 3u);
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_TRUE(fs::is_empty(*dir));
  EXPECT_EQ(host::clear_temp_dir().value_or(99), 0u);
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
