/*
 * Derives a shared 32-byte key from a password with SPAKE2 on Ed25519. The constructor turns the
 * password into a scalar, draws a secret one and builds the blinded message to send; finish
 * removes the peer's blinding and hashes the whole exchange into the key. The two ends must take
 * opposite sides and use the same password and ids. A differing password raises no error here: the
 * ends just get different keys, so a mismatch shows only when the keys are used.
 */
#include "mesh/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace mesh::spake2 {

namespace {

// python-spake2's Ed25519 parameters: arbitrary_element(b"M") and (b"N").
constexpr uint8_t M_POINT[32] = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                                 0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                                 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
// Side A blinds with M and side B with N, and finish subtracts the other side's point, so both
// ends need identical constants.
constexpr uint8_t N_POINT[32] = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                                 0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                                 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return out;
}

// Borrows the array. A view of a temporary, as in finish, lasts only until the end of that
// statement.
std::string_view view(const std::array<uint8_t, 32>& a) { return {reinterpret_cast<const char*>(a.data()), 32}; }

// HKDF-SHA256 expand (RFC 5869) of `len` bytes, after extract with an empty salt.
std::string hkdf_sha256(std::string_view ikm, std::string_view info, size_t len) {
  uint8_t zeros[32] = {0};
  uint8_t prk[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, zeros, sizeof zeros);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(ikm.data()), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);
  std::string out, t;
  // Each block hashes the previous one, the info and a one-byte counter starting at 1. For 48
  // bytes two blocks give 64, cut to 48 below. The counter limits len to 255 * 32 = 8160 bytes.
  for (uint8_t i = 1; out.size() < len; ++i) {
    uint8_t block[32];
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(t.data()), t.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, block);
    t.assign(reinterpret_cast<char*>(block), sizeof block);
    out += t;
  }
  sodium_memzero(prk, sizeof prk);
  out.resize(len);
  return out;
}

}  // namespace

// Reducing 48 bytes, far more than the roughly 252-bit group order, leaves the scalar practically
// unbiased.
std::array<uint8_t, 32> password_scalar(std::string_view password) {
  std::string wide = hkdf_sha256(password, "SPAKE2 pw", 48);
  // Big-endian number → little-endian 64 bytes for the reduction.
  uint8_t le[64] = {0};
  // wide[47] lands in le[0] and wide[0] in le[47]; le[48] to le[63] stay zero.
  for (size_t i = 0; i < wide.size(); ++i) le[i] = static_cast<uint8_t>(wide[wide.size() - 1 - i]);
  std::array<uint8_t, 32> w{};
  crypto_core_ed25519_scalar_reduce(w.data(), le);
  sodium_memzero(le, sizeof le);
  sodium_memzero(wide.data(), wide.size());
  return w;
}

Side::Side(bool side_a, std::string_view password, std::string_view id_a, std::string_view id_b,
           const RandomFn& random)
    : a_(side_a), pw_(password), id_a_(id_a), id_b_(id_b) {
  (void)sodium_init();
  w_ = password_scalar(password);
  uint8_t wide[64];
  // A zero scalar would leave only the password's blinding in the message, so it is drawn again. A
  // supplied random function must therefore yield a nonzero scalar sooner or later.
  do {
    if (random) random(wide, sizeof wide);
    else randombytes_buf(wide, sizeof wide);
    crypto_core_ed25519_scalar_reduce(scalar_.data(), wide);
  } while (sodium_is_zero(scalar_.data(), scalar_.size()));
  sodium_memzero(wide, sizeof wide);
  uint8_t xg[32], wm[32], msg[32];
  // Clamping would alter the scalar's bits; unclamped, both ends compute with the exact values, so
  // the blinding cancels.
  crypto_scalarmult_ed25519_base_noclamp(xg, scalar_.data());
  // w may be zero only for a vanishing share of passwords; then w·M is the identity.
  if (crypto_scalarmult_ed25519_noclamp(wm, w_.data(), a_ ? M_POINT : N_POINT) != 0) {
    std::memcpy(msg, xg, 32);
  } else {
    crypto_core_ed25519_add(msg, xg, wm);
  }
  outbound_.push_back(a_ ? 'A' : 'B');
  outbound_.append(reinterpret_cast<char*>(msg), 32);
}

Side::~Side() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(pw_.data(), pw_.size());
}

Result<Bytes32> Side::finish(std::string_view inbound) const {
  // 33 bytes are the side letter and a 32-byte point. The length is tested first because the
  // letter and point are read from the buffer next.
  if (inbound.size() != 33 || inbound[0] != (a_ ? 'B' : 'A')) return Err("pairing failed");
  auto elem = reinterpret_cast<const uint8_t*>(inbound.data() + 1);
  // Points outside the prime-order group (small order included) are refused.
  if (!crypto_core_ed25519_is_valid_point(elem)) return Err("pairing failed");
  if (std::memcmp(elem, outbound_.data() + 1, 32) == 0) return Err("pairing failed");  // reflection
  uint8_t wn[32], unblinded[32], k[32];
  std::memcpy(unblinded, elem, 32);
  // When the password scalar is zero the multiplication reports failure and the copied point is
  // used as it is, matching the constructor's unblinded case.
  if (crypto_scalarmult_ed25519_noclamp(wn, w_.data(), a_ ? N_POINT : M_POINT) == 0)
    crypto_core_ed25519_sub(unblinded, elem, wn);
  // Fails when nothing is left after unblinding, which would make the shared point independent of
  // our secret scalar.
  if (crypto_scalarmult_ed25519_noclamp(k, scalar_.data(), unblinded) != 0) return Err("pairing failed");
  std::string transcript;
  transcript += view(sha256(pw_));
  transcript += view(sha256(id_a_));
  transcript += view(sha256(id_b_));
  std::string_view mine(outbound_.data() + 1, 32), theirs(inbound.data() + 1, 32);
  // A's point goes first on both ends, or the hashes would differ. With three digests, two points
  // and the shared point, the transcript is six 32-byte pieces, 192 bytes, so field boundaries
  // cannot shift.
  transcript += a_ ? mine : theirs;
  transcript += a_ ? theirs : mine;
  transcript.append(reinterpret_cast<char*>(k), 32);
  sodium_memzero(k, sizeof k);
  auto key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  return key;
}

}  // namespace mesh::spake2
