// What the assistant box waits for when the model routes a request: a
// model-routed decision (prompt, then the tool name scored over the
// candidates' next-token probabilities) against one plain prefill of the
// same prompt, and the time to first logits once agent_prewarm has cached
// the routing prompt's fixed part, against an uncached route.
//
//   agent_route_bench MODEL.gguf [rounds = 3]
//
// Rounds alternate the measured sides; figures are medians.
#include "measure.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assistant/agent_router.h"
#include "core/state.h"
#include "runtimes/inference.h"

namespace {

using bench::median;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }


// Leaves sequence 1 holding something the next prompt shares nothing with.
void cool(inference::LlamaInference& m) {
  auto s = m.session_on(1);
  (void)s.prompt(inference::Prompt().text("zz"), 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: agent_route_bench MODEL.gguf [rounds]\n");
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto backend = std::make_shared<state::LlamaBackend>();
  auto loaded = inference::LlamaInference::load_with_ctx(argv[1], backend, 8192);
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().c_str());
    return 1;
  }
  auto& model = **loaded;
  auto rm = agent::llama_route_model(model);
  const std::string request = "giúp mình dịch đoạn đang chọn sang tiếng anh";
  agent::RouteContext ctx;
  agent::RouteOpts opts;
  opts.allow = [](std::string_view n) { return agent::is_tool(n); };
  opts.skip_args = [](std::string_view) { return true; };  // the decision alone
  const std::atomic<bool> never{false};

  // The same prompt the route feeds.
  inference::Prompt prompt = rm->render(agent::system_prompt(agent::domains({})), agent::request_line(request));
  prompt.markup("{\"tool\": \"");

  std::vector<double> route_ms, prefill_ms, cold_first_ms, warm_first_ms;
  size_t prompt_tokens = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool route_first = r % 2 == 0;
      cool(model);
      if ((side == 0) == route_first) {
        auto t0 = Clock::now();
        auto route = agent::route_model_with(*rm, request, ctx, never, opts);
        route_ms.push_back(ms_since(t0));
        if (!route) return std::fprintf(stderr, "route: %s\n", route.error().c_str()), 1;
        cold_first_ms.push_back(route->stats->prefillMs);
        prompt_tokens = route->stats->promptTokens;
      } else {
        auto t0 = Clock::now();
        auto s = model.session_on(1);
        if (auto ok = s.prompt(prompt, 200); !ok) return std::fprintf(stderr, "prefill: %s\n", ok.error().c_str()), 1;
        prefill_ms.push_back(ms_since(t0));
      }
    }
    cool(model);
    if (auto ok = agent::prewarm(*rm, ctx); !ok) return std::fprintf(stderr, "prewarm: %s\n", ok.error().c_str()), 1;
    auto warm = agent::route_model_with(*rm, request, ctx, never, opts);
    if (!warm) return std::fprintf(stderr, "route: %s\n", warm.error().c_str()), 1;
    warm_first_ms.push_back(warm->stats->prefillMs);
    std::fprintf(stderr, "round %d: route %.0f ms, prefill %.0f ms, first logits cold %.0f ms / warm %.0f ms\n", r,
                 route_ms.back(), prefill_ms.back(), cold_first_ms.back(), warm_first_ms.back());
  }
  double route = median(route_ms), prefill = median(prefill_ms);
  double cold = median(cold_first_ms), warm = median(warm_first_ms);
  std::printf("prompt tokens: %zu, rounds: %d\n", prompt_tokens, rounds);
  std::printf("model-routed decision: %.0f ms; one prefill of the same prompt: %.0f ms; ratio %.2fx (goal <= 1.5x)\n",
              route, prefill, route / prefill);
  std::printf("time to first logits: uncached %.0f ms, after agent_prewarm %.0f ms; %.1f%% (goal < 15%%)\n", cold,
              warm, 100 * warm / cold);
  return 0;
}
