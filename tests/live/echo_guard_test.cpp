// The echo guard on an injected clock.
#include <gtest/gtest.h>

#include "live/echo_guard.h"

using namespace std::chrono_literals;
using echo_guard::Clock;

namespace {

struct FakeClock {
  Clock::time_point t = Clock::time_point(1000s);
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

}  // namespace

TEST(EchoGuard, MutedOnlyWhileAudibleSpeechPlays) {
  FakeClock c;
  echo_guard::EchoGuard g(c.fn());
  g.played(5.0f);
  EXPECT_FALSE(g.muted());  // virtual microphone only: never muted
  g.set_audible(true);
  g.reset();
  EXPECT_FALSE(g.muted());
  auto t0 = c.t;
  g.played(2.0f);
  g.played(1.0f);  // starts where the first one ends
  c.t = t0 + 3899ms;
  EXPECT_TRUE(g.muted());
  c.t = t0 + 3900ms;
  EXPECT_FALSE(g.muted());
  g.reset();
  t0 = c.t;
  g.played(-4.0f);  // counts as 0: the tail alone
  c.t = t0 + 449ms;
  EXPECT_TRUE(g.muted());
  c.t = t0 + 450ms;
  EXPECT_FALSE(g.muted());
}

TEST(EchoGuard, FirstWindowEndsAtTwoPointFourFive) {
  FakeClock c;
  echo_guard::EchoGuard g(c.fn());
  g.set_audible(true);
  auto t0 = c.t;
  g.played(2.0f);
  c.t = t0 + 2449ms;
  EXPECT_TRUE(g.muted());
  c.t = t0 + 2450ms;
  EXPECT_FALSE(g.muted());
}

TEST(EchoGuard, EchoTable) {
  struct Case {
    const char* remembered;
    const char* heard;
    bool echo;
  } cases[] = {
      {"I would like a coffee please", "I would like coffee", true},
      {"I would like a coffee please", "coffee", false},  // one word against six
      {"Thank you", "thank you!", true},
      {"Coffee", "coffee", true},
      {"Black coffee", "coffee", true},         // one word, two remembered
      {"Black coffee now", "coffee", false},    // one word, three remembered
      {"good morning all", "good morning", true},
      {"good morning to all", "good morning", false},
      {"the cat sat on the mat", "a dog sat on a log", false},  // 2 of 6
      {"the cat sat on the mat", "the dog sat on the mat", true},  // 5 of 6
      {"Hello", "...", false},
      {"Don't stop, DON'T!", "don't stop", true},
  };
  for (auto& c : cases) {
    FakeClock clock;
    echo_guard::EchoGuard g(clock.fn());
    g.remember(c.remembered);
    EXPECT_EQ(g.is_echo(c.heard), c.echo) << c.remembered << " / " << c.heard;
  }
}

TEST(EchoGuard, MemoryAgesAndIsBounded) {
  FakeClock c;
  echo_guard::EchoGuard g(c.fn());
  g.remember("see you tomorrow");
  c.t += 31s;
  EXPECT_FALSE(g.is_echo("see you tomorrow"));
  for (int i = 0; i < 40; ++i) g.remember("word" + std::to_string(i) + " extra");
  EXPECT_FALSE(g.is_echo("word7 extra"));  // pushed out: only the last 32 remain
  EXPECT_TRUE(g.is_echo("word8 extra"));
  g.remember("...");  // no words: nothing stored, nothing pushed out
  EXPECT_TRUE(g.is_echo("word8 extra"));
  EXPECT_EQ(echo_guard::words("Don't stop, DON'T!"), (std::vector<std::string>{"don't", "stop", "don't"}));
}
