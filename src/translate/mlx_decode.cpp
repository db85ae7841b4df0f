#include "translate/mlx_decode.h"

#include <algorithm>

#include "util/text.h"

namespace mlx_decode {

size_t repeated_tail(std::span<const uint32_t> out) {
  if (out.size() < 12) return 0;
  auto last = out.subspan(out.size() - 12);
  for (size_t period : {1, 2, 3, 4}) {
    bool rep = true;
    for (size_t i = period; i < 12 && rep; ++i) rep = last[i] == last[i % period];
    if (rep) return 12 - period;
  }
  return 0;
}

Result<Output> greedy(uint32_t first, const std::vector<uint32_t>& forced, const StepFn& step,
                      const DetokFn& detok, const ContinueFn& cb, const Options& o) {
  Output r;
  r.ids = forced;
  auto text_so_far = [&]() -> Result<std::string> {
    auto t = TRY(detok(r.ids));
    return std::string(util::trim(t));
  };
  if (!forced.empty() && !cb(TRY(text_so_far()))) return r;
  uint32_t current = first;
  for (int s = 0; s < o.max_new; ++s) {
    if (std::find(o.stop.begin(), o.stop.end(), int64_t(current)) != o.stop.end()) break;
    r.ids.push_back(current);
    if (r.ids.size() % 4 == 0 && !cb(TRY(text_so_far()))) break;
    if (o.cut_repeats) {
      if (size_t drop = repeated_tail(r.ids)) {
        r.ids.resize(r.ids.size() - drop);
        break;
      }
    }
    // The next step runs only when its token can still be used.
    if (s + 1 < o.max_new) current = TRY(step(current, s));
  }
  r.generated = r.ids.size() - std::min(r.ids.size(), forced.size());
  return r;
}

}  // namespace mlx_decode
