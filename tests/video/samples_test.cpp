/*
 * Checks how a bundled sample is found by name, copied from a resource folder to a data folder and
 * answered as the path of the copy. Each test works in its own temporary folder pair, and both
 * folders may also be passed as errors, which lets the tests cover an unresolved location.
 */
#include "video/samples.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;

struct Samples {
  TempDir d;
  fs::path src = d.path / "res/samples", dst = d.path / "data/samples";
  // Creates only the source side; the data folder must be made by the call under test, which lets
  // a test prove that a refusal created nothing.
  Samples() {
    fs::create_directories(src);
    for (const char* f : {"parlavo-sample.mp4", "parlavo-sample.en.srt", "parlavo-sample.vi.srt", "menu.png"})
      EXPECT_TRUE(util::write_atomic(src / f, std::string("content of ") + f));
  }
  Result<std::string> get(const std::string& name) { return samples::sample_path(name, src, dst); }
};

// Asking for one subtitle brings the video and the other subtitle along, but not the unrelated
// picture.
TEST(Samples, FamilyCopiedTogether) {
  Samples s;
  auto p = s.get("parlavo-sample.vi.srt");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, (s.dst / "parlavo-sample.vi.srt").string());
  EXPECT_TRUE(fs::exists(s.dst / "parlavo-sample.mp4"));
  EXPECT_TRUE(fs::exists(s.dst / "parlavo-sample.en.srt"));
  EXPECT_FALSE(fs::exists(s.dst / "menu.png"));
  EXPECT_EQ(*util::read_file(s.dst / "parlavo-sample.vi.srt"), "content of parlavo-sample.vi.srt");
}

TEST(Samples, SameSizeSkippedOtherSizeRestored) {
  Samples s;
  ASSERT_TRUE(s.get("menu.png"));
  // Same size: kept as it is (no copy).
  ASSERT_TRUE(util::write_atomic(s.dst / "menu.png", std::string("CONTENT OF menu.png")));
  EXPECT_EQ(*s.get("menu.png"), (s.dst / "menu.png").string());
  // Both texts are 19 bytes long, so the altered copy surviving shows that size alone decides.
  EXPECT_EQ(*util::read_file(s.dst / "menu.png"), "CONTENT OF menu.png");
  // Truncated: copied again.
  ASSERT_TRUE(util::write_atomic(s.dst / "menu.png", std::string("short")));
  ASSERT_TRUE(s.get("menu.png"));
  EXPECT_EQ(*util::read_file(s.dst / "menu.png"), "content of menu.png");
}

TEST(Samples, Refusals) {
  Samples s;
  for (const char* n : {"Menu.png", "../menu.png", "samples/menu.png", "other.txt"})
    EXPECT_EQ(s.get(n).error(), std::string("Unknown sample: ") + n);
  // Unknown names are refused before the data folder is created.
  EXPECT_FALSE(fs::exists(s.dst));
  EXPECT_EQ(s.get("meeting.m4a").error(), "Sample file not found: meeting.m4a");
  // An earlier copy still answers when the build lost the file.
  ASSERT_TRUE(util::write_atomic(s.dst / "meeting.m4a", "old copy"));
  EXPECT_EQ(*s.get("meeting.m4a"), (s.dst / "meeting.m4a").string());

  // The sample video stands for the whole set: without it even menu.png, still present in the
  // source folder, is refused.
  fs::remove(s.src / "parlavo-sample.mp4");
  for (const char* n : {"menu.png", "rental-agreement.docx", "parlavo-sample.en.srt"})
    EXPECT_EQ(s.get(n).error(), "Sample files are missing from this build");
  EXPECT_EQ(samples::sample_path("menu.png", Err("no resources"), s.dst).error(),
            "Sample files are missing from this build");
}

// The folder's own error is passed on unchanged.
TEST(Samples, TargetFolderUnresolved) {
  Samples s;
  EXPECT_EQ(samples::sample_path("menu.png", s.src, Err("neither XDG_DATA_HOME nor HOME is set")).error(),
            "neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace
