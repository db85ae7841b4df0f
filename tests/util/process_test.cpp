#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "test_support.h"

namespace {

// The program blocks its stop signals for its signal thread; a child it
// starts must not inherit that, or it outlives every SIGTERM sent to it.
TEST(Process, ChildrenStartWithNoSignalBlocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  auto r = util::run_process("/bin/sh", {"-c", "kill -TERM $$; echo survived"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->status, -1);
}

TEST(Process, EndKillsAChildThatIgnoresTheAsk) {
  util::ChildOptions opt;
  opt.out = util::Stream::pipe;
  auto c = util::Child::start("/bin/sh", {"-c", "trap '' TERM; echo ready; exec sleep 60"}, opt);
  ASSERT_TRUE(c);
  char buf[6] = {};
  ASSERT_EQ(::read(c->out(), buf, 6), 6);  // its trap is set
  const int st = c->end(std::chrono::milliseconds(200));
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

// A child let go (an opener) and what it started are read to their end:
// a megabyte on the pipe they inherited does not block them.
TEST(Process, AChildLetGoIsDrainedAndReaped) {
  TempDir tmp;
  const auto done = tmp.path / "done";
  util::ChildOptions opt;
  opt.err = util::Stream::pipe;
  auto c = util::Child::start(
      "/bin/sh", {"-c", "head -c 1048576 /dev/zero >&2; (head -c 1048576 /dev/zero >&2; : > \"$1\") & exit 0", "sh",
                  done.string()},
      opt);
  ASSERT_TRUE(c);
  const pid_t pid = c->pid();
  std::move(*c).let_go();
  EXPECT_TRUE(wait_until("the program it started to write its megabyte", [&] { return std::filesystem::exists(done); }));
  // Reaped by the reaper: no longer there to wait for (looked at without reaping it).
  EXPECT_TRUE(wait_until("the child to be reaped", [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
  }));
}

}  // namespace

namespace {
// A child's input fed from another thread while its output is read: more
// than a pipe holds goes through whole; a child that stops reading early
// neither blocks the run nor ends the program by SIGPIPE; a cancel ends a
// run whose input was never closed.
TEST(Process, InputFedWhileTheOutputIsRead) {
  std::string block(1 << 16, 'x');
  for (size_t i = 0; i < block.size(); i += 97) block[i] = '\n';
  auto feed = std::make_shared<util::InputFeed>();
  std::jthread producer([&] {
    for (int i = 0; i < 64; ++i) feed->put(block);
    feed->close();
  });
  util::ProcessOptions opt;
  opt.in = feed;
  opt.timeout = std::chrono::seconds(60);
  opt.idle_timeout = std::chrono::seconds(30);
  size_t got = 0;
  opt.on_out = [&](std::string_view b) { got += b.size(); };
  auto r = util::run_process("/bin/cat", {}, opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(got, 64 * block.size());
  producer.join();

  auto early = std::make_shared<util::InputFeed>();
  for (int i = 0; i < 64; ++i) early->put(block);
  early->close();
  opt.in = early;
  opt.on_out = {};
  r = util::run_process("/usr/bin/head", {"-c", "10"}, opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, std::string(block, 0, 10));

  auto open = std::make_shared<util::InputFeed>();
  open->put("line\n");
  opt.in = open;
  opt.on_out = [&](std::string_view) { open->cancel(); };
  auto t0 = std::chrono::steady_clock::now();
  r = util::run_process("/bin/cat", {}, opt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}
}  // namespace
