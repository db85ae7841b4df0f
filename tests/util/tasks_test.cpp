#include "util/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <vector>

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
