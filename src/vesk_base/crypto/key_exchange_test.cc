// Sealing AES keys for a key holder and opening them again, and direct RSA encryption.
#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/public_key.h"
#include "vesk_base/crypto/testing/test_keys.h"

namespace vesk_base {
namespace {

using testing::fixed_rsa_key;
using testing::fixed_secp256k1_key;

TEST(KeyExchangeTest, RsaSealedKeyOpens) {
  // The fixed 2048-bit key makes the sealed size predictable: an RSA ciphertext is as long as the
  // modulus, and 2048 / 8 is 256 bytes.
  PrivateKey key = fixed_rsa_key(2048);
  auto sealed = key.public_key().gen_aeskey_and_encrypt();
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->second.size(), 256u);
  Bytes input = sealed->second;
  // Three bytes after the sealed key play the rest of a message. decrypt_aeskey opens only the
  // first 256 bytes and hands these back as r->first, a view into `input`, which therefore has to
  // outlive it.
  input.insert(input.end(), {9, 8, 7});
  Bytes out(48);
  auto r = key.decrypt_aeskey(input, out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, 48u);
  EXPECT_EQ(Bytes(r->first.begin(), r->first.end()), (Bytes{9, 8, 7}));
  EXPECT_EQ(out, Bytes(sealed->first.as_slice().begin(), sealed->first.as_slice().end()));
}

TEST(KeyExchangeTest, Secp256k1SealedKeyOpens) {
  PrivateKey key = PrivateKey::generate_secp256k1();
  auto sealed = key.public_key().gen_aeskey_and_encrypt();
  ASSERT_TRUE(sealed.has_value());
  // With secp256k1 no AES key travels at all: the sealed bytes are a fresh compressed point, one
  // prefix byte and 32 bytes of x, and each side derives the AES key from it.
  ASSERT_EQ(sealed->second.size(), 33u);
  EXPECT_TRUE(sealed->second[0] == 0x02 || sealed->second[0] == 0x03);
  auto r = key.decrypt_aeskey_data(sealed->second);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first.empty());
  EXPECT_EQ(AesKey::from_bytes(r->second).value(), sealed->first);
  // Another holder derives another key from the same sealed bytes.
  auto other = fixed_secp256k1_key(3).decrypt_aeskey_data(sealed->second);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->second, r->second);
}

TEST(KeyExchangeTest, SealedKeyFailures) {
  log::ScopedCapture capture;
  PrivateKey secp = fixed_secp256k1_key(3);
  // One byte short of a point. The length is checked before the prefix, so the valid 2 in front
  // does not change the message.
  auto short_secp = secp.decrypt_aeskey_data(Bytes(32, 2));
  ASSERT_FALSE(short_secp.has_value());
  EXPECT_EQ(short_secp.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(short_secp.error().msg(), "not enough buffer for secp256k1 private key, except=33, got=32");
  // The prefix 0x02 is a legal one, but an x of 32 bytes 0xFF lies above the field prime, so the
  // refusal comes from the library's parse and not from the prefix check.
  Bytes off_curve(33, 0xFF);
  off_curve[0] = 0x02;
  auto bad_point = secp.decrypt_aeskey_data(off_curve);
  ASSERT_FALSE(bad_point.has_value());
  EXPECT_TRUE(bad_point.error().msg().starts_with("parse secp256k1 public key error: "));

  PrivateKey rsa = fixed_rsa_key(1024);
  // A 1024-bit modulus is 128 bytes, so 127 is the longest input that still fails the length
  // check, before any RSA work.
  auto short_rsa = rsa.decrypt_aeskey_data(Bytes(127));
  ASSERT_FALSE(short_rsa.has_value());
  EXPECT_EQ(short_rsa.error().msg(), "not enough buffer for RSA private key, except=128, got=127");

  auto sealed = rsa.public_key().gen_aeskey_and_encrypt();
  ASSERT_TRUE(sealed.has_value());
  // One byte less than the 48 of an AES key. The fill pattern shows that decrypt_aeskey checks the
  // room before it copies, so a refused call leaves the caller's buffer as it was.
  Bytes small(47, 0xCC);
  auto r = rsa.decrypt_aeskey(sealed->second, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidParam);
  EXPECT_EQ(r.error().msg(), "not enough buffer for decrypt aeskey result, except=48, got=47");
  EXPECT_EQ(small, Bytes(47, 0xCC));
}

// A sealed key from a peer that decrypts to anything but 48 bytes is refused; a wrong key,
// a damaged ciphertext and a wrong length look the same from outside.
TEST(KeyExchangeTest, RsaSealedKeyMustBeExactlyOneAesKey) {
  log::ScopedCapture capture;
  PrivateKey rsa = fixed_rsa_key(1024);
  PublicKey pub = rsa.public_key();
  std::vector<std::pair<std::string, Bytes>> sealed;
  // Each of these opens with valid padding, so only the length check can refuse it: 47 and 49 lie
  // on either side of the accepted 48, and 117 is the most that a 128-byte modulus holds after 11
  // bytes of padding.
  for (size_t len : {0u, 16u, 47u, 49u, 117u}) {
    auto c = pub.encrypt_data(Bytes(len, 0x5A));
    ASSERT_TRUE(c.has_value()) << len;
    sealed.emplace_back("plain length " + std::to_string(len), *c);
  }
  auto good = pub.gen_aeskey_and_encrypt();
  ASSERT_TRUE(good.has_value());
  Bytes damaged = good->second;
  damaged[5] ^= 0x40;
  sealed.emplace_back("damaged", damaged);
  auto for_other = fixed_rsa_key(2048).public_key().gen_aeskey_and_encrypt();
  ASSERT_TRUE(for_other.has_value());
  // The ciphertext for the 2048-bit key is 256 bytes long; its first 128 are just enough for the
  // 1024-bit key, so this case gets past the length check and into the decryption.
  sealed.emplace_back("other key", Bytes(for_other->second.begin(), for_other->second.begin() + 128));

  std::optional<std::string> first_msg;
  for (const auto& [name, bytes] : sealed) {
    auto r = rsa.decrypt_aeskey_data(bytes);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat) << name;
    // The first message is the yardstick for the others: the test demands one text for all causes
    // without fixing its wording.
    if (!first_msg) first_msg = r.error().msg();
    EXPECT_EQ(r.error().msg(), *first_msg) << name;
    // 64 bytes leave ample room for a key, so a refusal cannot come from the buffer's size, and
    // the pattern shows that nothing was written.
    Bytes out(64, 0xEE);
    EXPECT_FALSE(rsa.decrypt_aeskey(bytes, out).has_value()) << name;
    EXPECT_EQ(out, Bytes(64, 0xEE)) << name;
  }
}

TEST(KeyExchangeTest, DirectRsaEncryption) {
  log::ScopedCapture capture;
  PrivateKey rsa = fixed_rsa_key(1024);
  PublicKey pub = rsa.public_key();
  // The longest plaintext for this key: 128 bytes of modulus less the 11 that PKCS#1 v1.5 padding
  // needs at least.
  Bytes plain(117, 0x33);
  auto c = pub.encrypt_data(plain);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), 128u);
  EXPECT_EQ(rsa.decrypt_data(*c).value(), plain);

  auto too_long = pub.encrypt_data(Bytes(118));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(too_long.error().msg(), "encrypt data is too long! data len=118, max len=117");

  // encrypt() learns the size it needs from the finished ciphertext, so this fails after the RSA
  // work but before anything is copied.
  Bytes out(127);
  auto short_out = pub.encrypt(plain, out);
  ASSERT_FALSE(short_out.has_value());
  EXPECT_EQ(short_out.error().msg(), "not enough buffer for public key encrypt buf: 127 < 128");

  // Every decryption failure reads the same, whatever the cause.
  Bytes damaged = *c;
  damaged[0] ^= 1;
  // A flipped bit, a ciphertext one byte short and a block of zeros, which RSA maps to zero and so
  // to no valid padding. decrypt_data has no length check of its own, so the short one is left to
  // OpenSSL too.
  const Bytes bad_inputs[] = {damaged, Bytes(c->begin(), c->end() - 1), Bytes(128, 0)};
  for (const Bytes& b : bad_inputs) {
    auto r = rsa.decrypt_data(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::RsaError);
    EXPECT_EQ(r.error().msg(), "rsa error: Decryption");
  }

  PrivateKey secp = fixed_secp256k1_key(3);
  // Both calls look at the key's kind before the data, so it does not matter that `c` was made for
  // an RSA key.
  EXPECT_EQ(secp.public_key().encrypt_data(plain).error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_EQ(secp.decrypt_data(*c).error().msg(), "direct decyrpt with private key of secp256 not support!");
}

}  // namespace
}  // namespace vesk_base
