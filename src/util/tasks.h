// Thread pools: the async pool that runs command tasks, and the blocking pool
// that model work moves to. Both are elastic: a post with no idle worker adds
// a thread, so a task that waits on blocking work never deadlocks the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <deque>
#include <type_traits>

#include "util/result.h"

namespace util {

// Names the calling thread (at most 15 bytes are kept).
void set_thread_name(std::string_view name);

// The logical processors this process may run on (its affinity mask, as a
// container sets it); none when that cannot be read.
std::optional<size_t> available_processors();

// A named thread that belongs to the object or module whose state it runs
// over: the owner stops and joins it (the destructor does both), so no worker
// outlives what it uses. The body is handed a stop token to look at.
class Worker {
 public:
  using Body = std::move_only_function<void(std::stop_token)>;
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Starts `body`; a worker started before is stopped and joined first.
  Status start(std::string name, Body body, size_t stack_bytes = 0);
  void request_stop();
  // Asks the body to stop and waits until it has returned. Called by the
  // body itself, it only asks: the owner's next stop joins it.
  void stop();
  // The same, waiting until `end` at most; false when the body still runs
  // then (its thread is let go, to end by itself).
  bool stop_until(std::chrono::steady_clock::time_point end);
  // Started and its body has not returned yet.
  bool running() const;
  // Waits up to `limit` for the body to return, without asking it to; true
  // when it has (or none was started).
  bool wait_for(std::chrono::milliseconds limit) const;

  struct State;

 private:
  bool on_own_thread() const;
  void release();
  std::shared_ptr<State> s_;
  unsigned long tid_ = 0;
  bool joinable_ = false;
};

// Makes a program that ends with a worker's body still running abort with
// the worker's name, after a short grace for bodies that are returning.
// Test programs call it first, so that the check runs after every static
// owner has joined its workers.
void check_workers_at_exit();

// Waits `d` unless a stop is asked for first; false when it was.
bool sleep_for(const std::stop_token& st, std::chrono::milliseconds d);

class Pool {
 public:
  Pool(std::string name, size_t min_threads, size_t max_threads);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::move_only_function<void()> job);
  // Ends the pool's threads: idle ones at once, busy ones after their jobs,
  // waiting `wait` at most for those; false when a job still ran then. A
  // job posted later is still run, on a thread that ends with the queue.
  bool close(std::chrono::milliseconds wait);

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

// The program's two pools; both are closed as the program ends.
Pool& async_pool();
Pool& blocking_pool();

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};
}  // namespace detail

// A serial queue run by a pool: jobs run one at a time, in the order they
// were posted, each on a pool thread. A job that waits its turn is only an
// entry in the queue, never a thread, so a burst of thousands costs memory
// and the pool stays far below its cap: one thread works through the queue
// while it has jobs, then goes back to the pool.
class Strand {
 public:
  explicit Strand(Pool& pool);
  void post(std::move_only_function<void()> job);
  // Jobs posted and not yet finished, the running one included.
  size_t pending() const;
  // True on the thread that is running one of this strand's jobs.
  bool running_here() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Runs `f` on the async pool; the future holds its result.
template <class F>
auto spawn(F f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto fut = task->get_future();
  async_pool().post([task] { (*task)(); });
  return fut;
}

namespace detail {
template <class F, class Post>
auto run_posted(F f, std::string_view prefix, Post post) {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<detail::is_result<R>::value, R,
                                 std::conditional_t<std::is_void_v<R>, Status, Result<R>>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto fut = task->get_future();
  post([task] { (*task)(); });
  try {
    if constexpr (std::is_void_v<R>) {
      fut.get();
      return Out{};
    } else {
      return Out(fut.get());
    }
  } catch (const std::exception& e) {
    return Out(std::unexpected(std::string(prefix) + e.what()));
  } catch (...) {
    return Out(std::unexpected(std::string(prefix) + "unknown failure"));
  }
}
}  // namespace detail

// Runs `f` on the blocking pool and waits. An exception escaping `f` becomes
// the error "<prefix><what>" (by default "Task: {}"), so a failed step never
// crosses into the caller as an exception.
template <class F>
auto run_blocking(F f, std::string_view prefix = "Task: ") {
  return detail::run_posted(std::move(f), prefix, [](auto job) { blocking_pool().post(std::move(job)); });
}

// For a task's store step: runs `f` in the store's queue, after every
// command queued before it, and waits (errors as run_blocking's). Run from
// one of the queue's own jobs, `f` runs at once: it already has the turn.
template <class F>
auto run_in(Strand& queue, F f, std::string_view prefix = "Task: ") {
  if (queue.running_here())
    return detail::run_posted(std::move(f), prefix, [](auto job) { job(); });
  return detail::run_posted(std::move(f), prefix, [&queue](auto job) { queue.post(std::move(job)); });
}

}  // namespace util
