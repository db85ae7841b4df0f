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
#include <mutex>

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

// One line of at most 64 bytes within 2 s; the rest is ignored.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

void serve(host::AppHandle app, int fd) {
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      {
        // Shut down by stop_listener: the descriptor is closed here, by its
        // only reader, so its number cannot be reused under a pending
        // accept; under the lock, so stop_listener never shuts down a
        // number that was closed and reused.
        std::lock_guard lk(listener_m);
        if (listener_stopping) {
          ::close(fd);
          return;
        }
      }
      // Out of descriptors, an aborted connection and the like: the
      // listener stays; a pause keeps a persistent error from spinning.
      util::log("shortcuts", "accept: {}", std::strerror(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ours = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string action = ours ? read_line(conn) : std::string();
    ::close(conn);
    if (!ours) {
      util::log("shortcuts", "refused a trigger from another user");
      continue;
    }
    if (!valid_action(action)) {
      util::log("shortcuts", "ignored an invalid trigger action");
      continue;
    }
    (void)app.emit_to("main", "shortcut-trigger", {{"action", action}});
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
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
