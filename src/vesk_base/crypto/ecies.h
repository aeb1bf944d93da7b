// The secp256k1 key derivation behind sealing an AES key for a secp256k1 key holder: the
// sender multiplies the receiver's point by a fresh secret, the receiver multiplies the
// sender's point by its own secret, and both derive the same 48 bytes.
//
//   auto [secret, point] = ecies::generate_keypair();
//   VESK_TRY(auto key, ecies::encapsulate(secret, receiver_point));
//   // receiver: ecies::decapsulate(point, receiver_secret) gives the same key.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include <secp256k1.h>

#include "vesk_base/base/error.h"

namespace vesk_base::ecies {

inline constexpr size_t kDerivedKeySize = 48;
using SecretBytes = std::array<uint8_t, 32>;
using DerivedKey = std::array<uint8_t, kDerivedKeySize>;

// A fresh secret scalar (drawn again until valid) and its public point.
std::pair<SecretBytes, secp256k1_pubkey> generate_keypair();

// 48 bytes from HKDF-SHA256 (no salt, no info) over the uncompressed point of `secret`
// followed by the uncompressed product of `peer` and `secret`. `secret` must be valid.
[[nodiscard]] ZarvyResult<DerivedKey> encapsulate(const SecretBytes& secret, const secp256k1_pubkey& peer);

// The receiver's side: HKDF over the uncompressed `peer` followed by `peer` times `secret`.
[[nodiscard]] ZarvyResult<DerivedKey> decapsulate(const secp256k1_pubkey& peer, const SecretBytes& secret);

}  // namespace vesk_base::ecies
