// The tray on screen: an AppIndicator icon with the tray's menu, shown by
// the helper program parlavo-tray (its GTK loop stays out of this process;
// see tray_icon.cpp). Only where a desktop session exists.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "util/process.h"
#include "util/tasks.h"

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
  util::Child child;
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

// How long the helper has to end after it is asked to, as the application
// ends, before it is killed.
constexpr auto kHelperEndLimit = std::chrono::seconds(2);

// The watcher: writes labels as the helper makes room for them, hands its
// chosen entries to the tray model and its messages to the log, until the
// helper ends or the application does.
void watch(const std::stop_token& stop, const AppHandle::Weak& app_w, Helper& h, int out, int err) {
  const int pidfd = h.child.pidfd();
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
  // Asked first (a stopped one is continued so that it can be), killed past the limit.
  int status = h.child.end(kHelperEndLimit);
  if (stop.stop_requested()) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    util::log("tray", "no display for the tray icon; the tray stays reachable through the bridge");
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    util::log("tray", "the tray icon ended ({}); the tray stays reachable through the bridge",
              WIFEXITED(status) ? fmt::format("status {}", WEXITSTATUS(status))
                                : fmt::format("signal {}", WTERMSIG(status)));
}

Status start_helper(const AppHandle& app, const fs::path& helper) {
  std::string exe = helper.string();
  util::ChildOptions opt;
  opt.in = opt.out = opt.err = util::Stream::pipe;
  auto child = util::Child::start(exe, {std::to_string(::getpid())}, opt);
  if (!child) return Err("Cannot start {}: {}", exe, std::strerror(child.error()));
  auto h = std::make_shared<Helper>();
  h->in = child->take_in();
  // On failure the helper's state closes what it holds, and the child is ended as it goes.
  if (::pipe2(h->wake, O_CLOEXEC | O_NONBLOCK) != 0 || ::fcntl(h->in, F_SETFL, O_NONBLOCK) != 0)
    return Err("Cannot make pipes for the tray icon");
  h->child = std::move(*child);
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
  int o = h->child.take_out(), e = h->child.take_err();
  Helper* hp = h.get();  // the watcher is joined before the helper's state goes
  if (auto st = h->watcher.start("tray-icon", [w = app.weak(), hp, o, e](std::stop_token stop) { watch(stop, w, *hp, o, e); });
      !st) {
    ::close(o);
    ::close(e);
    h->close_input();
    (void)h->child.end(kHelperEndLimit);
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
