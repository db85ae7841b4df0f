// Connections of the mesh: sockets with time limits, and frames (a 2-byte
// big-endian length, then the payload).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace mesh {

inline constexpr size_t MAX_FRAME = 60000;

// An owned socket; closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The system's error text of errno, with time-outs said as such.
std::string sys_error(int err);

// The end of a whole exchange: each wait for the other side takes what is
// left of it (and at most `step`), so a byte now and then cannot stretch it.
// The default has no end; the socket's own limits apply.
struct Deadline {
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds step{0};
  static Deadline after(std::chrono::milliseconds total, std::chrono::milliseconds step);
};

Status write_all(int fd, std::string_view data, const Deadline& dl = {});
Result<std::string> read_exact(int fd, size_t n, const Deadline& dl = {});
Result<std::string> read_frame(int fd, const Deadline& dl = {});
Status write_frame(int fd, std::string_view payload, const Deadline& dl = {});

// Read and write limits of a connection (failures ignored).
void set_io_limits(int fd, std::chrono::milliseconds limit);
Status set_blocking(int fd, bool blocking);

// A TCP connection to an IPv4 address (host byte order) within `limit`.
Result<Fd> connect_to(uint32_t addr, uint16_t port, std::chrono::milliseconds limit);
// A listening TCP socket on `addr` ("0.0.0.0", "127.0.0.1") and port (0: any).
Result<Fd> listen_on(const std::string& addr, uint16_t port);
Result<uint16_t> local_port(int fd);

std::string ipv4_text(uint32_t addr);
std::optional<uint32_t> parse_ipv4(const std::string& text);

}  // namespace mesh
