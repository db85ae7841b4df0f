#include "util/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.h"

TEST(Tasks, BlockingFailuresBecomeMessages) {
  auto ok = util::run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  auto bad = util::run_blocking([]() -> int { throw std::runtime_error("model crashed"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Task: model crashed");
  auto other = util::run_blocking([]() -> Result<int> { throw std::runtime_error("x"); }, "Task error: ");
  EXPECT_EQ(other.error(), "Task error: x");
  auto passthrough = util::run_blocking([]() -> Result<int> { return Err("Model not loaded"); });
  EXPECT_EQ(passthrough.error(), "Model not loaded");
}

TEST(Tasks, PoolGrowsInsteadOfDeadlocking) {
  // Every job waits until all have started: a fixed-size pool would hang.
  constexpr int n = 24;
  std::latch all_started(n);
  std::vector<std::future<int>> futs;
  for (int i = 0; i < n; ++i)
    futs.push_back(util::spawn([&all_started, i] {
      all_started.arrive_and_wait();
      return util::run_blocking([i] { return i; }).value();
    }));
  int sum = 0;
  for (auto& f : futs) sum += f.get();
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

// A worker's owner stops and joins it: once stop() (or the destructor)
// returns, the thread is gone, even from a long wait; a second start ends
// the first worker before the new one runs.
TEST(Tasks, WorkerIsStoppedAndJoinedByItsOwner) {
  auto alive = [] {
    auto names = other_thread_names();
    return std::count(names.begin(), names.end(), "test-worker");
  };
  std::atomic<int> ends{0};
  auto body = [&](std::stop_token stop) {
    while (util::sleep_for(stop, std::chrono::hours(1))) {
    }
    ++ends;
  };
  {
    util::Worker w;
    ASSERT_TRUE(w.start("test-worker", body));
    ASSERT_TRUE(w.running());
    ASSERT_TRUE(w.start("test-worker", body));
    EXPECT_EQ(ends.load(), 1);
    EXPECT_TRUE(wait_until("the second worker to be named", [&] { return alive() == 1; }));
  }
  EXPECT_EQ(ends.load(), 2);
  EXPECT_EQ(alive(), 0);
  // A body that returns by itself is reported done; stop() then only joins.
  util::Worker quick;
  ASSERT_TRUE(quick.start("test-worker", [](std::stop_token) {}));
  EXPECT_TRUE(wait_until("the quick body to return", [&] { return !quick.running(); }));
  quick.stop();
  EXPECT_EQ(alive(), 0);
}

// A body that stops its own worker is not let go: it still runs, and its
// owner's next stop joins it. A worker destroyed by its own body (its owner's
// last holder was the body) neither hangs nor is left running.
TEST(Tasks, WorkerStoppedByItsBodyIsJoinedByItsOwner) {
  util::Worker w;
  std::latch started(1), stopped_itself(1), go_on(1);
  std::atomic<bool> returned{false};
  ASSERT_TRUE(w.start("test-self-stop", [&](std::stop_token stop) {
    started.wait();  // start() has returned
    w.stop();
    EXPECT_TRUE(stop.stop_requested());
    stopped_itself.count_down();
    go_on.wait();
    returned = true;
  }));
  started.count_down();
  stopped_itself.wait();
  EXPECT_TRUE(w.running());
  go_on.count_down();
  w.stop();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(w.running());

  auto* owned = new util::Worker;
  auto go = std::make_shared<std::latch>(1);
  std::weak_ptr<std::latch> body_held = go;  // the body's captures go as it returns
  ASSERT_TRUE(owned->start("test-self-free", [go, owned](std::stop_token) {
    go->wait();
    delete owned;
  }));
  go->count_down();
  go.reset();
  EXPECT_TRUE(wait_until("the self-freed worker to return", [&] { return body_held.expired(); }));
}

namespace {
size_t threads_named(std::string_view prefix) {
  auto names = other_thread_names();
  return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}
}  // namespace

// Closing ends every thread of the pool, a busy one after its job; a job
// that will not end holds the close no longer than its wait; a job posted
// afterwards still runs.
TEST(Tasks, ClosingAPoolEndsItsThreads) {
  util::Pool pool("closing", 1, 8);
  std::atomic<bool> finished{false};
  std::latch started(1);
  pool.post([&] {
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a job's own pace
    finished = true;
  });
  pool.post([] {});
  started.wait();
  EXPECT_TRUE(pool.close(std::chrono::seconds(20)));
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(threads_named("closing-"), 0u);

  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(wait_until("the late job's thread to end", [] { return threads_named("closing-") == 0; }));

  util::Pool stuck("stuck", 0, 2);
  std::atomic<bool> release{false};
  std::latch in_job(1);
  stuck.post([&] {
    in_job.count_down();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  in_job.wait();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stuck.close(std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  release = true;
  EXPECT_TRUE(wait_until("the stuck job's thread to end", [] { return threads_named("stuck-") == 0; }));
}

// A program that returns from main leaves no thread of the program's pools
// running. The check is registered before the pools' first use, so it runs
// after their closing.
void no_pool_thread_left() {
  if (threads_named("async-") + threads_named("blocking-") > 0) {
    std::fputs("a pool thread was still running as the program ended\n", stderr);
    std::_Exit(3);
  }
}

// The same for a worker its owner never joined: the program fails, naming it.
TEST(Tasks, EndingTheProgramWithAWorkerRunningFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::latch never(1);
        auto* w = new util::Worker;  // leaked: nobody joins it
        if (!w->start("left-running", [](std::stop_token) { never.wait(); })) std::_Exit(4);
        std::exit(0);
      },
      // A matcher, not a regex: in a sanitized build GoogleTest's regcomp
      // reaches Oniguruma's and its regexec then hangs.
      ::testing::KilledBySignal(SIGABRT), ::testing::HasSubstr("worker left-running still runs as the program ends"));
}

TEST(Tasks, EndingTheProgramClosesThePools) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(no_pool_thread_left);
        auto f = util::spawn([] { return util::run_blocking([] { return 1; }); });
        if (!f.get()) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), any_output());
}

// A burst on a strand runs in the order posted, one job at a time, on one
// thread of its pool: the jobs waiting behind a stuck one hold no threads,
// and the pool's other work still gets threads of its own.
TEST(Tasks, StrandQueuesABurstWithoutThreads) {
  util::Pool pool("strand", 0, 512);
  util::Strand strand(pool);
  std::latch head_in(1), release(1);
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0};
  strand.post([&] {
    head_in.count_down();
    release.wait();
  });
  constexpr int n = 2000;
  for (int i = 0; i < n; ++i)
    strand.post([&, i] {
      int now = ++inside;
      most = std::max(most.load(), now);
      order.push_back(i);
      --inside;
    });
  head_in.wait();
  EXPECT_EQ(threads_named("strand-"), 1u);
  EXPECT_EQ(strand.pending(), size_t(n + 1));
  std::promise<void> other;
  pool.post([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::promise<void> last;
  strand.post([&] { last.set_value(); });
  release.count_down();
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(order.size(), size_t(n));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // A job that throws ends alone; the queue goes on.
  std::promise<void> after;
  strand.post([] { throw std::runtime_error("store failed"); });
  strand.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(pool.close(std::chrono::seconds(20)));
}

// A task's store step waits behind the commands queued before it, and one
// queued job that takes such a step runs it at once: it already has the turn.
TEST(Tasks, RunInTakesItsTurnAndRunsAtOnceFromTheQueue) {
  util::Pool pool("run-in", 0, 16);
  util::Strand strand(pool);
  std::latch head_in(1), release(1);
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lk(m);
    order.push_back(std::move(s));
  };
  strand.post([&] {
    head_in.count_down();
    release.wait();
    note("queued first");
  });
  head_in.wait();
  auto step = std::async(std::launch::async, [&] {
    return util::run_in(strand, [&]() -> Result<int> {
      note("task step");
      return 7;
    });
  });
  EXPECT_EQ(step.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.count_down();
  ASSERT_EQ(step.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = step.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(order, (std::vector<std::string>{"queued first", "task step"}));

  std::promise<Status> inner;
  strand.post([&] { inner.set_value(util::run_in(strand, [] { return Status(Err("from inside")); })); });
  auto f = inner.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto s = f.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "from inside");
  EXPECT_TRUE(pool.close(std::chrono::seconds(20)));
}
