// The tray on screen: an AppIndicator icon with the tray's menu, shown by
// the helper program parlavo-tray (its GTK loop stays out of this process;
// see tray_icon.cpp). Only where a desktop session exists.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "host/app_handle.h"
#include "host/paths.h"
#include "host/tray.h"
#include "util/json.h"
#include "util/log.h"
#include "util/tasks.h"

extern char** environ;

namespace host {

#ifdef PARLAVO_HAVE_INDICATOR
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelper = "parlavo-tray";

// Beside the executable (a build tree), else in <prefix>/lib/parlavo.
std::optional<fs::path> helper_path() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  for (auto p : {exe->parent_path() / kHelper, exe->parent_path().parent_path() / "lib" / "parlavo" / kHelper}) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

// The helper's input. Label changes come from any thread (wherever the
// tray model is changed) and only update `pending`, the latest text of each
// item; the watcher thread alone writes them, non-blocking, outside the lock.
// A helper that stops reading costs the application nothing but a few
// labels' worth of memory, and it gets the latest labels when it reads again.
struct Helper {
  std::mutex m;
  int in = -1;  // non-blocking; -1 once the helper has gone
  pid_t pid = -1;
  int wake[2] = {-1, -1};         // tells the watcher of new labels or of the end
  std::string first;              // the menu, sent before any label
  std::map<std::string, std::string> pending;  // id -> latest text not yet sent
  std::string out;                // bytes of lines taken from the above, not yet written
  util::Worker watcher;
  // Stops the watcher, which ends the helper.
  void end() {
    watcher.request_stop();
    poke();
    watcher.stop();
  }
  ~Helper() {
    end();
    for (int f : {in, wake[0], wake[1]})
      if (f >= 0) ::close(f);
  }
  void send(const std::string& id, const std::string& text) {
    {
      std::lock_guard lk(m);
      if (in < 0) return;
      pending[id] = text;
    }
    poke();
  }
  void poke() {
    char b = 1;
    (void)!::write(wake[1], &b, 1);
  }
  // Whether bytes wait for the helper (the watcher then polls for room).
  bool has_output() {
    std::lock_guard lk(m);
    return in >= 0 && (!first.empty() || !pending.empty() || !out.empty());
  }
  // Writes what fits into the pipe now.
  void flush() {
    std::string chunk;
    int fd;
    {
      std::lock_guard lk(m);
      if (in < 0) return;
      if (out.empty()) {  // a line half written goes out whole before newer ones
        out = std::exchange(first, {});
        for (auto& [id, text] : pending) {
          util::Json j = util::Json::object();
          j["id"] = id;
          j["text"] = text;
          out += j.dump() + "\n";
        }
        pending.clear();
      }
      chunk = out;
      fd = in;
    }
    ssize_t n = chunk.empty() ? 0 : ::write(fd, chunk.data(), chunk.size());
    std::lock_guard lk(m);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ::close(in);
      in = -1;
      return;
    }
    if (n > 0) out.erase(0, static_cast<size_t>(n));
  }
  void close_input() {
    std::lock_guard lk(m);
    if (in >= 0) ::close(in);
    in = -1;
  }
};

struct Pipe {
  int fd[2] = {-1, -1};
  bool open(int flags = 0) { return ::pipe2(fd, O_CLOEXEC | flags) == 0; }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) { return std::exchange(fd[i], -1); }
};

// How long the helper has to end after it is asked to, as the application
// ends, before it is killed.
constexpr auto kHelperEndLimit = std::chrono::seconds(2);

// Ends the helper: asked first (a stopped one is continued so that it can
// be), killed past the limit, reaped either way.
int end_helper(pid_t pid, int pidfd) {
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd < 0 || ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHelperEndLimit).count())) <= 0)
    ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The watcher: writes labels as the helper makes room for them, hands its
// chosen entries to the tray model and its messages to the log, until the
// helper ends or the application does.
void watch(const std::stop_token& stop, const AppHandle::Weak& app_w, Helper& h, int out, int err) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, h.pid, 0));
  std::string bufs[2];
  int fds[2] = {out, err};
  bool exited = false;
  while (!stop.stop_requested() && !exited) {
    pollfd p[5] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {h.wake[0], POLLIN, 0}, {pidfd, POLLIN, 0}, {-1, POLLOUT, 0}};
    if (h.has_output()) {
      std::lock_guard lk(h.m);
      p[4].fd = h.in;
    }
    if (::poll(p, 5, -1) < 0) continue;
    if (p[2].revents & POLLIN) {
      char buf[64];
      while (::read(h.wake[0], buf, sizeof buf) > 0) {
      }
    }
    if ((p[4].revents & (POLLOUT | POLLERR | POLLHUP)) || (p[2].revents & POLLIN)) h.flush();
    if (p[3].revents & POLLIN) exited = true;  // what it wrote last is still read below
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      bufs[i].append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = bufs[i].find('\n')) != std::string::npos;) {
        std::string line = bufs[i].substr(0, nl);
        bufs[i].erase(0, nl + 1);
        if (i == 1) {
          if (!line.empty()) util::log("tray", "{}", util::escape_control(line));
          continue;
        }
        auto j = util::parse_json(line);
        if (!j || !j->is_object() || !j->contains("activate") || !(*j)["activate"].is_string()) continue;
        if (auto app = app_w.lock()) app->tray().menu_event((*j)["activate"].get<std::string>());
      }
    }
    if (fds[0] < 0 && fds[1] < 0 && pidfd < 0) exited = true;  // no pidfd: its output's end is its end
  }
  h.close_input();
  for (int f : fds)
    if (f >= 0) ::close(f);
  int status = end_helper(h.pid, pidfd);
  if (pidfd >= 0) ::close(pidfd);
  if (stop.stop_requested()) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    util::log("tray", "no display for the tray icon; the tray stays reachable through the bridge");
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    util::log("tray", "the tray icon ended ({}); the tray stays reachable through the bridge",
              WIFEXITED(status) ? fmt::format("status {}", WEXITSTATUS(status))
                                : fmt::format("signal {}", WTERMSIG(status)));
}

Status start_helper(const AppHandle& app, const fs::path& helper) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return Err("Cannot make pipes for the tray icon");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // what the application inherited stays its own
  std::string exe = helper.string(), parent = std::to_string(::getpid());
  char* argv[] = {exe.data(), parent.data(), nullptr};
  // The application blocks its stop signals for its signal thread and
  // ignores SIGPIPE; the helper starts with neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Err("Cannot start {}: {}", exe, std::strerror(rc));
  auto h = std::make_shared<Helper>();
  h->pid = pid;
  h->in = in.take(1);
  Pipe wake;
  if (!wake.open(O_NONBLOCK) || ::fcntl(h->in, F_SETFL, O_NONBLOCK) != 0) {
    ::close(h->in);
    h->in = -1;
    (void)end_helper(pid, -1);
    return Err("Cannot make pipes for the tray icon");
  }
  h->wake[0] = wake.take(0);
  h->wake[1] = wake.take(1);
  util::Json spec = util::Json::object();
  spec["title"] = app.tray().tooltip();
  spec["menu"] = util::Json::array();
  for (const auto& e : app.tray().menu()) {
    util::Json item = util::Json::object();
    if (e.separator) item["separator"] = true;
    else item["id"] = e.id, item["text"] = e.text;
    spec["menu"].push_back(std::move(item));
  }
  h->first = spec.dump() + "\n";
  int o = out.take(0), e = err.take(0);
  Helper* hp = h.get();  // the watcher is joined before the helper's state goes
  if (auto st = h->watcher.start("tray-icon", [w = app.weak(), hp, o, e](std::stop_token stop) { watch(stop, w, *hp, o, e); });
      !st) {
    ::close(o);
    ::close(e);
    h->close_input();
    (void)end_helper(pid, -1);
    return st;
  }
  app.tray().on_text_changed([h](const std::string& id, const std::string& text) { h->send(id, text); });
  app.on_cleanup([h] { h->end(); });
  return Ok();
}

}  // namespace

#endif

Status start_indicator(const AppHandle& app) {
#ifndef PARLAVO_HAVE_INDICATOR
  (void)app;
  return Ok();
#else
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(w && *w)) return Ok();
  auto helper = helper_path();
  if (!helper) {
    util::log("tray", "{} is missing; the tray stays reachable through the bridge", kHelper);
    return Ok();
  }
  if (auto st = start_helper(app, *helper); !st)
    util::log("tray", "{}; the tray stays reachable through the bridge", st.error());
  return Ok();
#endif
}

}  // namespace host
