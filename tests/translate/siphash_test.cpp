#include "translate/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes_upto(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The reference key 00 01 .. 0f as two little-endian words.
constexpr uint64_t kK0 = 0x0706050403020100ULL, kK1 = 0x0f0e0d0c0b0a0908ULL;

}  // namespace

// Published SipHash-2-4 vectors (reference key, message 00 01 .. n-1) pin the
// shared rounds, the tail word and the finalisation.
TEST(SipHash, ReferenceVectors24) {
  struct Case {
    int len;
    uint64_t hash;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL}};
  for (const auto& c : cases) EXPECT_EQ(siphash::siphash24(kK0, kK1, bytes_upto(c.len)), c.hash) << c.len;
}

// SipHash-1-3 with a zero key, as CPython 3.11 hashes bytes with
// PYTHONHASHSEED=0 (hash(b) & (2**64 - 1)); lengths around the 8-byte words.
TEST(SipHash, ZeroKey13) {
  struct Case {
    std::string data;
    uint64_t hash;
  };
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {bytes_upto(15), 0xf30eb725bb91c9eaULL},
      {bytes_upto(16), 0x8972188433a5c5b7ULL},
      {bytes_upto(17), 0x4883c49a2c009c1dULL},
      {"\xff", 0x30406ea523c53defULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash::siphash13(0, 0, c.data), c.hash) << c.data.size();
}
