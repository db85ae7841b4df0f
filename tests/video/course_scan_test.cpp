#include "video/course_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <vector>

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

// The names this program writes itself (<stem>_<code>.srt) in one flat
// folder: every video pairs with its own file, and the folder is listed once,
// not once per video.
TEST(CourseScan, FlatFolderOfTenThousandVideos) {
  TempDir d;
  constexpr int kVideos = 10000;
  for (int i = 0; i < kVideos; ++i) {
    std::ofstream(d.path / fmt::format("lesson{:05}.mp4", i));
    std::ofstream(d.path / fmt::format("lesson{:05}_en.srt", i));
  }
  // What one listing of the folder costs, so the bound holds on any machine:
  // a scan that lists the folder once per video takes thousands of listings,
  // one that lists it once a few dozen at most. Both in this thread's CPU
  // time (the scan runs here), which other work on the machine hardly moves.
  auto cpu_now = [] { return std::chrono::duration<double>(thread_cpu_time()).count(); };
  std::vector<double> listings;
  for (int round = 0; round < 3; ++round) {
    const double t0 = cpu_now();
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file();
    ASSERT_EQ(files, size_t(2 * kVideos));
    listings.push_back(cpu_now() - t0);
  }
  std::sort(listings.begin(), listings.end());
  const double t0 = cpu_now();
  auto items = commands::scan_folder_for_course(d.path.string());
  const double secs = cpu_now() - t0;
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), size_t(kVideos));
  for (int i : {0, 4321, kVideos - 1}) {
    EXPECT_EQ((*items)[i].title, fmt::format("lesson{:05}.mp4", i));
    EXPECT_EQ((*items)[i].srt_path.value_or(""), (d.path / fmt::format("lesson{:05}_en.srt", i)).string());
  }
  EXPECT_LT(secs, 200 * listings[1] + 1.0) << "one listing took " << listings[1] << " s";
}

// Among several S*.srt files the first in listing order is paired, exact
// S.srt first of all, and a dangling S.srt link is no exact match.
TEST(CourseScan, PrefixMatchesFollowListingOrder) {
  TempDir d;
  for (const char* f : {"a.mp4", "ab.srt", "a_en.SRT", "a.vi.srt", "b.mp4", "b.srt", "b_en.srt", "c.mp4", "c.txt",
                        "bc.srt", "ca.srt.txt", "d.mp4", "e.mkv"})
    touch(d.path / f);
  fs::create_symlink(d.path / "missing", d.path / "d.srt");
  fs::create_directory(d.path / "e.srt");  // any kind of entry names it
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(d.path)) listing.push_back(e.path().filename().string());
  auto first_of = [&](std::initializer_list<const char*> names) {
    for (const auto& l : listing)
      for (const char* n : names)
        if (l == n) return (d.path / l).string();
    return std::string();
  };
  auto items = commands::scan_folder_for_course(d.path.string());
  ASSERT_TRUE(items);
  std::map<std::string, std::string> got;
  for (const auto& i : *items) got[i.title] = i.srt_path.value_or("none");
  EXPECT_EQ(got["a.mp4"], first_of({"ab.srt", "a_en.SRT", "a.vi.srt"}));
  EXPECT_EQ(got["b.mp4"], (d.path / "b.srt").string());
  EXPECT_EQ(got["c.mp4"], "none");
  EXPECT_EQ(got["d.mp4"], (d.path / "d.srt").string());  // the link itself is the only d*.srt
  EXPECT_EQ(got["e.mkv"], (d.path / "e.srt").string());
}

}  // namespace
