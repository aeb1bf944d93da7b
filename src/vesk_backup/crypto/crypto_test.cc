/*
 * Pins the key derivation to fixed hex values and drives the device id check through one success
 * and a table of failures. Both tests start from the same fixed id, and a local helper encrypts
 * chosen bytes into the form the check expects. A last test covers the password wrapper, whose
 * text must come out of as_str but not out of its printed forms.
 */
#include "vesk_backup/crypto/crypto.h"

#include <gtest/gtest.h>

#include "vesk_backup/crypto/pw.h"
#include "vesk_base/base/base58.h"
#include "vesk_base/base/hex.h"

namespace vesk_backup {
namespace {

using vesk_base::AesKey;
using vesk_base::ObjectId;
using vesk_base::ZarvyErrorCode;

ObjectId counting_id() {
  ObjectId::Array b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return ObjectId(b);
}

// Takes plaintext of any length, so a test can also encrypt an id of the wrong size. The buffer
// gets its padded size first because encryption works in place.
std::string en_device_id(const AesKey& key, vesk_base::ByteSpan plain) {
  vesk_base::Bytes buf(AesKey::padded_len(plain.size()));
  std::copy(plain.begin(), plain.end(), buf.begin());
  auto n = key.inplace_encrypt(buf, plain.size());
  buf.resize(*n);
  return vesk_base::base58_encode(buf);
}

TEST(AesKeyHelper, DerivesTheKeyOfTheTable) {
  const ObjectId id = counting_id();
  // Pins the salt text, so a change in the Base58 form shows here and not just as a different key.
  ASSERT_EQ(id.to_string(), "1thX6LZfHDZZKUs92febYZhYRcXddmzfzF2NvTkPNE");
  const AesKey key = AesKeyHelper::gen("secret", id);
  EXPECT_EQ(key.to_hex(), "e21becbad7948c270e83cf52b0857e3b03218d136215743c0fa647137a86ab18"
                          "31d3195d4eda82446e9c81d51b49c356");
  EXPECT_EQ(AesKeyHelper::gen("", id).to_hex().substr(0, 8), "041d1073");
  EXPECT_EQ(AesKeyHelper::gen("secret", id), key);
  ObjectId::Array other = id.as_array();
  // Flips one bit, 31 to 30 in the last byte, to show that the id takes part in the derivation.
  other[31] ^= 1;
  EXPECT_NE(AesKeyHelper::gen("secret", ObjectId(other)), key);
}

TEST(AesKeyHelper, ChecksThePasswordAgainstTheEncryptedDeviceId) {
  const ObjectId id = counting_id();
  const AesKey key = AesKeyHelper::gen("secret", id);
  const std::string good = en_device_id(key, id.as_slice());
  EXPECT_TRUE(AesKeyHelper::verify_device_id(key, id, good).has_value());

  struct Case {
    const char* what;
    AesKey key;
    std::string en;
    ZarvyErrorCode code;
    const char* prefix;
  };
  const vesk_base::Bytes short_id(id.as_slice().begin(), id.as_slice().begin() + 31);
  vesk_base::Bytes long_id(id.as_slice().begin(), id.as_slice().end());
  // The first 32 bytes still equal the id, so only the size comparison can refuse this one.
  long_id.push_back(0);
  // A wrong key may fail in decryption or give other bytes, so that row accepts any message.
  // "0OIl" consists of the four alphanumerics Base58 leaves out, and 20 bytes is no multiple of
  // the 16-byte AES block.
  const Case cases[] = {
      {"wrong password", AesKeyHelper::gen("Unmatch", id), good, ZarvyErrorCode::Unmatch, ""},
      {"not Base58", key, "0OIl", ZarvyErrorCode::InvalidFormat, "convert base58 str to device_id buf failed, str="},
      {"not whole blocks", key, vesk_base::base58_encode(vesk_base::Bytes(20, 7)), ZarvyErrorCode::Unmatch,
       "decrypt device_id buf failed, str="},
      {"31 bytes", key, en_device_id(key, short_id), ZarvyErrorCode::Unmatch,
       "decrypt device_id to buf but unmatched!, except=[0, 1, 2,"},
      {"33 bytes", key, en_device_id(key, long_id), ZarvyErrorCode::Unmatch,
       "decrypt device_id to buf but unmatched!, except=[0, 1, 2,"},
      {"empty", key, "", ZarvyErrorCode::Unmatch, "decrypt device_id"},
  };
  for (const Case& c : cases) {
    auto r = AesKeyHelper::verify_device_id(c.key, id, c.en);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    // rfind from position 0 can match only at the start, which makes this a prefix test; an empty
    // prefix matches too.
    EXPECT_EQ(r.error().msg().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error().msg();
  }
}

TEST(ProtectedPassword, NeverShowsItsText) {
  const auto pw = ProtectedPassword::from_str("hunter2");
  EXPECT_EQ(pw.as_str(), "hunter2");
  EXPECT_EQ(fmt::format("{}", pw), "[Protected Password]");
  EXPECT_EQ(pw.debug_string(), "[Protected Password]");
  EXPECT_EQ(ProtectedPassword::from_str("").as_str(), "");
}

}  // namespace
}  // namespace vesk_backup
