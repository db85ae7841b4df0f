// Handshake messages from a peer: the responder reading any first message,
// and the initiator reading any second one, answer a payload or an error.
// The first input byte picks the side; the rest is the message.
#include "fuzz_support.h"
#include "mesh/noise.h"

namespace {
mesh::noise::Key key(uint8_t fill) {
  mesh::noise::Key k{};
  k.fill(fill);
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto msg = fuzz::text(data + 1, size - 1);
  if (data[0] & 1) {
    mesh::noise::Handshake responder(false, key(7), "parlavo");
    responder.set_ephemeral(key(9));
    // The answer can still fail: a low-order ephemeral key is refused by
    // the key exchange when the reply is written.
    if (responder.read_message(msg)) (void)responder.write_message("hello");
  } else {
    mesh::noise::Handshake initiator(true, key(5), "parlavo");
    initiator.set_ephemeral(key(3));
    FUZZ_CHECK(initiator.write_message("").has_value());
    if (initiator.read_message(msg)) {
      FUZZ_CHECK(initiator.remote_static().has_value());
      (void)initiator.write_message("x");
    }
  }
  mesh::noise::CipherState cs;
  cs.initialize(key(1));
  (void)cs.decrypt("", msg);
  return 0;
}
