#include "util/tasks.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>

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

namespace {
struct ThreadStart {
  std::string name;
  std::move_only_function<void()> fn;
};

void* thread_main(void* p) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
  set_thread_name(start->name);
  start->fn();
  return nullptr;
}
}  // namespace

Status spawn_thread(std::string name, std::move_only_function<void()> fn, size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  auto* start = new ThreadStart{std::move(name), std::move(fn)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return Err(std::strerror(rc));
  }
  return Ok();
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
};

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);

void worker(std::shared_ptr<Pool::Shared> s);

void add_thread_locked(const std::shared_ptr<Pool::Shared>& s) {
  ++s->threads;
  std::string name = fmt::format("{}-{}", s->name, s->next_id++);
  auto st = spawn_thread(name, [s] { worker(s); });
  if (!st) {
    --s->threads;
    log("tasks", "could not start a {} thread: {}", s->name, st.error());
  }
}

void worker(std::shared_ptr<Pool::Shared> s) {
  std::unique_lock lk(s->m);
  for (;;) {
    ++s->idle;
    bool got = s->cv.wait_for(lk, kIdleExit, [&] { return !s->jobs.empty(); });
    --s->idle;
    if (!got) {
      if (s->threads > s->min_threads) {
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

Pool& async_pool() {
  static Pool* p = new Pool("async", 2, 256);
  return *p;
}

Pool& blocking_pool() {
  static Pool* p = new Pool("blocking", 0, 512);
  return *p;
}

}  // namespace util
