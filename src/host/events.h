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
#include <vector>

#include "util/result.h"

namespace host {

struct Event {
  std::string name;
  std::string payload;                // JSON text
  std::optional<std::string> target;  // one window's label, or all windows
};

// Letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// An event as the event streams send it, formatted once when it is published
// and shared by every reader that has it queued.
struct StreamedEvent {
  Event event;
  std::string wire;  // "event: NAME\ndata: JSON\n\n", the payload on one line
};
using SharedEvent = std::shared_ptr<const StreamedEvent>;

// What one window's queue may hold before its oldest events are dropped.
inline constexpr size_t kMaxQueuedEvents = 10000;
inline constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

// Sent in place of the events a reader lost to its queue's limits, before
// the first event it still gets: payload {"count": N}.
inline constexpr const char* kEventsDroppedName = "events-dropped";

// One window's view of the event stream (a bridge SSE connection).
class Subscription {
 public:
  explicit Subscription(std::optional<std::string> window) : window_(std::move(window)) {}
  // Waits up to `timeout` for the next event.
  std::optional<Event> next(std::chrono::milliseconds timeout);
  // The next queued event, without waiting.
  std::optional<Event> try_next();
  // The same, as the shared formatted event (an events-dropped notice first
  // when events were lost); null when none is queued.
  SharedEvent take();
  // Called after each event queued and on close, on the thread that did it
  // (outside the subscription's lock): how a reader that does not block on
  // next() learns there is more.
  void set_notify(std::function<void()> fn);
  void close();
  bool closed() const;

 private:
  friend class EventBus;
  bool wants(const Event& e) const;
  void push(const SharedEvent& e);
  SharedEvent take_locked();
  std::optional<std::string> window_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<SharedEvent> queue_;
  size_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;  // lost since the last notice
  bool told_log_ = false;  // the log has heard this window lags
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
