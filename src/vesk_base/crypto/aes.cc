#include "vesk_base/crypto/aes.h"
#include "vesk_base/crypto/aes_cbc.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/crypto/internal/digest.h"
#include "vesk_base/crypto/internal/openssl.h"
#include "vesk_base/crypto/random.h"

namespace vesk_base {
namespace {

constexpr const char* kTarget = "vesk_base::crypto::aes";
// OpenSSL counts lengths in int.
constexpr size_t kMaxCipherLen = 0x7FFFFFF0;

const EVP_CIPHER* aes_256_cbc() {
  // Fetched once; OpenSSL's implicit fetch on every init is a measurable share of a 1.5 KB packet.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (cipher == nullptr) vesk_fatal("AES-256-CBC unavailable");
  return cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One context per thread, set up for AES-256-CBC once; later uses only load key and vector.
EVP_CIPHER_CTX* thread_cipher_ctx(const AesKey::Array& key, int enc) {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
  const uint8_t* k = key.data();
  const uint8_t* iv = key.data() + 32;
  if (!ctx) {
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx) vesk_fatal("out of memory for a cipher context");
    if (EVP_CipherInit_ex(ctx.get(), aes_256_cbc(), nullptr, k, iv, enc) != 1) {
      ctx.reset();
      return nullptr;
    }
    return ctx.get();
  }
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, iv, enc) != 1) return nullptr;
  return ctx.get();
}

// Encrypts `len` bytes at `in` into `out` with `ctx` standing at the start of a message.
ZarvyResult<size_t> run_encrypt(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t len, MutByteSpan out) {
  const size_t padded = AesKey::padded_len(len);
  if (padded > out.size() || padded > kMaxCipherLen) {
    return logged_error(kTarget, ZarvyErrorCode::OutOfLimit,
                        fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}", out.size(), len,
                                    "buffer too small for the padding"));
  }
  int out1 = 0;
  int out2 = 0;
  if (ctx == nullptr || EVP_EncryptUpdate(ctx, out.data(), &out1, in, static_cast<int>(len)) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + out1, &out2) != 1) {
    return logged_error(kTarget, ZarvyErrorCode::OutOfLimit,
                        fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}", out.size(), len,
                                    crypto_internal::take_openssl_error("cipher error")));
  }
  return static_cast<size_t>(out1) + static_cast<size_t>(out2);
}

bool decrypt_fits(MutByteSpan buf, size_t len) {
  return len <= buf.size() && len % AesKey::kBlock == 0 && len != 0 && len <= kMaxCipherLen;
}

// Decrypts the first `len` bytes of `buf` in place with `ctx` standing at the start of a message.
ZarvyResult<size_t> run_decrypt(EVP_CIPHER_CTX* ctx, MutByteSpan buf, size_t len) {
  // What is decrypted comes from remotes, who can have these lines written at will: at most
  // one a second each.
  if (!decrypt_fits(buf, len)) {
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::OutOfLimit,
                         fmt::format("AesKey::inplace_decrypt error, inout={}, in_len={}, {}", buf.size(), len,
                                     "length is no whole number of blocks"));
  }
  int out1 = 0;
  int out2 = 0;
  if (ctx == nullptr ||
      EVP_DecryptUpdate(ctx, buf.data(), &out1, buf.data(), static_cast<int>(len)) != 1 ||
      EVP_DecryptFinal_ex(ctx, buf.data() + out1, &out2) != 1) {
    // Drop OpenSSL's reason: a peer must not learn more than "it did not decrypt".
    crypto_internal::clear_openssl_errors();
    static LogLimiter limiter;
    return limited_error(
        limiter, kTarget, ZarvyErrorCode::OutOfLimit,
        fmt::format("AesKey::inplace_decrypt error, inout={}, in_len={}, {}", buf.size(), len, "bad padding"));
  }
  return static_cast<size_t>(out1) + static_cast<size_t>(out2);
}

}  // namespace

AesKey AesKey::random() {
  AesKey key;
  fill_random(key.bytes_);
  return key;
}

ZarvyResult<AesKey> AesKey::from_bytes(ByteSpan bytes) {
  if (bytes.size() != kLen) {
    return logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                        fmt::format("AesKey expected a Vec of length {} but it was {}", kLen, bytes.size()));
  }
  AesKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), kLen);
  return key;
}

KeyMixHash AesKey::mix_hash(std::optional<uint64_t> salt) const {
  crypto_internal::Sha256Digest d;
  if (salt) {
    uint8_t s[8];
    uint64_t v = *salt;
    for (auto& b : s) {
      b = static_cast<uint8_t>(v);
      v >>= 8;
    }
    d = crypto_internal::sha256_parts({ByteSpan(bytes_), ByteSpan(s)});
  } else {
    d = crypto_internal::sha256_parts({ByteSpan(bytes_)});
  }
  KeyMixHash::Array out;
  std::memcpy(out.data(), d.data(), KeyMixHash::kLen);
  out[0] &= 0x7F;
  return KeyMixHash(out);
}

ZarvyResult<size_t> AesKey::inplace_encrypt(MutByteSpan buf, size_t len) const {
  if (len > buf.size()) return run_encrypt(nullptr, buf.data(), len, buf);
  return run_encrypt(thread_cipher_ctx(bytes_, 1), buf.data(), len, buf);
}

ZarvyResult<size_t> AesKey::inplace_decrypt(MutByteSpan buf, size_t len) const {
  if (!decrypt_fits(buf, len)) return run_decrypt(nullptr, buf, len);
  return run_decrypt(thread_cipher_ctx(bytes_, 0), buf, len);
}

ZarvyResult<size_t> AesKey::encrypt(ByteSpan in, MutByteSpan out, size_t len) const {
  if (len > in.size() || len > out.size()) {
    return logged_error(kTarget, ZarvyErrorCode::OutOfLimit,
                        fmt::format("AesKey::inplace_encrypt error, inout={}, in_len={}, {}", out.size(), len,
                                    "input shorter than the length"));
  }
  if (len != 0 && in.data() != out.data()) std::memmove(out.data(), in.data(), len);
  return inplace_encrypt(out, len);
}

void AesCbcCipher::CtxFree::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

AesCbcCipher::AesCbcCipher(const AesKey& key, Direction direction)
    : ctx_(EVP_CIPHER_CTX_new()), direction_(direction) {
  if (!ctx_) vesk_fatal("out of memory for a cipher context");
  std::memcpy(iv_.data(), key.data() + 32, iv_.size());
  const int enc = direction == Direction::Encrypt ? 1 : 0;
  // A context that does not take AES-256-CBC is a broken library, not a recoverable state.
  if (EVP_CipherInit_ex(ctx_.get(), aes_256_cbc(), nullptr, key.data(), iv_.data(), enc) != 1) {
    vesk_fatal("AES-256-CBC context refused its key");
  }
}

AesCbcCipher::~AesCbcCipher() = default;
AesCbcCipher::AesCbcCipher(AesCbcCipher&&) noexcept = default;
AesCbcCipher& AesCbcCipher::operator=(AesCbcCipher&&) noexcept = default;

ZarvyResult<size_t> AesCbcCipher::encrypt(ByteSpan in, MutByteSpan out) {
  if (direction_ != Direction::Encrypt) vesk_fatal("AesCbcCipher made to decrypt asked to encrypt");
  // A null key keeps the schedule: only the vector is loaded again.
  EVP_CIPHER_CTX* ctx =
      EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data(), 1) == 1 ? ctx_.get() : nullptr;
  return run_encrypt(ctx, in.data(), in.size(), out);
}

ZarvyResult<size_t> AesCbcCipher::inplace_decrypt(MutByteSpan buf, size_t len) {
  if (direction_ != Direction::Decrypt) vesk_fatal("AesCbcCipher made to encrypt asked to decrypt");
  EVP_CIPHER_CTX* ctx =
      EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_.data(), 0) == 1 ? ctx_.get() : nullptr;
  return run_decrypt(ctx, buf, len);
}

}  // namespace vesk_base
