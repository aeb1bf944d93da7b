/*
 * Supplies the fixed keys of the crypto tests. RSA keys are read as DER files and wrapped into the
 * raw key form for the decoder, while secp256k1 keys are built from a one-byte scalar.
 */
#include "vesk_base/crypto/testing/test_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vesk_base::testing {

// A missing file marks the test failed but does not stop it: the result is then empty.
Bytes read_crypto_testdata(const std::string& name) {
  const std::string path = std::string(VESK_SOURCE_DIR) + "/src/vesk_base/crypto/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test data " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PrivateKey fixed_rsa_key(uint32_t bits) {
  Bytes der = read_crypto_testdata("rsa" + std::to_string(bits) + ".der");
  // Kind byte 0, then the DER length as a big-endian u16: 609 bytes give 0x02, 0x61.
  Bytes encoded{0, static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
  encoded.insert(encoded.end(), der.begin(), der.end());
  auto key = PrivateKey::raw_decode(encoded);
  if (!key) {
    ADD_FAILURE() << "fixed key " << bits << ": " << key.error().to_string();
    return PrivateKey::generate_secp256k1();
  }
  return std::move(key->first);
}

Bytes fixed_rsa_public_der(uint32_t bits) { return read_crypto_testdata("rsa" + std::to_string(bits) + "_pub.der"); }

PrivateKey fixed_secp256k1_key(uint8_t n) {
  PrivateKey::SecretBytes s{};
  // The scalar is big-endian, so its lowest byte is the last.
  s[31] = n;
  return *PrivateKey::from_secp256k1_secret(s);
}

}  // namespace vesk_base::testing
