#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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
