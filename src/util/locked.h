// A value behind its own mutex, for state that is read and written whole.
#pragma once

#include <mutex>
#include <utility>

namespace util {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}

  T get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(m_);
    v_ = std::move(v);
  }
  // Runs f(T&) under the lock and answers what it answers.
  template <class F>
  auto with(F f) {
    std::lock_guard lk(m_);
    return f(v_);
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

}  // namespace util
