#include "host/trigger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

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
