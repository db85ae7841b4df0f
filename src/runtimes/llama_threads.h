// Decode threads on a busy desktop. ggml's worker threads wait for one
// another by spinning, so a step given more threads than there are free
// cores waits on workers that are not running and takes many times longer
// than one thread would. A generation takes no more threads than the cores
// free when it starts, looks again every few tokens, and keeps to one
// thread for the rest of it once a step is much slower than its best.
#pragma once

struct llama_context;

namespace inference {

// Cores this process may run on minus the other tasks that are ready to
// run right now (the kernel's count of runnable tasks, this thread left
// out); 0 when the machine is full.
int free_cores();

class ThreadFit {
 public:
  // The most a generation takes (the configured counts).
  void set_limits(int threads, int threads_batch);
  // At the start of a generation.
  void start(llama_context* ctx);
  // After a one-token decode step that took `ms`.
  void step(llama_context* ctx, double ms);
  int threads() const { return threads_; }
  int threads_batch() const { return batch_; }

 private:
  void apply(llama_context* ctx, int free);

  int max_ = 4, max_batch_ = 4;  // the limits
  int threads_ = 0, batch_ = 0;  // what the context uses now
  int steps_ = 0;                // one-token steps of this generation
  double best_ms_ = 0;           // the fastest step at the current count
  bool one_ = false;             // fell back to one thread for this generation
};

}  // namespace inference
