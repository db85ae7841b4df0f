/*
 * Carries out the Noise XX handshake with X25519, ChaCha20-Poly1305 and BLAKE2s, and provides the
 * ciphers for the traffic after it. The two sides take turns with write_message and read_message
 * for three messages, then each calls split. Along the way h_ hashes all that was sent, ck_
 * gathers the Diffie-Hellman results, and each new result rekeys the CipherState. A failed message
 * may leave these half advanced, so the Handshake must then be dropped.
 */
#include "mesh/noise.h"

#include <blake2.h>
#include <sodium.h>

#include <cstring>

namespace mesh::noise {

namespace {

// The BLAKE2s block size in bytes, to which HMAC pads its key.
constexpr size_t BLOCK = 64;

std::string_view view(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// HKDF with two outputs: ikm is first condensed into temp, then out1 is made from the byte 1 and
// out2 from out1 followed by the byte 2, 33 bytes in all. Both sides must do this identically.
void hkdf2(const Key& ck, std::string_view ikm, Key& out1, Key& out2) {
  Key temp = hmac_blake2s(ck, ikm);
  out1 = hmac_blake2s(temp, "\x01");
  std::string in2(view(out1));
  in2.push_back('\x02');
  out2 = hmac_blake2s(temp, in2);
  sodium_memzero(temp.data(), temp.size());
}

}  // namespace

Key blake2s(std::string_view data) {
  Key out{};
  ::blake2s(out.data(), reinterpret_cast<const uint8_t*>(data.data()), nullptr, out.size(), data.size(), 0);
  return out;
}

// HMAC built around the plain hash, as Noise demands; the keyed mode of BLAKE2s would give other
// values. A 32-byte key fills half the block and zeros the rest, so it is never hashed first.
Key hmac_blake2s(const Key& key, std::string_view data) {
  uint8_t ipad[BLOCK], opad[BLOCK];
  for (size_t i = 0; i < BLOCK; ++i) {
    uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  blake2s_state st;
  Key inner{}, out{};
  blake2s_init(&st, inner.size());
  blake2s_update(&st, ipad, BLOCK);
  blake2s_update(&st, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  blake2s_final(&st, inner.data(), inner.size());
  blake2s_init(&st, out.size());
  blake2s_update(&st, opad, BLOCK);
  blake2s_update(&st, inner.data(), inner.size());
  blake2s_final(&st, out.data(), out.size());
  sodium_memzero(ipad, sizeof ipad);
  sodium_memzero(opad, sizeof opad);
  return out;
}

Key public_key(const Key& priv) {
  Key pub{};
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

// Any 32 random bytes will do, because X25519 clamps the scalar when it multiplies.
Key generate_private() {
  Key k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

Status check_protocol(std::string_view name) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return Err("libsodium could not be initialised");
  if (name != PROTOCOL) return Err("unsupported protocol: {}", name);
  return Ok();
}

void CipherState::initialize(const Key& k) {
  k_ = k;
  has_key_ = true;
  // Counting from 0 again is allowed only because the key is new: a nonce used twice under one key
  // breaks the cipher.
  n_ = 0;
}

namespace {
// Four zero bytes, then the counter in little-endian order: n = 258 puts 2 in byte 4 and 1 in byte
// 5.
void nonce_bytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 12);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}
}  // namespace

std::string CipherState::encrypt(std::string_view ad, std::string_view plain) {
  // Before the first mix_key there is no key, so the payload of the first message travels in the
  // clear.
  if (!has_key_) return std::string(plain);
  std::string out(plain.size() + crypto_aead_chacha20poly1305_IETF_ABYTES, '\0');
  uint8_t nonce[12];
  nonce_bytes(n_++, nonce);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(out.data()), &len,
                                            reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                            reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), nullptr, nonce,
                                            k_.data());
  out.resize(len);
  return out;
}

Result<std::string> CipherState::decrypt(std::string_view ad, std::string_view cipher) {
  if (!has_key_) return std::string(cipher);
  // Checked first, as the subtraction below would wrap around for fewer than 16 bytes.
  if (cipher.size() < crypto_aead_chacha20poly1305_IETF_ABYTES) return Err("noise: message too short");
  std::string out(cipher.size() - crypto_aead_chacha20poly1305_IETF_ABYTES, '\0');
  uint8_t nonce[12];
  nonce_bytes(n_, nonce);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(out.data()), &len, nullptr,
                                                reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(),
                                                reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), nonce,
                                                k_.data()) != 0)
    return Err("noise: decryption failed");
  ++n_;  // only a message that authenticated moves the nonce on
  out.resize(len);
  return out;
}

Handshake::Handshake(bool initiator, const Key& static_priv, std::string_view prologue) : initiator_(initiator) {
  (void)sodium_init();
  s_ = static_priv;
  s_pub_ = public_key(s_);
  // The name is longer than 32 bytes, so h starts as its hash.
  h_ = blake2s(PROTOCOL);
  ck_ = h_;
  // Both sides must pass the same prologue; otherwise their hashes differ and the second message
  // fails to decrypt.
  mix_hash(prologue);
}

Handshake::~Handshake() {
  sodium_memzero(s_.data(), s_.size());
  sodium_memzero(e_.data(), e_.size());
  sodium_memzero(ck_.data(), ck_.size());
}

void Handshake::mix_hash(std::string_view data) {
  std::string in(view(h_));
  in.append(data);
  h_ = blake2s(in);
}

void Handshake::mix_key(const Key& ikm) {
  Key k{};
  // hkdf2 takes ck by reference and writes its first output to ck_, so it works from a copy.
  Key ck = ck_;
  hkdf2(ck, view(ikm), ck_, k);
  cs_.initialize(k);
  sodium_memzero(k.data(), k.size());
}

// The hash so far is the associated data, which ties each ciphertext to all that came before. The
// ciphertext is mixed in, not the plaintext, so both sides reach the same h_.
std::string Handshake::encrypt_and_hash(std::string_view plain) {
  std::string c = cs_.encrypt(view(h_), plain);
  mix_hash(c);
  return c;
}

Result<std::string> Handshake::decrypt_and_hash(std::string_view cipher) {
  auto p = cs_.decrypt(view(h_), cipher);
  if (!p) return p;
  mix_hash(cipher);
  return p;
}

Result<Key> Handshake::dh(const Key& priv, const Key& pub) const {
  Key out{};
  // libsodium reports failure when the result is all zeros, as a public key of small order gives.
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) return Err("noise: bad public key");
  return out;
}

Key Handshake::new_ephemeral() { return fixed_e_ ? *fixed_e_ : generate_private(); }

// XX:  -> e   <- e, ee, s, es   -> s, se
Result<std::string> Handshake::write_message(std::string_view payload) {
  // The initiator writes steps 0 and 2, the responder step 1.
  bool mine = (step_ % 2 == 0) == initiator_;
  if (step_ >= 3 || !mine) return Err("noise: handshake message out of turn");
  std::string out;
  if (step_ == 0) {
    e_ = new_ephemeral();
    e_pub_ = public_key(e_);
    out.append(view(e_pub_));
    mix_hash(view(e_pub_));
  } else if (step_ == 1) {
    e_ = new_ephemeral();
    e_pub_ = public_key(e_);
    out.append(view(e_pub_));
    mix_hash(view(e_pub_));
    // Mixing this result in first gives a key, so the static key that follows is sent encrypted,
    // as 48 bytes. With an empty payload the message has 32 + 48 + 16 = 96 bytes.
    mix_key(TRY(dh(e_, *re_)));
    out += encrypt_and_hash(view(s_pub_));
    mix_key(TRY(dh(s_, *re_)));
  } else {
    out += encrypt_and_hash(view(s_pub_));
    mix_key(TRY(dh(s_, *re_)));
  }
  out += encrypt_and_hash(payload);
  if (out.size() > MAX_MESSAGE) return Err("noise: message too large");
  ++step_;
  return out;
}

Result<std::string> Handshake::read_message(std::string_view msg) {
  bool theirs = (step_ % 2 == 0) != initiator_;
  if (step_ >= 3 || !theirs) return Err("noise: handshake message out of turn");
  // Cuts n bytes off the front of msg, so what remains at the end is the payload.
  auto take_key = [&](size_t n) -> Result<std::string_view> {
    if (msg.size() < n) return Err("noise: handshake message too short");
    auto part = msg.substr(0, n);
    msg.remove_prefix(n);
    return part;
  };
  auto to_key = [](std::string_view b) {
    Key k{};
    std::memcpy(k.data(), b.data(), k.size());
    return k;
  };
  if (step_ == 0) {
    re_ = to_key(TRY(take_key(32)));
    mix_hash(view(*re_));
  } else if (step_ == 1) {
    re_ = to_key(TRY(take_key(32)));
    mix_hash(view(*re_));
    mix_key(TRY(dh(e_, *re_)));
    auto s = TRY(decrypt_and_hash(TRY(take_key(48))));
    rs_ = to_key(s);
    mix_key(TRY(dh(e_, *rs_)));
  } else {
    // The key from the second message still holds; its payload used nonce 0, so this field uses
    // nonce 1.
    auto s = TRY(decrypt_and_hash(TRY(take_key(48))));
    rs_ = to_key(s);
    mix_key(TRY(dh(e_, *rs_)));
  }
  // From the second message on, the key now depends on the sender's static key, so this tag proves
  // that the sender holds it. Until then rs_ is only a claim.
  auto payload = TRY(decrypt_and_hash(msg));
  ++step_;
  return payload;
}

// Returns the sending cipher first, then the receiving one; the responder gets them swapped, so
// each side's first matches the other's second. Call it after the third message, when ck_ holds
// all three results.
std::pair<CipherState, CipherState> Handshake::split() const {
  Key k1{}, k2{};
  hkdf2(ck_, {}, k1, k2);  // zero-length input key material
  CipherState c1, c2;
  c1.initialize(k1);
  c2.initialize(k2);
  if (initiator_) return {c1, c2};
  return {c2, c1};
}

}  // namespace mesh::noise
