// The application handle: what commands and background work reach the
// desktop through (windows, events, the tray, paths, managed state, exit).
// Copies share one application.
#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <condition_variable>
#include <deque>
#include <thread>

#include "host/events.h"
#include "host/tray.h"
#include "host/windows.h"
#include "util/json.h"
#include "util/result.h"

namespace host {

namespace fs = std::filesystem;

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind;
  std::optional<int> code;  // for ExitRequested
};

// Work handed to the main thread, run in order.
class MainLoop {
 public:
  void post(std::move_only_function<void()> fn);
  // Runs jobs until stop(); returns on the thread that called run().
  void run();
  void stop();
  bool running() const;
  bool on_main_thread() const;

  // Runs `fn` on the main thread and waits up to `timeout` for its result.
  template <class F>
  auto call(F fn, std::chrono::milliseconds timeout) -> std::optional<std::invoke_result_t<F>>;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool running_ = false;
  bool stop_ = false;
  std::thread::id main_id_;
};

class AppHandle {
  struct Inner;

 public:
  using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

  AppHandle();

  // A handle that does not keep the application alive, for callbacks that
  // the application's own parts hold (tray, listeners, window events): a
  // copy of the handle there would be a cycle that never frees it.
  class Weak {
   public:
    std::optional<AppHandle> lock() const;

   private:
    friend class AppHandle;
    std::weak_ptr<Inner> d_;
  };
  Weak weak() const;

  EventBus& events() const;
  Windows& windows() const;
  Tray& tray() const;
  MainLoop& main_loop() const;

  // To every window, and to backend listeners of the name.
  Status emit(const std::string& name, const util::Json& payload) const;
  // To one window only (and backend listeners).
  Status emit_to(const std::string& window, const std::string& name, const util::Json& payload) const;
  uint64_t listen_any(std::string name, EventBus::Listener fn) const;

  Result<fs::path> app_data_dir() const;
  Result<fs::path> app_local_data_dir() const;
  Result<fs::path> resource_dir() const;

  // Managed state, one value per type, installed before the loop runs.
  template <class T>
  void manage(std::shared_ptr<T> v) const;
  template <class T>
  T& state() const;
  template <class T>
  std::shared_ptr<T> try_state() const;

  void set_run_event_handler(RunEventHandler fn) const;
  // Asks the loop to end the application (the run-event handler sees
  // ExitRequested with the code, then Exit); none is the system's request.
  void exit(std::optional<int> code) const;
  // What the framework does before the process ends: stops serving the
  // bridge once answers in flight have gone out.
  void cleanup_before_exit() const;
  void on_cleanup(std::function<void()> fn) const;

 private:
  std::shared_ptr<Inner> d_;
  explicit AppHandle(std::shared_ptr<Inner> d) : d_(std::move(d)) {}
  std::shared_ptr<void> find_state(std::type_index t) const;
  void put_state(std::type_index t, std::shared_ptr<void> v) const;
};

// Shows a desktop notification; without a session bus it goes to the log.
Status notify(const std::string& title, const std::string& body);

// ---- templates ----

template <class F>
auto MainLoop::call(F fn, std::chrono::milliseconds timeout) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "answer something the caller can wait for");
  if (on_main_thread() || !running()) return fn();
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  post([p, fn = std::move(fn)]() mutable { p->set_value(fn()); });
  if (fut.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

template <class T>
void AppHandle::manage(std::shared_ptr<T> v) const {
  put_state(typeid(T), std::static_pointer_cast<void>(std::move(v)));
}

template <class T>
std::shared_ptr<T> AppHandle::try_state() const {
  return std::static_pointer_cast<T>(find_state(typeid(T)));
}

template <class T>
T& AppHandle::state() const {
  auto p = try_state<T>();
  if (!p) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
  return *p;
}

}  // namespace host
