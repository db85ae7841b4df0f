// A test that runs far past what any test needs prints every thread's stack
// (gdb) and ends, before CTest's own limit kills it without a word: a hang
// is then diagnosed from the CI log alone. PARLAVO_TEST_HANG_SECS sets the
// limit (default 240 s, under CTest's 300). A program that passed its tests
// and then does not end (an environment's tear-down, a static's destructor,
// a thread joined at exit) is reported the same way after a minute.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "util/tasks.h"

namespace {

using Clock = std::chrono::steady_clock;

// Never freed: the watching thread may outlive every static of the program.
struct Watch {
  std::mutex m;
  std::condition_variable cv;
  std::string name;
  Clock::time_point started;
  bool running = false;
  bool ending = false;
  Clock::time_point ended;
};

std::chrono::seconds hang_limit() {
  if (const char* s = std::getenv("PARLAVO_TEST_HANG_SECS")) {
    if (long n = std::strtol(s, nullptr, 10); n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(240);
}

void report(const std::string& test, std::chrono::seconds limit) {
  std::fprintf(stderr, "--- %s still runs after %lld s; every thread's stack:\n", test.c_str(),
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::string cmd = "gdb -batch -nx -p " + std::to_string(::getpid()) + " -ex 'thread apply all bt' 1>&2 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "(gdb could not attach)\n");
  std::fprintf(stderr, "--- end of the stacks of %s\n", test.c_str());
  std::fflush(stderr);
  std::abort();
}

class HangReport : public testing::EmptyTestEventListener {
 public:
  explicit HangReport(Watch* w) : w_(w) {}
  void OnTestStart(const testing::TestInfo& t) override {
    std::lock_guard lk(w_->m);
    w_->name = std::string(t.test_suite_name()) + "." + t.name();
    w_->started = Clock::now();
    w_->running = true;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lk(w_->m);
    w_->running = false;
  }
  // From the global environments' tear-down on: stopping their helpers is
  // part of the program's end.
  void OnEnvironmentsTearDownStart(const testing::UnitTest&) override {
    std::lock_guard lk(w_->m);
    w_->ending = true;
    w_->ended = Clock::now();
  }

 private:
  Watch* w_;
};

const bool registered = [] {
  // Registered before any worker starts, so it runs after every static
  // owner has joined its own.
  util::check_workers_at_exit();
  auto* w = new Watch;
  const auto limit = hang_limit();
  std::thread([w, limit] {
    pthread_setname_np(pthread_self(), "test-hang-watch");
    std::unique_lock lk(w->m);
    for (;;) {
      w->cv.wait_for(lk, std::chrono::seconds(1));
      if (w->running && Clock::now() - w->started > limit) {
        std::string name = w->name;
        lk.unlock();
        report(name, limit);
      }
      if (w->ending && Clock::now() - w->ended > std::chrono::seconds(60)) {
        lk.unlock();
        report("the program's end after its tests", std::chrono::seconds(60));
      }
    }
  }).detach();
  testing::UnitTest::GetInstance()->listeners().Append(new HangReport(w));
  return true;
}();

}  // namespace
