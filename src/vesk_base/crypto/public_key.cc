#include "vesk_base/crypto/public_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/crypto/ecies.h"
#include "vesk_base/crypto/internal/digest.h"
#include "vesk_base/crypto/internal/secp256k1_context.h"
#include "vesk_base/crypto/key_ops.h"
#include "vesk_base/crypto/signature.h"

namespace vesk_base {
namespace {

using crypto_internal::PkeyCtxPtr;
using crypto_internal::PkeyPtr;

constexpr const char* kTarget = "vesk_base::crypto::public_key";

ZarvyError invalid_key() { return logged_error(kTarget, ZarvyErrorCode::InvalidFormat, "invalid publicKey!"); }

// The slot size (type byte included) for an RSA modulus of `len` bytes, 0 when none fits.
size_t rsa_slot_size(size_t len) {
  switch (len) {
    case 128: return PublicKey::kRsa1024Size;
    case 256: return PublicKey::kRsa2048Size;
    case 384: return PublicKey::kRsa3072Size;
    default: return 0;
  }
}

uint8_t rsa_type_byte(size_t len) { return len == 128 ? 0 : len == 256 ? 1 : 2; }

// An exponent of 1 makes every padded digest its own signature, and an even one is no RSA
// key: neither can come from an honest peer.
bool rsa_exponent_sane(EVP_PKEY* pkey) {
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
  bool ok = BN_is_odd(e) && !BN_is_one(e);
  BN_free(e);
  return ok;
}

// The length of a DER length field at `p` (before `end`) in its minimal form, with its value;
// 0 for any other form. The slots hold at most 422 bytes, so two length bytes suffice.
size_t minimal_der_length(const uint8_t* p, const uint8_t* end, size_t& value) {
  if (p >= end) return 0;
  if (p[0] < 0x80) {
    value = p[0];
    return 1;
  }
  if (p[0] == 0x81 && end - p >= 2 && p[1] >= 0x80) {
    value = p[1];
    return 2;
  }
  if (p[0] == 0x82 && end - p >= 3 && p[1] != 0) {
    value = (size_t{p[1]} << 8) | p[2];
    return 3;
  }
  return 0;
}

// A minimal, positive DER INTEGER at `p`: its magnitude (without the sign byte) and the byte
// after it; false for anything else.
bool minimal_positive_integer(const uint8_t*& p, const uint8_t* end, ByteSpan& magnitude) {
  if (p >= end || *p != 0x02) return false;
  size_t len = 0;
  const size_t hdr = minimal_der_length(p + 1, end, len);
  if (hdr == 0 || len == 0 || static_cast<size_t>(end - p - 1 - static_cast<ptrdiff_t>(hdr)) < len) return false;
  const uint8_t* c = p + 1 + hdr;
  if (c[0] & 0x80) return false;  // negative
  if (c[0] == 0 && (len == 1 || (c[1] & 0x80) == 0)) return false;  // zero, or a needless sign byte
  magnitude = c[0] == 0 ? ByteSpan(c + 1, len - 1) : ByteSpan(c, len);
  p = c + len;
  return true;
}

// The length of the RSAPublicKey DER at the start of `der` when it is in the one form that i2d
// writes (SEQUENCE { INTEGER n, INTEGER e }, minimal lengths, minimal positive integers) and
// the key passes the slot's checks: n of exactly `modulus_len` bytes, e odd and above 1.
// 0 otherwise: the general decoder, which also reads the lenient forms OpenSSL accepts, then
// judges the bytes, so this path changes no answer, only how fast a well-formed key is read.
size_t canonical_rsa_der_len(ByteSpan der, size_t modulus_len) {
  const uint8_t* p = der.data();
  const uint8_t* end = p + der.size();
  if (der.empty() || *p != 0x30) return 0;
  size_t seq = 0;
  const size_t hdr = minimal_der_length(p + 1, end, seq);
  if (hdr == 0 || static_cast<size_t>(end - p - 1 - static_cast<ptrdiff_t>(hdr)) < seq) return 0;
  const uint8_t* body = p + 1 + hdr;
  const uint8_t* body_end = body + seq;
  ByteSpan n;
  ByteSpan e;
  const uint8_t* q = body;
  if (!minimal_positive_integer(q, body_end, n) || !minimal_positive_integer(q, body_end, e) || q != body_end) return 0;
  if (n.size() != modulus_len) return 0;
  if ((e.back() & 1) == 0 || (e.size() == 1 && e[0] == 1)) return 0;
  return static_cast<size_t>(body_end - p);
}

}  // namespace

// The copy shares the OpenSSL key when it is built already: building one from the DER costs more
// than an RSA verification, and a device's key is copied with every description passed on. An
// OpenSSL key is counted and only read once built, so two threads may use it at once.
PublicKey::PublicKey(const PublicKey& o)
    : kind_(o.kind_), rsa_der_(o.rsa_der_), rsa_modulus_len_(o.rsa_modulus_len_), secp_(o.secp_),
      secp_compressed_(o.secp_compressed_) {
  EVP_PKEY* have = o.rsa_.load(std::memory_order_acquire);
  if (have != nullptr && EVP_PKEY_up_ref(have) == 1) rsa_.store(have, std::memory_order_relaxed);
}

PublicKey& PublicKey::operator=(const PublicKey& o) {
  if (this != &o) {
    PublicKey copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// A key being moved from or into is used by no other thread, so plain loads and stores do; the
// acquire pairs with the release of whichever thread built the OpenSSL key.
PublicKey::PublicKey(PublicKey&& o) noexcept
    : kind_(o.kind_), rsa_(o.rsa_.load(std::memory_order_acquire)), rsa_der_(std::move(o.rsa_der_)),
      rsa_modulus_len_(o.rsa_modulus_len_), secp_(o.secp_), secp_compressed_(o.secp_compressed_) {
  o.rsa_.store(nullptr, std::memory_order_relaxed);
}

PublicKey& PublicKey::operator=(PublicKey&& o) noexcept {
  if (this != &o) {
    if (EVP_PKEY* k = rsa_.load(std::memory_order_acquire)) EVP_PKEY_free(k);
    rsa_.store(o.rsa_.load(std::memory_order_acquire), std::memory_order_relaxed);
    o.rsa_.store(nullptr, std::memory_order_relaxed);
    kind_ = o.kind_;
    rsa_der_ = std::move(o.rsa_der_);
    rsa_modulus_len_ = o.rsa_modulus_len_;
    secp_ = o.secp_;
    secp_compressed_ = o.secp_compressed_;
  }
  return *this;
}

PublicKey::~PublicKey() {
  if (EVP_PKEY* k = rsa_.load(std::memory_order_acquire)) EVP_PKEY_free(k);
}

EVP_PKEY* PublicKey::rsa_pkey() const {
  EVP_PKEY* have = rsa_.load(std::memory_order_acquire);
  if (have != nullptr || kind_ != Kind::Rsa) return have;
  crypto_internal::report_key_op(KeyOp::ParseRsa, this, nullptr);
  const uint8_t* p = rsa_der_.data();
  EVP_PKEY* made = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsa_der_.size()));
  if (made == nullptr) {
    crypto_internal::clear_openssl_errors();
    return nullptr;
  }
  // Two threads may both build one; the first stored wins and the other is dropped.
  if (rsa_.compare_exchange_strong(have, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  EVP_PKEY_free(made);
  return have;
}

ZarvyResult<PublicKey> PublicKey::from_rsa(PkeyPtr pkey) {
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return logged_error(kTarget, ZarvyErrorCode::InvalidParam, "not an rsa public key");
  }
  int len = i2d_PublicKey(pkey.get(), nullptr);
  if (len <= 0) return crypto_internal::rsa_error_from_queue("public key export failed");
  PublicKey key;
  key.rsa_der_.resize(static_cast<size_t>(len));
  uint8_t* p = key.rsa_der_.data();
  if (i2d_PublicKey(pkey.get(), &p) != len) return crypto_internal::rsa_error_from_queue("public key export failed");
  key.kind_ = Kind::Rsa;
  key.rsa_modulus_len_ = (static_cast<size_t>(EVP_PKEY_get_bits(pkey.get())) + 7) / 8;
  key.rsa_.store(pkey.release(), std::memory_order_release);
  return key;
}

PublicKey PublicKey::from_secp256k1(const secp256k1_pubkey& point) {
  PublicKey key;
  key.kind_ = Kind::Secp256k1;
  key.secp_ = point;
  size_t len = key.secp_compressed_.size();
  secp256k1_ec_pubkey_serialize(crypto_internal::secp_context(), key.secp_compressed_.data(), &len,
                                &key.secp_, SECP256K1_EC_COMPRESSED);
  return key;
}

std::array<uint8_t, 33> PublicKey::secp256k1_compressed() const {
  if (kind_ != Kind::Secp256k1) return {};
  return secp_compressed_;
}

ZarvyResult<size_t> PublicKey::raw_measure(Purpose) const {
  switch (kind_) {
    case Kind::Rsa: {
      size_t size = rsa_slot_size(rsa_modulus_len_);
      if (size == 0) {
        return logged_error(kTarget, ZarvyErrorCode::InvalidParam,
                            fmt::format("invalid rsa public key length! {}", rsa_modulus_len_));
      }
      return size;
    }
    case Kind::Secp256k1:
      return kSecp256k1Size;
    case Kind::Invalid:
      break;
  }
  return invalid_key();
}

ZarvyResult<MutByteSpan> PublicKey::raw_encode(MutByteSpan buf, Purpose p) const {
  MutByteSpan rest = buf;
  if (put(rest)) return rest;
  // Nothing was written: say why.
  VESK_TRY(size_t size, raw_measure(p));
  if (buf.size() < size) {
    return logged_error(kTarget, ZarvyErrorCode::OutOfLimit,
                        fmt::format("not enough buffer for encode PublicKey, except={}, got={}", size, buf.size()));
  }
  // Only an exponent far above 65537 makes the DER outgrow its slot.
  return logged_error(
      kTarget, ZarvyErrorCode::InvalidParam,
      fmt::format("rsa public key der too long for its slot, except<={}, got={}", size - 1, rsa_der_.size()));
}

bool PublicKey::put(MutByteSpan& rest) const {
  if (kind_ == Kind::Secp256k1) {
    if (rest.size() < kSecp256k1Size) return false;
    rest[0] = 10;
    std::memcpy(rest.data() + 1, secp_compressed_.data(), secp_compressed_.size());
    rest = rest.subspan(kSecp256k1Size);
    return true;
  }
  if (kind_ != Kind::Rsa) return false;
  const size_t size = rsa_slot_size(rsa_modulus_len_);
  if (size == 0 || rest.size() < size || rsa_der_.size() > size - 1) return false;
  rest[0] = rsa_type_byte(rsa_modulus_len_);
  std::memcpy(rest.data() + 1, rsa_der_.data(), rsa_der_.size());
  std::memset(rest.data() + 1 + rsa_der_.size(), 0, size - 1 - rsa_der_.size());
  rest = rest.subspan(size);
  return true;
}

// The keys read here come in remotes' device descriptions, as often as they like: each line at
// most once a second.
DecodeResult<PublicKey> PublicKey::raw_decode(ByteSpan buf) {
  if (buf.empty()) {
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::OutOfLimit,
                         fmt::format("not enough buffer for decode PublicKey, min bytes={}, got={}", 1, 0));
  }
  const uint8_t type = buf[0];
  if (type <= 2) {
    const size_t modulus_len = type == 0 ? 128 : type == 1 ? 256 : 384;
    const size_t size = rsa_slot_size(modulus_len);
    if (buf.size() < size) {
      static LogLimiter limiter;
      return limited_error(
          limiter, kTarget, ZarvyErrorCode::OutOfLimit,
          fmt::format("not enough buffer for decode rsa PublicKey, except={}, got={}", size, buf.size()));
    }
    // The DER parser stops at the end of the structure; the slot's padding is not read.
    if (const size_t der_len = canonical_rsa_der_len(buf.subspan(1, size - 1), modulus_len); der_len != 0) {
      PublicKey key;
      key.kind_ = Kind::Rsa;
      key.rsa_der_.assign(buf.data() + 1, buf.data() + 1 + der_len);
      key.rsa_modulus_len_ = modulus_len;
      return std::pair<PublicKey, ByteSpan>(std::move(key), buf.subspan(size));
    }
    const uint8_t* p = buf.data() + 1;
    PkeyPtr pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(size - 1)));
    if (!pkey) return crypto_internal::rsa_error_from_queue("invalid rsa public key der");
    // The type byte names the modulus size; a key of another size in the slot is refused, so
    // no short modulus passes as an identity and re-encoding gives back the same bytes.
    const size_t got = (static_cast<size_t>(EVP_PKEY_get_bits(pkey.get())) + 7) / 8;
    if (got != modulus_len) {
      static LogLimiter limiter;
      return limited_error(
          limiter, kTarget, ZarvyErrorCode::InvalidFormat,
          fmt::format("rsa public key length unmatch type code {}, except={}, got={}", type, modulus_len, got));
    }
    if (!rsa_exponent_sane(pkey.get())) {
      crypto_internal::clear_openssl_errors();
      static LogLimiter limiter;
      return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat, "invalid rsa public key exponent");
    }
    VESK_TRY(PublicKey key, from_rsa(std::move(pkey)));
    return std::pair<PublicKey, ByteSpan>(std::move(key), buf.subspan(size));
  }
  if (type == 10) {
    if (buf.size() < kSecp256k1Size) {
      static LogLimiter limiter;
      return limited_error(limiter, kTarget, ZarvyErrorCode::OutOfLimit,
                           fmt::format("not enough buffer for decode secp256k1 PublicKey, except={}, got={}",
                                       kSecp256k1Size, buf.size()));
    }
    secp256k1_pubkey point;
    // Only the compressed form belongs in the slot.
    if ((buf[1] != 0x02 && buf[1] != 0x03) ||
        !secp256k1_ec_pubkey_parse(crypto_internal::secp_context(), &point, buf.data() + 1, 33)) {
      static LogLimiter limiter;
      return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidFormat,
                           "parse secp256k1 public key error: InvalidPublicKey");
    }
    // The parse accepted exactly these bytes as a compressed point, so they are its serialised
    // form: no need to serialise it again.
    PublicKey key;
    key.kind_ = Kind::Secp256k1;
    key.secp_ = point;
    std::memcpy(key.secp_compressed_.data(), buf.data() + 1, key.secp_compressed_.size());
    return std::pair<PublicKey, ByteSpan>(std::move(key), buf.subspan(kSecp256k1Size));
  }
  return ZarvyError(ZarvyErrorCode::InvalidData, fmt::format("invalid public key type code {}", type));
}

bool PublicKey::verify(ByteSpan data, const Signature& sig) const {
  if (kind_ == Kind::Invalid) return false;
  crypto_internal::report_key_op(KeyOp::Verify, this, nullptr);
  const auto digest = crypto_internal::signed_digest(data, sig.sign_time);
  const ByteSpan sign = sig.sign.bytes();
  if (kind_ == Kind::Rsa) {
    EVP_PKEY* pkey = rsa_pkey();
    PkeyCtxPtr ctx(pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_verify(ctx.get(), sign.data(), sign.size(), digest.data(), digest.size()) == 1;
    if (!ok) crypto_internal::clear_openssl_errors();
    return ok;
  }
  const secp256k1_context* ctx = crypto_internal::secp_context();
  secp256k1_ecdsa_signature parsed;
  // The signature is a remote's: these lines at most once a second.
  if (sig.sign.kind() != SignData::Kind::Ecc) {
    static LogLimiter limiter;
    limited_line(limiter, kTarget, "parse secp256k1 signature error: InvalidInputLength");
    return false;
  }
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &parsed, sign.data())) {
    static LogLimiter limiter;
    limited_line(limiter, kTarget, "parse secp256k1 signature error: InvalidSignature");
    return false;
  }
  // Peers' signers need not emit the low-S form that libsecp256k1 insists on; both forms of one
  // signature are equally valid ECDSA, so accept either.
  secp256k1_ecdsa_signature_normalize(ctx, &parsed, &parsed);
  return secp256k1_ecdsa_verify(ctx, &parsed, digest.data(), &secp_) == 1;
}

ZarvyResult<Bytes> PublicKey::encrypt_data(ByteSpan data) const {
  if (kind_ == Kind::Secp256k1) {
    return logged_error(kTarget, ZarvyErrorCode::NotSupport, "direct encyrpt with private key of secp256 not support!");
  }
  if (kind_ == Kind::Invalid) return invalid_key();
  const size_t max = rsa_modulus_len_ - 11;
  if (data.size() > max) {
    return logged_error(kTarget, ZarvyErrorCode::InvalidData,
                        fmt::format("encrypt data is too long! data len={}, max len={}", data.size(), max));
  }
  crypto_internal::report_key_op(KeyOp::Seal, this, nullptr);
  EVP_PKEY* pkey = rsa_pkey();
  PkeyCtxPtr ctx(pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr);
  size_t out_len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) {
    return crypto_internal::rsa_error_from_queue("encrypt failed");
  }
  Bytes out(out_len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
    return crypto_internal::rsa_error_from_queue("encrypt failed");
  }
  out.resize(out_len);
  return out;
}

ZarvyResult<size_t> PublicKey::encrypt(ByteSpan data, MutByteSpan out) const {
  VESK_TRY(Bytes cipher, encrypt_data(data));
  if (out.size() < cipher.size()) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, fmt::format("not enough buffer for public key encrypt buf: {} < {}",
                                                              out.size(), cipher.size()));
  }
  std::memcpy(out.data(), cipher.data(), cipher.size());
  return cipher.size();
}

ZarvyResult<std::pair<AesKey, Bytes>> PublicKey::gen_aeskey_and_encrypt() const {
  switch (kind_) {
    case Kind::Rsa: {
      AesKey key = AesKey::random();
      Bytes sealed(rsa_modulus_len_);
      VESK_TRY(size_t n, encrypt(key.as_slice(), sealed));
      sealed.resize(n);
      return std::pair<AesKey, Bytes>(key, std::move(sealed));
    }
    case Kind::Secp256k1: {
      crypto_internal::report_key_op(KeyOp::Seal, this, nullptr);
      auto [secret, point] = ecies::generate_keypair();
      auto derived = ecies::encapsulate(secret, secp_);
      OPENSSL_cleanse(secret.data(), secret.size());
      if (!derived) return std::move(derived).error();
      AesKey key(*derived);
      OPENSSL_cleanse(derived->data(), derived->size());
      auto c = from_secp256k1(point).secp256k1_compressed();
      return std::pair<AesKey, Bytes>(key, Bytes(c.begin(), c.end()));
    }
    case Kind::Invalid:
      break;
  }
  return invalid_key();
}

std::string PublicKey::debug_string() const {
  switch (kind_) {
    case Kind::Rsa: return "Rsa(RsaPublicKey(" + hex_encode(rsa_der_) + "))";
    case Kind::Secp256k1: {
      auto c = secp256k1_compressed();
      return "Secp256k1(PublicKey(" + hex_encode(c) + "))";
    }
    case Kind::Invalid: break;
  }
  return "Invalid";
}

bool operator==(const PublicKey& a, const PublicKey& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case PublicKey::Kind::Rsa: return a.rsa_der_ == b.rsa_der_;
    case PublicKey::Kind::Secp256k1: return a.secp256k1_compressed() == b.secp256k1_compressed();
    case PublicKey::Kind::Invalid: break;
  }
  return true;
}

// ---- PublicKeyValue -------------------------------------------------------------------------

ZarvyResult<size_t> PublicKeyValue::raw_measure(Purpose p) const {
  if (const PublicKey* k = single()) {
    VESK_TRY(size_t n, k->raw_measure(p));
    return 1 + n;
  }
  VESK_TRY(size_t n, vesk_base::raw_measure(mn()->keys, p));
  return 2 + n;
}

ZarvyResult<MutByteSpan> PublicKeyValue::raw_encode(MutByteSpan buf, Purpose p) const {
  VESK_TRY(size_t size, raw_measure(p));
  if (buf.size() < size) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit, "[raw_encode] not enough buffer for publick_key_value");
  }
  if (const PublicKey* k = single()) {
    buf[0] = 0;
    return k->raw_encode(buf.subspan(1), p);
  }
  buf[0] = 1;
  buf[1] = mn()->threshold;
  return vesk_base::raw_encode(mn()->keys, buf.subspan(2), p);
}

DecodeResult<PublicKeyValue> PublicKeyValue::raw_decode(ByteSpan buf) {
  if (buf.empty()) return ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u8");
  if (buf[0] == 0) {
    VESK_TRY(auto k, PublicKey::raw_decode(buf.subspan(1)));
    return std::pair<PublicKeyValue, ByteSpan>(PublicKeyValue(std::move(k.first)), k.second);
  }
  if (buf[0] == 1) {
    VESK_TRY(auto t, vesk_base::raw_decode<uint8_t>(buf.subspan(1)));
    VESK_TRY(auto list, vesk_base::raw_decode<std::vector<PublicKey>>(t.second));
    MNPublicKey mn{t.first, std::move(list.first)};
    return std::pair<PublicKeyValue, ByteSpan>(PublicKeyValue(std::move(mn)), list.second);
  }
  return ZarvyError(ZarvyErrorCode::InvalidData, "public key type invalid");
}

std::string PublicKeyValue::debug_string() const {
  if (const PublicKey* k = single()) return "Single(" + k->debug_string() + ")";
  std::string s = fmt::format("MN(({}, [", mn()->threshold);
  for (size_t i = 0; i < mn()->keys.size(); ++i) {
    if (i != 0) s += ", ";
    s += mn()->keys[i].debug_string();
  }
  return s + "]))";
}

}  // namespace vesk_base
