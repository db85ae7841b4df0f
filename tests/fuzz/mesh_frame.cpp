// Mesh frames off a socket: any bytes read back as exactly the frames they
// hold (any length the two header bytes can say), until a short one.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_support.h"
#include "mesh/frames.h"

namespace {

constexpr size_t LARGEST = 65535;  // what two length bytes can say

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * (2 + LARGEST)) return 0;  // fits the socket buffers: written before it is read
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  FUZZ_CHECK(mesh::write_all(sv[0], fuzz::text(data, size)).has_value());
  ::close(sv[0]);
  size_t got = 0;
  for (;;) {
    auto f = mesh::read_frame(sv[1]);
    if (!f) break;
    // The header's length and the bytes after it, nothing more or less.
    FUZZ_CHECK(size - got >= 2);
    size_t n = static_cast<size_t>(data[got]) << 8 | data[got + 1];
    FUZZ_CHECK(f->size() == n && n <= LARGEST);
    FUZZ_CHECK(size - got - 2 >= n);
    FUZZ_CHECK(std::memcmp(f->data(), data + got + 2, n) == 0);
    got += 2 + n;
  }
  // Reading stops only where the input cannot hold the next whole frame.
  size_t left = size - got;
  FUZZ_CHECK(left < 2 || left - 2 < (static_cast<size_t>(data[got]) << 8 | data[got + 1]));
  ::close(sv[1]);
  return 0;
}
