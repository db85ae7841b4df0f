#include "video/course_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::string titles(const std::vector<commands::CourseItem>& items) {
  std::string out;
  for (auto& i : items) out += i.title + (i.srt_path ? "=" + fs::path(*i.srt_path).filename().string() : "") + " ";
  return out;
}

TEST(CourseScan, OrderExtensionsAndSubtitles) {
  TempDir d;
  for (const char* f : {"Intro.mp4", "part2/b.mp4", "Part1/a.mp4", "LECTURE.MP4", "x.avi", "y.m4v", "notes.txt",
                        "Part1/a.srt", "Part1/a_en.srt", "part2/b_vi.srt", "c.mkv", "cd.srt", "z.webm", "w.mov",
                        ".hidden.mp4x"})
    touch(d.path / f);
  auto items = commands::scan_folder_for_course(d.path.string());
  ASSERT_TRUE(items);
  EXPECT_EQ(titles(*items), "c.mkv=cd.srt Intro.mp4 LECTURE.MP4 Part1/a.mp4=a.srt part2/b.mp4=b_vi.srt w.mov z.webm ");
  EXPECT_EQ((*items)[3].video_path, (d.path / "Part1/a.mp4").string());
  EXPECT_EQ(*(*items)[3].srt_path, (d.path / "Part1/a.srt").string());
  EXPECT_EQ(util::dump_json(commands::to_json((*items)[1])),
            "{\"title\":\"Intro.mp4\",\"video_path\":\"" + (d.path / "Intro.mp4").string() + "\",\"srt_path\":null}");
}

TEST(CourseScan, NotAFolder) {
  TempDir d;
  touch(d.path / "f.mp4");
  for (auto p : {d.path / "f.mp4", d.path / "missing"})
    EXPECT_EQ(commands::scan_folder_for_course(p.string()).error(), "Not a directory: " + p.string());
  // A link to a folder counts as one.
  fs::create_directory_symlink(d.path, d.path / "link");
  EXPECT_TRUE(commands::scan_folder_for_course((d.path / "link").string()));
}

TEST(CourseScan, LinkCyclesEndAndUnreadableFoldersAreSkipped) {
  TempDir d;
  touch(d.path / "a/v.mp4");
  touch(d.path / "locked/hidden.mp4");
  fs::create_directory_symlink(d.path, d.path / "a/up");    // back to the root
  fs::create_directory_symlink(d.path / "a", d.path / "a/self");
  ::chmod((d.path / "locked").c_str(), 0);
  auto items = commands::scan_folder_for_course(d.path.string());
  ::chmod((d.path / "locked").c_str(), 0755);
  ASSERT_TRUE(items);
  std::string t = titles(*items);
  // Root (and a root user) may still read the locked folder; the loop must end either way.
  if (::geteuid() != 0) EXPECT_EQ(t, "a/v.mp4 ");
  else EXPECT_NE(t.find("a/v.mp4"), std::string::npos);
}

}  // namespace
