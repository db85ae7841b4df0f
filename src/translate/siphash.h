// SipHash with 64-bit output: the keyed hash that fingerprints glossary
// contents. SipHash-1-3 is what names glossary versions; SipHash-2-4 shares
// the same rounds and lets the core be checked against published vectors.
#pragma once

#include <cstdint>
#include <string_view>

namespace siphash {

// SipHash-c-d of `data` under the 128-bit key (k0, k1), each half read as a
// little-endian 64-bit word.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace siphash
