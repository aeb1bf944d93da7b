/*
 * Checks public keys by pushing fixed and generated keys through their binary form and comparing
 * bytes, decoded keys and error codes or messages. Two helpers carry most tests: one measures a
 * key and encodes it into an exact-size buffer, the other turns hex text into expected bytes. For
 * RSA decoding, a second verdict is computed directly with OpenSSL and compared with the
 * decoder's, first on handmade DER and then on randomly damaged DER. The last test counts RSA
 * parses through a key operation observer, so the order of its copies, uses and counter checks
 * matters.
 */
#include "vesk_base/crypto/public_key.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/key_ops.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/signature.h"
#include "vesk_base/crypto/testing/test_keys.h"

namespace vesk_base {
namespace {

using testing::fixed_rsa_key;
using testing::fixed_rsa_public_der;
using testing::fixed_secp256k1_key;

// Sizes the buffer with raw_measure and expects raw_encode to leave no tail, so each call also
// checks that the two agree. A failed measure is recorded and the encode then runs on an empty
// buffer, because EXPECT does not return.
Bytes encode(const PublicKey& k) {
  auto n = k.raw_measure();
  EXPECT_TRUE(n.has_value());
  Bytes out(n.value_or(0));
  auto tail = k.raw_encode(out);
  EXPECT_TRUE(tail.has_value() && tail->empty());
  return out;
}

// Takes two digits at a time, so "0a02" gives 0x0a, 0x02. A leftover odd digit is dropped, and
// std::stoi throws on a pair that does not start as hex.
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
  // For 1024 bits the type byte and 140 bytes of DER fill 141 of 163 bytes, leaving 22 zeros; the
  // two larger slots each end in 24 zeros.
  for (Case c : {Case{1024, 163, 0, 140}, Case{2048, 295, 1, 270}, Case{3072, 423, 2, 398}}) {
    PublicKey key = fixed_rsa_key(c.bits).public_key();
    Bytes der = fixed_rsa_public_der(c.bits);
    ASSERT_EQ(der.size(), c.der_len);
    Bytes expect{c.type};
    expect.insert(expect.end(), der.begin(), der.end());
    expect.resize(c.size, 0);
    EXPECT_EQ(encode(key), expect) << c.bits;

    // One byte beyond the slot must come back as the remainder: the decoder consumes by slot size,
    // not by the length of the DER or of the whole input.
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
  // Full slot length and a valid type byte, so the length and type checks pass and only the DER
  // can be at fault.
  Bytes garbage_der(163, 0xFF);
  garbage_der[0] = 0;
  // Prefix 0x02 is a proper compressed tag, but an x of 32 bytes 0xFF exceeds the field prime, so
  // no curve point has it.
  Bytes off_curve(34, 0xFF);
  off_curve[0] = 10;
  off_curve[1] = 0x02;
  // 0x04 marks an uncompressed point, which takes 65 bytes; the slot has room for 33, so the tag
  // must be refused even though x is good.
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
  // Byte 2 is the SEQUENCE length, as 0x81 before it announces one length byte. Five bytes went
  // and three came, so 0x89 becomes 0x87; left alone, the case would test a broken structure
  // instead of the exponent.
  e1[2] = static_cast<uint8_t>(e1[2] - 2);
  const std::pair<const char*, Bytes> cases[] = {
      {"512 bits as 1024", slot(0, 163, testing::read_crypto_testdata("rsa512_pub.der"))},
      {"1024 bits as 3072", slot(2, 423, der1024)},
      {"1024 bits as 2048", slot(1, 295, der1024)},
      {"exponent 1", slot(0, 163, e1)},
  };
  // These are well-formed DER, so the expected code is InvalidFormat from the size and exponent
  // checks, not the RsaError that unreadable DER gives.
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
  // Larger than the biggest slot, 423 bytes, so the failure can only come from the key being
  // invalid and not from lack of room.
  Bytes buf(500);
  EXPECT_EQ(invalid.raw_encode(buf).error().msg(), "invalid publicKey!");
  EXPECT_EQ(PublicKeyValue(invalid).raw_measure().error().msg(), "invalid publicKey!");
  EXPECT_FALSE(invalid.verify(Bytes{1}, Signature()));
  EXPECT_FALSE(invalid.encrypt_data(Bytes{1}).has_value());
  EXPECT_FALSE(invalid.gen_aeskey_and_encrypt().has_value());

  // One byte less than the 34 a secp256k1 key needs, the closest size that must fail.
  Bytes short_buf(33);
  auto e = fixed_secp256k1_key(1).public_key().raw_encode(short_buf);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ZarvyErrorCode::OutOfLimit);
  // A lower bound: the failures above must leave at least three error messages under this log
  // target, and extra ones do no harm.
  EXPECT_GE(capture.sink().messages(log::Level::Error, "vesk_base::crypto::public_key").size(), 3u);
}

TEST(PublicKeyValueTest, SingleAndMultiSignatureForms) {
  PublicKey a = fixed_secp256k1_key(1).public_key();
  PublicKey b = fixed_secp256k1_key(2).public_key();
  PublicKeyValue mn(MNPublicKey{2, {a, b}});
  auto n = mn.raw_measure();
  ASSERT_TRUE(n.has_value());
  // Three header bytes (form, threshold and key count) and two 34-byte key slots make 71. The
  // first key therefore sits at bytes 3 to 36, as checked below.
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
  // One form byte, 0 for a single key, plus the 34-byte key slot.
  Bytes sbuf(35);
  ASSERT_TRUE(single.raw_encode(sbuf).has_value());
  EXPECT_EQ(sbuf[0], 0);
  EXPECT_EQ(PublicKeyValue::raw_decode(sbuf)->first, single);

  // Enough for the key alone but not for the form byte in front of it, so the wrapper's own size
  // check must answer.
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
    // The public key is derived again from the decoded private key, so this fails if the private
    // form loses anything the public half needs.
    EXPECT_EQ(priv_back->first.public_key(), pub);

    // The optional lets the source be destroyed while the copy lives on; a copy that borrowed the
    // source's storage would fail the checks after reset.
    std::optional<PublicKey> original(pub);
    PublicKey copy = *original;
    original.reset();
    EXPECT_EQ(copy, pub);
    EXPECT_EQ(encode(copy), encode(pub));
  }
}


// What the slot decoder must answer for `slot`, told by OpenSSL's own DER reader and the slot's
// size and exponent checks: the error code, or the slot bytes a re-encoding of the key gives.
struct RsaVerdict {
  // Set exactly when the slot is refused, and then `reencoded` is empty. Equality thus means the
  // same error code, or acceptance with identical canonical bytes.
  std::optional<ZarvyErrorCode> error;
  Bytes reencoded;
  friend bool operator==(const RsaVerdict&, const RsaVerdict&) = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to describe both sides of a
  // failed comparison.
  friend void PrintTo(const RsaVerdict& v, std::ostream* os) {
    if (v.error) {
      *os << "error " << v.error->debug_name();
    } else {
      *os << "accepted, " << v.reencoded.size() << " bytes";
    }
  }
};

// Needs a slot of full size with type byte 0, 1 or 2: the byte picks how much is read, and
// anything other than 0 or 1 counts as 3072 bits.
RsaVerdict openssl_verdict(const Bytes& slot) {
  const size_t size = slot[0] == 0 ? 163 : slot[0] == 1 ? 295 : 423;
  // d2i_PublicKey advances this pointer past what it read, so it must not be the only handle on
  // the data. The length passed includes the zero padding, since bytes after the structure are not
  // an error to it.
  const uint8_t* p = slot.data() + 1;
  EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(size - 1));
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later call could
  // mistake them for its own.
  ERR_clear_error();
  if (k == nullptr) return {ZarvyErrorCode::RsaError, {}};
  RsaVerdict v;
  BIGNUM* e = nullptr;
  // Rounds up, so 1023 bits still give 128 bytes and pass, while a modulus whose top byte is zero
  // has at most 1016 bits, gives 127 and is refused.
  const size_t len = (static_cast<size_t>(EVP_PKEY_get_bits(k)) + 7) / 8;
  // The length test comes first, so on a mismatch `e` is never fetched and stays null. Requiring
  // an odd exponent also rules out 0.
  if (len != (size == 163 ? 128u : size == 295 ? 256u : 384u) ||
      EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) != 1 || !BN_is_odd(e) || BN_is_one(e)) {
    v.error = ZarvyErrorCode::InvalidFormat;
  } else {
    v.reencoded.assign(1, slot[0]);
    // With a null output i2d_PublicKey only returns the length; the second call writes there and
    // advances `out`. Writing the key afresh, not copying the slot, gives the canonical form even
    // when the input had stray bytes after the structure.
    const int n = i2d_PublicKey(k, nullptr);
    v.reencoded.resize(1 + static_cast<size_t>(n));
    uint8_t* out = v.reencoded.data() + 1;
    i2d_PublicKey(k, &out);
    v.reencoded.resize(size, 0);
  }
  // The parameter call allocated `e` for the caller; BN_free accepts the null left by the early
  // exits.
  BN_free(e);
  EVP_PKEY_free(k);
  ERR_clear_error();
  return v;
}

RsaVerdict our_verdict(const Bytes& slot) {
  auto r = PublicKey::raw_decode(slot);
  if (!r.has_value()) return {r.error().code(), {}};
  return {std::nullopt, encode(r->first)};
}

// The slot decoder reads well-formed keys on its own and everything else through OpenSSL; either
// way it must accept exactly what OpenSSL's reader with the slot checks accepts, and keep the
// key that reader sees.
TEST(PublicKeyTest, RsaSlotAcceptsExactlyWhatOpenSslReads) {
  log::ScopedCapture capture;
  const Bytes d = fixed_rsa_public_der(1024);  // 30 81 89 02 81 81 00 <128 bytes> 02 03 01 00 01
  ASSERT_EQ(d.size(), 140u);
  // Skips the 7 header bytes and the 5-byte exponent, leaving the 128 modulus bytes without their
  // leading zero. The size assertion above keeps these offsets valid.
  const Bytes n(d.begin() + 7, d.end() - 5);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  // SEQUENCE { INTEGER n, <e TLV> } with minimal lengths around a given exponent encoding.
  auto with_e = [&](const Bytes& e_tlv) {
    // The body is 132 bytes plus the exponent encoding: 135, or 0x87, for a one-byte exponent. It
    // stays between 128 and 255 for the cases here, so the single length byte after 0x81 is both
    // enough and minimal.
    Bytes body = cat({{0x02, 0x81, 0x81, 0x00}, n, e_tlv});
    return cat({{0x30, 0x81, static_cast<uint8_t>(body.size())}, body});
  };
  auto slot = [](uint8_t type, const Bytes& der) {
    Bytes b{type};
    b.insert(b.end(), der.begin(), der.end());
    b.resize(type == 0 ? 163 : type == 1 ? 295 : 423, 0);
    return b;
  };
  // Takes the bytes by value, so `d` stays intact for the other cases. In `d`, index 2 is the
  // sequence length, 3 the first integer's tag and 7 the top modulus byte.
  auto set = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  // No expected result is listed: each case is judged by openssl_verdict, so a new row needs only
  // its bytes.
  const std::pair<const char*, Bytes> cases[] = {
      {"canonical", d},
      {"non-zero bytes after the structure", cat({d, {0x55, 0x66}})},
      {"e = 3", with_e({0x02, 0x01, 0x03})},
      {"e of three bytes", with_e({0x02, 0x03, 0x7F, 0xFF, 0xFF})},
      {"e = 1", with_e({0x02, 0x01, 0x01})},
      {"e even", with_e({0x02, 0x01, 0x02})},
      {"e = 0", with_e({0x02, 0x01, 0x00})},
      {"e empty", with_e({0x02, 0x00})},
      {"e with a needless zero byte", with_e({0x02, 0x04, 0x00, 0x01, 0x00, 0x01})},
      {"e negative", with_e({0x02, 0x01, 0x81})},
      {"e length in long form", with_e({0x02, 0x81, 0x03, 0x01, 0x00, 0x01})},
      {"e missing", with_e({})},
      {"a third integer", with_e({0x02, 0x03, 0x01, 0x00, 0x01, 0x02, 0x01, 0x01})},
      {"sequence length non-minimal", cat({{0x30, 0x82, 0x00, 0x89}, Bytes(d.begin() + 3, d.end())})},
      {"sequence length indefinite", cat({{0x30, 0x80}, Bytes(d.begin() + 3, d.end()), {0x00, 0x00}})},
      {"sequence length one too long", set(d, 2, 0x8A)},
      {"sequence length one too short", set(d, 2, 0x88)},
      {"set, not sequence", set(d, 0, 0x31)},
      {"integer tag constructed", set(d, 3, 0x22)},
      {"n with two leading zeros", cat({{0x30, 0x81, 0x8A, 0x02, 0x81, 0x82, 0x00, 0x00}, n, {0x02, 0x03, 0x01, 0x00, 0x01}})},
      {"n without its sign byte", cat({{0x30, 0x81, 0x88, 0x02, 0x81, 0x80}, n, {0x02, 0x03, 0x01, 0x00, 0x01}})},
      {"n of 1023 bits", set(d, 7, 0x7F)},
      {"n of 1013 bits", set(d, 7, 0x00)},
      {"n = 0", {0x30, 0x08, 0x02, 0x01, 0x00, 0x02, 0x03, 0x01, 0x00, 0x01}},
      {"not der at all", Bytes(162, 0xFF)},
  };
  for (const auto& [name, der] : cases) {
    const Bytes s = slot(0, der);
    EXPECT_EQ(our_verdict(s), openssl_verdict(s)) << name;
  }
  // The same key in the wrong slot size, and the larger fixed keys in theirs.
  EXPECT_EQ(our_verdict(slot(1, d)).error, ZarvyErrorCode::InvalidFormat);
  for (uint32_t bits : {2048u, 3072u}) {
    const Bytes s = slot(bits == 2048 ? 1 : 2, fixed_rsa_public_der(bits));
    EXPECT_EQ(our_verdict(s), openssl_verdict(s)) << bits;
    // Agreement alone would also hold if both sides refused the key, so acceptance is checked
    // separately.
    EXPECT_FALSE(our_verdict(s).error.has_value()) << bits;
  }

  // Random damage to the DER's header and tail, where every length and tag lives.
  std::mt19937 rng(20240611);
  const Bytes base = slot(0, d);
  // The fixed seed gives the same 3000 cases on every run, so the case number in a failure is
  // enough to reproduce it.
  for (int i = 0; i < 3000; ++i) {
    Bytes s = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      // Slot offsets are DER offsets plus one. The first range, 1 to 8, covers the header and the
      // top modulus byte; the second, 135 to 142, covers the last modulus byte, the exponent and
      // two padding bytes. Byte 0 is left alone, so the slot size never changes.
      const size_t at = rng() % 2 == 0 ? 1 + rng() % 8 : 1 + 134 + rng() % 8;
      // About one edit in four flips a single bit, giving near misses such as a length off by one;
      // the others store a random byte.
      s[at] = static_cast<uint8_t>(rng() % 4 == 0 ? s[at] ^ (1u << (rng() % 8)) : rng());
    }
    ASSERT_EQ(our_verdict(s), openssl_verdict(s)) << "case " << i;
  }
}

// At file scope because the observer lambda that increments it captures nothing. The counts
// expected below are running totals.
std::atomic<int> g_parses{0};

// A decoded RSA key builds its OpenSSL key on first use; decoded keys, their copies and keys
// used from several threads at once all verify and encrypt.
TEST(PublicKeyTest, DecodedRsaKeyVerifiesAndEncrypts) {
  const PrivateKey priv = fixed_rsa_key(1024);
  const Bytes data{1, 2, 3};
  auto sig = priv.sign(data, SignatureSource::ref_index(0));
  ASSERT_TRUE(sig.has_value());
  auto decoded = PublicKey::raw_decode(encode(priv.public_key()));
  ASSERT_TRUE(decoded.has_value());
  // Copied before any use, so it and `decoded` each have to build their own OpenSSL key.
  const PublicKey copy = decoded->first;
  EXPECT_TRUE(copy.verify(data, *sig));
  EXPECT_FALSE(copy.verify(Bytes{9}, *sig));
  auto cipher = decoded->first.encrypt_data(data);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(priv.decrypt_data(*cipher).value_or(Bytes{}), data);

  // Decoded again so that no OpenSSL key exists yet and the threads below race to build it.
  auto fresh = PublicKey::raw_decode(encode(priv.public_key()));
  ASSERT_TRUE(fresh.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (fresh->first.verify(data, *sig)) ++good;
    });
  }
  // The threads hold references to locals of this test, so they must finish before those go away
  // and before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_NE(fresh->first.rsa_pkey(), nullptr);

  // Copies of a key in use share its OpenSSL key: a description passed from a decoder to a cache
  // to a builder builds it once, not once per copy, and a copy outlives the original. A copy made
  // before the first use builds its own.
  auto unused = PublicKey::raw_decode(encode(priv.public_key()));
  ASSERT_TRUE(unused.has_value());
  // Installed after the decode and before the first use, so the count covers the builds made
  // below.
  set_key_op_observer([](KeyOp op, const PublicKey*, const PrivateKey*) {
    if (op == KeyOp::ParseRsa) ++g_parses;
  });
  // Held by pointer so that it can be destroyed before its copies are used.
  auto original = std::make_unique<PublicKey>(unused->first);
  const PublicKey copied_before = *original;
  EXPECT_TRUE(original->verify(data, *sig));
  EXPECT_EQ(g_parses.load(), 1);
  const PublicKey copied_after = *original;
  // Default-constructed first so that copy assignment runs; a declaration with an initialiser
  // would use the copy constructor again.
  PublicKey assigned;
  assigned = *original;
  original.reset();
  EXPECT_TRUE(copied_after.verify(data, *sig));
  EXPECT_TRUE(assigned.encrypt_data(data).has_value());
  // Still 1: `copied_after` and `assigned` both took the key built by the original's verify.
  // `copied_before` had nothing to share and raises the count to 2.
  EXPECT_EQ(g_parses.load(), 1);
  EXPECT_TRUE(copied_before.verify(data, *sig));
  EXPECT_EQ(g_parses.load(), 2);
  // Removes the observer so that later tests are not counted. The checks since it was set are
  // EXPECTs, which do not return early and skip this.
  set_key_op_observer(nullptr);
}

}  // namespace
}  // namespace vesk_base
