// An unbounded multi-producer, single-consumer channel. The receiving side
// sees it closed once every Sender copy is gone (or close() was called) and
// the buffered values are read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace live {

template <class T>
class Channel {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;
    size_t senders = 0;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
      release();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // False when the channel was closed by its receiver.
    bool send(T v) const {
      if (!s_) return false;
      {
        std::lock_guard lk(s_->m);
        if (s_->closed) return false;
        s_->items.push_back(std::move(v));
      }
      s_->cv.notify_one();
      return true;
    }
    // Values sent that the receiver has not taken yet.
    size_t unread() const {
      if (!s_) return 0;
      std::lock_guard lk(s_->m);
      return s_->items.size();
    }
    void release() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->m);
        if (--s_->senders == 0) s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    std::shared_ptr<State> s_;
  };

  Channel() : s_(std::make_shared<State>()) {}

  Sender sender() const { return Sender(s_); }

  enum class Recv { Value, Timeout, Closed };

  // Waits up to `timeout` for a value.
  Recv recv_for(T& out, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(s_->m);
    s_->cv.wait_for(lk, timeout, [&] { return !s_->items.empty() || s_->closed; });
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return Recv::Value;
    }
    return s_->closed ? Recv::Closed : Recv::Timeout;
  }

  std::optional<T> try_recv() const {
    std::lock_guard lk(s_->m);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // Refuses further sends; buffered values stay readable.
  void close() const {
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace live
