// Every store under kill -9: a child process opens the store as its owner
// does at start-up, then saves generation after generation, telling the
// parent over a pipe after each save returns. The parent kills it with
// SIGKILL at a random moment, 200 times per store, and after each kill reads
// the store: it must hold exactly one generation, the last one acknowledged
// or the one being saved, never a torn mix, and the next start-up must read
// the same.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "stores.h"
#include "test_support.h"

namespace {

using crash::StoreCase;
namespace fs = std::filesystem;

constexpr int kRounds = 200;

// The child: start-up, then saves until killed. Exit codes tell what failed.
[[noreturn]] void child(const StoreCase& c, const fs::path& dir, int ack_fd) {
  auto g = c.start(dir);
  if (!g) _exit(3);  // start-up found a torn store
  uint64_t found = *g;
  if (::write(ack_fd, &found, sizeof found) != sizeof found) _exit(5);
  for (uint64_t next = found + 1;; ++next) {
    if (!c.save(dir, next)) _exit(4);
    if (::write(ack_fd, &next, sizeof next) != sizeof next) _exit(5);
  }
}

struct Round {
  bool started = false;   // the child reported its start-up reading
  uint64_t startup = 0;   // the generation it found
  uint64_t acked = 0;     // the last generation whose save returned
  int status = 0;         // waitpid's status
};

// One child, killed `delay` after its start-up reading arrived.
Round run_round(const StoreCase& c, const fs::path& dir, std::chrono::microseconds delay) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(p[0]);
    child(c, dir, p[1]);
  }
  ::close(p[1]);
  Round r;
  auto take = [&](int timeout_ms) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    uint64_t v = 0;
    if (::read(p[0], &v, sizeof v) != sizeof v) return false;
    if (!r.started) {
      r.started = true;
      r.startup = r.acked = v;
    } else {
      r.acked = v;
    }
    return true;
  };
  take(10000);  // the start-up reading (or nothing, when the child failed)
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!take(int(left.count()))) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &r.status, 0);
  while (take(0)) {
  }
  ::close(p[0]);
  return r;
}

class KillTest : public ::testing::TestWithParam<size_t> {};

TEST_P(KillTest, ReadsBackOldOrNewNeverTorn) {
  const StoreCase& c = crash::store_cases()[GetParam()];
  TempDir tmp;
  fs::path dir = tmp.path;
  std::mt19937 rng(0xC0FFEE + GetParam());
  // Over the first few saves, so kills land in every phase of a save
  // (writing, syncing, renaming, between the files of one save).
  std::uniform_int_distribution<int> us(0, 30000);
  uint64_t floor = 0;  // generations before this were saved before the last save began
  size_t landed_mid_save = 0;
  for (int round = 0; round < kRounds; ++round) {
    Round r = run_round(c, dir, std::chrono::microseconds(us(rng)));
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL)
        << c.name << " round " << round << ": the child stopped on its own, code "
        << (WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1) << " (3: start-up read a torn store, 4: a save failed)";
    ASSERT_TRUE(r.started) << c.name << " round " << round << ": no start-up reading";
    // The start-up lost nothing saved before the previous save began.
    ASSERT_GE(r.startup, floor) << c.name << " round " << round << ": start-up lost saved generations";
    auto now = c.read(dir);
    ASSERT_TRUE(now.has_value()) << c.name << " round " << round << ": torn after a kill (last saved "
                                 << r.acked << ")";
    ASSERT_TRUE(*now == r.acked || *now == r.acked + 1)
        << c.name << " round " << round << ": reads generation " << *now << ", last saved " << r.acked;
    if (*now == r.acked + 1) ++landed_mid_save;
    floor = *now;
  }
  // The next start-up reads what the last check read.
  Round last = run_round(c, dir, std::chrono::microseconds(0));
  ASSERT_TRUE(last.started);
  EXPECT_EQ(last.startup, floor) << c.name;
  RecordProperty("kills_after_rename_before_ack", int(landed_mid_save));
}

std::string case_name(const ::testing::TestParamInfo<size_t>& info) { return crash::store_cases()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Stores, KillTest, ::testing::Range<size_t>(0, crash::store_cases().size()), case_name);

}  // namespace
