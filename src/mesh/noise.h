// Noise_XX_25519_ChaChaPoly_BLAKE2s, the handshake and transport of mesh
// sessions, as the Noise Protocol Framework (revision 34) defines it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace mesh::noise {

using Key = std::array<uint8_t, 32>;

inline constexpr std::string_view PROTOCOL = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t MAX_MESSAGE = 65535;

// X25519 public key of a private key (clamped as X25519 does).
Key public_key(const Key& priv);
// A fresh private key from the system's secure generator.
Key generate_private();
// "unsupported protocol" unless the name is the one this module speaks.
Status check_protocol(std::string_view name);

// BLAKE2s-256 and HMAC-BLAKE2s (RFC 2104 over BLAKE2s, block of 64 bytes).
Key blake2s(std::string_view data);
Key hmac_blake2s(const Key& key, std::string_view data);

class CipherState {
 public:
  void initialize(const Key& k);
  bool has_key() const { return has_key_; }
  uint64_t nonce() const { return n_; }
  std::string encrypt(std::string_view ad, std::string_view plain);
  Result<std::string> decrypt(std::string_view ad, std::string_view cipher);

 private:
  Key k_{};
  bool has_key_ = false;
  uint64_t n_ = 0;
};

// One side of the XX handshake; messages are written and read in turn.
class Handshake {
 public:
  Handshake(bool initiator, const Key& static_priv, std::string_view prologue = {});
  ~Handshake();
  // Tests pin the ephemeral key to reproduce published vectors.
  void set_ephemeral(const Key& priv) { fixed_e_ = priv; }

  Result<std::string> write_message(std::string_view payload);
  Result<std::string> read_message(std::string_view message);  // the payload

  bool finished() const { return step_ == 3; }
  bool initiator() const { return initiator_; }
  const std::optional<Key>& remote_static() const { return rs_; }
  const Key& hash() const { return h_; }
  // After the last message: (sending, receiving) cipher states of this side.
  std::pair<CipherState, CipherState> split() const;

 private:
  void mix_hash(std::string_view data);
  void mix_key(const Key& ikm);
  std::string encrypt_and_hash(std::string_view plain);
  Result<std::string> decrypt_and_hash(std::string_view cipher);
  Result<Key> dh(const Key& priv, const Key& pub) const;
  Key new_ephemeral();

  bool initiator_;
  int step_ = 0;  // messages done
  Key s_{}, s_pub_{}, e_{}, e_pub_{};
  std::optional<Key> re_, rs_, fixed_e_;
  Key ck_{}, h_{};
  CipherState cs_;
};

// Transport after the handshake: one cipher per direction.
struct Transport {
  CipherState send, recv;
};

}  // namespace mesh::noise
