// links: vesk_base
// AES keys, key mix hashes and sealed AES keys read from arbitrary bytes, and ciphertext
// decrypted in place: errors or exact results, never a crash or a partly filled key.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/aes.h"
#include "vesk_base/crypto/private_key.h"

using namespace vesk_base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::set_max_level(log::Level::Off);
  static const PrivateKey secp = PrivateKey::generate_secp256k1();
  static const PrivateKey rsa = *PrivateKey::generate_rsa(1024);
  ByteSpan in(data, size);

  if (auto k = AesKey::raw_decode(in)) {
    if (k->second.size() != size - AesKey::kLen) __builtin_trap();
    // The rest, decrypted in place under the key just read.
    Bytes buf(k->second.begin(), k->second.end());
    if (auto n = k->first.inplace_decrypt(buf, buf.size())) {
      if (*n >= buf.size() || buf.size() - *n > AesKey::kBlock) __builtin_trap();
    }
  }
  (void)KeyMixHash::raw_decode(in);

  for (const PrivateKey* key : {&secp, &rsa}) {
    Bytes out(AesKey::kLen);
    auto r = key->decrypt_aeskey(in, out);
    if (r && r->second != AesKey::kLen) __builtin_trap();
    if (auto d = key->decrypt_aeskey_data(in)) {
      if (d->second.size() != AesKey::kLen || !AesKey::from_bytes(d->second)) __builtin_trap();
    }
  }
  return 0;
}
