/*
 * Implements SipHash once, as a template over its round counts, and exposes two variants. Input is
 * absorbed in 8-byte words into a four-word state seeded from the key, then finishing rounds mix
 * the state before it is folded to 64 bits.
 */
#include "translate/siphash.h"

#include <bit>

namespace siphash {

namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Builds the word byte by byte, so the result doesn't depend on the machine's byte order or on
// alignment. Callers pass at most 8 bytes.
uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= uint64_t{p[i]} << (8 * i);
  return w;
}

template <int C, int D>
uint64_t sip(uint64_t k0, uint64_t k1, std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  auto compress = [&s](uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // For 10 bytes, whole is 8 and two bytes are left for the last word; at most seven can remain,
  // leaving its top byte free for the length.
  size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) compress(load_le(p + i, 8));
  // The last word carries the remaining bytes and the length modulo 256.
  compress(load_le(p + whole, n - whole) | (uint64_t{n & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) { return sip<1, 3>(k0, k1, data); }
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view data) { return sip<2, 4>(k0, k1, data); }

}  // namespace siphash
