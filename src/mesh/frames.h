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

Status write_all(int fd, std::string_view data);
Result<std::string> read_exact(int fd, size_t n);
Result<std::string> read_frame(int fd);
Status write_frame(int fd, std::string_view payload);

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
