#include "app/linux_shortcuts.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/dispatcher.h"
#include "host/paths.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace linux_shortcuts {

namespace {

std::string shell_quote(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
  });
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

bool fill_addr(const std::filesystem::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

std::mutex listener_m;
int listener_fd = -1;
std::filesystem::path listener_path;
bool listener_stopping = false;  // under listener_m

// One connection: a line of at most kMaxLine bytes within kLineLimit of its
// accept, whatever it trickles; many are read at once, so none holds the others.
constexpr size_t kMaxLine = 64;
constexpr auto kLineLimit = std::chrono::seconds(2);
constexpr size_t kMaxClients = 64;  // past this the oldest goes
constexpr auto kLogInterval = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

struct Client {
  int fd;
  Clock::time_point until;
  std::string line;
};

// One log line per kind of refusal and interval, with the count of those it
// did not write, so a flood of bad connections cannot flood the log.
class QuietLog {
 public:
  void note(const std::string& what) {
    auto& k = kinds_[what];
    const auto now = Clock::now();
    if (now < k.next) {
      ++k.unsaid;
      return;
    }
    if (k.unsaid > 0) util::log("shortcuts", "{} ({} more in the last {} s)", what, k.unsaid, kLogInterval.count());
    else util::log("shortcuts", "{}", what);
    k = {now + kLogInterval, 0};
  }

 private:
  struct Kind {
    Clock::time_point next;
    uint64_t unsaid = 0;
  };
  std::map<std::string, Kind> kinds_;
};

// What a connection sent once its line is whole (or its time is up): the
// action goes to the main window only if the sender still waits for the
// answer, so a trigger that gave up never fires late.
void finish(const host::AppHandle& app, Client& c, bool whole, QuietLog& quiet) {
  if (!whole && c.line.empty()) return;  // nothing sent: a probe whether we listen
  if (!whole || !valid_action(c.line)) {
    quiet.note("ignored an invalid trigger action");
    return;
  }
  if (::send(c.fd, host::kTriggerTaken.data(), host::kTriggerTaken.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(host::kTriggerTaken.size())) {
    quiet.note("dropped a trigger whose sender had stopped waiting");
    return;
  }
  (void)app.emit_to("main", "shortcut-trigger", {{"action", c.line}});
}

// Reads what is there; true when the connection is done with (a whole line,
// too much, or its end).
bool read_some(Client& c, bool& whole) {
  char buf[kMaxLine + 1];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) return true;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        whole = true;
        return true;
      }
      c.line.push_back(buf[i]);
      if (c.line.size() > kMaxLine) return true;
    }
  }
}

void serve(host::AppHandle app, int fd) {
  std::deque<Client> clients;  // oldest first
  QuietLog quiet;
  auto drop = [&](size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    int wait_ms = -1;  // until the first connection's time is up
    if (!clients.empty()) {
      auto first = std::ranges::min(clients, {}, &Client::until).until;
      wait_ms = static_cast<int>(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count()));
    }
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      util::log("shortcuts", "poll: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The connections first: the listening descriptor may be closed below.
    for (size_t i = clients.size(); i-- > 0;) {
      Client& c = clients[i];
      bool whole = false;
      bool done = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) && read_some(c, whole);
      if (!done && Clock::now() < c.until) continue;
      finish(app, c, whole, quiet);
      drop(i);
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      const int e = errno;
      {
        // Shut down by stop_listener: the descriptor is closed here, by its
        // only reader, so its number cannot be reused under a pending
        // accept; under the lock, so stop_listener never shuts down a
        // number that was closed and reused.
        std::lock_guard lk(listener_m);
        if (listener_stopping) {
          for (auto& c : clients) ::close(c.fd);
          ::close(fd);
          return;
        }
      }
      if (e == EINTR || e == EAGAIN) continue;
      // Out of descriptors, an aborted connection and the like: the
      // listener stays; a pause keeps a persistent error from spinning.
      quiet.note(fmt::format("accept: {}", std::strerror(e)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(conn);
      quiet.note("refused a trigger from another user");
      continue;
    }
    if (clients.size() >= kMaxClients) {
      quiet.note("dropped the oldest trigger connection: too many at once");
      drop(0);
    }
    clients.push_back({conn, Clock::now() + kLineLimit, {}});
  }
}

}  // namespace

Result<std::string> shortcut_command(std::string_view action) {
  if (!valid_action(action)) return Err(host::kInvalidTriggerAction);
  std::string exe;
  if (const char* a = std::getenv("APPIMAGE"); a && *a && util::valid_utf8(a)) {
    exe = a;
  } else if (auto p = host::current_exe()) {
    exe = util::lossy_utf8(p->string());
    // The kernel's name for a running file that was replaced (an update):
    // the command line names the file installed in its place.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  } else {
    exe = "parlavo";
  }
  return fmt::format("{} --trigger {}", shell_quote(exe), action);
}

namespace {
void shut_down_listener() {
  std::lock_guard lk(listener_m);
  if (listener_fd < 0) return;
  listener_stopping = true;
  ::shutdown(listener_fd, SHUT_RDWR);
  ::unlink(listener_path.c_str());
  listener_fd = -1;
}

// The listener's thread, shut down and joined by stop_listener or at exit.
util::Worker& listener() {
  static struct Owner {
    util::Worker w;
    ~Owner() { shut_down_listener(); }
  } owner;
  return owner.w;
}
}  // namespace

Status start_listener(const host::AppHandle& app) {
  TRY_STATUS(host::runtime_dir());  // the private 0700 folder
  auto path = socket_path();
  sockaddr_un addr;
  if (!fill_addr(path, addr)) return Err("socket path too long: {}", path.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (int e = errno; e != EADDRINUSE) {
      ::close(fd);
      return Err(std::strerror(e));
    }
    // A socket left by an earlier run is stale unless something answers on it.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (alive) {
      ::close(fd);
      return Err("another instance is listening on {}", path.string());
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      ::close(fd);
      return Err(std::strerror(e));
    }
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return Err(std::strerror(e));
  }
  {
    std::lock_guard lk(listener_m);
    listener_fd = fd;
    listener_path = path;
    listener_stopping = false;
  }
  return listener().start("shortcut-listen", [app, fd](std::stop_token) { serve(app, fd); });
}

void stop_listener() {
  shut_down_listener();
  listener().stop();
}

void register_commands(dispatch::Dispatcher& d) {
  d.on("shortcut_backend", [](dispatch::Ctx&) -> Result<util::Json> { return "native"; });
  d.on("shortcut_command", [](dispatch::Ctx&, std::string action) -> Result<util::Json> {
    auto cmd = shortcut_command(action);
    if (!cmd) return std::unexpected(cmd.error());
    return util::Json(*cmd);
  });
  d.on("shortcut_ack", [](dispatch::Ctx&, std::string action, bool handled) -> Status {
    util::log("shortcuts", "main window got {} (handler: {})", util::escape_control(action), handled);
    return Ok();
  });
  d.on("hypr_bind", [](dispatch::Ctx&, std::string, std::string) -> Status { return Err("Hyprland only"); });
  d.on("hypr_unbind", [](dispatch::Ctx&, std::string) -> Status { return Ok(); });
}

}  // namespace linux_shortcuts
