#include "vesk_base/crypto/aes.h"
#include "vesk_base/crypto/aes_cbc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "vesk_base/base/log.h"

namespace vesk_base {
namespace {

Bytes from_hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(ByteSpan b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 0xF]);
  }
  return s;
}

AesKey counting_key() {
  AesKey::Array a;
  std::iota(a.begin(), a.end(), uint8_t{0});
  return AesKey(a);
}

TEST(AesKeyTest, PaddedLen) {
  const std::pair<size_t, size_t> cases[] = {{0, 16}, {15, 16}, {16, 32}, {31, 32}, {1472, 1488}};
  for (auto [len, padded] : cases) EXPECT_EQ(AesKey::padded_len(len), padded) << len;
}

// The first block of NIST SP 800-38A's CBC-AES256 example; the padding block follows it.
TEST(AesKeyTest, MatchesPublishedCbcVector) {
  Bytes kv = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
                      "000102030405060708090a0b0c0d0e0f");
  auto key = AesKey::from_bytes(kv);
  ASSERT_TRUE(key.has_value());
  Bytes buf = from_hex("6bc1bee22e409f96e93d7e117393172a");
  buf.resize(32);
  auto n = key->inplace_encrypt(buf, 16);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 32u);
  EXPECT_EQ(to_hex(ByteSpan(buf).first(16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  auto m = key->inplace_decrypt(buf, 32);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, 16u);
  EXPECT_EQ(to_hex(ByteSpan(buf).first(16)), "6bc1bee22e409f96e93d7e117393172a");
}

TEST(AesKeyTest, RoundTripsInPlaceAtBlockEdges) {
  AesKey key = AesKey::random();
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 1472u, 65536u}) {
    Bytes plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    Bytes buf = plain;
    buf.resize(AesKey::padded_len(len));
    auto n = key.inplace_encrypt(buf, len);
    ASSERT_TRUE(n.has_value()) << len;
    EXPECT_EQ(*n, AesKey::padded_len(len));
    auto m = key.inplace_decrypt(buf, *n);
    ASSERT_TRUE(m.has_value()) << len;
    ASSERT_EQ(*m, len);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin())) << len;
  }
}

TEST(AesKeyTest, EncryptWithoutRoomFailsAndLeavesBufferAlone) {
  log::ScopedCapture capture;
  AesKey key = AesKey::random();
  Bytes buf(31, 0xAB);
  auto r = key.inplace_encrypt(buf, 16);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_NE(r.error().msg().find("AesKey::inplace_encrypt error, inout=31, in_len=16, "), std::string::npos);
  EXPECT_EQ(buf, Bytes(31, 0xAB));
  EXPECT_EQ(capture.sink().messages(log::Level::Error, "vesk_base::crypto::aes").size(), 1u);
  // A length beyond the buffer is refused too, not read past its end.
  EXPECT_FALSE(key.inplace_encrypt(buf, 40).has_value());
}

TEST(AesKeyTest, DecryptRefusesBadLengthsAndPadding) {
  AesKey key = AesKey::random();
  Bytes buf(64, 0);
  for (size_t len : {0u, 20u, 65u}) {
    auto r = key.inplace_decrypt(buf, len);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_NE(r.error().msg().find("AesKey::inplace_decrypt error, inout=64, in_len=" + std::to_string(len)),
              std::string::npos);
  }
  // Ciphertext under another key fails its padding check in all but rare cases; with a fixed
  // pair of keys the outcome is fixed.
  Bytes data(32, 0x11);
  ASSERT_TRUE(counting_key().inplace_encrypt(data, 16).has_value());
  AesKey::Array other{};
  other.fill(0x42);
  EXPECT_FALSE(AesKey(other).inplace_decrypt(data, 32).has_value());
}

TEST(AesKeyTest, EncryptCopiesThenEncrypts) {
  AesKey key = counting_key();
  Bytes in(20, 0x5A);
  Bytes out(32);
  auto n = key.encrypt(in, out, 20);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 32u);
  Bytes ref = in;
  ref.resize(32);
  ASSERT_TRUE(key.inplace_encrypt(ref, 20).has_value());
  EXPECT_EQ(out, ref);
  Bytes small(31);
  EXPECT_FALSE(key.encrypt(in, small, 20).has_value());
}

// The cipher made once gives AesKey's bytes for every message, each from the key's vector
// again: two messages in a row never chain into one another.
TEST(AesCbcCipherTest, SameBytesAsTheKeyMessageAfterMessage) {
  const AesKey key = counting_key();
  AesCbcCipher enc(key, AesCbcCipher::Direction::Encrypt);
  AesCbcCipher dec(key, AesCbcCipher::Direction::Decrypt);
  for (int round = 0; round < 2; ++round) {
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 2048u}) {
      Bytes plain(len);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
      Bytes ref = plain;
      ref.resize(AesKey::padded_len(len));
      ASSERT_TRUE(key.inplace_encrypt(ref, len).has_value());
      Bytes apart(ref.size() + 5, 0xEE);
      auto n = enc.encrypt(plain, apart);
      ASSERT_TRUE(n.has_value()) << len;
      EXPECT_EQ(Bytes(apart.begin(), apart.begin() + *n), ref) << len;
      EXPECT_EQ(apart.back(), 0xEE) << "nothing written past the ciphertext";
      Bytes same = plain;
      same.resize(ref.size());
      ASSERT_TRUE(enc.encrypt(ByteSpan(same).first(len), same).has_value()) << "in place, " << len;
      EXPECT_EQ(same, ref) << len;
      auto m = dec.inplace_decrypt(same, same.size());
      ASSERT_TRUE(m.has_value()) << len;
      EXPECT_EQ(Bytes(same.begin(), same.begin() + *m), plain) << len;
    }
  }
}

TEST(AesCbcCipherTest, RefusalsLeaveTheCipherUsable) {
  log::ScopedCapture capture;
  const AesKey key = counting_key();
  AesCbcCipher enc(key, AesCbcCipher::Direction::Encrypt);
  AesCbcCipher dec(key, AesCbcCipher::Direction::Decrypt);
  Bytes in(16, 1), small(31, 0xAB);
  auto r = enc.encrypt(in, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(small, Bytes(31, 0xAB));
  Bytes buf(64, 0);
  for (size_t len : {0u, 20u, 65u}) EXPECT_FALSE(dec.inplace_decrypt(buf, len).has_value()) << len;
  Bytes data(32);
  ASSERT_TRUE(enc.encrypt(in, data).has_value());
  Bytes bad = data;
  bad.back() ^= 0x01;
  EXPECT_FALSE(dec.inplace_decrypt(bad, 32).has_value()) << "padding that does not check";
  auto ok = dec.inplace_decrypt(data, 32);
  ASSERT_TRUE(ok.has_value()) << "a refused message leaves no state behind";
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), in);
}

// Expected values computed independently as SHA-256 over the key bytes (then the salt, low
// byte first), first 8 bytes, top bit cleared.
TEST(AesKeyTest, MixHashVectors) {
  AesKey key = counting_key();
  EXPECT_EQ(key.mix_hash().to_string(), "4dbdc2b2b62cb007");
  EXPECT_EQ(key.mix_hash(0).to_string(), "73c42f3a66924913");
  EXPECT_EQ(key.mix_hash(0x0102030405060708ull).to_string(), "1ca65667fd815e3b");
  AesKey::Array last = key.as_array();
  last[47] = 0x30;
  EXPECT_EQ(AesKey(last).mix_hash().to_string(), "197a31d13b1fd775");
  // This key's digest starts with 0x96: the top bit is cleared.
  AesKey::Array twos;
  twos.fill(2);
  EXPECT_EQ(AesKey(twos).mix_hash().to_string(), "16d967361e9407d5");
  for (int i = 0; i < 32; ++i) EXPECT_LT(AesKey::random().mix_hash().as_array()[0], 0x80);
}

TEST(AesKeyTest, CodecsAndLengthChecks) {
  log::ScopedCapture capture;
  AesKey key = counting_key();
  Bytes buf(50, 0xEE);
  auto tail = key.raw_encode(buf, std::nullopt);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 2u);
  auto back = AesKey::raw_decode(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, key);
  EXPECT_EQ(back->second.size(), 2u);

  auto short_dec = AesKey::raw_decode(ByteSpan(buf).first(47));
  ASSERT_FALSE(short_dec.has_value());
  EXPECT_EQ(short_dec.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(short_dec.error().msg(), "not enough buffer for decode AesKey, except=48, got=47");
  Bytes small(47);
  EXPECT_EQ(key.raw_encode(small, std::nullopt).error().msg(),
            "not enough buffer for encode AesKey, except=48, got=47");

  // Key bytes from a peer of any other length are refused, never half used.
  for (size_t len : {0u, 47u, 49u}) {
    auto r = AesKey::from_bytes(Bytes(len, 1));
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
  }

  KeyMixHash h = key.mix_hash();
  Bytes hb(8);
  ASSERT_TRUE(h.raw_encode(hb, std::nullopt).has_value());
  EXPECT_EQ(KeyMixHash::raw_decode(hb)->first, h);
  EXPECT_EQ(KeyMixHash::raw_decode(ByteSpan(hb).first(7)).error().msg(),
            "not enough buffer for decode KeyMixHash, except=8, got=7");
}

// A thread that used AES and ends among the exit handlers, after those registered later than
// its own (as a reader woken while the process exits does): the library's per-thread state is
// still freed when it ends, which the sanitizer build's leak check at exit sees.
TEST(AesKeyDeathTest, AThreadEndingAsTheProcessExitsLeavesNoLibraryState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> stop{false};
        static std::atomic<bool> used{false};
        static std::thread* worker = nullptr;
        // Registered before anything here uses the library, so it runs after the library's own.
        std::atexit([] {
          stop = true;
          worker->join();
        });
        worker = new std::thread([] {
          const AesKey key = AesKey::random();
          Bytes buf(64);
          (void)key.inplace_encrypt(buf, 40);
          buf[47] ^= 0x5A;
          (void)key.inplace_decrypt(buf, 48);  // bad padding: an error on this thread
          used = true;
          while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!used) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk_base
