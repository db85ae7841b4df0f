#include "host/trigger.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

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

using Clock = std::chrono::steady_clock;

// Closes the descriptor on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

// Waits for `events` on fd until `until`; false past it.
bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Connects, sends the line and waits for the application's "ok", all within
// kTriggerLimit: a stopped or hung application must not leave key-binding
// processes behind, and an action it did not take in time never fires later
// (the application drops a line whose sender has gone).
Status send_trigger(const std::filesystem::path& path, const std::string& action) {
  const auto until = Clock::now() + kTriggerLimit;
  const std::string s = path.string();
  const std::string not_running = fmt::format("Parlavo is not running (no {})", s);
  const std::string no_answer =
      fmt::format("Parlavo does not answer: {} took no trigger within {} s", s, kTriggerLimit.count());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (s.size() >= sizeof addr.sun_path) return Err(not_running);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Err(not_running);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // A full backlog: the application is not taking connections now.
      if (errno == EAGAIN && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return Err(errno == EAGAIN ? no_answer : not_running);
    }
    const std::string line = action + "\n";
    size_t off = 0;
    while (off < line.size()) {
      if (!wait_for(fd.get(), POLLOUT, until)) return Err(no_answer);
      ssize_t n = ::send(fd.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Err(no_answer);
      if (n > 0) off += static_cast<size_t>(n);
    }
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() < 16) {
      if (!wait_for(fd.get(), POLLIN, until)) return Err(no_answer);
      char buf[16];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
    if (answer == kTriggerTaken) return Ok();
    return Err("Parlavo refused the trigger (see its log)");
  }
}

}  // namespace

bool cli_trigger(const std::vector<std::string>& argv, int& exit_status) {
  // Only as the first argument: "--trigger" elsewhere (a call's body, after
  // another option) is not a shortcut. Words after the action are ignored.
  if (argv.size() < 2 || argv[1] != "--trigger") return false;
  std::string action = argv.size() > 2 ? argv[2] : "quick";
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
  auto sent = send_trigger(path, action);
  if (!sent) std::cerr << sent.error() << "\n";
  exit_status = sent ? 0 : 1;
  return true;
}

}  // namespace host
