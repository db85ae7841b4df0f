#include "host/trigger.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "host/bridge_info.h"
#include "host/paths.h"

namespace host {

bool valid_trigger_action(std::string_view a) {
  return !a.empty() && a.size() <= 32 && std::all_of(a.begin(), a.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::filesystem::path trigger_socket_path() {
  return runtime_dir_path() / fmt::format("parlavo-{}.sock", ::getuid());
}

namespace {

Status trusted_socket(const std::filesystem::path& path) {
  struct stat st {};
  // No folder: connect() says nothing runs.
  if (::lstat(path.parent_path().c_str(), &st) != 0) return Ok();
  TRY_STATUS(check_private_folder(path.parent_path()));
  if (::lstat(path.c_str(), &st) != 0) return Ok();  // connect() says it is not running
  if (!S_ISSOCK(st.st_mode)) return Err("refusing {}: not a socket", path.string());
  if (st.st_uid != ::getuid())
    return Err("refusing {}: it belongs to another user (uid {}), not to you", path.string(), st.st_uid);
  return Ok();
}

}  // namespace

bool cli_trigger(const std::vector<std::string>& argv, int& exit_status) {
  auto it = std::find(argv.begin(), argv.end(), "--trigger");
  if (it == argv.end()) return false;
  std::string action = (it + 1 != argv.end()) ? *(it + 1) : "quick";
  if (!valid_trigger_action(action)) {
    std::cerr << kInvalidTriggerAction << "\n";
    exit_status = 2;
    return true;
  }
  auto path = trigger_socket_path();
  // The action goes only to a socket of this user in a folder no one else
  // could have made or filled.
  if (auto trust = trusted_socket(path); !trust) {
    std::cerr << trust.error() << "\n";
    exit_status = 1;
    return true;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  int fd = s.size() < sizeof addr.sun_path ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd >= 0) std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    std::cerr << "Parlavo is not running (no " << s << ")\n";
    exit_status = 1;
    return true;
  }
  std::string line = action + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  exit_status = 0;
  return true;
}

}  // namespace host
