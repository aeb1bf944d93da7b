// AesKey: an AES-256 key and its CBC initialisation vector in one 48-byte value, encrypting
// and decrypting in the caller's buffer; KeyMixHash: the 8-byte name of a key on the wire.
//
//   AesKey key = AesKey::random();
//   Bytes buf(AesKey::padded_len(plain.size()));
//   std::copy(plain.begin(), plain.end(), buf.begin());
//   VESK_TRY(size_t n, key.inplace_encrypt(buf, plain.size()));   // n == buf.size()
//   VESK_TRY(size_t m, key.inplace_decrypt(buf, n));              // m == plain.size()
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/base/fixed_bytes.h"
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

// 8 bytes derived from an AesKey; the top bit of the first byte is always clear.
// Binary form: the 8 bytes.
class KeyMixHash : public FixedBytes<KeyMixHash, 8> {
 public:
  static constexpr std::string_view kTypeName = "KeyMixHash";
  static constexpr std::string_view kLogTarget = "vesk_base::crypto::aes";
  using FixedBytes::FixedBytes;

  // 16 lower-case hex digits.
  std::string to_string() const { return to_hex(); }
};

// Bytes 0-31 the AES-256 key, 32-47 the CBC vector. A plain value; the default is all zeros.
// Every encryption with one key uses the same vector.
// Binary form: the 48 bytes.
class AesKey : public FixedBytes<AesKey, 48> {
 public:
  static constexpr std::string_view kTypeName = "AesKey";
  static constexpr std::string_view kLogTarget = "vesk_base::crypto::aes";
  static constexpr size_t kBlock = 16;
  using FixedBytes::FixedBytes;

  // 48 bytes from the thread's secure random generator.
  static AesKey random();
  // Exactly 48 bytes, else InvalidFormat: the bytes may come from a peer.
  static ZarvyResult<AesKey> from_bytes(ByteSpan bytes);

  // SHA-256 of the key (then the salt, low byte first, when given); the first 8 digest bytes
  // with the top bit cleared.
  KeyMixHash mix_hash(std::optional<uint64_t> salt = std::nullopt) const;

  // The length after PKCS#7 padding: 1 to 16 more than `len`.
  static constexpr size_t padded_len(size_t len) { return (len + kBlock) / kBlock * kBlock; }

  // Encrypts the first `len` bytes of `buf` in place; returns the ciphertext length. Fails
  // OutOfLimit, with `buf` untouched, when `buf` cannot hold the padding.
  ZarvyResult<size_t> inplace_encrypt(MutByteSpan buf, size_t len) const;
  // Decrypts the first `len` bytes of `buf` in place; returns the plain length. Fails
  // OutOfLimit for a length that is no whole number of blocks or padding that does not check.
  ZarvyResult<size_t> inplace_decrypt(MutByteSpan buf, size_t len) const;
  // Copies `len` bytes of `in` to the start of `out` and encrypts them there.
  ZarvyResult<size_t> encrypt(ByteSpan in, MutByteSpan out, size_t len) const;
};

}  // namespace vesk_base
