#include "library/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "util/encode.h"
#include "util/process.h"
#include "util/text.h"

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

}  // namespace

Status run_opener(const std::vector<std::string>& argv) {
  util::ChildOptions opt;
  opt.search_path = true;
  opt.err = util::Stream::pipe;
  auto child = util::Child::start(argv[0], {argv.begin() + 1, argv.end()}, opt);
  if (!child) return Err("{}: {}", argv[0], std::strerror(child.error()));
  // The opener's end, not the pipe's: the application it starts keeps the
  // pipe for as long as it runs.
  int fd = child->take_err();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);  // our end only: the child's stays as programs expect
  std::string err;
  bool open = true;
  std::optional<int> ended;
  auto deadline = std::chrono::steady_clock::now() + kHandOver;
  while (!(ended = child->try_wait()) && std::chrono::steady_clock::now() < deadline) {
    if (open) {
      pollfd p[2] = {{fd, POLLIN, 0}, {child->pidfd(), POLLIN, 0}};
      if (::poll(p, 2, 20) > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) open = read_ready(fd, err);
    } else {
      (void)child->wait_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
  }
  if (open) open = read_ready(fd, err);  // what the opener wrote before it ended
  // The launched application may still hold the pipe, and a still running
  // opener is the application itself: both are read to their end and
  // reaped elsewhere, so the application never blocks on a full pipe or
  // dies writing to a closed one.
  if (open) util::drain_and_close(fd);
  else ::close(fd);
  if (!ended) {
    std::move(*child).let_go();
    return Ok();
  }
  const int st = *ended;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Ok();
  std::string msg = util::trimmed(util::encode_utf8(util::decode_utf8(err)));
  if (!msg.empty()) return Err(msg);
  std::string status = WIFEXITED(st) ? fmt::format("exit status: {}", WEXITSTATUS(st))
                                     : fmt::format("signal: {}", WTERMSIG(st));
  return Err("{} failed ({})", argv[0], status);
}

Status open_source(const std::string& source) {
  return run_opener({"xdg-open", source.starts_with("http") ? source : util::file_uri(source)});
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
  std::string uri = util::file_uri(source);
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
