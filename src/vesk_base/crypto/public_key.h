// Public keys: RSA (1024, 2048 or 3072 bits) or secp256k1, their fixed-size binary slots, the
// multi-signature key value, verifying signatures and sealing data or AES keys for the holder.
//
//   VESK_TRY(auto [key, rest], PublicKey::raw_decode(bytes));
//   bool ok = key.verify(data, signature);
//   VESK_TRY(auto sealed, key.gen_aeskey_and_encrypt());   // {AesKey, bytes for the holder}
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <openssl/evp.h>
#include <secp256k1.h>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/aes.h"
#include "vesk_base/crypto/internal/openssl.h"

namespace vesk_base {

class Signature;

// One public key, or the invalid key (the default), which has no binary form. A value: a
// copy shares nothing with the original.
//
// An RSA key is held as its PKCS#1 DER; the OpenSSL key that verifying and encrypting need is
// built from it on first use (once, safely from several threads), so that decoding an object
// costs a copy of the DER rather than a trip through OpenSSL's decoders.
class PublicKey {
 public:
  enum class Kind : uint8_t { Invalid, Rsa, Secp256k1 };

  // Slot sizes of the binary form, type byte included.
  static constexpr size_t kRsa1024Size = 163;
  static constexpr size_t kRsa2048Size = 295;
  static constexpr size_t kRsa3072Size = 423;
  static constexpr size_t kSecp256k1Size = 34;

  PublicKey() = default;
  PublicKey(const PublicKey& o);
  PublicKey& operator=(const PublicKey& o);
  PublicKey(PublicKey&& o) noexcept;
  PublicKey& operator=(PublicKey&& o) noexcept;
  ~PublicKey();

  // Takes ownership of an RSA key. Fails when OpenSSL cannot export it as PKCS#1.
  static ZarvyResult<PublicKey> from_rsa(crypto_internal::PkeyPtr pkey);
  static PublicKey from_secp256k1(const secp256k1_pubkey& point);

  Kind kind() const { return kind_; }
  bool is_valid() const { return kind_ != Kind::Invalid; }
  // The RSA modulus length in bytes (bit length rounded up); 0 for other kinds.
  size_t rsa_modulus_len() const { return rsa_modulus_len_; }
  // The PKCS#1 RSAPublicKey DER of an RSA key; empty for other kinds.
  ByteSpan rsa_der() const { return rsa_der_; }
  // The OpenSSL key of an RSA key, built on first call; null for other kinds, or when OpenSSL
  // cannot build it (out of memory).
  EVP_PKEY* rsa_pkey() const;
  const secp256k1_pubkey& secp256k1_point() const { return secp_; }
  // The 33-byte compressed point of a secp256k1 key.
  std::array<uint8_t, 33> secp256k1_compressed() const;

  // 163, 295 or 423 for RSA, 34 for secp256k1.
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  // raw_measure's size where it succeeds, 0 where it fails.
  size_t encoded_size() const {
    if (kind_ == Kind::Secp256k1) return kSecp256k1Size;
    if (kind_ != Kind::Rsa) return 0;
    switch (rsa_modulus_len_) {
      case 128: return kRsa1024Size;
      case 256: return kRsa2048Size;
      case 384: return kRsa3072Size;
      default: return 0;
    }
  }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  // raw_encode's bytes at the front of `rest`, which then starts after them; false, with
  // nothing written, where raw_encode would fail (and say why).
  bool put(MutByteSpan& rest) const;
  static DecodeResult<PublicKey> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return kSecp256k1Size; }

  // Whether `sig` signs `data` under this key. Never fails: every problem answers false.
  bool verify(ByteSpan data, const Signature& sig) const;

  // RSAES-PKCS1-v1_5 ciphertext of `data`, as long as the modulus. secp256k1: NotSupport.
  ZarvyResult<Bytes> encrypt_data(ByteSpan data) const;
  // encrypt_data written to the start of `out`; returns its length.
  ZarvyResult<size_t> encrypt(ByteSpan data, MutByteSpan out) const;
  // A fresh AesKey and its sealed form for this key's holder.
  ZarvyResult<std::pair<AesKey, Bytes>> gen_aeskey_and_encrypt() const;

  // "Rsa(...)", "Secp256k1(...)" or "Invalid".
  std::string debug_string() const;

  friend bool operator==(const PublicKey& a, const PublicKey& b);

 private:
  Kind kind_ = Kind::Invalid;
  // Owned; set at most once while shared (rsa_pkey), so readers never see it change.
  mutable std::atomic<EVP_PKEY*> rsa_{nullptr};
  Bytes rsa_der_;  // canonical, as i2d writes it: encoding is a copy, and the key is built from it
  size_t rsa_modulus_len_ = 0;
  secp256k1_pubkey secp_{};
  // Serialised once when the key is made: every encode, hash and compare reads it.
  std::array<uint8_t, 33> secp_compressed_{};
};

// A multi-signature key: a threshold (carried unchanged, never checked here) and the keys.
struct MNPublicKey {
  uint8_t threshold = 0;
  std::vector<PublicKey> keys;
  friend bool operator==(const MNPublicKey&, const MNPublicKey&) = default;
};

// A single public key or a multi-signature key.
class PublicKeyValue {
 public:
  PublicKeyValue() = default;
  PublicKeyValue(PublicKey single) : v_(std::move(single)) {}  // NOLINT: a key is a value
  PublicKeyValue(MNPublicKey mn) : v_(std::move(mn)) {}        // NOLINT

  bool is_single() const { return v_.index() == 0; }
  bool is_mn() const { return v_.index() == 1; }
  const PublicKey* single() const { return std::get_if<PublicKey>(&v_); }
  const MNPublicKey* mn() const { return std::get_if<MNPublicKey>(&v_); }

  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<PublicKeyValue> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 2; }

  std::string debug_string() const;
  friend bool operator==(const PublicKeyValue&, const PublicKeyValue&) = default;

 private:
  std::variant<PublicKey, MNPublicKey> v_;
};

}  // namespace vesk_base
