// Events: named JSON payloads from the backend to the windows (all, or one),
// and from the windows to listeners in the backend.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace host {

struct Event {
  std::string name;
  std::string payload;                // JSON text
  std::optional<std::string> target;  // one window's label, or all windows
};

// Letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// One window's view of the event stream (a bridge SSE connection).
class Subscription {
 public:
  explicit Subscription(std::optional<std::string> window) : window_(std::move(window)) {}
  // Waits up to `timeout` for the next event.
  std::optional<Event> next(std::chrono::milliseconds timeout);
  // The next queued event, without waiting.
  std::optional<Event> try_next();
  // Called after each event queued and on close, on the thread that did it
  // (outside the subscription's lock): how a reader that does not block on
  // next() learns there is more.
  void set_notify(std::function<void()> fn);
  void close();
  bool closed() const;

 private:
  friend class EventBus;
  void push(const Event& e);
  std::optional<std::string> window_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
  std::function<void()> notify_;
};

class EventBus {
 public:
  using Listener = std::function<void(const std::string& payload)>;

  // Backend listeners of an event, whoever emitted it.
  uint64_t listen(std::string name, Listener fn);
  void unlisten(uint64_t id);

  std::shared_ptr<Subscription> subscribe(std::optional<std::string> window);
  // Waits up to `limit` for some window's event stream to be open.
  bool wait_for_window(std::chrono::milliseconds limit);

  // Delivers to the matching subscriptions and to the listeners.
  Status publish(Event e);

 private:
  std::mutex m_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::pair<std::string, Listener>> listeners_;
  std::vector<std::weak_ptr<Subscription>> subs_;
  std::condition_variable subscribed_;
};

}  // namespace host
