#include "runtimes/llama_threads.h"

#include <llama.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "util/log.h"

namespace inference {

namespace {

// The kernel's count of runnable tasks ("procs_running" in /proc/stat);
// -1 when it cannot be read.
int runnable_tasks() {
  FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "procs_running ", 14) == 0) {
      n = std::atoi(line + 14);
      break;
    }
  std::fclose(f);
  return n;
}

// How often a generation looks at the free cores again, in tokens.
constexpr int kRecheckSteps = 8;
// A step this many times its best one (and longer than kSlowMs) means the
// threads are waiting for cores.
constexpr double kSlowFactor = 4.0, kSlowMs = 2.0;

}  // namespace

int free_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(std::thread::hardware_concurrency());
  // The count moves from one moment to the next: the middle of three looks.
  int r[3];
  for (int& x : r) x = runnable_tasks();
  std::sort(r, r + 3);
  if (r[1] < 0) return std::max(cpus, 1);
  return std::max(cpus - (r[1] - 1), 0);
}

void ThreadFit::set_limits(int threads, int threads_batch) {
  max_ = std::max(threads, 1);
  max_batch_ = std::max(threads_batch, 1);
}

void ThreadFit::apply(llama_context* ctx, int free) {
  int n = std::clamp(free, 1, max_), nb = std::clamp(free, 1, max_batch_);
  if (n != threads_ || nb != batch_) {
    llama_set_n_threads(ctx, n, nb);
    threads_ = n;
    batch_ = nb;
    best_ms_ = 0;
  }
}

void ThreadFit::start(llama_context* ctx) {
  steps_ = 0;
  one_ = false;
  best_ms_ = 0;
  apply(ctx, max_ == 1 && max_batch_ == 1 ? 1 : free_cores());
}

void ThreadFit::step(llama_context* ctx, double ms) {
  ++steps_;
  if (one_) return;
  if (threads_ > 1 && best_ms_ > 0 && ms > kSlowFactor * best_ms_ && ms > kSlowMs) {
    util::log("inference", "a decode step took {:.1f} ms against {:.1f} ms: one thread for the rest of this generation",
              ms, best_ms_);
    one_ = true;
    llama_set_n_threads(ctx, 1, 1);
    threads_ = batch_ = 1;
    return;
  }
  if (best_ms_ == 0 || ms < best_ms_) best_ms_ = ms;
  if (steps_ % kRecheckSteps == 0 && (max_ > 1 || max_batch_ > 1)) apply(ctx, free_cores());
}

}  // namespace inference
