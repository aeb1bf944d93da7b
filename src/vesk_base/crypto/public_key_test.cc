#include "vesk_base/crypto/public_key.h"

#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/testing/test_keys.h"

namespace vesk_base {
namespace {

using testing::fixed_rsa_key;
using testing::fixed_rsa_public_der;
using testing::fixed_secp256k1_key;

Bytes encode(const PublicKey& k) {
  auto n = k.raw_measure();
  EXPECT_TRUE(n.has_value());
  Bytes out(n.value_or(0));
  auto tail = k.raw_encode(out);
  EXPECT_TRUE(tail.has_value() && tail->empty());
  return out;
}

Bytes from_hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The slot bytes are the type byte, the DER exactly as an independent tool writes it, zeros.
TEST(PublicKeyTest, FixedRsaKeysFillTheirSlots) {
  struct Case {
    uint32_t bits;
    size_t size;
    uint8_t type;
    size_t der_len;
  };
  for (Case c : {Case{1024, 163, 0, 140}, Case{2048, 295, 1, 270}, Case{3072, 423, 2, 398}}) {
    PublicKey key = fixed_rsa_key(c.bits).public_key();
    Bytes der = fixed_rsa_public_der(c.bits);
    ASSERT_EQ(der.size(), c.der_len);
    Bytes expect{c.type};
    expect.insert(expect.end(), der.begin(), der.end());
    expect.resize(c.size, 0);
    EXPECT_EQ(encode(key), expect) << c.bits;

    Bytes with_tail = expect;
    with_tail.push_back(0x77);
    auto back = PublicKey::raw_decode(with_tail);
    ASSERT_TRUE(back.has_value()) << c.bits;
    EXPECT_EQ(back->first, key);
    ASSERT_EQ(back->second.size(), 1u);
    EXPECT_EQ(back->second[0], 0x77);
  }
}

// Secret 1 gives the generator point, whose compressed form is a published constant.
TEST(PublicKeyTest, Secp256k1Slot) {
  PublicKey key = fixed_secp256k1_key(1).public_key();
  Bytes expect = from_hex("0a0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_EQ(encode(key), expect);
  auto back = PublicKey::raw_decode(expect);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, key);
  EXPECT_TRUE(back->second.empty());
  EXPECT_NE(key, fixed_secp256k1_key(2).public_key());
}

TEST(PublicKeyTest, DecodeFailures) {
  log::ScopedCapture capture;
  Bytes rsa_slot = encode(fixed_rsa_key(1024).public_key());
  Bytes garbage_der(163, 0xFF);
  garbage_der[0] = 0;
  Bytes off_curve(34, 0xFF);
  off_curve[0] = 10;
  off_curve[1] = 0x02;
  Bytes uncompressed_tag = encode(fixed_secp256k1_key(1).public_key());
  uncompressed_tag[1] = 0x04;
  struct Case {
    const char* name;
    Bytes bytes;
    ZarvyErrorCode code;
    std::string msg;  // whole message, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"empty", {}, ZarvyErrorCode::OutOfLimit, "not enough buffer for decode PublicKey, min bytes=1, got=0"},
      {"type 3", {3, 0, 0}, ZarvyErrorCode::InvalidData, "invalid public key type code 3"},
      {"type 9", {9}, ZarvyErrorCode::InvalidData, "invalid public key type code 9"},
      {"type 11", {11}, ZarvyErrorCode::InvalidData, "invalid public key type code 11"},
      {"short rsa", Bytes(rsa_slot.begin(), rsa_slot.end() - 1), ZarvyErrorCode::OutOfLimit,
       "not enough buffer for decode rsa PublicKey, except=163, got=162"},
      {"short secp", Bytes(33, 10), ZarvyErrorCode::OutOfLimit,
       "not enough buffer for decode secp256k1 PublicKey, except=34, got=33"},
      {"bad der", garbage_der, ZarvyErrorCode::RsaError, "rsa error: "},
      {"off curve", off_curve, ZarvyErrorCode::InvalidFormat, "parse secp256k1 public key error: "},
      {"not compressed", uncompressed_tag, ZarvyErrorCode::InvalidFormat, "parse secp256k1 public key error: "},
  };
  for (const Case& c : cases) {
    auto r = PublicKey::raw_decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    if (c.msg.ends_with(": ")) {
      EXPECT_TRUE(r.error().msg().starts_with(c.msg)) << c.name << ": " << r.error().msg();
    } else {
      EXPECT_EQ(r.error().msg(), c.msg) << c.name;
    }
  }
}

// A slot must hold a key of the size its type byte names, with a real RSA exponent: a short
// modulus must not pass as someone's identity.
TEST(PublicKeyTest, RsaSlotRefusesKeysThatDoNotFit) {
  auto slot = [](uint8_t type, size_t size, const Bytes& der) {
    Bytes b{type};
    b.insert(b.end(), der.begin(), der.end());
    b.resize(size, 0);
    return b;
  };
  Bytes der1024 = fixed_rsa_public_der(1024);
  // The same modulus with exponent 1: SEQUENCE shrinks by 2, INTEGER 65537 becomes INTEGER 1.
  Bytes e1(der1024.begin(), der1024.end() - 5);
  e1.insert(e1.end(), {0x02, 0x01, 0x01});
  e1[2] = static_cast<uint8_t>(e1[2] - 2);
  const std::pair<const char*, Bytes> cases[] = {
      {"512 bits as 1024", slot(0, 163, testing::read_crypto_testdata("rsa512_pub.der"))},
      {"1024 bits as 3072", slot(2, 423, der1024)},
      {"1024 bits as 2048", slot(1, 295, der1024)},
      {"exponent 1", slot(0, 163, e1)},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = PublicKey::raw_decode(bytes);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat) << name << ": " << r.error().msg();
  }
}

TEST(PublicKeyTest, InvalidKeyAndShortBuffersFailWithoutStopping) {
  log::ScopedCapture capture;
  PublicKey invalid;
  EXPECT_EQ(invalid.debug_string(), "Invalid");
  auto m = invalid.raw_measure();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(m.error().msg(), "invalid publicKey!");
  Bytes buf(500);
  EXPECT_EQ(invalid.raw_encode(buf).error().msg(), "invalid publicKey!");
  EXPECT_EQ(PublicKeyValue(invalid).raw_measure().error().msg(), "invalid publicKey!");
  EXPECT_FALSE(invalid.verify(Bytes{1}, Signature()));
  EXPECT_FALSE(invalid.encrypt_data(Bytes{1}).has_value());
  EXPECT_FALSE(invalid.gen_aeskey_and_encrypt().has_value());

  Bytes short_buf(33);
  auto e = fixed_secp256k1_key(1).public_key().raw_encode(short_buf);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_GE(capture.sink().messages(log::Level::Error, "vesk_base::crypto::public_key").size(), 3u);
}

TEST(PublicKeyValueTest, SingleAndMultiSignatureForms) {
  PublicKey a = fixed_secp256k1_key(1).public_key();
  PublicKey b = fixed_secp256k1_key(2).public_key();
  PublicKeyValue mn(MNPublicKey{2, {a, b}});
  auto n = mn.raw_measure();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u + 1 + 34 + 34);
  Bytes buf(*n);
  ASSERT_TRUE(mn.raw_encode(buf).has_value());
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 2);
  EXPECT_EQ(buf[2], 2);
  EXPECT_EQ(Bytes(buf.begin() + 3, buf.begin() + 37), encode(a));
  auto back = PublicKeyValue::raw_decode(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, mn);

  PublicKeyValue single(a);
  Bytes sbuf(35);
  ASSERT_TRUE(single.raw_encode(sbuf).has_value());
  EXPECT_EQ(sbuf[0], 0);
  EXPECT_EQ(PublicKeyValue::raw_decode(sbuf)->first, single);

  Bytes short_buf(34);
  EXPECT_EQ(single.raw_encode(short_buf).error().msg(), "[raw_encode] not enough buffer for publick_key_value");
  EXPECT_EQ(PublicKeyValue::raw_decode(Bytes{2}).error().msg(), "public key type invalid");
  EXPECT_EQ(PublicKeyValue::raw_decode(Bytes{}).error().msg(), "not enough buffer for u8");
}

// Generated keys of every kind survive their binary forms, and copies stand on their own.
TEST(PublicKeyTest, GeneratedKeysRoundTrip) {
  std::vector<PrivateKey> keys;
  for (uint32_t bits : {1024u, 2048u, 3072u}) {
    auto k = PrivateKey::generate_rsa(bits);
    ASSERT_TRUE(k.has_value()) << bits;
    EXPECT_EQ(k->rsa_modulus_len(), bits / 8);
    keys.push_back(std::move(*k));
  }
  keys.push_back(PrivateKey::generate_secp256k1());
  for (const PrivateKey& key : keys) {
    PublicKey pub = key.public_key();
    auto back = PublicKey::raw_decode(encode(pub));
    ASSERT_TRUE(back.has_value()) << key.debug_string();
    EXPECT_EQ(back->first, pub);

    auto size = key.raw_measure();
    ASSERT_TRUE(size.has_value());
    Bytes priv(*size);
    ASSERT_TRUE(key.raw_encode(priv).has_value());
    auto priv_back = PrivateKey::raw_decode(priv);
    ASSERT_TRUE(priv_back.has_value()) << key.debug_string();
    EXPECT_TRUE(priv_back->second.empty());
    EXPECT_EQ(priv_back->first.public_key(), pub);

    std::optional<PublicKey> original(pub);
    PublicKey copy = *original;
    original.reset();
    EXPECT_EQ(copy, pub);
    EXPECT_EQ(encode(copy), encode(pub));
  }
}

}  // namespace
}  // namespace vesk_base
