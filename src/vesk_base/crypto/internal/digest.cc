/*
 * Hashes several byte ranges as one SHA-256 stream, and builds the digest used for signatures from
 * data plus a time. signed_digest only encodes the time and passes both pieces to sha256_parts,
 * which reuses one context per thread.
 */
#include "vesk_base/crypto/internal/digest.h"

#include <memory>

#include <openssl/evp.h>

#include "vesk_base/base/fatal.h"

namespace vesk_base::crypto_internal {
namespace {

const EVP_MD* sha256_md() {
  // Fetched once: OpenSSL's implicit fetch on each init would cost more than hashing 56 bytes.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) vesk_fatal("SHA256 unavailable");
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* thread_md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) vesk_fatal("out of memory for a digest context");
  return ctx.get();
}

}  // namespace

Sha256Digest sha256_parts(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = thread_md_ctx();
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) vesk_fatal("SHA256 init failed");
  for (auto p : parts) {
    // Only the bytes count, not the borders: "ab" and "c" hash like "abc", and an empty piece adds
    // nothing.
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  }
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) vesk_fatal("SHA256 final failed");
  return out;
}

Sha256Digest signed_digest(std::span<const uint8_t> data, uint64_t sign_time) {
  uint8_t t[8];
  // Fills from the last byte backwards, so 0x0102 gives t[6] = 1, t[7] = 2 and zeros before them.
  for (int i = 7; i >= 0; --i) {
    t[i] = static_cast<uint8_t>(sign_time);
    sign_time >>= 8;
  }
  return sha256_parts({data, std::span<const uint8_t>(t)});
}

}  // namespace vesk_base::crypto_internal
