/*
 * Keeps the application's shared parts behind one reference-counted block and runs the main
 * thread's job queue. Handles are copies of a pointer to that block, so state, the run-event
 * handler and cleanups set through one are seen by all. Other threads post jobs, which the thread
 * inside run() takes in order. An exit request travels through that queue while the loop runs, and
 * otherwise is handled on the caller's thread.
 */
#include "host/app_handle.h"

#include <cstdlib>
#include <map>
#include <thread>

#include "host/paths.h"
#include "util/log.h"

namespace host {

void MainLoop::post(std::move_only_function<void()> fn) {
  std::lock_guard lk(m_);
  jobs_.push_back(std::move(fn));
  cv_.notify_one();
}

void MainLoop::run() {
  {
    std::lock_guard lk(m_);
    running_ = true;
    // Clears an earlier stop, so a stop() made before run() has no effect; jobs posted before it
    // are kept and run first.
    stop_ = false;
    main_id_ = std::this_thread::get_id();
  }
  std::unique_lock lk(m_);
  while (!stop_) {
    cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
    // Does not look at stop_: jobs already queued, and those they post, still run before the loop
    // returns.
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The mutex is not recursive, so it is released for a job to call post(), stop() or
      // running().
      lk.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        util::log("host", "main-thread job failed: {}", e.what());
      }
      lk.lock();
    }
  }
  running_ = false;
}

void MainLoop::stop() {
  std::lock_guard lk(m_);
  stop_ = true;
  cv_.notify_all();
}

bool MainLoop::running() const {
  std::lock_guard lk(m_);
  return running_;
}

bool MainLoop::on_main_thread() const {
  std::lock_guard lk(m_);
  // main_id_ outlives the loop, hence the running_ test; call() relies on this to run inline
  // instead of waiting for itself.
  return running_ && std::this_thread::get_id() == main_id_;
}

struct AppHandle::Inner {
  EventBus events;
  Windows windows;
  Tray tray;
  MainLoop loop;
  std::mutex m;
  // Destroyed before the loop, tray, windows and events, as members go in reverse order.
  std::map<std::type_index, std::shared_ptr<void>> states;
  RunEventHandler run_handler;
  std::vector<std::function<void()>> cleanups;
};

AppHandle::AppHandle() : d_(std::make_shared<Inner>()) {}

AppHandle::Weak AppHandle::weak() const {
  Weak w;
  w.d_ = d_;
  return w;
}

std::optional<AppHandle> AppHandle::Weak::lock() const {
  auto d = d_.lock();
  if (!d) return std::nullopt;
  return AppHandle(std::move(d));
}

EventBus& AppHandle::events() const { return d_->events; }
Windows& AppHandle::windows() const { return d_->windows; }
Tray& AppHandle::tray() const { return d_->tray; }
MainLoop& AppHandle::main_loop() const { return d_->loop; }

Status AppHandle::emit(const std::string& name, const util::Json& payload) const {
  return d_->events.publish({name, util::dump_json(payload), std::nullopt});
}

Status AppHandle::emit_to(const std::string& window, const std::string& name, const util::Json& payload) const {
  return d_->events.publish({name, util::dump_json(payload), window});
}

uint64_t AppHandle::listen_any(std::string name, EventBus::Listener fn) const {
  return d_->events.listen(std::move(name), std::move(fn));
}

Result<fs::path> AppHandle::app_data_dir() const { return host::app_data_dir(); }
Result<fs::path> AppHandle::app_local_data_dir() const { return host::app_data_dir(); }
Result<fs::path> AppHandle::resource_dir() const { return host::resource_dir(); }

std::shared_ptr<void> AppHandle::find_state(std::type_index t) const {
  std::lock_guard lk(d_->m);
  auto it = d_->states.find(t);
  return it == d_->states.end() ? nullptr : it->second;
}

void AppHandle::put_state(std::type_index t, std::shared_ptr<void> v) const {
  std::lock_guard lk(d_->m);
  d_->states[t] = std::move(v);
}

void AppHandle::set_run_event_handler(RunEventHandler fn) const {
  std::lock_guard lk(d_->m);
  d_->run_handler = std::move(fn);
}

void AppHandle::exit(std::optional<int> code) const {
  // The copy keeps Inner alive until the queued job has run.
  AppHandle self = *this;
  auto deliver = [self, code]() mutable {
    RunEventHandler h;
    {
      std::lock_guard lk(self.d_->m);
      h = self.d_->run_handler;
    }
    if (!h) {
      self.cleanup_before_exit();
      std::_Exit(code.value_or(0));
    }
    // exit(3) gives ExitRequested with 3, then Exit without a code; ending the process is left to
    // the handler.
    h(self, RunEvent{RunEvent::Kind::ExitRequested, code});
    h(self, RunEvent{RunEvent::Kind::Exit, std::nullopt});
  };
  if (d_->loop.running()) d_->loop.post(std::move(deliver));
  else deliver();
}

void AppHandle::on_cleanup(std::function<void()> fn) const {
  std::lock_guard lk(d_->m);
  d_->cleanups.push_back(std::move(fn));
}

void AppHandle::cleanup_before_exit() const {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(d_->m);
    // Copied so that a cleanup may take the lock itself; the list stays, so a second call runs
    // them again.
    fns = d_->cleanups;
  }
  for (auto& f : fns) f();
}


}  // namespace host
