// The tray on screen: an AppIndicator icon with the tray's menu, shown by
// the helper program parlavo-tray (its GTK loop stays out of this process;
// see tray_icon.cpp). Only where a desktop session exists.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// The helper's input, written from any thread (label changes come from
// wherever the tray model is changed).
struct Helper {
  std::mutex m;
  int in = -1;  // -1 once the helper has gone
  pid_t pid = -1;
  void send(const util::Json& j) {
    std::string line = j.dump() + "\n";
    std::lock_guard lk(m);
    if (in >= 0 && ::write(in, line.data(), line.size()) < 0) {
      ::close(in);
      in = -1;
    }
  }
};

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) { return std::exchange(fd[i], -1); }
};

// Reads the helper's output until it ends: chosen entries to the tray
// model, its messages to the log.
void watch(AppHandle app, std::shared_ptr<Helper> h, int out, int err) {
  std::string bufs[2];
  pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(p, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open_fds;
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
        if (j && j->is_object() && j->contains("activate") && (*j)["activate"].is_string())
          app.tray().menu_event((*j)["activate"].get<std::string>());
      }
    }
  }
  int status = 0;
  ::waitpid(h->pid, &status, 0);
  {
    std::lock_guard lk(h->m);
    if (h->in >= 0) ::close(h->in);
    h->in = -1;
  }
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
  util::Json spec = util::Json::object();
  spec["title"] = app.tray().tooltip();
  spec["menu"] = util::Json::array();
  for (const auto& e : app.tray().menu()) {
    util::Json item = util::Json::object();
    if (e.separator) item["separator"] = true;
    else item["id"] = e.id, item["text"] = e.text;
    spec["menu"].push_back(std::move(item));
  }
  h->send(spec);
  app.tray().on_text_changed([h](const std::string& id, const std::string& text) {
    util::Json j = util::Json::object();
    j["id"] = id;
    j["text"] = text;
    h->send(j);
  });
  app.on_cleanup([h] {
    std::lock_guard lk(h->m);
    if (h->in >= 0) ::kill(h->pid, SIGTERM);
  });
  int o = out.take(0), e = err.take(0);
  if (auto st = util::spawn_thread("tray-icon", [app, h, o, e] { watch(app, h, o, e); }); !st) {
    ::kill(pid, SIGTERM);
    ::close(o);
    ::close(e);
    ::waitpid(pid, nullptr, 0);
    return st;
  }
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
