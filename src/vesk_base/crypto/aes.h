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
#include "vesk_base/codec/raw/raw_codec.h"

namespace vesk_base {

// 8 bytes derived from an AesKey; the top bit of the first byte is always clear.
class KeyMixHash {
 public:
  static constexpr size_t kLen = 8;
  using Array = std::array<uint8_t, kLen>;

  constexpr KeyMixHash() = default;
  constexpr explicit KeyMixHash(const Array& bytes) : bytes_(bytes) {}

  const Array& as_array() const { return bytes_; }
  MutByteSpan as_mut() { return bytes_; }
  // 16 lower-case hex digits.
  std::string to_string() const;

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  static DecodeResult<KeyMixHash> raw_decode(ByteSpan buf);

  friend bool operator==(const KeyMixHash&, const KeyMixHash&) = default;
  friend auto operator<=>(const KeyMixHash&, const KeyMixHash&) = default;

 private:
  Array bytes_{};
};

// Bytes 0-31 the AES-256 key, 32-47 the CBC vector. A plain value; the default is all zeros.
// Every encryption with one key uses the same vector.
class AesKey {
 public:
  static constexpr size_t kLen = 48;
  static constexpr size_t kBlock = 16;
  using Array = std::array<uint8_t, kLen>;

  constexpr AesKey() = default;
  constexpr explicit AesKey(const Array& bytes) : bytes_(bytes) {}

  // 48 bytes from the thread's secure random generator.
  static AesKey random();
  // Exactly 48 bytes, else InvalidFormat: the bytes may come from a peer.
  static ZarvyResult<AesKey> from_bytes(ByteSpan bytes);

  ByteSpan as_slice() const { return bytes_; }
  MutByteSpan as_mut_slice() { return bytes_; }
  const Array& as_array() const { return bytes_; }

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

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return kLen; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const;
  static DecodeResult<AesKey> raw_decode(ByteSpan buf);

  friend bool operator==(const AesKey&, const AesKey&) = default;

 private:
  Array bytes_{};
};

}  // namespace vesk_base

template <>
struct std::hash<vesk_base::KeyMixHash> {
  size_t operator()(const vesk_base::KeyMixHash& h) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(
        reinterpret_cast<const char*>(h.as_array().data()), vesk_base::KeyMixHash::kLen));
  }
};
