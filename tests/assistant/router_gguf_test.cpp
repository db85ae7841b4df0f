// Model routing on the tiny GGUF model: the choice's probability read from
// the real logits, a whole route, and the warmed routing prefix.
#include <gtest/gtest.h>

#include <cmath>

#include "assistant/agent_router.h"
#include "runtimes/llama_fixture.h"
#include "util/text.h"

// Runs the router on real logits from the tiny model rather than on scripted scores. One case
// recomputes a choice's probability by hand from the session's logits and compares it with what
// choose_p reports. The others send whole requests through route_model_with, once with the tool
// left to the model after a warm-up and once with it forced. Where the weights decide the tool,
// the checks cover ranges and shape instead of naming one.
TEST(RouterGguf, ChoiceProbabilityFromTheLogits) {
  auto model = tiny::load(8192);
  ASSERT_TRUE(model);
  auto rm = agent::llama_route_model(*model);
  auto session = rm->open(1);
  ASSERT_TRUE(session->prompt(inference::Prompt("<|im_start|>user\nhello<|im_end|>\n"), 16));
  auto l = session->logits();
  std::vector<float> scores(l.begin(), l.end());
  // One byte each: a single softmax over the three bytes.
  std::vector<std::vector<inference::Token>> cands = {{'a'}, {'b'}, {'c'}};
  size_t best = 0;
  // The >= lets a tie go to the later candidate, as choose_p does; a plain > could name another
  // index on equal scores.
  for (size_t i = 1; i < 3; ++i)
    if (scores[size_t(cands[i][0])] >= scores[size_t(cands[best][0])]) best = i;
  double sum = 0;
  // Scores are taken relative to the best one, which then adds exactly 1, so 1 / sum is its
  // softmax share: three equal scores give 3 and 1/3.
  for (const auto& c : cands) sum += std::exp(double(scores[size_t(c[0])]) - scores[size_t(cands[best][0])]);
  auto c = agent::choose_p(*session, cands, '"');
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->index, best);
  EXPECT_NEAR(c->probability, 1.0 / sum, 1e-6);
  EXPECT_TRUE(c->rest.empty());
}

TEST(RouterGguf, RouteAndWarmPrefix) {
  auto model = tiny::load(8192);
  ASSERT_TRUE(model);
  auto rm = agent::llama_route_model(*model);
  agent::RouteContext ctx;
  ASSERT_TRUE(agent::prewarm(*rm, ctx));
  agent::RouteOpts opts;
  opts.allow = [](std::string_view n) { return agent::is_tool(n); };
  auto r = agent::route_model_with(*rm, "viết một câu hay", ctx, std::atomic<bool>{false}, opts);
  ASSERT_TRUE(r) << r.error();
  const agent::Tool* tool = agent::find_tool(r->tool);
  ASSERT_TRUE(tool) << r->tool;
  EXPECT_GT(r->confidence, 0.0f);
  EXPECT_LE(r->confidence, 1.0f);
  ASSERT_TRUE(r->stats);
  // The system part came from the warm-up's cache.
  EXPECT_GT(r->stats->reusedTokens, agent::system_prompt(agent::domains({})).size() / 2);
  for (const auto& a : tool->args) EXPECT_TRUE(r->args.contains(std::string(a.name))) << a.name;
  // The limit counts characters, not bytes, as Vietnamese letters take several bytes in UTF-8.
  for (const auto& a : tool->args)
    if (a.kind == agent::ArgKind::Free && r->args[std::string(a.name)].is_string())
      EXPECT_LE(util::char_count(r->args[std::string(a.name)].get<std::string>()), a.max);
}

TEST(RouterGguf, ForcedFreeArgumentIsBoundedJsonText) {
  auto model = tiny::load(8192);
  ASSERT_TRUE(model);
  auto rm = agent::llama_route_model(*model);
  agent::RouteOpts opts;
  opts.forced = "explain_term";
  auto r = agent::route_model_with(*rm, "KPI", {}, std::atomic<bool>{false}, opts);
  ASSERT_TRUE(r) << r.error();
  // A forced tool is not scored against others, so this is exactly 1, not a rounded softmax value.
  EXPECT_EQ(r->confidence, 1.0f);
  ASSERT_TRUE(r->args["term"].is_string());
  EXPECT_LE(util::char_count(r->args["term"].get<std::string>()), 80u);
  EXPECT_EQ(r->args["language"], "English");
}
