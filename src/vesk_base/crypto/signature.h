// Signature: who signed (a reference index, an object or an inline key), with which of the
// signer's keys, when, and the signature bytes. What is signed is always SHA-256 of the data
// followed by the sign time as a big-endian u64, so a signature cannot be moved to another time.
//
//   VESK_TRY(Signature sig, private_key.sign(data, SignatureSource::ref_index(0)));
//   bool ok = public_key.verify(data, sig);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vesk_base/base/error.h"
#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/public_key.h"
#include "vesk_base/objects/object_link.h"

namespace vesk_base {

// The signature bytes, of the fixed length its kind names.
class SignData {
 public:
  // The values are the kind bytes of the binary form.
  enum class Kind : uint8_t { Rsa1024 = 0, Rsa2048 = 1, Rsa3072 = 2, Ecc = 5 };
  static constexpr size_t kMaxLen = 384;

  // Rsa1024 of 128 zero bytes.
  SignData() = default;
  // `bytes` must be exactly size_of(kind) long; otherwise nullopt.
  static std::optional<SignData> make(Kind kind, ByteSpan bytes);
  // The same in place: false, with nothing changed, where make gives nullopt.
  bool assign(Kind kind, ByteSpan bytes);
  // The kind of a kind byte, nullopt for bytes that name none.
  static std::optional<Kind> kind_from_byte(uint8_t b);
  static constexpr size_t size_of(Kind k) {
    return k == Kind::Rsa1024 ? 128 : k == Kind::Rsa2048 ? 256 : k == Kind::Rsa3072 ? 384 : 64;
  }

  Kind kind() const { return kind_; }
  ByteSpan bytes() const { return ByteSpan(bytes_.data(), size_of(kind_)); }
  MutByteSpan mut_bytes() { return MutByteSpan(bytes_.data(), size_of(kind_)); }

  // "Rsa1024([..])", "Ecc([..])"
  std::string debug_string() const;
  friend bool operator==(const SignData& a, const SignData& b);

 private:
  Kind kind_ = Kind::Rsa1024;
  std::array<uint8_t, kMaxLen> bytes_{};
};

// Who signed. What a reference index means is agreed by the code that signs and the code
// that checks.
class SignatureSource {
 public:
  struct RefIndex {
    uint8_t index = 0;
    friend bool operator==(const RefIndex&, const RefIndex&) = default;
  };

  SignatureSource() : v_(RefIndex{0}) {}
  static SignatureSource ref_index(uint8_t index) { return SignatureSource(RefIndex{index}); }
  static SignatureSource object(ObjectLink link) { return SignatureSource(std::move(link)); }
  static SignatureSource key(PublicKeyValue key) { return SignatureSource(std::move(key)); }

  const RefIndex* as_ref_index() const { return std::get_if<RefIndex>(&v_); }
  const ObjectLink* as_object() const { return std::get_if<ObjectLink>(&v_); }
  const PublicKeyValue* as_key() const { return std::get_if<PublicKeyValue>(&v_); }
  // 0 RefIndex, 1 Object, 2 Key: the low two bits of the binary header.
  uint8_t kind_code() const { return static_cast<uint8_t>(v_.index()); }

  std::string debug_string() const;
  friend bool operator==(const SignatureSource&, const SignatureSource&) = default;

 private:
  template <class V>
  explicit SignatureSource(V v) : v_(std::move(v)) {}
  std::variant<RefIndex, ObjectLink, PublicKeyValue> v_;
};

class Signature {
 public:
  SignatureSource sign_source;
  // Only the low 6 bits travel, and not at all for a Key source.
  uint8_t sign_key_index = 0;
  // Zarvy time at signing; part of what is signed.
  uint64_t sign_time = 0;
  SignData sign;

  // RefIndex 0, key index 0, the current time, Rsa1024 of zeros.
  Signature();
  Signature(SignatureSource source, uint8_t key_index, uint64_t time, SignData data)
      : sign_source(std::move(source)), sign_key_index(key_index), sign_time(time), sign(data) {}

  // A reference-index source, the common one, is measured here; the others by their codecs.
  ZarvyResult<size_t> raw_measure(Purpose p = std::nullopt) const {
    if (sign_source.as_ref_index() != nullptr) [[likely]] return 1 + 1 + 8 + 1 + sign.bytes().size();
    return measure_with_source(p);
  }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose p = std::nullopt) const;
  static DecodeResult<Signature> raw_decode(ByteSpan buf);
  static constexpr std::optional<size_t> raw_bytes() { return std::nullopt; }
  // Header, index, time, kind and a secp256k1 signature.
  static constexpr std::optional<size_t> raw_min_bytes() { return 1 + 1 + 8 + 1 + 64; }

  // Signature { sign_source: .., sign_key_index: .., sign_time: .., sign: .. }
  std::string debug_string() const;
  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  ZarvyResult<size_t> measure_with_source(Purpose p) const;
};

}  // namespace vesk_base
