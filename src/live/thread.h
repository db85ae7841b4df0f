// A named worker with its own stack size whose end can be waited for: the
// owner joins it (dropping the handle joins it too).
#pragma once

#include <chrono>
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
    JoinHandle h;
    h.w_ = std::make_unique<util::Worker>();
    TRY_STATUS(h.w_->start(std::move(name), [body = std::move(body)](std::stop_token) mutable { body(); }, stack));
    return h;
  }
  bool joinable() const { return w_ != nullptr; }
  // True once the body has returned (or there is none), waiting up to `limit`.
  bool wait_for(std::chrono::milliseconds limit) const { return !w_ || w_->wait_for(limit); }
  // Waits for the body to return (an abnormal end counts as an end).
  void join() { w_.reset(); }

 private:
  std::unique_ptr<util::Worker> w_;
};

}  // namespace live
