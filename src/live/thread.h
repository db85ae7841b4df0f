// A named thread with its own stack size whose end can be waited for: the
// pool's detached start plus a latch the body releases when it returns.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "util/result.h"
#include "util/tasks.h"

namespace live {

inline constexpr size_t kWorkerStack = 8u << 20;  // 8 MiB

class JoinHandle {
 public:
  JoinHandle() = default;
  static Result<JoinHandle> spawn(std::string name, std::move_only_function<void()> body, size_t stack = kWorkerStack) {
    auto done = std::make_shared<std::promise<void>>();
    JoinHandle h;
    h.done_ = done->get_future().share();
    auto st = util::spawn_thread(
        std::move(name),
        [body = std::move(body), done]() mutable {
          struct Release {
            std::shared_ptr<std::promise<void>> p;
            ~Release() { p->set_value(); }  // also when the body throws
          } release{done};
          // What the body holds goes before the release: a joiner never sees
          // it destroyed after join() has returned.
          auto run = std::move(body);
          run();
        },
        stack);
    if (!st) return std::unexpected(st.error());
    return h;
  }
  bool joinable() const { return done_.valid(); }
  // True once the body has returned (or there is none), waiting up to `limit`.
  bool wait_for(std::chrono::milliseconds limit) const {
    return !done_.valid() || done_.wait_for(limit) == std::future_status::ready;
  }
  // Waits for the body to return (an abnormal end counts as an end).
  void join() {
    if (!done_.valid()) return;
    done_.wait();
    done_ = {};
  }

 private:
  std::shared_future<void> done_;
};

}  // namespace live
