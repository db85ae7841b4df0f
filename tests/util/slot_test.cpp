#include "util/slot.h"

#include <gtest/gtest.h>

#include <future>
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

// A failed holder's mark stays for users until a load or unload replaces the
// engine; loaders and users that go on anyway still get the lock.
TEST(Slot, ReplacingTheEngineClearsThePoisonedMark) {
  util::Slot<Engine> s;
  auto poison = [&] {
    try {
      auto g = s.lock();
      throw std::runtime_error("boom");
    } catch (...) {
    }
    ASSERT_TRUE(s.poisoned());
  };
  poison();
  EXPECT_FALSE(s.loaded_now());
  s.lock_even_poisoned().put(std::make_shared<Engine>(Engine{3}));
  EXPECT_FALSE(s.poisoned());
  {
    auto g = s.lock();
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ((*g)->id, 3);
  }
  EXPECT_TRUE(s.loaded_now());

  poison();
  {
    auto held = s.lock_even_poisoned();  // taken and used despite the mark
    EXPECT_EQ(held->id, 3);
    EXPECT_TRUE(s.poisoned());
    held.take();
  }
  EXPECT_FALSE(s.poisoned());
  EXPECT_FALSE(s.loaded_now());
}

TEST(Slot, LoadedNowNeverWaitsAndCountsAHeldSlot) {
  util::Slot<Engine> s;
  auto held = s.lock();
  ASSERT_TRUE(held);
  // Asked from another thread while this one holds the empty slot.
  EXPECT_TRUE(std::async(std::launch::async, [s] { return s.loaded_now(); }).get());
}
