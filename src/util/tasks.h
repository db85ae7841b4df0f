// Thread pools: the async pool that runs command tasks, and the blocking pool
// that model work moves to. Both are elastic: a post with no idle worker adds
// a thread, so a task that waits on blocking work never deadlocks the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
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

// Starts a detached thread with a name and, when given, a stack size.
Status spawn_thread(std::string name, std::move_only_function<void()> fn, size_t stack_bytes = 0);

class Pool {
 public:
  Pool(std::string name, size_t min_threads, size_t max_threads);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::move_only_function<void()> job);

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

Pool& async_pool();
Pool& blocking_pool();

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};
}  // namespace detail

// Runs `f` on the async pool; the future holds its result.
template <class F>
auto spawn(F f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto fut = task->get_future();
  async_pool().post([task] { (*task)(); });
  return fut;
}

// Runs `f` on the blocking pool and waits. An exception escaping `f` becomes
// the error "<prefix><what>" (by default "Task: {}"), so a failed step never
// crosses into the caller as an exception.
template <class F>
auto run_blocking(F f, std::string_view prefix = "Task: ") {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<detail::is_result<R>::value, R,
                                 std::conditional_t<std::is_void_v<R>, Status, Result<R>>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto fut = task->get_future();
  blocking_pool().post([task] { (*task)(); });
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

}  // namespace util
