/*
 * Moves length-prefixed messages over TCP sockets and sets those sockets up. read_frame and
 * write_frame handle the two length bytes and leave partial transfers, interrupts and time limits
 * to read_exact and write_all. A Deadline with an end makes those loops poll before a transfer and
 * use non-blocking calls; without one they make blocking calls, bounded by what set_io_limits put
 * on the socket. connect_to and listen_on hand back an owning Fd, while the other functions borrow
 * a plain descriptor and leave it open.
 */
#include "mesh/frames.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

namespace mesh {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string sys_error(int err) {
  // A read or write limit that ran out shows as EAGAIN; say what it is.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "connection timed out";
  return std::strerror(err);
}

Deadline Deadline::after(std::chrono::milliseconds total, std::chrono::milliseconds step) {
  return Deadline{std::chrono::steady_clock::now() + total, step};
}

namespace {

constexpr const char* TIMED_OUT = "connection timed out";

bool bounded(const Deadline& dl) { return dl.end != std::chrono::steady_clock::time_point::max(); }

// Waits until the socket is ready for `events` within what is left of the deadline.
Status wait_ready(int fd, short events, const Deadline& dl) {
  for (;;) {
    // Rounding up keeps a last fraction of a millisecond from counting as zero and ending the wait
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(dl.end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err(TIMED_OUT);
    // With 5000 ms left and a step of 1000, a silence of 1000 ms already ends the exchange.
    if (dl.step.count() > 0) left = std::min(left, dl.step);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (r > 0) return Ok();
    if (r == 0) return Err(TIMED_OUT);
    // After a signal the loop works out the remaining time afresh, so interrupts do not extend the
    // deadline.
    if (errno != EINTR) return Err(sys_error(errno));
  }
}

}  // namespace

Status write_all(int fd, std::string_view data, const Deadline& dl) {
  bool limited = bounded(dl);
  while (!data.empty()) {
    if (limited) TRY_STATUS(wait_ready(fd, POLLOUT, dl));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that ends the
    // process. MSG_DONTWAIT matters because readiness means room for some bytes: a blocking send
    // of the rest could outlast the deadline.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR || (limited && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return Err(sys_error(errno));
    }
    if (n == 0) return Err("failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Returns all n bytes or an error; bytes already received are dropped on failure. For n of 0 the
// socket is not touched.
Result<std::string> read_exact(int fd, size_t n, const Deadline& dl) {
  bool limited = bounded(dl);
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    if (limited) TRY_STATUS(wait_ready(fd, POLLIN, dl));
    ssize_t r = ::recv(fd, out.data() + got, n - got, limited ? MSG_DONTWAIT : 0);
    if (r < 0) {
      if (errno == EINTR || (limited && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return Err(sys_error(errno));
    }
    // The peer closed its side before n bytes had come.
    if (r == 0) return Err("failed to fill whole buffer");
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> read_frame(int fd, const Deadline& dl) {
  auto head = TRY(read_exact(fd, 2, dl));
  // The casts stop a signed char from spreading its sign bit: bytes 0x01 0x2C give 300. Both reads
  // share one deadline.
  size_t n = (static_cast<uint8_t>(head[0]) << 8) | static_cast<uint8_t>(head[1]);
  return read_exact(fd, n, dl);
}

Status write_frame(int fd, std::string_view payload, const Deadline& dl) {
  // The limit also keeps the size within the two length bytes: 60000 is sent as 0xEA 0x60.
  if (payload.size() > MAX_FRAME) return Err("message too large");
  std::string buf;
  buf.reserve(payload.size() + 2);
  buf.push_back(static_cast<char>(payload.size() >> 8));
  buf.push_back(static_cast<char>(payload.size() & 0xff));
  buf.append(payload);
  return write_all(fd, buf, dl);  // one write, so a frame is one segment when it fits
}

void set_io_limits(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 µs, as tv_usec must stay below one million.
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Status set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return Err(sys_error(errno));
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) return Err(sys_error(errno));
  return Ok();
}

Result<Fd> connect_to(uint32_t addr, uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the poll below can bound the wait.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Err(sys_error(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    if (errno != EINPROGRESS) return Err(sys_error(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) return Err("connection timed out");
    if (r < 0) return Err(sys_error(errno));
    // The socket also turns writable when the attempt failed; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return Err(std::strerror(err));
  }
  // Callers without a deadline need a blocking socket, or an empty one would read as a time-out.
  TRY_STATUS(set_blocking(fd.get(), true));
  // Sends small frames at once instead of holding them until earlier data is acknowledged.
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<Fd> listen_on(const std::string& addr, uint16_t port) {
  auto ip = parse_ipv4(addr);
  if (!ip) return Err("invalid address {}", addr);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err(sys_error(errno));
  // Allows binding again while connections of an earlier listener linger in TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(*ip);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return Err(sys_error(errno));
  if (::listen(fd.get(), 128) < 0) return Err(sys_error(errno));
  return fd;
}

// Gives the port the system picked when listen_on was asked for port 0.
Result<uint16_t> local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return Err(sys_error(errno));
  return ntohs(sa.sin_port);
}

std::string ipv4_text(uint32_t addr) {
  // 0xC0A80105 becomes 192.168.1.5.
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

std::optional<uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  // Takes dotted IPv4 text and no host names, so listen_on refuses "localhost".
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

}  // namespace mesh
