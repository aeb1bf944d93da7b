// Private keys: RSA (two primes, exponent 65537 when generated here) or a secp256k1 secret
// scalar; generation, the binary form of the device's key file, signing and obtaining sealed
// AES keys. Key memory is cleansed when a key is dropped; no form of a key is ever logged.
//
//   VESK_TRY(PrivateKey key, PrivateKey::generate_rsa(2048));
//   PublicKey pub = key.public_key();
//   VESK_TRY(Signature sig, key.sign(data, SignatureSource::ref_index(0)));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/internal/openssl.h"
#include "vesk_base/crypto/public_key.h"
#include "vesk_base/crypto/signature.h"

namespace vesk_base {

class PrivateKey {
 public:
  enum class Kind : uint8_t { Rsa, Secp256k1 };
  using SecretBytes = std::array<uint8_t, 32>;

  PrivateKey(const PrivateKey& o);
  PrivateKey& operator=(const PrivateKey& o);
  PrivateKey(PrivateKey&& o) noexcept;
  PrivateKey& operator=(PrivateKey&& o) noexcept;
  ~PrivateKey();

  // 1024, 2048 and 3072 pass; any other count fails UnSupport.
  static ZarvyResult<void> check_bits(uint32_t bits);
  static ZarvyResult<PrivateKey> generate_rsa(uint32_t bits);
  static PrivateKey generate_secp256k1();
  // A secp256k1 key from a valid secret scalar; nullopt for zero or a value not below the order.
  static std::optional<PrivateKey> from_secp256k1_secret(const SecretBytes& secret);

  Kind kind() const { return kind_; }
  // The matching public key (`public` itself is a C++ keyword); the invalid key for an RSA
  // key that OpenSSL cannot export.
  PublicKey public_key() const;

  // Signs SHA-256(data || now as big-endian u64) into a signature with this source, key
  // index 0 and the current zarvy time.
  ZarvyResult<Signature> sign(ByteSpan data, const SignatureSource& source) const;
  // The same at a given time; sign() is this at the current time.
  ZarvyResult<Signature> sign_at(ByteSpan data, const SignatureSource& source, uint64_t sign_time) const;

  // RSAES-PKCS1-v1_5 decryption. Every failure is the same RsaError, whatever went wrong,
  // so that a peer learns nothing from it. secp256k1: NotSupport.
  ZarvyResult<Bytes> decrypt_data(ByteSpan cipher) const;
  // Reads a sealed AES key from the front of `input`: the rest after it, and the 48 key bytes.
  ZarvyResult<std::pair<ByteSpan, Bytes>> decrypt_aeskey_data(ByteSpan input) const;
  // decrypt_aeskey_data with the key bytes written to the start of `out`: the rest and 48.
  ZarvyResult<std::pair<ByteSpan, size_t>> decrypt_aeskey(ByteSpan input, MutByteSpan out) const;

  // 33 for secp256k1, 3 + the PKCS#1 DER length for RSA.
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const;
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<PrivateKey> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  static constexpr std::optional<size_t> raw_min_bytes() { return 33; }

  // The kind only, never key material: "Rsa(<bits> bits)" or "Secp256k1".
  std::string debug_string() const;

  EVP_PKEY* rsa_pkey() const { return rsa_.get(); }
  // The RSA modulus length in bytes; 0 for secp256k1.
  size_t rsa_modulus_len() const;

 private:
  PrivateKey() = default;
  Kind kind_ = Kind::Secp256k1;
  crypto_internal::PkeyPtr rsa_;  // OpenSSL clears the private numbers when it frees them
  SecretBytes secret_{};
};

}  // namespace vesk_base
