// Small fixtures shared by the tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/process.h"

// A fresh folder under the system's temporary folder, removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "parlavo-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The output matcher of a death test that checks only how the child ended.
// Not the regex ".*": GoogleTest matches that through POSIX regcomp and
// regexec, which Oniguruma exports too, and under AddressSanitizer the two
// calls reach different libraries, so that no output matches.
// A function, not a global, so programs that include this file without
// linking GoogleTest (the benchmarks) build no matcher.
inline ::testing::Matcher<const std::string&> any_output() { return ::testing::_; }

// Polls `done` until it holds or `limit` passes; a failure names what was
// awaited, e.g. ASSERT_TRUE(wait_until("the indexer to finish", [&] { ... })).
inline ::testing::AssertionResult wait_until(std::string_view what, const std::function<bool()>& done,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionSuccess();
}

// Where the code under test waits until the test lets it on: the order
// between a test's thread and the code's threads comes from here, not from
// the scheduler. Copies share one gate (capture it by value in a hook, so a
// thread still waking after the test has ended touches nothing freed).
class Gate {
 public:
  void open() const {
    std::lock_guard l(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }
  void wait() const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->open; });
  }
  // False when `limit` passed with the gate still shut.
  bool wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock l(s_->mu);
    return s_->cv.wait_for(l, limit, [&] { return s_->open; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Opens the gate when it goes out of scope: declared after the objects whose
// threads wait at the gate, so that a failed assertion never leaves them
// waiting while they are stopped and joined.
struct OpenAtExit {
  Gate gate;
  ~OpenAtExit() { gate.open(); }
};

// The CPU time the calling thread has used. Bounds on work done in this
// thread (a linear walk, not a quadratic one) are checked in it rather than
// in wall time, which other work on a loaded machine stretches many times.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The names of this process's threads other than the calling one.
inline std::vector<std::string> other_thread_names() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (t.path().filename() == self) continue;
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    out.push_back(name);
  }
  return out;
}

// The scheduler state ('R' running, 'S' asleep, ...) of this process's first
// thread with the name; 0 when none has it.
inline char thread_state(std::string_view name) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm, stat;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    if (comm != name) continue;
    std::getline(std::ifstream(t.path() / "stat"), stat);
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
  }
  return 0;
}

// Runs `call` on a thread and says whether it ended within `limit`. One
// that did not is stuck on a named pipe (a writer's open waits for a
// reader, then for room): `pipes` are read until it ends, so a broken
// program fails the test instead of hanging it.
inline bool ends_within(std::chrono::milliseconds limit, const std::function<void()>& call,
                        const std::vector<std::filesystem::path>& pipes) {
  Gate done;
  std::thread th([&] {
    call();
    done.open();
  });
  const bool in_time = done.wait_for(limit);
  if (!in_time) {
    std::vector<int> fds;
    for (const auto& p : pipes) fds.push_back(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char buf[1 << 16];
    while (!done.wait_for(std::chrono::milliseconds(1)))
      for (int fd : fds)
        while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  th.join();
  return in_time;
}

// A loopback port that nothing listens on: bound once, then closed.
inline int dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// How long a helper program the test started (an X server, a bus, a sound
// server) has to end on SIGTERM before it is killed: one that ignores it
// then can't keep the test program from ending.
inline constexpr std::chrono::seconds kHelperGrace{10};

// A D-Bus daemon of the test's own on a socket in a fresh folder, stopped
// afterwards; `started()` is false when dbus-daemon could not be run. The
// daemon prints its address once it takes connections: that line, not the
// socket file (made before the daemon listens on it), says it is ready.
struct PrivateBus {
  TempDir dir;
  util::Child daemon;
  bool ready = false;
  PrivateBus() {
    util::ChildOptions o;
    o.search_path = true;
    o.out = util::Stream::pipe;
    o.err = util::Stream::inherit;
    auto c = util::Child::start("dbus-daemon",
                                {"--session", "--nofork", "--nopidfile", "--print-address=1", "--address=" + address()}, o);
    if (!c) return;
    daemon = std::move(*c);
    char ch;
    while (::read(daemon.out(), &ch, 1) == 1)
      if (ch == '\n') {
        ready = true;
        break;
      }
  }
  ~PrivateBus() { daemon.end(kHelperGrace); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  std::filesystem::path socket() const { return dir.path / "bus"; }
  std::string address() const { return "unix:path=" + socket().string(); }
  bool started() const { return daemon.pid() > 0 && ready; }
};
