#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include "util/tasks.h"

extern char** environ;

namespace util {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

enum class Drained { done, deadline, stalled, cancelled };

constexpr int kStreamPipeBytes = 1 << 20;

}  // namespace

InputFeed::InputFeed() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

InputFeed::~InputFeed() {
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

namespace {
void poke(int fd) {
  char b = 1;
  if (fd >= 0) (void)!::write(fd, &b, 1);
}
}  // namespace

void InputFeed::put(std::string_view bytes) {
  std::lock_guard lk(m_);
  if (closed_) return;
  pending_.append(bytes);
  poke(wake_[1]);
}

void InputFeed::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  poke(wake_[1]);
}

void InputFeed::cancel() {
  std::lock_guard lk(m_);
  closed_ = cancelled_ = true;
  pending_.clear();
  poke(wake_[1]);
}

// The drain's side of a feed.
struct FeedAccess {
  InputFeed& f;
  int wake_fd() const { return f.wake_[0]; }
  void clear_wake() const {
    char buf[256];
    while (f.wake_[0] >= 0 && ::read(f.wake_[0], buf, sizeof buf) > 0) {
    }
  }
  struct State {
    bool pending, closed, cancelled;
  };
  State state() {
    std::lock_guard lk(f.m_);
    return {!f.pending_.empty(), f.closed_, f.cancelled_};
  }
  // Writes what the pipe takes now; false when the child's input is gone.
  bool write_to(int fd) {
    std::lock_guard lk(f.m_);
    while (!f.pending_.empty()) {
      ssize_t n = ::write(fd, f.pending_.data(), f.pending_.size());
      if (n > 0) {
        f.pending_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      f.pending_.clear();
      return false;
    }
    return true;
  }
};

namespace {

// Both pipes drained together, so a child that fills one never blocks,
// and its input fed from `feed` (if any) as it takes it. Stops early when
// the deadline (if any) passes before both pipes closed, when no byte came
// for `idle` (if above zero) while the child owed one, or when the feed
// was cancelled.
Drained drain(int out_fd, int err_fd, int& in_fd, InputFeed* feed, std::string& out, std::string& err,
              std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::milliseconds idle,
              const std::function<void(std::string_view)>& on_out) {
  std::optional<FeedAccess> fa;
  if (feed && in_fd >= 0) fa.emplace(FeedAccess{*feed});
  pollfd fds[4] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {-1, POLLOUT, 0}, {fa ? fa->wake_fd() : -1, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[1 << 16];
  auto last_byte = std::chrono::steady_clock::now();
  auto close_in = [&] {
    if (in_fd >= 0) ::close(in_fd);
    in_fd = -1;
    fds[2].fd = fds[3].fd = -1;
    fa.reset();
  };
  while (open > 0) {
    auto now = std::chrono::steady_clock::now();
    if (fa) {
      auto st = fa->state();
      if (st.cancelled) {
        close_in();
        return Drained::cancelled;
      }
      if (!st.pending && st.closed) close_in();
      else fds[2].fd = st.pending ? in_fd : -1;
      if (!st.pending && !st.closed) last_byte = now;  // waiting on our side
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
      if (left.count() <= 0) return Drained::deadline;
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1000));
    }
    if (idle.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_byte + idle - now);
      if (left.count() <= 0) return Drained::stalled;
      int w = static_cast<int>(std::min<int64_t>(left.count() + 1, 1000));
      wait_ms = wait_ms < 0 ? w : std::min(wait_ms, w);
    }
    int n = ::poll(fds, 4, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Drained::done;
    }
    if (fa && fds[3].revents) fa->clear_wake();
    if (fa && fds[2].fd >= 0 && fds[2].revents) {
      if (!fa->write_to(in_fd)) close_in();
      else last_byte = std::chrono::steady_clock::now();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        last_byte = std::chrono::steady_clock::now();
        if (i == 0 && on_out) on_out(std::string_view(buf, static_cast<size_t>(r)));
        else sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close_in();
  return Drained::done;
}

// A write to a child's input that has gone raises SIGPIPE in the writing
// thread; the program may not ignore it (a test's), so it is held back
// while the feed runs and a signal it raised is taken.
class HoldSigpipe {
 public:
  HoldSigpipe() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    sigset_t pending;
    ::pthread_sigmask(SIG_BLOCK, &s, &old_);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~HoldSigpipe() {
    if (!was_pending_) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      timespec zero{};
      while (::sigtimedwait(&s, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};
}  // namespace

namespace {
std::vector<std::string> child_env(const ChildOptions& opt) {
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto named = [&](std::string_view k) {
      return kv.size() > k.size() && kv.compare(0, k.size(), k) == 0 && kv[k.size()] == '=';
    };
    bool replaced = std::any_of(opt.env.begin(), opt.env.end(), [&](const auto& e) { return named(e.first); }) ||
                    std::any_of(opt.unset.begin(), opt.unset.end(), named);
    if (!replaced) env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : opt.env) env_strings.push_back(k + "=" + v);
  return env_strings;
}

}  // namespace

std::expected<Child, int> Child::start(const std::string& program, const std::vector<std::string>& args,
                                       const ChildOptions& opt) {
  std::vector<std::string> env_strings = child_env(opt);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child's end and ours of each piped stream; ours is fd 0 of the pair
  // for output streams and fd 1 for its input.
  Fd theirs[3], ours[3];
  const Stream kinds[3] = {opt.in, opt.out, opt.err};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    if (kinds[i] == Stream::pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        posix_spawn_file_actions_destroy(&fa);
        return std::unexpected(e);
      }
      theirs[i].fd = i == 0 ? p[0] : p[1];
      ours[i].fd = i == 0 ? p[1] : p[0];
      posix_spawn_file_actions_adddup2(&fa, theirs[i].fd, i);
    } else if (kinds[i] == Stream::null) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // what the program inherited stays its own
  // The program blocks its stop signals for its signal thread and ignores
  // SIGPIPE; a child starts with neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = opt.search_path ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                           : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  Child c;
  c.pid_ = pid;
  c.group_ = opt.own_group;
  c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (int i = 0; i < 3; ++i) c.fds_[i] = std::exchange(ours[i].fd, -1);
  return c;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this == &o) return *this;
  this->~Child();
  pid_ = std::exchange(o.pid_, -1);
  pidfd_ = std::exchange(o.pidfd_, -1);
  for (int i = 0; i < 3; ++i) fds_[i] = std::exchange(o.fds_[i], -1);
  group_ = o.group_;
  status_ = std::exchange(o.status_, std::nullopt);
  return *this;
}

Child::~Child() {
  for (int& f : fds_)
    if (f >= 0) ::close(std::exchange(f, -1));
  if (pid_ > 0 && !status_) {
    signal(SIGKILL);
    (void)wait_until(std::chrono::steady_clock::time_point::max());
  }
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  pid_ = -1;
}

void Child::release() {
  for (int& f : fds_)
    if (f >= 0) ::close(std::exchange(f, -1));
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  pid_ = -1;
}

void Child::close_in() {
  if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
}

std::optional<int> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) status_ = st;
  else if (r < 0) status_ = -1;  // not ours to reap (ECHILD): nothing to wait for
  return status_;
}

std::optional<int> Child::wait_until(std::chrono::steady_clock::time_point end) {
  if (status_ || pid_ <= 0) return status_;
  if (end == std::chrono::steady_clock::time_point::max()) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    status_ = r == pid_ ? st : -1;
    return status_;
  }
  while (!try_wait()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<int64_t>(left.count() + 1, 20)) * 1000);
    }
  }
  return status_;
}

void Child::signal(int sig) {
  if (pid_ <= 0 || status_) return;
  if (group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

int Child::end(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_.value_or(-1);  // never started, or let go
  signal(SIGTERM);
  signal(SIGCONT);
  if (!wait_until(std::chrono::steady_clock::now() + grace)) signal(SIGKILL);
  return *wait_until(std::chrono::steady_clock::time_point::max());
}

namespace {
// Children and pipes let go: read to their end and reaped on a worker of
// the program's, stopped and joined as the program ends (the programs the
// children started are the user's and keep running).
class Reaper {
 public:
  Reaper() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Reaper() {
    worker_.request_stop();
    poke();
    worker_.stop();
    for (auto& o : children_) o.child.release();  // not killed: see above
    for (int f : fds_) ::close(f);
    for (int f : wake_)
      if (f >= 0) ::close(f);
  }
  void add(Child&& c) {
    std::lock_guard lk(m_);
    for (int f : {c.take_out(), c.take_err()})
      if (f >= 0) fds_.push_back(f);
    c.close_in();
    children_.push_back({std::move(c)});
    start_locked();
  }
  void add(int fd) {
    std::lock_guard lk(m_);
    fds_.push_back(fd);
    start_locked();
  }

 private:
  struct Orphan {
    Child child;
  };
  void poke() {
    char b = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  }
  void start_locked() {
    // A worker that saw nothing left has given up the lock for good.
    if (!active_) active_ = worker_.start("reaper", [this](std::stop_token st) { run(st); }).has_value();
    poke();
  }
  void run(const std::stop_token& st) {
    char buf[4096];
    while (!st.stop_requested()) {
      std::vector<pollfd> p{{wake_[0], POLLIN, 0}};
      {
        std::lock_guard lk(m_);
        std::erase_if(children_, [](Orphan& o) { return o.child.try_wait().has_value(); });
        if (children_.empty() && fds_.empty()) {
          active_ = false;  // started again by the next one let go
          return;
        }
        for (int f : fds_) p.push_back({f, POLLIN, 0});
        for (auto& o : children_) p.push_back({o.child.pidfd(), POLLIN, 0});
      }
      // Without pidfds a child's end is seen within a second.
      if (::poll(p.data(), p.size(), 1000) < 0 && errno != EINTR) return;
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      std::lock_guard lk(m_);
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto it = std::find(fds_.begin(), fds_.end(), p[i].fd);
        if (it == fds_.end()) continue;  // a pidfd: its child goes at the next turn
        ssize_t n = ::read(*it, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          ::close(*it);
          fds_.erase(it);
        }
      }
    }
  }

  std::mutex m_;
  std::vector<Orphan> children_;
  std::vector<int> fds_;
  int wake_[2] = {-1, -1};
  bool active_ = false;
  Worker worker_;  // last: joined before the rest goes
};

Reaper& reaper() {
  static Reaper r;
  return r;
}
}  // namespace

void Child::let_go() && {
  if (pid_ <= 0) return;
  reaper().add(std::move(*this));
}

void drain_and_close(int fd) {
  if (fd >= 0) reaper().add(fd);
}

std::expected<ProcessOutput, int> run_process(const std::string& program, const std::vector<std::string>& args,
                                              const ProcessOptions& opt) {
  // With a time limit the child leads a process group of its own, so the
  // helpers it starts (ssh, remote helpers) go with it.
  const bool limited = opt.timeout.count() > 0 || opt.idle_timeout.count() > 0;
  ChildOptions co;
  co.search_path = opt.search_path;
  co.out = co.err = Stream::pipe;
  if (opt.in) co.in = Stream::pipe;
  co.own_group = limited;
  co.env = opt.env;
  co.unset = opt.unset;
  const auto started = std::chrono::steady_clock::now();
  auto child = Child::start(program, args, co);
  if (!child) return std::unexpected(child.error());

  ProcessOutput res;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opt.timeout.count() > 0) deadline = started + opt.timeout;
  // A long output read as it comes: a larger pipe lets the child run on
  // while a loaded machine has not yet scheduled the reading thread.
  if (opt.on_out) (void)::fcntl(child->out(), F_SETPIPE_SZ, kStreamPipeBytes);
  std::optional<HoldSigpipe> hold;
  int in_fd = -1;
  if (opt.in) {
    hold.emplace();
    in_fd = child->take_in();
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  Drained d = drain(child->out(), child->err(), in_fd, opt.in.get(), res.out, res.err, deadline, opt.idle_timeout,
                    opt.on_out);
  if (in_fd >= 0) ::close(in_fd);
  if (d != Drained::done) {
    child->signal(SIGKILL);
    res.timed_out = true;
    res.stalled = d == Drained::stalled;
  }
  // The child may close its pipes before it ends; silent then, it may still
  // run until the overall limit.
  if (deadline && !res.timed_out && !child->wait_until(*deadline)) {
    child->signal(SIGKILL);
    res.timed_out = true;
  }
  int st = *child->wait_until(std::chrono::steady_clock::time_point::max());
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace util
