// SPAKE2 over the Ed25519 group, asymmetric roles, in the form python-spake2
// (Debian's python3-spake2) speaks, so either side can be checked against it:
//   M, N      the points that library derives from the seeds "M" and "N"
//             (frozen below; nobody knows their discrete logarithm);
//   w         HKDF-SHA256(salt "", ikm password, info "SPAKE2 pw", 48 bytes),
//             read big-endian, reduced mod the group order;
//   message   side byte ("A" or "B") + compressed point x·G + w·M (A) / y·G + w·N (B);
//   key       SHA256(SHA256(pw) ‖ SHA256(idA) ‖ SHA256(idB) ‖ X ‖ Y ‖ K), X and Y without side bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace mesh::spake2 {

using Bytes32 = std::array<uint8_t, 32>;
// Fills a buffer with secure random bytes; tests inject their own.
using RandomFn = std::function<void(uint8_t*, size_t)>;

class Side {
 public:
  // `joiner` is side A.
  Side(bool side_a, std::string_view password, std::string_view id_a, std::string_view id_b, const RandomFn& random);
  ~Side();
  // The 33-byte outbound message.
  const std::string& message() const { return outbound_; }
  // The 32-byte key from the other side's message, or "pairing failed".
  Result<Bytes32> finish(std::string_view inbound) const;

 private:
  bool a_;
  std::string pw_, id_a_, id_b_;
  std::array<uint8_t, 32> scalar_{}, w_{};
  std::string outbound_;
};

// The password scalar (little-endian, reduced), exposed for tests.
std::array<uint8_t, 32> password_scalar(std::string_view password);

}  // namespace mesh::spake2
