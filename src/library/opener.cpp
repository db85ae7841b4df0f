#include "library/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.h"

extern char** environ;

namespace library {

Status run_opener(const std::vector<std::string>& argv) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err("{}: {}", argv[0], std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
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
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) err.append(buf, static_cast<size_t>(n));
  ::close(err_pipe[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Ok();
  std::string msg(util::trim(util::encode_utf8(util::decode_utf8(err))));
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
