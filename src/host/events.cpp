/*
 * Carries named events from whoever publishes them to window streams and backend listeners. The
 * bus picks the receivers under its own lock, then releases it before it queues one shared,
 * preformatted event in each matching subscription and calls the listeners on the publishing
 * thread. Each subscription has its own lock and a bounded queue, which its reader empties by
 * blocking on next() or by calling take() when notified. The bus holds subscriptions weakly, so
 * one lasts as long as its subscriber keeps it.
 */
#include "host/events.h"

#include <algorithm>
#include <vector>

#include "util/json.h"
#include "util/log.h"

namespace host {

namespace {

// The payload on one line of the stream: as compact JSON, or as a JSON string
// when it is not JSON.
SharedEvent streamed(Event e) {
  auto parsed = util::parse_json(e.payload);
  // A line break left in the payload would end the data line early. Dumping removes or escapes it,
  // so a payload of plain text abc goes out as "abc" in quotes.
  std::string data = parsed ? util::dump_json(*parsed) : util::dump_json(util::Json(e.payload));
  std::string wire = fmt::format("event: {}\ndata: {}\n\n", e.name, data);
  return std::make_shared<const StreamedEvent>(StreamedEvent{std::move(e), std::move(wire)});
}

// What a queued event holds of the memory: its text twice, and the entry.
size_t held_bytes(const StreamedEvent& e) { return e.event.payload.size() + e.wire.size() + 128; }

}  // namespace

// Keeps spaces and line breaks out of names, which streamed() puts unescaped into the event line.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

SharedEvent Subscription::take_locked() {
  // The notice comes before the queue and resets the count: after three losses the first call
  // gives {"count":3}, the next the oldest event that survived.
  if (dropped_ > 0) {
    const uint64_t n = std::exchange(dropped_, 0);
    return streamed({kEventsDroppedName, fmt::format(R"({{"count":{}}})", n), window_});
  }
  if (queue_.empty()) return nullptr;
  SharedEvent e = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= held_bytes(*e);
  return e;
}

SharedEvent Subscription::take() {
  std::lock_guard lk(m_);
  return take_locked();
}

std::optional<Event> Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  // Closing wakes the wait but discards nothing: events queued before it are still handed out, and
  // nullopt comes once they are gone.
  cv_.wait_for(lk, timeout, [&] { return closed_ || !queue_.empty() || dropped_ > 0; });
  if (auto e = take_locked()) return e->event;
  return std::nullopt;
}

std::optional<Event> Subscription::try_next() {
  if (auto e = take()) return e->event;
  return std::nullopt;
}

void Subscription::set_notify(std::function<void()> fn) {
  std::lock_guard lk(m_);
  notify_ = std::move(fn);
}

void Subscription::close() {
  std::function<void()> notify;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
    notify = notify_;
  }
  // Called from a copy after the lock is released, so the callback may call take() or closed()
  // without deadlock.
  if (notify) notify();
}

bool Subscription::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

// An event is withheld only if both sides name a window and the names differ; a subscription
// without a window gets events for all of them.
bool Subscription::wants(const Event& e) const { return !(e.target && window_ && *e.target != *window_); }

void Subscription::push(const SharedEvent& e) {
  std::function<void()> notify;
  bool first_loss = false;
  {
    std::lock_guard lk(m_);
    if (closed_) return;
    // A window that reads too slowly, or not at all, loses its oldest events
    // (and is told how many); one event larger than the budget still goes.
    const size_t bytes = held_bytes(*e);
    // Drops from the front until the new event fits: with 10000 queued, one goes and the count is
    // 10000 again. An empty queue ends the loop whatever the event's size.
    while (!queue_.empty() && (queue_.size() >= kMaxQueuedEvents || queued_bytes_ + bytes > kMaxQueuedBytes)) {
      queued_bytes_ -= held_bytes(*queue_.front());
      queue_.pop_front();
      ++dropped_;
      // The exchange yields true as the first loss only once in a subscription's life, so a slow
      // reader does not flood the log.
      first_loss = first_loss || !std::exchange(told_log_, true);
    }
    queue_.push_back(e);
    queued_bytes_ += bytes;
    cv_.notify_one();
    notify = notify_;
  }
  if (first_loss)
    util::log("events", "a reader of window {} is too slow: its oldest events are dropped past {} MiB or {} queued",
              util::escape_control(window_.value_or("*")), kMaxQueuedBytes >> 20, kMaxQueuedEvents);
  if (notify) notify();
}

uint64_t EventBus::listen(std::string name, Listener fn) {
  std::lock_guard lk(m_);
  uint64_t id = next_id_++;
  listeners_.emplace(id, std::make_pair(std::move(name), std::move(fn)));
  return id;
}

void EventBus::unlisten(uint64_t id) {
  std::lock_guard lk(m_);
  // publish() calls copies, so a listener removed while an event is being delivered may still run
  // after this returns.
  listeners_.erase(id);
}

std::shared_ptr<Subscription> EventBus::subscribe(std::optional<std::string> window) {
  auto s = std::make_shared<Subscription>(std::move(window));
  {
    std::lock_guard lk(m_);
    subs_.push_back(s);
  }
  subscribed_.notify_all();
  return s;
}

bool EventBus::wait_for_window(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return subscribed_.wait_for(lk, limit, [&] {
    return std::ranges::any_of(subs_, [](const std::weak_ptr<Subscription>& w) {
      auto s = w.lock();
      // A closed subscription may still be held by its owner, so being alive is not enough to
      // count as an open stream.
      return s && !s->closed();
    });
  });
}

Status EventBus::publish(Event e) {
  if (!valid_event_name(e.name)) return Err("invalid event name: {}", e.name);
  std::vector<Listener> to_call;
  std::vector<std::shared_ptr<Subscription>> live;
  {
    std::lock_guard lk(m_);
    std::erase_if(subs_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
    for (auto& w : subs_)
      if (auto s = w.lock()) live.push_back(std::move(s));
    for (auto& [id, l] : listeners_)
      if (l.first == e.name) to_call.push_back(l.second);
  }
  // Runs without a lock, as wants() reads just the two window labels.
  std::erase_if(live, [&](const std::shared_ptr<Subscription>& s) { return !s->wants(e); });
  // Formatting is skipped when no stream wants the event; listeners get the original payload
  // either way.
  if (!live.empty()) {
    SharedEvent shared = streamed(e);
    for (auto& s : live) s->push(shared);
  }
  // Listeners run outside the lock so they may emit or listen themselves.
  for (auto& fn : to_call) fn(e.payload);
  return Ok();
}

}  // namespace host
