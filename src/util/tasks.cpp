#include "util/tasks.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <thread>
#include <utility>

#include "util/log.h"

namespace util {

std::optional<size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  if (unsigned n = std::thread::hardware_concurrency(); n > 0) return size_t(n);
  return std::nullopt;
}

void set_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

struct Worker::State {
  std::string name;
  Body body;
  std::stop_source stop;
  std::atomic<bool> done{false};
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::list<std::string>::iterator entry;  // in the running workers' names
};

namespace {
// The names of the bodies running now. Never freed: a worker may end after
// every static of the program has gone.
struct Running {
  std::mutex m;
  std::condition_variable cv;
  std::list<std::string> names;
};
Running& running_workers() {
  static auto* r = new Running;
  return *r;
}

void at_exit_check() {
  auto& r = running_workers();
  std::unique_lock lk(r.m);
  if (r.cv.wait_for(lk, std::chrono::seconds(2), [&] { return r.names.empty(); })) return;
  for (const auto& n : r.names) std::fprintf(stderr, "worker %s still runs as the program ends\n", n.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace

void check_workers_at_exit() {
  (void)running_workers();
  std::atexit(at_exit_check);
}

namespace {
void* worker_main(void* p) {
  std::unique_ptr<std::shared_ptr<Worker::State>> own(static_cast<std::shared_ptr<Worker::State>*>(p));
  auto& s = **own;
  set_thread_name(s.name);
  auto& reg = running_workers();
  // Also when the thread is ended by pthread_exit (as X's loss ends the thread of its connection).
  struct Done {
    Worker::State& s;
    Running& reg;
    ~Done() {
      s.body = nullptr;  // what it captured goes before the owner learns it is done
      {
        std::lock_guard lk(s.m);
        s.done.store(true);
      }
      s.cv.notify_all();
      {
        std::lock_guard lk(reg.m);
        reg.names.erase(s.entry);
      }
      reg.cv.notify_all();
    }
  } done{s, reg};
  try {
    s.body(s.stop.get_token());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    log("tasks", "{} stopped: {}", s.name, e.what());
  } catch (...) {
    log("tasks", "{} stopped with an unknown failure", s.name);
  }
  return nullptr;
}
}  // namespace

Status Worker::start(std::string name, Body body, size_t stack_bytes) {
  release();
  stop();
  auto s = std::make_shared<State>();
  s->name = std::move(name);
  s->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  // Counted from here, so that a program that ends before the thread runs is seen too.
  auto& reg = running_workers();
  {
    std::lock_guard lk(reg.m);
    s->entry = reg.names.insert(reg.names.end(), s->name);
  }
  auto* arg = new std::shared_ptr<State>(s);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, worker_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      std::lock_guard lk(reg.m);
      reg.names.erase(s->entry);
    }
    delete arg;
    return Err(std::strerror(rc));
  }
  s_ = std::move(s);
  tid_ = tid;
  joinable_ = true;
  return Ok();
}

void Worker::request_stop() {
  if (s_) s_->stop.request_stop();
}

bool Worker::on_own_thread() const { return joinable_ && pthread_equal(pthread_t(tid_), pthread_self()); }

void Worker::release() {
  // Only its own body still holds the worker (it is destroying or restarting
  // it): nobody is left to join it. It is returning, and the at-exit check
  // sees it until it has.
  if (on_own_thread()) {
    s_->stop.request_stop();
    pthread_detach(pthread_t(tid_));
    joinable_ = false;
  }
}

Worker::~Worker() {
  release();
  stop();
}

void Worker::stop() {
  if (!joinable_) return;
  s_->stop.request_stop();
  // A body cannot wait for itself: the owner's next stop joins it.
  if (on_own_thread()) return;
  pthread_join(pthread_t(tid_), nullptr);
  joinable_ = false;
}

bool Worker::stop_until(std::chrono::steady_clock::time_point end) {
  if (!joinable_) return true;
  s_->stop.request_stop();
  if (on_own_thread()) return true;
  joinable_ = false;
  auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  timespec at{};
  clock_gettime(CLOCK_REALTIME, &at);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + at.tv_nsec;
  at.tv_sec += ns / 1'000'000'000;
  at.tv_nsec = ns % 1'000'000'000;
  if (pthread_timedjoin_np(pthread_t(tid_), nullptr, &at) == 0) return true;
  // Stuck past the owner's last limit (in a call to a party that hangs): a
  // join would hang the program's end, so it is let go as a last resort.
  pthread_detach(pthread_t(tid_));
  return false;
}

bool Worker::running() const { return joinable_ && !s_->done.load(); }

bool Worker::wait_for(std::chrono::milliseconds limit) const {
  if (!s_) return true;
  std::unique_lock lk(s_->m);
  return s_->cv.wait_for(lk, limit, [&] { return s_->done.load(); });
}

bool sleep_for(const std::stop_token& st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  (void)cv.wait_for(lk, st, d, [] { return false; });  // woken early only by the stop
  return !st.stop_requested();
}

struct Pool::Shared {
  std::string name;
  size_t min_threads;
  size_t max_threads;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  size_t next_id = 0;
  std::list<Worker> workers;  // ended ones are joined when the next starts
  bool closing = false;       // threads end once the queue is empty
};

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);

void worker(std::shared_ptr<Pool::Shared> s);

void add_thread_locked(const std::shared_ptr<Pool::Shared>& s) {
  ++s->threads;
  std::string name = fmt::format("{}-{}", s->name, s->next_id++);
  s->workers.remove_if([](const Worker& w) { return !w.running(); });
  auto& w = s->workers.emplace_back();
  auto st = w.start(name, [s](std::stop_token) { worker(s); });
  if (!st) {
    --s->threads;
    s->workers.pop_back();
    log("tasks", "could not start a {} thread: {}", s->name, st.error());
  }
}

void worker(std::shared_ptr<Pool::Shared> s) {
  std::unique_lock lk(s->m);
  for (;;) {
    ++s->idle;
    s->cv.wait_for(lk, kIdleExit, [&] { return !s->jobs.empty() || s->closing; });
    --s->idle;
    if (s->jobs.empty()) {
      if (s->closing || s->threads > s->min_threads) {
        --s->threads;
        return;
      }
      continue;
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log("tasks", "a job escaped with: {}", e.what());
    } catch (...) {
      log("tasks", "a job escaped with an unknown failure");
    }
    lk.lock();
  }
}
}  // namespace

Pool::Pool(std::string name, size_t min_threads, size_t max_threads)
    : s_(std::make_shared<Shared>()) {
  s_->name = std::move(name);
  s_->min_threads = min_threads;
  s_->max_threads = max_threads;
}

void Pool::post(std::move_only_function<void()> job) {
  std::lock_guard lk(s_->m);
  s_->jobs.push_back(std::move(job));
  // Jobs queued beyond the idle workers each get a thread of their own.
  if (s_->jobs.size() > s_->idle && s_->threads < s_->max_threads) add_thread_locked(s_);
  s_->cv.notify_one();
}

bool Pool::close(std::chrono::milliseconds wait) {
  std::list<Worker> ending;
  {
    std::lock_guard lk(s_->m);
    s_->closing = true;
    ending.splice(ending.end(), s_->workers);
    s_->cv.notify_all();
  }
  const auto end = std::chrono::steady_clock::now() + wait;
  bool all = true;
  for (auto& w : ending) all = w.stop_until(end) && all;
  if (!all) log("tasks", "the {} pool still ran a job after {} ms; it was left to end by itself", s_->name, wait.count());
  return all;
}

struct Strand::State {
  Pool* pool;
  mutable std::mutex m;
  std::deque<std::move_only_function<void()>> jobs;
  bool running = false;  // a pool job works through `jobs`
};

namespace {
thread_local const Strand::State* RUNNING_STRAND = nullptr;

void drain(const std::shared_ptr<Strand::State>& s) {
  struct Mark {
    const Strand::State* before;
    explicit Mark(const Strand::State* s) : before(std::exchange(RUNNING_STRAND, s)) {}
    ~Mark() { RUNNING_STRAND = before; }
  } mark(s.get());
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::lock_guard lk(s->m);
      if (s->jobs.empty()) {
        s->running = false;
        return;
      }
      job = std::move(s->jobs.front());
    }
    try {
      job();
    } catch (const std::exception& e) {
      log("tasks", "a queued job escaped with: {}", e.what());
    } catch (...) {
      log("tasks", "a queued job escaped with an unknown failure");
    }
    job = nullptr;  // what it held goes before the next one runs
    std::lock_guard lk(s->m);
    s->jobs.pop_front();
  }
}
}  // namespace

Strand::Strand(Pool& pool) : s_(std::make_shared<State>()) { s_->pool = &pool; }

void Strand::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(s_->m);
    s_->jobs.push_back(std::move(job));
    if (s_->running) return;
    s_->running = true;
  }
  s_->pool->post([s = s_] { drain(s); });
}

bool Strand::running_here() const { return RUNNING_STRAND == s_.get(); }

size_t Strand::pending() const {
  std::lock_guard lk(s_->m);
  return s_->jobs.size();
}

namespace {
// A pool lives as long as the program (a job may be posted during its
// teardown), but its threads do not: made at the pool's first use, this
// closes it as the program ends.
struct CloseAtExit {
  Pool* p;
  ~CloseAtExit() { (void)p->close(std::chrono::seconds(5)); }
};
}  // namespace

Pool& async_pool() {
  static Pool* p = new Pool("async", 2, 256);
  static CloseAtExit at_exit{p};
  return *p;
}

Pool& blocking_pool() {
  static Pool* p = new Pool("blocking", 0, 512);
  static CloseAtExit at_exit{p};
  return *p;
}

}  // namespace util
