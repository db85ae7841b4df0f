#include "host/events.h"

#include <algorithm>
#include <vector>

namespace host {

namespace {
// A window that stops reading must not grow the queue without bound.
constexpr size_t kMaxQueued = 10000;
}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::optional<Event> Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, timeout, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<Event> Subscription::try_next() {
  std::lock_guard lk(m_);
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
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
  if (notify) notify();
}

bool Subscription::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

void Subscription::push(const Event& e) {
  if (e.target && window_ && *e.target != *window_) return;
  std::function<void()> notify;
  {
    std::lock_guard lk(m_);
    if (closed_) return;
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(e);
    cv_.notify_one();
    notify = notify_;
  }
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
  for (auto& s : live) s->push(e);
  // Listeners run outside the lock so they may emit or listen themselves.
  for (auto& fn : to_call) fn(e.payload);
  return Ok();
}

}  // namespace host
