// AesCbcCipher: one AesKey's AES-256-CBC for one direction and many messages, each starting
// again from the key's vector, with the same bytes and errors as AesKey's calls. The key
// schedule is made once, so a message costs its blocks and nothing is allocated per message;
// AesKey's calls redo the schedule every time. For a connection's records, one per direction.
//
//   AesCbcCipher enc(key, AesCbcCipher::Direction::Encrypt);
//   VESK_TRY(size_t c, enc.encrypt(plain, out));    // out holds AesKey::padded_len(plain.size())
//   AesCbcCipher dec(key, AesCbcCipher::Direction::Decrypt);
//   VESK_TRY(size_t m, dec.inplace_decrypt(out, c));   // m == plain.size()
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "vesk_base/crypto/aes.h"

struct evp_cipher_ctx_st;

namespace vesk_base {

// One thread at a time.
class AesCbcCipher {
 public:
  enum class Direction : uint8_t { Encrypt, Decrypt };

  AesCbcCipher(const AesKey& key, Direction direction);
  ~AesCbcCipher();
  AesCbcCipher(AesCbcCipher&&) noexcept;
  AesCbcCipher& operator=(AesCbcCipher&&) noexcept;

  // Encrypts `in` into `out` with PKCS#7 padding; `out` may start where `in` does or lie
  // apart from it, never overlap it otherwise. OutOfLimit, `out` untouched, when it cannot
  // hold the padded length.
  ZarvyResult<size_t> encrypt(ByteSpan in, MutByteSpan out);
  // Decrypts the first `len` bytes of `buf` in place; returns the plain length. OutOfLimit for
  // a length that is no whole number of blocks or padding that does not check.
  ZarvyResult<size_t> inplace_decrypt(MutByteSpan buf, size_t len);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  std::array<uint8_t, 16> iv_;
  Direction direction_;
};

}  // namespace vesk_base
