#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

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

enum class Drained { done, deadline, stalled };

// Both pipes drained together, so a child that fills one never blocks.
// Stops early when the deadline (if any) passes before both pipes closed,
// or when no byte came for `idle` (if above zero).
Drained drain(int out_fd, int err_fd, std::string& out, std::string& err,
              std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::milliseconds idle,
              const std::function<void(std::string_view)>& on_out) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[1 << 16];
  auto last_byte = std::chrono::steady_clock::now();
  while (open > 0) {
    int wait_ms = -1;
    auto now = std::chrono::steady_clock::now();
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
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Drained::done;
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
  return Drained::done;
}
}  // namespace

std::expected<ProcessOutput, int> run_process(const std::string& program, const std::vector<std::string>& args,
                                              const ProcessOptions& opt) {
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
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  // With a time limit the child leads a process group of its own, so the
  // helpers it starts (ssh, remote helpers) go with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  const bool limited = opt.timeout.count() > 0 || opt.idle_timeout.count() > 0;
  if (limited) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = opt.search_path ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                           : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  out_w.reset();
  err_w.reset();

  ProcessOutput res;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opt.timeout.count() > 0) deadline = started + opt.timeout;
  if (auto d = drain(out_r.fd, err_r.fd, res.out, res.err, deadline, opt.idle_timeout, opt.on_out);
      d != Drained::done) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    res.timed_out = true;
    res.stalled = d == Drained::stalled;
  }
  // The child may close its pipes before it ends; silent then, it may still
  // run until the overall limit.
  while (deadline && !res.timed_out) {
    int st = 0;
    pid_t done = ::waitpid(pid, &st, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      if (done < 0) return std::unexpected(errno);
      res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return res;
    }
    if (std::chrono::steady_clock::now() >= *deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      res.timed_out = true;
      break;
    }
    ::usleep(20'000);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace util
