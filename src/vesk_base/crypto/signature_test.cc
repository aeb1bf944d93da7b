/*
 * Exercises signing, verification and the binary form of signatures on fixed keys, so each
 * expected byte and verdict can be written down. The signing tests draw on one shared key list
 * whose order they index by position. The encoding tests instead build a signature from made-up
 * bytes, which need not verify, and check header bits, offsets and lengths. Encoding goes through
 * one helper that holds the measured size to the written size, and the decode failures are made by
 * cutting or altering one good encoding.
 */
#include "vesk_base/crypto/signature.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/signer_util.h"
#include "vesk_base/crypto/testing/test_keys.h"
#include "vesk_base/crypto/verifier_util.h"

namespace vesk_base {
namespace {

using testing::fixed_rsa_key;
using testing::fixed_secp256k1_key;

const Bytes kData{'o', 'b', 'j', 'e', 'c', 't'};
// Must lie before the present on the signature clock, since two tests expect freshly stamped
// signatures to be later than this.
constexpr uint64_t kTime = 13300000000000000ull;

// Measures first and gives the encoder exactly that much room. An empty tail then proves that the
// measure and the written length agree; a measure too large would leave a rest.
Bytes encode(const Signature& s) {
  auto n = s.raw_measure();
  EXPECT_TRUE(n.has_value());
  Bytes out(n.value_or(0));
  auto tail = s.raw_encode(out);
  EXPECT_TRUE(tail.has_value() && tail->empty());
  return out;
}

// Every byte is recognisable by its position: the time encodes as 1 to 8 and the signature bytes
// count from 0 to 63, so a shifted or swapped field shows up in a comparison. The dereference of
// make holds because 64 bytes is the exact Ecc length.
Signature ecc_signature(SignatureSource source, uint8_t key_index) {
  Bytes sig(64);
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(i);
  return Signature(std::move(source), key_index, 0x0102030405060708ull, *SignData::make(SignData::Kind::Ecc, sig));
}

ObjectId id_of(uint8_t fill) {
  ObjectId::Array a;
  a.fill(fill);
  return ObjectId(a);
}

// The order matters, as tests pick keys by index: 0 to 2 are RSA with 1024, 2048 and 3072 bits, 3
// and 4 are secp256k1 with the scalars 7 and 8. Two keys of one kind let a test tell a wrong key
// from a wrong kind.
struct Keys {
  std::vector<PrivateKey> keys;
  Keys() {
    for (uint32_t bits : {1024u, 2048u, 3072u}) keys.push_back(fixed_rsa_key(bits));
    keys.push_back(fixed_secp256k1_key(7));
    keys.push_back(fixed_secp256k1_key(8));
  }
};
// Built on the first call and then shared by the tests, so the key files are read and decoded
// once.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Every key kind signs into its own SignData kind and verifies its own signature; no other
// key, of any kind, accepts it, and a change of data or time breaks it.
TEST(SignatureTest, SignAndVerifyAcrossKeyKinds) {
  // Has to be in place before the first verify, because the log check at the end reads what the
  // loops below caused.
  log::ScopedCapture capture;
  // Runs parallel to the key list: entry i is the kind that key i must sign into.
  const SignData::Kind kinds[] = {SignData::Kind::Rsa1024, SignData::Kind::Rsa2048, SignData::Kind::Rsa3072,
                                  SignData::Kind::Ecc, SignData::Kind::Ecc};
  const auto& all = keys().keys;
  for (size_t i = 0; i < all.size(); ++i) {
    auto sig = all[i].sign_at(kData, SignatureSource::ref_index(1), kTime);
    ASSERT_TRUE(sig.has_value()) << i;
    EXPECT_EQ(sig->sign.kind(), kinds[i]);
    EXPECT_EQ(sig->sign_time, kTime);
    EXPECT_EQ(sig->sign_key_index, 0);
    EXPECT_EQ(sig->sign_source, SignatureSource::ref_index(1));
    for (size_t j = 0; j < all.size(); ++j) {
      // True only where signer and verifier are the same key, 5 of the 25 pairs. Pairs 3 and 4
      // share the Ecc kind, so there the refusal must come from the key itself.
      EXPECT_EQ(all[j].public_key().verify(kData, *sig), i == j) << "signer " << i << " verifier " << j;
    }
    PublicKey pub = all[i].public_key();
    Bytes flipped = kData;
    flipped[0] ^= 1;
    EXPECT_FALSE(pub.verify(flipped, *sig)) << i;
    // Only the time differs while the signature bytes stay, so the hash over data and time no
    // longer matches.
    Signature later = *sig;
    later.sign_time += 1;
    EXPECT_FALSE(pub.verify(kData, later)) << i;
    // Signed again a microsecond later, the bytes differ and both verify.
    auto again = all[i].sign_at(kData, SignatureSource::ref_index(1), kTime + 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->sign, sig->sign);
    EXPECT_TRUE(pub.verify(kData, *again));
  }
  // A secp256k1 key handed an RSA signature logs why it answered false.
  EXPECT_FALSE(capture.sink().messages(log::Level::Error, "vesk_base::crypto::public_key").empty());
  // The first such message comes from signer 0 and verifier 3, so this also requires that the RSA
  // mismatches before it log no error under this target.
  EXPECT_TRUE(capture.sink()
                  .messages(log::Level::Error, "vesk_base::crypto::public_key")
                  .front()
                  .starts_with("parse secp256k1 signature error: "));
}

TEST(SignatureTest, SignUsesTheCurrentTime) {
  const PrivateKey& key = keys().keys[3];
  auto sig = key.sign(kData, SignatureSource::ref_index(0));
  ASSERT_TRUE(sig.has_value());
  EXPECT_GT(sig->sign_time, kTime);
  EXPECT_TRUE(key.public_key().verify(kData, *sig));
}

// Both S forms of one ECDSA signature are valid; signers elsewhere need not emit low S.
TEST(SignatureTest, Secp256k1AcceptsHighS) {
  const PrivateKey& key = keys().keys[3];
  auto sig = key.sign_at(kData, SignatureSource::ref_index(0), kTime);
  ASSERT_TRUE(sig.has_value());
  // Starts as null so that BN_hex2bn allocates the number; the value is the order of the secp256k1
  // group.
  BIGNUM* n = nullptr;
  ASSERT_TRUE(BN_hex2bn(&n, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"));
  // The 64 bytes are R followed by S, so S begins at offset 32.
  BIGNUM* s = BN_bin2bn(sig->sign.bytes().data() + 32, 32, nullptr);
  BIGNUM* high = BN_new();
  // For a valid (R, S), the pair (R, n - S) verifies under the same key and data.
  ASSERT_TRUE(BN_sub(high, n, s));
  Signature flipped = *sig;
  // The padded form writes exactly 32 bytes with leading zeros; a shorter number would otherwise
  // land at the wrong offset. R is left as it was.
  ASSERT_EQ(BN_bn2binpad(high, flipped.sign.mut_bytes().data() + 32, 32), 32);
  BN_free(n);
  BN_free(s);
  BN_free(high);
  EXPECT_NE(flipped.sign, sig->sign);
  EXPECT_TRUE(key.public_key().verify(kData, flipped));
}

TEST(SignatureTest, EncodedForms) {
  // RefIndex 3, key index 1, Ecc: 75 bytes.
  Bytes ref = encode(ecc_signature(SignatureSource::ref_index(3), 1));
  ASSERT_EQ(ref.size(), 75u);
  // The header holds the source code in its low two bits and the key index above them: 1 << 2 | 0
  // gives 0x04. Then come the reference index, the big-endian time and the kind byte 5, which puts
  // the signature at offset 11.
  Bytes head{0x04, 3, 1, 2, 3, 4, 5, 6, 7, 8, 5};
  EXPECT_EQ(Bytes(ref.begin(), ref.begin() + 11), head);
  EXPECT_EQ(ref[11], 0);
  EXPECT_EQ(ref[74], 63);

  // Object with owner, key index 2: header 0x09 and a 65-byte link.
  Signature obj = ecc_signature(SignatureSource::object(ObjectLink{id_of(0xA1), id_of(0xB2)}), 2);
  Bytes ob = encode(obj);
  ASSERT_EQ(ob.size(), 1u + 65 + 8 + 1 + 64);
  // Key index 2 and source code 1 give 2 << 2 | 1 = 0x09. The link is 32 bytes of the first id, a
  // byte 1 at offset 33, and the second id from offset 34.
  EXPECT_EQ(ob[0], 0x09);
  EXPECT_EQ(ob[1], 0xA1);
  EXPECT_EQ(ob[33], 1);
  EXPECT_EQ(ob[34], 0xB2);
  auto ob_back = Signature::raw_decode(ob);
  ASSERT_TRUE(ob_back.has_value());
  EXPECT_EQ(ob_back->first, obj);

  // A key source keeps no key index.
  Signature key_sig = ecc_signature(SignatureSource::key(PublicKeyValue(fixed_secp256k1_key(1).public_key())), 5);
  Bytes kb = encode(key_sig);
  ASSERT_EQ(kb.size(), 1u + 35 + 8 + 1 + 64);
  // Source code 2 alone: the key index 5 set above is dropped, where keeping it would give 0x16.
  EXPECT_EQ(kb[0], 2);
  auto kb_back = Signature::raw_decode(kb);
  ASSERT_TRUE(kb_back.has_value());
  EXPECT_EQ(kb_back->first.sign_key_index, 0);
  EXPECT_EQ(kb_back->first.sign_source, key_sig.sign_source);
  // An index another writer put in a key source's header is read (0x16: index 5), but our
  // writer puts none there: the value writes back to header 2, which reads as index 0, and
  // that second encoding is stable.
  Bytes odd = kb;
  odd[0] = 0x16;
  auto odd_back = Signature::raw_decode(odd);
  ASSERT_TRUE(odd_back.has_value());
  EXPECT_EQ(odd_back->first.sign_key_index, 5);
  EXPECT_EQ(odd_back->first.sign_source, key_sig.sign_source);
  EXPECT_EQ(encode(odd_back->first), kb);
  auto again = Signature::raw_decode(kb);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->first.sign_key_index, 0);
  EXPECT_EQ(encode(again->first), kb);

  // Only six bits of the key index travel.
  EXPECT_EQ(encode(ecc_signature(SignatureSource::ref_index(3), 64)),
            encode(ecc_signature(SignatureSource::ref_index(3), 0)));

  // An RSA signature round-trips with its full length.
  auto rsa = keys().keys[1].sign_at(kData, SignatureSource::ref_index(9), kTime);
  ASSERT_TRUE(rsa.has_value());
  Bytes rb = encode(*rsa);
  EXPECT_EQ(rb.size(), 1u + 1 + 8 + 1 + 256);
  // The kind byte follows header, index and time, at offset 1 + 1 + 8 = 10.
  EXPECT_EQ(rb[10], 1);
  auto rb_back = Signature::raw_decode(rb);
  ASSERT_TRUE(rb_back.has_value());
  EXPECT_EQ(rb_back->first, *rsa);
  EXPECT_TRUE(keys().keys[1].public_key().verify(kData, rb_back->first));

  // One byte less than the 75 this signature needs; the error must name both sizes.
  Bytes small(74);
  auto e = ecc_signature(SignatureSource::ref_index(3), 1).raw_encode(small);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode Signature buf, except=75, got=74");
}

TEST(SignatureTest, DecodeFailures) {
  Bytes good = encode(ecc_signature(SignatureSource::ref_index(3), 1));
  // The layout behind the cuts is header at 0, reference index at 1, time at 2 to 9, kind at 10
  // and signature at 11 to 74. So cut(9) leaves 7 of the 8 time bytes, and cut(74) leaves 63 of
  // the 64 signature bytes.
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)); };
  auto with_kind = [&](uint8_t kind) {
    Bytes b = good;
    b[10] = kind;
    return b;
  };
  Bytes rsa2048_short = with_kind(1);  // 64 bytes follow where 256 are needed
  struct Case {
    const char* name;
    Bytes bytes;
    ZarvyErrorCode code;
    const char* msg;
  };
  // Code and text are both compared, so a change of wording in the decoder breaks this table. The
  // kinds 3, 4 and 6 are the values beside the valid 0, 1, 2 and 5.
  const Case cases[] = {
      {"empty", {}, ZarvyErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"no ref index", cut(1), ZarvyErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"source 3", Bytes{0x03, 0, 0}, ZarvyErrorCode::Unknown, "invalid signature type"},
      {"short time", cut(9), ZarvyErrorCode::OutOfLimit, "not enough buffer for u64"},
      {"no kind", cut(10), ZarvyErrorCode::OutOfLimit, "not enough buffer for u8"},
      {"kind 3", with_kind(3), ZarvyErrorCode::NotMatch, "Invalid Signature KeyType:3"},
      {"kind 4", with_kind(4), ZarvyErrorCode::NotMatch, "Invalid Signature KeyType:4"},
      {"kind 6", with_kind(6), ZarvyErrorCode::NotMatch, "Invalid Signature KeyType:6"},
      {"short ecc", cut(74), ZarvyErrorCode::OutOfLimit, "not enough buffer for secp256k1 signature"},
      {"short rsa2048", rsa2048_short, ZarvyErrorCode::OutOfLimit, "not enough buffer for rsa2048 signature"},
  };
  for (const Case& c : cases) {
    auto r = Signature::raw_decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().msg(), c.msg) << c.name;
  }
}

TEST(SignatureTest, DefaultAndDebugForms) {
  Signature d;
  EXPECT_EQ(d.sign_source, SignatureSource::ref_index(0));
  EXPECT_EQ(d.sign.kind(), SignData::Kind::Rsa1024);
  EXPECT_EQ(d.sign.bytes().size(), 128u);
  EXPECT_GT(d.sign_time, kTime);
  // Compared only up to the time, which comes from the clock and differs on each run.
  EXPECT_TRUE(d.debug_string().starts_with("Signature { sign_source: RefIndex(0), sign_key_index: 0, sign_time: "));
  EXPECT_EQ(fixed_secp256k1_key(1).debug_string(), "Secp256k1");
}

TEST(SignatureTest, SignerAndVerifierInterfaces) {
  const PrivateKey& key = keys().keys[0];
  RsaCPUObjectSigner signer(key.public_key(), key);
  // Signing and verifying go through references to the base classes, so the virtual calls are what
  // is tested.
  const Signer& as_signer = signer;
  auto sig = as_signer.sign(kData, SignatureSource::ref_index(2));
  ASSERT_TRUE(sig.has_value());
  RsaCPUObjectVerifier verifier(key.public_key());
  const Verifier& as_verifier = verifier;
  EXPECT_TRUE(as_verifier.verify(kData, *sig));
  EXPECT_FALSE(RsaCPUObjectVerifier(keys().keys[1].public_key()).verify(kData, *sig));
}

}  // namespace
}  // namespace vesk_base
