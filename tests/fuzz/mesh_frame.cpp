// Mesh frames off a socket: any bytes read as whole frames until a short or
// oversized one, which is an error.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "mesh/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // fits the socket buffers: written before it is read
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
    FUZZ_CHECK(f->size() <= mesh::MAX_FRAME);
    got += 2 + f->size();
    FUZZ_CHECK(got <= size);
  }
  ::close(sv[1]);
  return 0;
}
