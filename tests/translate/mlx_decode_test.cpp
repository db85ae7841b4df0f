// Greedy decoding rules driven by scripted token streams.
#include <gtest/gtest.h>

#include "translate/mlx_decode.h"

namespace {

using mlx_decode::Options;

// Token t spells as the letter 'a' + t ('Z' for the stop id 90).
Result<std::string> spell(std::span<const uint32_t> ids) {
  std::string s;
  for (uint32_t i : ids) s += char('a' + i);
  return s;
}

struct Run {
  mlx_decode::Output out;
  size_t steps = 0;
  std::vector<std::string> seen;  // what the callback was shown
};

// Plays `stream` (the first token, then one per step; past its end, 0 for ever).
Run play(const std::vector<uint32_t>& stream, const std::vector<uint32_t>& forced, bool cut, int stop_after = -1) {
  Run r;
  std::vector<int64_t> stop = {90};
  auto step = [&](uint32_t, int64_t s) -> Result<uint32_t> {
    ++r.steps;
    return size_t(s + 1) < stream.size() ? stream[size_t(s + 1)] : 0u;
  };
  auto cb = [&](const std::string& t) {
    r.seen.push_back(t);
    return stop_after < 0 || int(r.seen.size()) < stop_after;
  };
  auto o = mlx_decode::greedy(stream.at(0), forced, step, spell, cb, Options{stop, 256, cut});
  EXPECT_TRUE(o) << o.error();
  r.out = *o;
  return r;
}

std::vector<uint32_t> seq(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

std::vector<uint32_t> times(std::vector<uint32_t> unit, int n) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n; ++i) v.insert(v.end(), unit.begin(), unit.end());
  return v;
}

TEST(MlxDecode, StopsCutsAndCaps) {
  struct Case {
    const char* what;
    std::vector<uint32_t> stream;
    bool cut;
    std::vector<uint32_t> expected;
  };
  const std::vector<uint32_t> lead = {20, 21};  // a start that is not part of the repeat
  const Case cases[] = {
      {"stop first: empty", {90, 1, 2}, true, {}},
      {"stop midway, never shown", {1, 2, 90, 3}, true, {1, 2}},
      {"one token 12 times keeps one", seq({lead, times({7}, 12), {8, 9}}), true, seq({lead, {7}})},
      {"a pair 6 times keeps one pair", seq({lead, times({3, 4}, 6)}), true, seq({lead, {3, 4}})},
      {"a triple 4 times keeps one triple", seq({lead, times({1, 2, 3}, 4)}), true, seq({lead, {1, 2, 3}})},
      {"four 3 times keeps four", seq({lead, times({5, 6, 7, 8}, 3)}), true, seq({lead, {5, 6, 7, 8}})},
      {"a period of five is not cut", seq({times({1, 2, 3, 4, 5}, 3), {90}}), true, times({1, 2, 3, 4, 5}, 3)},
      {"no cut without the rule", seq({times({7}, 14), {90}}), false, times({7}, 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = play(c.stream, {}, c.cut);
    EXPECT_EQ(r.out.ids, c.expected);
    EXPECT_EQ(r.out.generated, c.expected.size());
  }
  // Never a stop: 256 tokens, and no step after the last one.
  auto r = play(times({1, 2, 3, 4, 5}, 60), {}, true);
  EXPECT_EQ(r.out.ids.size(), 256u);
  EXPECT_EQ(r.steps, 255u);
}

TEST(MlxDecode, CallbackEveryFourTokensAndForcedTextFirst) {
  // Three forced tokens: the forced text, then lengths 4, 8, 12.
  auto r = play({1, 2, 3, 4, 5, 6, 7, 8, 9, 90}, {20, 21, 22}, true);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"uvw", "uvwb", "uvwbcdef", "uvwbcdefghij"}));
  EXPECT_EQ(r.out.generated, 9u);
  // Rejecting the forced text answers it without a single step.
  r = play({1, 2, 3, 90}, {20, 21, 22}, true, /*stop_after=*/1);
  EXPECT_EQ(r.out.ids, (std::vector<uint32_t>{20, 21, 22}));
  EXPECT_EQ(r.steps, 0u);
  // Rejecting the first progress: the first four tokens.
  r = play({1, 2, 3, 4, 5, 6, 90}, {}, false, /*stop_after=*/1);
  EXPECT_EQ(r.out.ids, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"bcde"}));
}

TEST(MlxDecode, AStepErrorEndsTheCall) {
  auto step = [](uint32_t, int64_t s) -> Result<uint32_t> {
    if (s == 2) return Err("compute failed");
    return 1u;
  };
  std::vector<int64_t> stop = {90};
  auto o = mlx_decode::greedy(1, {}, step, spell, [](const std::string&) { return true; }, Options{stop, 256, false});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "compute failed");
}

}  // namespace
