#include "library/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "util/text.h"

extern char** environ;

namespace library {

namespace {

// How long the opener may take to hand the source over. One still running
// then runs the application itself (a desktop without a launcher service),
// which has taken the source.
constexpr auto kHandOver = std::chrono::seconds(5);
constexpr size_t kMaxMessage = 64 << 10;

// Reads what the pipe holds now, without waiting; false at its end.
bool read_ready(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (into.size() < kMaxMessage) into.append(buf, static_cast<size_t>(std::min<size_t>(n, kMaxMessage - into.size())));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// The launched application inherited the pipe as its standard error: it is
// read to its end on a thread of its own, so the application never blocks
// on a full pipe or dies writing to a closed one; the opener is reaped there
// when it was still running.
void let_go(int fd, pid_t pid) {
  std::thread([fd, pid] {
    pthread_setname_np(pthread_self(), "opener-stderr");
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    }
    ::close(fd);
    if (pid > 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

}  // namespace

Status run_opener(const std::vector<std::string>& argv) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err("{}: {}", argv[0], std::strerror(errno));
  ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);  // our end only: the child's stays as programs expect
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return Err("{}: {}", argv[0], std::strerror(rc));
  }
  // The opener's end, not the pipe's: the application it starts keeps the
  // pipe for as long as it runs.
  int fd = err_pipe[0];
  std::string err;
  bool open = true, ended = false;
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + kHandOver;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pid_t done = ::waitpid(pid, &st, WNOHANG);
    if (done == pid) {
      ended = true;
      break;
    }
    if (done < 0 && errno != EINTR) return Err("{}: {}", argv[0], std::strerror(errno));
    if (open) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) open = read_ready(fd, err);
    } else {
      ::usleep(20'000);
    }
  }
  if (open) open = read_ready(fd, err);  // what the opener wrote before it ended
  if (open || !ended) let_go(open ? fd : -1, ended ? 0 : pid);
  if (!open) ::close(fd);
  if (!ended) return Ok();
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Ok();
  std::string msg = util::trimmed(util::encode_utf8(util::decode_utf8(err)));
  if (!msg.empty()) return Err(msg);
  std::string status = WIFEXITED(st) ? fmt::format("exit status: {}", WEXITSTATUS(st))
                                     : fmt::format("signal: {}", WTERMSIG(st));
  return Err("{} failed ({})", argv[0], status);
}

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Status open_source(const std::string& source) {
  return run_opener({"xdg-open", source.starts_with("http") ? source : file_uri(source)});
}

Status reveal_source(const std::string& source) {
  if (source.starts_with("http")) return Err("a web page cannot be shown in the file manager");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string msg = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return Err("reveal: {}", msg);
  }
  std::string uri = file_uri(source);
  const gchar* items[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string msg = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return Err("reveal: {}", msg);
  }
  g_variant_unref(reply);
  return Ok();
}

}  // namespace library
