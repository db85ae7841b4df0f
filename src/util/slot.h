// Engine slot: a shared handle to {mutex, optional engine, poisoned flag}.
// Users lock it for one call; load commands put a new engine in; a guard
// left by an exception marks the slot poisoned so later users can tell,
// until a load or unload replaces the engine.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.h"

namespace util {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class E>
class Slot {
  struct Inner {
    std::mutex m;
    std::shared_ptr<E> engine;
    std::atomic<bool> poisoned{false};
  };

 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : inner_(std::exchange(o.inner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (inner_ && std::uncaught_exceptions() > exceptions_) inner_->poisoned = true;
    }

    bool empty() const { return !inner_->engine; }
    explicit operator bool() const { return !empty(); }
    E* get() const { return inner_->engine.get(); }
    E* operator->() const { return get(); }
    E& operator*() const { return *get(); }
    const std::shared_ptr<E>& shared() const { return inner_->engine; }

    // Replaces the engine; the old one is dropped after the slot is updated.
    // A fresh engine (or none) is a fresh state: the poisoned mark goes.
    void put(std::shared_ptr<E> e) {
      std::swap(inner_->engine, e);
      inner_->poisoned = false;
    }
    std::shared_ptr<E> take() {
      inner_->poisoned = false;
      return std::exchange(inner_->engine, nullptr);
    }
    // Marks the slot as failed by its holder, as an unwinding exception would.
    void poison() { inner_->poisoned = true; }

   private:
    friend class Slot;
    Guard(Inner* inner, std::unique_lock<std::mutex> lk)
        : inner_(inner), lock_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}
    Inner* inner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Slot() : inner_(std::make_shared<Inner>()) {}

  // Waits for the slot; a poisoned slot answers the poisoned-lock message.
  Result<Guard> lock() const {
    std::unique_lock lk(inner_->m);
    if (inner_->poisoned) return Err(kPoisonedLock);
    return Guard(inner_.get(), std::move(lk));
  }

  // Waits for the slot even when a holder failed inside: for loading and
  // unloading, which replace whatever state is there, and for the users
  // that go on with such an engine.
  Guard lock_even_poisoned() const { return Guard(inner_.get(), std::unique_lock(inner_->m)); }

  // Whether an engine is in, never waiting: a slot someone holds is in use
  // (or swapping engines), so it counts as loaded; a poisoned one as empty.
  bool loaded_now() const {
    if (auto g = try_lock()) return !g->empty();
    return !poisoned();
  }

  // Never waits: none when another holder has it (or it is poisoned).
  std::optional<Guard> try_lock() const {
    std::unique_lock lk(inner_->m, std::try_to_lock);
    if (!lk.owns_lock() || inner_->poisoned) return std::nullopt;
    return Guard(inner_.get(), std::move(lk));
  }

  bool poisoned() const { return inner_->poisoned; }
  // Same underlying slot (handles are copies of one shared state).
  bool same_as(const Slot& o) const { return inner_ == o.inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace util
