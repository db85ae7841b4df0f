// Text recognition on rendered images, the capture tool's outcomes, and
// revealing a file; the setup checks' probe on a private sound server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "util/encode.h"
#include "desk_support.h"
#include "desktop/ocr.h"
#include "platform/ocr.h"
#include "platform/opener.h"
#include "test_support.h"
#include "util/files.h"

namespace {

using util::Json;


// ImageMagick draws the text; the recogniser never saw these files.
std::string render(const TempDir& dir, const std::string& name, const std::string& args) {
  auto out = (dir.path / name).string();
  int rc = std::system(("/usr/bin/convert " + args + " " + out).c_str());
  EXPECT_EQ(rc, 0);
  return out;
}

// A program on a private PATH that records its arguments, one per line.
struct FakeTool {
  TempDir dir;
  std::string old_path = std::getenv("PATH");
  FakeTool(const std::string& name, const std::string& body) {
    auto p = dir.path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    ::setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeTool() { ::setenv("PATH", old_path.c_str(), 1); }
  std::string args_file() const { return (dir.path / "args").string(); }
  // A body's line that records the arguments whole: written aside, then renamed.
  static std::string record_args() { return "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.$$\"; mv \"$(dirname \"$0\")/args.$$\" \"$(dirname \"$0\")/args\""; }
  // The recorded arguments once the tool has run.
  std::vector<std::string> args() const {
    if (auto ran = wait_until("the stand-in tool to run", [&] { return std::filesystem::exists(args_file()); }); !ran) {
      ADD_FAILURE() << ran.message();
      return {};
    }
    std::vector<std::string> out;
    std::ifstream in(args_file());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST(Ocr, HelloWorldIsOneLineWithItsBox) {
  Desk k;
  TempDir dir;
  auto png = render(dir, "hello.png",
                    "-size 800x400 xc:white -font DejaVu-Sans -pointsize 64 -fill black -annotate +100+330 'Hello world'");
  Json lines = k.call("ocr_image", {{"path", png}});
  ASSERT_TRUE(lines.is_array()) << lines;
  ASSERT_EQ(lines.size(), 1u) << lines;
  EXPECT_EQ(lines[0]["text"], "Hello world");
  // The text starts at x = 100 of 800 and sits on a baseline at 330 of 400:
  // top-left origin, fractions of the image.
  double x = lines[0]["x"], y = lines[0]["y"], w = lines[0]["w"], h = lines[0]["h"];
  EXPECT_NEAR(x, 100.0 / 800, 0.02);
  EXPECT_GT(y, 0.6);
  EXPECT_LT(y + h, 0.9);
  EXPECT_GT(w, 0.35);
  EXPECT_LT(w, 0.7);
  EXPECT_GT(h, 0.08);
}

TEST(Ocr, BlankImageAndMissingFile) {
  Desk k;
  TempDir dir;
  auto png = render(dir, "blank.png", "-size 300x200 xc:white");
  EXPECT_EQ(k.call("ocr_image", {{"path", png}}), Json::array());
  auto missing = (dir.path / "none.png").string();
  EXPECT_EQ(k.call("ocr_image", {{"path", missing}}),
            "error: Cannot read the image " + missing + ": No such file or directory");
  auto text = (dir.path / "notes.txt").string();
  ASSERT_TRUE(util::write_atomic(text, "not an image"));
  EXPECT_EQ(k.call("ocr_image", {{"path", text}}),
            "error: Cannot read the image " + text + ": not an image format the recogniser knows");
}

// Points the recogniser at a folder of the test's own for its language data.
struct TessData {
  TempDir dir;
  explicit TessData(std::initializer_list<const char*> langs) {
    for (const char* l : langs)
      std::filesystem::copy_file(std::filesystem::path(system_dir()) / (std::string(l) + ".traineddata"),
                                 dir.path / (std::string(l) + ".traineddata"));
    ::setenv("TESSDATA_PREFIX", (dir.path.string() + "/").c_str(), 1);
  }
  ~TessData() { ::unsetenv("TESSDATA_PREFIX"); }
  static std::string system_dir() {
    static std::string d = [] {
      ::unsetenv("TESSDATA_PREFIX");
      return platform::ocr::data_dir();
    }();
    return d;
  }
};

TEST(Ocr, WithoutLanguageDataTheAnswerSaysWhatIsMissing) {
  Desk k;
  TempDir img;
  auto png = render(img, "hello.png", "-size 400x120 xc:white -font DejaVu-Sans -pointsize 40 -fill black -annotate +20+80 'Hello'");
  TessData none({});
  EXPECT_EQ(k.call("ocr_image", {{"path", png}}),
            "error: Text recognition has no language data in " + none.dir.path.string() +
                "/: install tesseract-ocr-eng (and tesseract-ocr-vie for Vietnamese)");
}

int threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(Ocr, OneEngineIsKeptAndRunsOnTwoThreads) {
  TempDir img;
  auto png = render(img, "hello.png", "-size 800x400 xc:white -font DejaVu-Sans -pointsize 64 -fill black -annotate +100+330 'Hello world'");
  TessData data({"vie", "eng"});
  // Every start of an engine reads the language files again.
  int fd = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, data.dir.path.c_str(), IN_OPEN), 0);
  int extra = -1;
  // On a thread of its own, as on the blocking pool: the threads it gains are Tesseract's.
  std::thread([&] {
    int before = threads();
    for (int i = 0; i < 2; ++i) {
      auto lines = platform::ocr::recognize(png);
      ASSERT_TRUE(lines) << lines.error();
      ASSERT_EQ(lines->size(), 1u);
      EXPECT_EQ(lines->front().text, "Hello world");
    }
    extra = threads() - before;
  }).join();
  EXPECT_LE(extra, 1);
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      if (auto* e = reinterpret_cast<inotify_event*>(p); e->len > 0)
        opens += std::string_view(e->name).ends_with(".traineddata");
  ::close(fd);
  EXPECT_EQ(opens, 2);  // vie and eng, once each
}

TEST(Capture, ToolOutcomes) {
  Desk k;
  {
    FakeTool maim("maim", "exit 1");
    EXPECT_EQ(k.call("capture_screen_region"), nullptr);
  }
  {
    // Exit 0 without a file (Escape) is no capture either.
    FakeTool maim("maim", "exit 0");
    EXPECT_EQ(k.call("capture_screen_region"), nullptr);
  }
  FakeTool maim("maim", FakeTool::record_args() + "; printf png > \"$2\"");
  Json path = k.call("capture_screen_region");
  ASSERT_TRUE(path.is_string()) << path;
  std::string p = path;
  EXPECT_TRUE(std::filesystem::path(p).filename().string().starts_with("parlavo-shot-")) << p;
  EXPECT_EQ(maim.args(), (std::vector<std::string>{"-s", p}));
  std::filesystem::remove(p);
}

TEST(Reveal, CanonicalFolderOnlyAndMissingFiles) {
  Desk k;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // no file manager on a bus
  TempDir dir;
  std::filesystem::create_directory(dir.path / "-rf");
  auto file = dir.path / "-rf" / "--help.srt";
  ASSERT_TRUE(util::write_atomic(file, "1\n"));
  FakeTool xdg("xdg-open", FakeTool::record_args());
  // A relative, uncanonical path still reaches the opener as the absolute folder.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  EXPECT_EQ(k.call("reveal_path", {{"path", "./-rf/../-rf/--help.srt"}}), nullptr);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(xdg.args(), (std::vector<std::string>{std::filesystem::canonical(dir.path / "-rf").string()}));
  EXPECT_EQ(k.call("reveal_path", {{"path", "/no/such/file.srt"}}), "error: No such file: /no/such/file.srt");
  EXPECT_EQ(util::file_uri("/tmp/a b%c/é"), "file:///tmp/a%20b%25c/%C3%A9");
}

}  // namespace
