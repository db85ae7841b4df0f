// A private Xvfb for the test process (on a display it picks itself), and
// the editor fixture driven over its stdin.
#pragma once

#include <X11/Xlib.h>
#undef Status
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

// Starts before any test and sets DISPLAY for the whole process.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    util::ChildOptions o;
    o.search_path = true;
    o.out = util::Stream::pipe;  // -displayfd: the display's number, once it takes clients
    auto c = util::Child::start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"},
                                o);
    ASSERT_TRUE(c) << "Xvfb is not installed";
    server_ = std::move(*c);
    std::string num;
    char ch;
    while (::read(server_.out(), &ch, 1) == 1 && ch != '\n') num.push_back(ch);
    ASSERT_FALSE(num.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + num).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { server_.end(kHelperGrace); }

 private:
  util::Child server_;
};

// The editor fixture: a window with a line of text, a selection, copy,
// paste and undo.
class Editor {
 public:
  explicit Editor(const std::string& text) {
    state_ = dir_.path / "text";
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = PARLAVO_X11_EDITOR, st = state_.string();
    char* argv[] = {exe.data(), st.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
    std::setvbuf(out_, nullptr, _IONBF, 0);  // so a poll on the pipe sees every unread byte
    wait_ok();
    cmd("text " + text);
  }
  ~Editor() { quit(); }

  void cmd(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    wait_ok();
  }
  void quit() {
    if (pid_ <= 0) return;
    (void)!::write(in_, "quit\n", 5);
    ::close(in_);
    ::waitpid(pid_, nullptr, 0);
    ::fclose(out_);
    pid_ = -1;
  }
  std::string text() const {
    std::ifstream f(state_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The Control chords the editor received, one a line ("ctrl+c", "ctrl+shift+v").
  std::string keys() const {
    std::ifstream f(state_.string() + ".keys");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // How many copies the editor has made (each claim is at the server).
  size_t copies() const {
    std::ifstream f(state_.string() + ".copies");
    size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  // Waits for the text to become `want` (the editor works on its own time).
  bool text_becomes(const std::string& want, int ms = 60000) const {
    for (int i = 0; i < ms / 10; ++i) {
      if (text() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text() == want;
  }

 private:
  void wait_ok() {
    pollfd p{::fileno(out_), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the editor fixture did not answer within 60 s";
    char buf[64];
    ASSERT_NE(std::fgets(buf, sizeof buf, out_), nullptr) << "the editor fixture ended";
    ASSERT_STREQ(buf, "ok\n");
  }
  TempDir dir_;
  std::filesystem::path state_;
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// Runs a program and answers its standard output (xclip, as a second client).
inline std::string run_output(const std::string& cmdline, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen(cmdline.c_str(), "r");
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  if (rc) *rc = WEXITSTATUS(st);
  return out;
}

// Moves the pointer, on a connection of the test's own.
inline void move_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

// Runs an `xclip -i` command line and waits until xclip owns the selection:
// xclip returns once its background copy runs, before that copy's claim
// has reached the server.
inline bool xclip_in(const std::string& cmdline, const char* selection = "CLIPBOARD") {
  Display* d = XOpenDisplay(nullptr);
  Atom a = XInternAtom(d, selection, False);
  Window before = XGetSelectionOwner(d, a);
  bool ok = std::system(cmdline.c_str()) == 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); ok;) {
    Window w = XGetSelectionOwner(d, a);
    if (w != None && w != before) break;
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "xclip did not take " << selection << " within 20 s: " << cmdline;
      ok = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(d);
  return ok;
}

// Whether the clipboard has an owner, asked on a connection of the test's own.
inline bool clipboard_owned() {
  Display* d = XOpenDisplay(nullptr);
  bool owned = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) != None;
  XCloseDisplay(d);
  return owned;
}
