/*
 * Makes, stores and uses a private key that is either an OpenSSL RSA key or a 32-byte secp256k1
 * scalar; kind_ tells which of the two fields counts. Every scalar passes
 * secp256k1_ec_seckey_verify on its way in, whether generated, given or decoded, so a later
 * failure with it ends the process instead of returning an error. Sealed keys go from
 * decrypt_aeskey to decrypt_aeskey_data, and from there to decrypt_data for RSA or to ecies for
 * secp256k1. The private operations report themselves to the key observer before they start.
 */
#include "vesk_base/crypto/private_key.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/time.h"
#include "vesk_base/crypto/ecies.h"
#include "vesk_base/crypto/internal/digest.h"
#include "vesk_base/crypto/internal/secp256k1_context.h"
#include "vesk_base/crypto/key_ops.h"
#include "vesk_base/crypto/random.h"

namespace vesk_base {
namespace {

using crypto_internal::PkeyCtxPtr;
using crypto_internal::PkeyPtr;

constexpr const char* kTarget = "vesk_base::crypto::private_key";
// A compressed point: the prefix byte and 32 bytes of x.
constexpr size_t kSealedSecp256k1 = 33;

// One text for every way a sealed key can fail to open, so a peer cannot tell bad padding
// from a wrong length. Sealed keys are whatever a remote sends: their lines come at most once a
// second, or a flood of datagrams would fill the log.
ZarvyError sealed_key_error() {
  // One limiter for the whole process: all keys and threads share its allowance.
  static LogLimiter limiter;
  return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat, "decrypt aeskey data error");
}

}  // namespace

// The copy gets its own OpenSSL key with its own private numbers, not a second reference to the
// same one. A constructor has no result to return, so running out of memory is fatal. For
// secp256k1 rsa_ is empty and the scalar is all there is to copy.
PrivateKey::PrivateKey(const PrivateKey& o) : kind_(o.kind_), secret_(o.secret_) {
  if (o.rsa_) {
    rsa_.reset(EVP_PKEY_dup(o.rsa_.get()));
    if (!rsa_) vesk_fatal("out of memory copying an RSA private key");
  }
}

PrivateKey& PrivateKey::operator=(const PrivateKey& o) {
  if (this != &o) {
    // The copy is complete before this key changes; the move then replaces the old key, and the
    // temporary's scalar is wiped.
    PrivateKey copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Moving an array only copies it, so the source's scalar has to be wiped by hand. The source keeps
// its kind: a moved-from secp256k1 key holds a zero scalar, with which public_key() and sign() are
// fatal, so it may only be assigned to or destroyed.
PrivateKey::PrivateKey(PrivateKey&& o) noexcept : kind_(o.kind_), rsa_(std::move(o.rsa_)), secret_(o.secret_) {
  OPENSSL_cleanse(o.secret_.data(), o.secret_.size());
}

PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  // Without this check a self-move would wipe the key's own scalar.
  if (this != &o) {
    kind_ = o.kind_;
    rsa_ = std::move(o.rsa_);
    secret_ = o.secret_;
    OPENSSL_cleanse(o.secret_.data(), o.secret_.size());
  }
  return *this;
}

// OPENSSL_cleanse rather than memset, which a compiler may drop for memory that is about to die.
PrivateKey::~PrivateKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

// The same three sizes appear in sign_at as modulus lengths, 128, 256 and 384 bytes; a new size
// needs a signature kind there as well, or its keys could be generated but not sign.
ZarvyResult<void> PrivateKey::check_bits(uint32_t bits) {
  if (bits == 1024 || bits == 2048 || bits == 3072) return {};
  return logged_error(kTarget, ZarvyErrorCode::UnSupport, fmt::format("unsupport rsa key bits: {}", bits));
}

ZarvyResult<PrivateKey> PrivateKey::generate_rsa(uint32_t bits) {
  VESK_TRY(check_bits(bits));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // Two primes and the exponent 65537 are OpenSSL's defaults.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return crypto_internal::rsa_error_from_queue("key generation failed");
  }
  PrivateKey key;
  key.kind_ = Kind::Rsa;
  // From here rsa_ owns the new key and frees it.
  key.rsa_.reset(raw);
  return key;
}

PrivateKey PrivateKey::generate_secp256k1() {
  PrivateKey key;
  key.kind_ = Kind::Secp256k1;
  // A draw is refused only when it is zero or not below the curve order. The order is so close to
  // 2^256 that a second round practically does not happen, but the check is what lets the other
  // methods rely on the scalar.
  do {
    fill_random(key.secret_);
  } while (!secp256k1_ec_seckey_verify(crypto_internal::secp_context(), key.secret_.data()));
  return key;
}

std::optional<PrivateKey> PrivateKey::from_secp256k1_secret(const SecretBytes& secret) {
  if (!secp256k1_ec_seckey_verify(crypto_internal::secp_context(), secret.data())) return std::nullopt;
  PrivateKey key;
  key.kind_ = Kind::Secp256k1;
  key.secret_ = secret;
  return key;
}

size_t PrivateKey::rsa_modulus_len() const {
  // Rounds up to whole bytes: 2048 bits give 2055 / 8 = 256, and a modulus of 1023 bits still
  // counts as 128.
  return rsa_ ? (static_cast<size_t>(EVP_PKEY_get_bits(rsa_.get())) + 7) / 8 : 0;
}

PublicKey PrivateKey::public_key() const {
  if (kind_ == Kind::Secp256k1) {
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_create(crypto_internal::secp_context(), &point, secret_.data())) {
      vesk_fatal("secp256k1 point of a verified secret failed");
    }
    return PublicKey::from_secp256k1(point);
  }
  // Through the PKCS#1 public form, so the public key holds no private number.
  int len = i2d_PublicKey(rsa_.get(), nullptr);
  Bytes der(len > 0 ? static_cast<size_t>(len) : 0);
  // i2d and d2i each advance the pointer they are given, so writing and reading get one each. The
  // earlier call with a null output only measured the length.
  uint8_t* w = der.data();
  const uint8_t* r = der.data();
  if (len > 0 && i2d_PublicKey(rsa_.get(), &w) == len) {
    PkeyPtr pub(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &r, len));
    auto key = PublicKey::from_rsa(std::move(pub));
    // A failed d2i leaves `pub` empty, which from_rsa refuses, so that case also falls through to
    // the log line below.
    if (key) return std::move(key).value();
  }
  // Only a key file that OpenSSL read but cannot write back gets here; the invalid key then
  // fails every later use with an error.
  VESK_LOG_ERROR(kTarget, "rsa public key export failed: {}", crypto_internal::take_openssl_error("unknown"));
  return PublicKey();
}

ZarvyResult<Signature> PrivateKey::sign(ByteSpan data, const SignatureSource& source) const {
  return sign_at(data, source, zarvy_time_now());
}

ZarvyResult<Signature> PrivateKey::sign_at(ByteSpan data, const SignatureSource& source,
                                           uint64_t sign_time) const {
  crypto_internal::report_key_op(KeyOp::Sign, nullptr, this);
  // The time is part of what is signed. The same sign_time must therefore go into the Signature,
  // since PublicKey::verify rebuilds the digest from it.
  const auto digest = crypto_internal::signed_digest(data, sign_time);
  if (kind_ == Kind::Secp256k1) {
    const secp256k1_context* ctx = crypto_internal::secp_context();
    secp256k1_ecdsa_signature sig;
    // The two null arguments choose the library's default nonce function, RFC 6979: the nonce
    // follows from the secret and the digest, so signing the same data at the same time gives the
    // same bytes and needs no random source.
    if (!secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret_.data(), nullptr, nullptr)) {
      vesk_fatal("secp256k1 signing with a verified secret failed");
    }
    std::array<uint8_t, 64> compact;
    secp256k1_ecdsa_signature_serialize_compact(ctx, compact.data(), &sig);
    // Named first: g++ 12 at -O3 sees the nested variants of a temporary as uninitialised.
    Signature signature(source, 0, sign_time, *SignData::make(SignData::Kind::Ecc, compact));
    return signature;
  }
  const size_t len = rsa_modulus_len();
  SignData::Kind kind;
  switch (len) {
    case 128: kind = SignData::Kind::Rsa1024; break;
    case 256: kind = SignData::Kind::Rsa2048; break;
    case 384: kind = SignData::Kind::Rsa3072; break;
    default:
      return logged_error(kTarget, ZarvyErrorCode::UnSupport, fmt::format("unsupport rsa key length! {}", len));
  }
  // The kind and the length both follow from `len`, so the result of make is used without a check.
  SignData out = *SignData::make(kind, Bytes(len));
  MutByteSpan buf = out.mut_bytes();
  size_t sig_len = buf.size();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsa_.get(), nullptr));
  // Setting the digest type tells OpenSSL that the input is a finished SHA-256 digest: it is
  // wrapped and padded, not hashed again. Padding and digest type must stay the same as in
  // PublicKey::verify. sig_len goes in as the room and comes back as the length written, which has
  // to fill the signature exactly.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), buf.data(), &sig_len, digest.data(), digest.size()) != 1 || sig_len != len) {
    return crypto_internal::rsa_error_from_queue("sign failed");
  }
  return Signature(source, 0, sign_time, out);
}

ZarvyResult<Bytes> PrivateKey::decrypt_data(ByteSpan cipher) const {
  if (kind_ == Kind::Secp256k1) {
    return logged_error(kTarget, ZarvyErrorCode::NotSupport, "direct decyrpt with private key of secp256 not support!");
  }
  crypto_internal::report_key_op(KeyOp::Open, nullptr, this);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsa_.get(), nullptr));
  // As long as the modulus, which is more than any plaintext needs (128 against 117 bytes for 1024
  // bits); out_len comes back as the true length and the buffer is cut to it.
  Bytes out(rsa_modulus_len());
  size_t out_len = out.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, cipher.data(), cipher.size()) != 1) {
    // No OpenSSL reason: which check failed is exactly what a padding oracle wants to know.
    crypto_internal::clear_openssl_errors();
    // A failed call may have left part of a plaintext in the buffer.
    OPENSSL_cleanse(out.data(), out.size());
    return crypto_internal::rsa_error("Decryption");
  }
  out.resize(out_len);
  return out;
}

ZarvyResult<std::pair<ByteSpan, Bytes>> PrivateKey::decrypt_aeskey_data(ByteSpan input) const {
  if (kind_ == Kind::Secp256k1) {
    if (input.size() < kSealedSecp256k1) {
      static LogLimiter limiter;
      return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat,
                           fmt::format("not enough buffer for secp256k1 private key, except={}, got={}",
                                       kSealedSecp256k1, input.size()));
    }
    secp256k1_pubkey point;
    // The length passed is the fixed 33 and not the input's, so whatever follows the point does
    // not disturb the parse.
    if ((input[0] != 0x02 && input[0] != 0x03) ||
        !secp256k1_ec_pubkey_parse(crypto_internal::secp_context(), &point, input.data(), kSealedSecp256k1)) {
      static LogLimiter limiter;
      return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat,
                           "parse secp256k1 public key error: InvalidPublicKey");
    }
    crypto_internal::report_key_op(KeyOp::Open, nullptr, this);
    VESK_TRY(auto derived, ecies::decapsulate(point, secret_));
    Bytes key(derived.begin(), derived.end());
    // The array is wiped once its bytes are copied; the Bytes returned are the caller's to wipe,
    // as decrypt_aeskey does.
    OPENSSL_cleanse(derived.data(), derived.size());
    return std::pair<ByteSpan, Bytes>(input.subspan(kSealedSecp256k1), std::move(key));
  }
  const size_t k = rsa_modulus_len();
  // This failure may have a message of its own: it depends only on the input's length, which the
  // sender knows anyway.
  if (input.size() < k) {
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat,
                         fmt::format("not enough buffer for RSA private key, except={}, got={}", k, input.size()));
  }
  // Only the first k bytes are ciphertext. decrypt_data reports the Open operation itself; a
  // report here would count it twice.
  auto plain = decrypt_data(input.first(k));
  // A sealed key is exactly one AesKey; anything else is refused rather than half used.
  if (!plain || plain->size() != AesKey::kLen) {
    // Only a plaintext of the wrong length is left to wipe; on failure decrypt_data has already
    // done so.
    if (plain) OPENSSL_cleanse(plain->data(), plain->size());
    return sealed_key_error();
  }
  return std::pair<ByteSpan, Bytes>(input.subspan(k), std::move(plain).value());
}

ZarvyResult<std::pair<ByteSpan, size_t>> PrivateKey::decrypt_aeskey(ByteSpan input, MutByteSpan out) const {
  VESK_TRY(auto r, decrypt_aeskey_data(input));
  // The check comes before the copy, so `out` stays untouched on failure. The opened key is wiped
  // on both paths.
  if (out.size() < r.second.size()) {
    OPENSSL_cleanse(r.second.data(), r.second.size());
    return logged_error(
        kTarget, ZarvyErrorCode::InvalidParam,
        fmt::format("not enough buffer for decrypt aeskey result, except={}, got={}", r.second.size(), out.size()));
  }
  std::memcpy(out.data(), r.second.data(), r.second.size());
  OPENSSL_cleanse(r.second.data(), r.second.size());
  return std::pair<ByteSpan, size_t>(r.first, r.second.size());
}

ZarvyResult<size_t> PrivateKey::raw_measure(Purpose) const {
  if (kind_ == Kind::Secp256k1) return size_t{33};
  // With a null output i2d only returns the length.
  int len = i2d_PrivateKey(rsa_.get(), nullptr);
  if (len <= 0) return crypto_internal::rsa_error_from_queue("private key export failed");
  // The stored form has two bytes for the DER length, so 65535 is the most it can state. The 3
  // added below are the type byte and these two.
  if (len > 0xFFFF) {
    return logged_error(kTarget, ZarvyErrorCode::InvalidParam, fmt::format("rsa private key der too long: {}", len));
  }
  return static_cast<size_t>(len) + 3;
}

ZarvyResult<MutByteSpan> PrivateKey::raw_encode(MutByteSpan buf, Purpose p) const {
  // Measuring first means that a buffer too small is refused before a byte is written.
  VESK_TRY(size_t size, raw_measure(p));
  if (buf.size() < size) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "[raw_encode] not enough buffer for privake key for private_key");
  }
  if (kind_ == Kind::Secp256k1) {
    buf[0] = 5;
    std::memcpy(buf.data() + 1, secret_.data(), secret_.size());
    return buf.subspan(33);
  }
  const size_t len = size - 3;
  buf[0] = 0;
  // The high byte comes first: a DER of 1190 bytes is stored as 4 and 166.
  buf[1] = static_cast<uint8_t>(len >> 8);
  buf[2] = static_cast<uint8_t>(len);
  // Straight into the caller's buffer: no copy of the private numbers is left behind here.
  uint8_t* w = buf.data() + 3;
  // A length other than the measured one would contradict the two bytes already written, so it
  // counts as a failure, and what was written of the key is wiped.
  if (i2d_PrivateKey(rsa_.get(), &w) != static_cast<int>(len)) {
    OPENSSL_cleanse(buf.data(), size);
    return crypto_internal::rsa_error_from_queue("private key export failed");
  }
  return buf.subspan(size);
}

DecodeResult<PrivateKey> PrivateKey::raw_decode(ByteSpan buf) {
  if (buf.empty()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for PrivateKey");
  const uint8_t type = buf[0];
  if (type == 0) {
    if (buf.size() < 3) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u16");
    const size_t len = (size_t{buf[1]} << 8) | buf[2];
    // The size is known to be at least 3 here, so the subtraction cannot wrap. With the bytes 0,
    // 0, 10, 1, 2, 3 the stated length is 10 but only 3 bytes are left, and the key is refused.
    if (buf.size() - 3 < len) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for rsa privateKey");
    const uint8_t* p = buf.data() + 3;
    PkeyPtr pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len)));
    if (!pkey) return crypto_internal::rsa_error_from_queue("invalid rsa private key der");
    PrivateKey key;
    key.kind_ = Kind::Rsa;
    key.rsa_ = std::move(pkey);
    // The rest starts after the stated length, not where the parser stopped.
    return std::pair<PrivateKey, ByteSpan>(std::move(key), buf.subspan(3 + len));
  }
  if (type == 5) {
    if (buf.size() < 33) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for secp256k1 privateKey");
    SecretBytes secret;
    std::memcpy(secret.data(), buf.data() + 1, secret.size());
    auto key = from_secp256k1_secret(secret);
    // Wiped before the result is looked at, so a refused scalar does not stay on the stack either.
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!key)
      return logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                          "parse secp256k1 private key error: InvalidSecretKey");
    return std::pair<PrivateKey, ByteSpan>(std::move(*key), buf.subspan(33));
  }
  return ZarvyError(ZarvyErrorCode::InvalidData, fmt::format("invalid private key type code {}", type));
}

std::string PrivateKey::debug_string() const {
  if (kind_ == Kind::Secp256k1) return "Secp256k1";
  return fmt::format("Rsa({} bits)", rsa_ ? EVP_PKEY_get_bits(rsa_.get()) : 0);
}

}  // namespace vesk_base
