// Fixed keys for byte-vector tests, read from the crypto test data folder: RSA keys made once
// by an independent tool (private PKCS#1 DER and the matching public PKCS#1 DER) and
// secp256k1 keys from small secret scalars, whose points are published constants.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_base/codec/raw/raw_codec.h"
#include "vesk_base/crypto/private_key.h"

namespace vesk_base::testing {

// The bytes of a file in src/vesk_base/crypto/testdata; fails the test when it is missing.
Bytes read_crypto_testdata(const std::string& name);

// The fixed RSA private key of 1024, 2048 or 3072 bits (from "rsa<bits>.der").
PrivateKey fixed_rsa_key(uint32_t bits);
// Its public key in PKCS#1 DER as the independent tool wrote it ("rsa<bits>_pub.der").
Bytes fixed_rsa_public_der(uint32_t bits);
// The secp256k1 key whose secret scalar is `n` (n > 0).
PrivateKey fixed_secp256k1_key(uint8_t n);

}  // namespace vesk_base::testing
