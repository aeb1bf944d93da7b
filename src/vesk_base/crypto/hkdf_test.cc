#include "vesk_base/crypto/hkdf.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "vesk_base/crypto/ecies.h"
#include "vesk_base/crypto/internal/secp256k1_context.h"

namespace vesk_base {
namespace {

std::string to_hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 0xF]);
  }
  return s;
}

// RFC 5869, test case 3: SHA-256, no salt, no info.
TEST(HkdfTest, Rfc5869NoSaltNoInfo) {
  std::vector<uint8_t> ikm(22, 0x0b);
  std::array<uint8_t, 42> okm;
  ASSERT_TRUE(hkdf_sha256(ikm, {}, {}, okm).has_value());
  EXPECT_EQ(to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(EciesTest, BothSidesDeriveTheSameKey) {
  auto [receiver_secret, receiver_point] = ecies::generate_keypair();
  auto [eph_secret, eph_point] = ecies::generate_keypair();
  auto sent = ecies::encapsulate(eph_secret, receiver_point);
  auto got = ecies::decapsulate(eph_point, receiver_secret);
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*sent, *got);
  // Another receiver secret derives something else.
  auto [other_secret, other_point] = ecies::generate_keypair();
  EXPECT_NE(*ecies::decapsulate(eph_point, other_secret), *sent);
}

// Secret 1 makes the sender's point the generator G and the shared point the peer's own point,
// so the key material is G || P uncompressed and the result is plain HKDF over those bytes.
TEST(EciesTest, KeyMaterialIsBothFullPoints) {
  ecies::SecretBytes one{};
  one[31] = 1;
  auto [peer_secret, peer] = ecies::generate_keypair();
  auto derived = ecies::encapsulate(one, peer);
  ASSERT_TRUE(derived.has_value());

  const secp256k1_context* ctx = crypto_internal::secp_context();
  secp256k1_pubkey g;
  ASSERT_TRUE(secp256k1_ec_pubkey_create(ctx, &g, one.data()));
  std::array<uint8_t, 130> ikm;
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, ikm.data(), &len, &g, SECP256K1_EC_UNCOMPRESSED);
  len = 65;
  secp256k1_ec_pubkey_serialize(ctx, ikm.data() + 65, &len, &peer, SECP256K1_EC_UNCOMPRESSED);
  std::array<uint8_t, 48> expect;
  ASSERT_TRUE(hkdf_sha256(ikm, {}, {}, expect).has_value());
  EXPECT_EQ(*derived, expect);
  OPENSSL_cleanse(peer_secret.data(), peer_secret.size());
}

}  // namespace
}  // namespace vesk_base
