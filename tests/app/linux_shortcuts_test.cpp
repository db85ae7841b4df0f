/*
 * Tests the way a desktop shortcut reaches the running program: a second process started with
 * --trigger passes an action name over a per-user socket, and the listener turns it into a
 * shortcut-trigger event for the main window. The client and the listener both find the socket
 * through XDG_RUNTIME_DIR, so that must be set before either is used. The last test covers the
 * command line offered for binding to a key.
 */
#include "app/linux_shortcuts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "app_support.h"
#include "host/paths.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Points the private runtime folder at a temporary one for the test.
struct RuntimeEnv {
  TempDir dir;
  RuntimeEnv() { ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1); }
  // The body runs before dir is destroyed, so the listener stops while its socket's folder still
  // exists.
  ~RuntimeEnv() {
    linux_shortcuts::stop_listener();
    ::unsetenv("XDG_RUNTIME_DIR");
  }
};

int trigger(std::vector<std::string> argv) {
  // Starts at a value no test expects, so a status left unset shows up.
  int status = -1;
  EXPECT_TRUE(linux_shortcuts::cli_trigger(argv, status));
  return status;
}

}  // namespace

TEST(Shortcuts, SocketPathAndActions) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto p = linux_shortcuts::socket_path();
  // The user id keeps users apart in the shared temporary folder.
  EXPECT_EQ(p.filename().string(), "parlavo-" + std::to_string(::getuid()) + ".sock");
  EXPECT_TRUE(p.string().starts_with(std::filesystem::temp_directory_path().string()));
  // The longest accepted name has 26 + 6 = 32 characters; the last refused one has 33.
  for (const char* ok : {"quick", "ocr-2", "a_b", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(linux_shortcuts::valid_action(ok)) << ok;
  for (const char* bad : {"", "Quick", "a b", "x;rm -rf", "abcdefghijklmnopqrstuvwxyz0123456"})
    EXPECT_FALSE(linux_shortcuts::valid_action(bad)) << bad;
}

TEST(Shortcuts, TriggerWithoutTheAppFails) {
  RuntimeEnv env;
  int status = 0;
  // Only as the first argument: elsewhere it is a call's body or a mistake.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"parlavo", "--quiet"}, {"parlavo", "call", "mlx_supported", "--trigger"}, {"parlavo", "--help", "--trigger"},
           {"--trigger"}})
    EXPECT_FALSE(linux_shortcuts::cli_trigger(argv, status)) << argv.back();
  testing::internal::CaptureStderr();
  EXPECT_EQ(trigger({"parlavo", "--trigger"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Parlavo is not running (no " + linux_shortcuts::socket_path().string() + ")\n");
  testing::internal::CaptureStderr();
  // Status 2 and not 1, although no program is listening: the action is checked before the socket
  // is tried.
  EXPECT_EQ(trigger({"parlavo", "--trigger", "Bad Action"}), 2);
  testing::internal::GetCapturedStderr();
}

TEST(Shortcuts, TriggerReachesTheMainWindow) {
  RuntimeEnv env;
  AppFixture f;
  // Subscribed before the first trigger, so neither event can be missed.
  auto main = f.app.events().subscribe(std::string("main"));
  ASSERT_TRUE(linux_shortcuts::start_listener(f.app));
  // Without an action, "quick" is sent; in the next call the word after "ocr" is ignored.
  EXPECT_EQ(trigger({"parlavo", "--trigger"}), 0);
  EXPECT_EQ(trigger({"/usr/bin/parlavo", "--trigger", "ocr", "later"}), 0);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i)
    if (auto e = main->next(2000ms)) got.push_back(e->name + " " + e->payload);
  EXPECT_EQ(got, (std::vector<std::string>{R"(shortcut-trigger {"action":"quick"})", R"(shortcut-trigger {"action":"ocr"})"}));
  // A second listener on the same socket is refused while the first runs.
  EXPECT_FALSE(linux_shortcuts::start_listener(f.app));
}

TEST(Shortcuts, CommandLineIsQuoted) {
  AppFixture f;
  ::setenv("APPIMAGE", "", 1);
  auto exe = host::current_exe()->string();
  EXPECT_EQ(f.call("shortcut_command", R"({"action":"quick"})")->json, util::Json(exe + " --trigger quick"));
  ::setenv("APPIMAGE", "/opt/My Apps/it's.AppImage", 1);
  // Inside single quotes a shell has no escape, so the quote in "it's" closes the string, adds \'
  // and opens it again.
  EXPECT_EQ(f.call("shortcut_command", R"({"action":"quick"})")->json,
            util::Json(R"('/opt/My Apps/it'\''s.AppImage' --trigger quick)"));
  ::unsetenv("APPIMAGE");
  // An invalid action is refused, not quoted.
  EXPECT_EQ(f.call("shortcut_command", R"({"action":"a;b"})")->kind, host::Answer::Kind::Error);
  EXPECT_EQ(f.call("shortcut_backend")->json, util::Json("native"));
  EXPECT_EQ(f.call("hypr_bind", R"({"accel":"x","action":"quick"})")->error, "Hyprland only");
  EXPECT_EQ(f.call("hypr_unbind", R"({"accel":"x"})")->json, util::Json(nullptr));
}
