/*
 * Checks the permitted RSA sizes and the stored form of private keys, by encoding fixed keys and
 * comparing the bytes, and by decoding broken forms that each have to fail with a given code and
 * message.
 */
#include "vesk_base/crypto/private_key.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/testing/test_keys.h"

namespace vesk_base {
namespace {

TEST(PrivateKeyTest, CheckBits) {
  log::ScopedCapture capture;
  for (uint32_t ok : {1024u, 2048u, 3072u}) EXPECT_TRUE(PrivateKey::check_bits(ok).has_value()) << ok;
  for (uint32_t bad : {0u, 512u, 4096u}) {
    auto r = PrivateKey::check_bits(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::UnSupport);
    EXPECT_EQ(r.error().msg(), "unsupport rsa key bits: " + std::to_string(bad));
  }
  // generate_rsa runs the same check before it asks OpenSSL for anything, hence the same message.
  auto g = PrivateKey::generate_rsa(512);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().msg(), "unsupport rsa key bits: 512");
}

// The file form: 5 and the scalar; 0, the DER length big-endian, the DER.
TEST(PrivateKeyTest, FixedKeysEncodeAsStored) {
  // The scalar of this key is 1, so its stored form can be written by hand: the type byte 5, 31
  // zeros and a final 1.
  PrivateKey secp = testing::fixed_secp256k1_key(1);
  Bytes buf(33);
  ASSERT_TRUE(secp.raw_encode(buf).has_value());
  Bytes expect(33, 0);
  expect[0] = 5;
  expect[32] = 1;
  EXPECT_EQ(buf, expect);

  Bytes der = testing::read_crypto_testdata("rsa2048.der");
  PrivateKey rsa = testing::fixed_rsa_key(2048);
  auto n = rsa.raw_measure();
  ASSERT_TRUE(n.has_value());
  // The type byte and two length bytes come before the DER.
  ASSERT_EQ(*n, der.size() + 3);
  Bytes rbuf(*n);
  ASSERT_TRUE(rsa.raw_encode(rbuf).has_value());
  EXPECT_EQ(rbuf[0], 0);
  EXPECT_EQ((size_t{rbuf[1]} << 8) | rbuf[2], der.size());
  EXPECT_EQ(Bytes(rbuf.begin() + 3, rbuf.end()), der);
  // One byte too few, the closest miss for the size check.
  Bytes small(*n - 1);
  EXPECT_EQ(rsa.raw_encode(small).error().msg(), "[raw_encode] not enough buffer for privake key for private_key");
}

TEST(PrivateKeyTest, DecodeFailures) {
  log::ScopedCapture capture;
  // Valid scalars run from 1 to the order less one, so the order itself is the first value too
  // large, and the zero below is the one too small.
  Bytes order{5};
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41}) {
    order.push_back(b);
  }
  Bytes zero(33, 0);
  zero[0] = 5;
  struct Case {
    const char* name;
    Bytes bytes;
    ZarvyErrorCode code;
    std::string msg;
  };
  // The rows follow the order of the checks in raw_decode. "short der" states 10 bytes and has 3,
  // while "bad der" states 3 and has them, so it gets as far as OpenSSL. "short scalar" is 32
  // bytes of 5: the right type byte, but one byte less than the 33 needed.
  const Case cases[] = {
      {"empty", {}, ZarvyErrorCode::OutOfLimit, "not enough buffer for PrivateKey"},
      {"no length", {0, 1}, ZarvyErrorCode::OutOfLimit, "not enough buffer for u16"},
      {"short der", {0, 0, 10, 1, 2, 3}, ZarvyErrorCode::OutOfLimit, "not enough buffer for rsa privateKey"},
      {"bad der", {0, 0, 3, 1, 2, 3}, ZarvyErrorCode::RsaError, "rsa error: "},
      {"short scalar", Bytes(32, 5), ZarvyErrorCode::OutOfLimit, "not enough buffer for secp256k1 privateKey"},
      {"zero scalar", zero, ZarvyErrorCode::InvalidFormat, "parse secp256k1 private key error: "},
      {"curve order", order, ZarvyErrorCode::InvalidFormat, "parse secp256k1 private key error: "},
      {"type 7", {7, 0, 0}, ZarvyErrorCode::InvalidData, "invalid private key type code 7"},
  };
  for (const Case& c : cases) {
    auto r = PrivateKey::raw_decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    // An expected text that ends in a colon and a space is compared as a prefix only, because the
    // rest may be OpenSSL's own wording, as for the bad DER.
    if (c.msg.ends_with(": ")) {
      EXPECT_TRUE(r.error().msg().starts_with(c.msg)) << c.name << ": " << r.error().msg();
    } else {
      EXPECT_EQ(r.error().msg(), c.msg) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk_base
