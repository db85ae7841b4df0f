#include "util/slot.h"

#include <gtest/gtest.h>

#include <thread>

struct Engine {
  int id;
};

TEST(Slot, CopiesShareOneEngineAndTryLockNeverWaits) {
  util::Slot<Engine> a;
  util::Slot<Engine> b = a;
  {
    auto g = a.lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->empty());
    g->put(std::make_shared<Engine>(Engine{7}));
    // Held here: another thread cannot take it without waiting.
    bool got = true;
    std::thread([&] { got = b.try_lock().has_value(); }).join();
    EXPECT_FALSE(got);
  }
  auto g = b.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->id, 7);
  EXPECT_EQ(g->take()->id, 7);
  EXPECT_TRUE(g->empty());
}

TEST(Slot, ExceptionThroughGuardPoisons) {
  util::Slot<Engine> s;
  try {
    auto g = s.lock();
    throw std::runtime_error("boom");
  } catch (...) {
  }
  auto g = s.lock();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(s.try_lock());
}
