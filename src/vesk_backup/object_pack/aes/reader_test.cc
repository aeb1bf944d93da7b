/*
 * Checks the two static decrypting functions on data the tests encrypt themselves, so no pack file
 * or inner reader is needed.
 */
#include "vesk_backup/object_pack/aes/reader.h"

#include <gtest/gtest.h>

#include "vesk_runtime/runtime.h"

namespace vesk_backup {
namespace {

using vesk_base::AesKey;
using vesk_base::Bytes;

Bytes encrypted(const AesKey& key, const std::string& plain) {
  // Encryption works in place, so the buffer needs room for the padding from the start: 16 bytes
  // for the 7 of "content".
  Bytes buf(AesKey::padded_len(plain.size()));
  std::copy(plain.begin(), plain.end(), buf.begin());
  buf.resize(*key.inplace_encrypt(buf, plain.size()));
  return buf;
}

TEST(AesObjectPackReader, DecryptsContentAndMetaEachOnItsOwn) {
  AesKey::Array bytes{};
  bytes.fill(7);
  const AesKey key(bytes);  // fixed keys: a wrong key's padding fails the same way every run
  auto r = vesk_runtime::block_on(AesObjectPackReader::decrypt_inner_file(
      key, ObjectPackInnerFile{ObjectPackInnerFileData(encrypted(key, "content")), encrypted(key, "m")}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->data.buffer(), Bytes({'c', 'o', 'n', 't', 'e', 'n', 't'}));
  EXPECT_EQ(*r->meta, Bytes({'m'}));

  // An empty plaintext still encrypts to a padding block, unlike the zero-byte ciphertext refused
  // below.
  auto no_meta = AesObjectPackReader::decrypt_buffers(key, encrypted(key, ""), std::nullopt);
  ASSERT_TRUE(no_meta.has_value());
  EXPECT_TRUE(no_meta->data.buffer()->empty());
  EXPECT_FALSE(no_meta->meta.has_value());

  // In turn: 20 bytes are no whole number of 16-byte blocks, an empty buffer has no padding, and
  // the last was encrypted under another key.
  for (Bytes bad : {Bytes(20, 1), Bytes(), encrypted(AesKey(), "other key")}) {
    auto failed = AesObjectPackReader::decrypt_buffers(key, bad, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), vesk_base::ZarvyErrorCode::OutOfLimit);
    EXPECT_EQ(failed.error().msg().rfind("AesKey::inplace_decrypt error, inout=", 0), 0u);
  }
  // Good content does not save an entry whose metadata fails.
  auto bad_meta = AesObjectPackReader::decrypt_buffers(key, encrypted(key, "x"), Bytes(17, 0));
  EXPECT_FALSE(bad_meta.has_value());
}

}  // namespace
}  // namespace vesk_backup
