/*
 * Checks the SHA-256 engine against known digests, against hash_data for many lengths and splits,
 * and against its own portable routine. Two further concerns are the state left between calls,
 * which callers may read through engine(), and the agreement of the compression paths. Digests are
 * compared either as hex text or as HashValue.
 */
#include "vesk_base/crypto/sha2.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vesk_base/crypto/hash.h"

namespace vesk_base {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string hex(const std::array<uint8_t, 32>& d) { return HashValue(d).to_string(); }

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.input(bytes_of(data));
  return hex(std::move(h).fixed_result());
}

TEST(Sha256Test, PublishedVectors) {
  struct Case {
    std::string data;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.data), c.digest) << c.data.size();
}

// Every length around the block and padding boundaries, fed whole and in uneven pieces, agrees
// with the library digest.
TEST(Sha256Test, AnyLengthAndAnySplitMatchesLibraryDigest) {
  std::vector<uint8_t> data(300);
  // 131 is odd, so the pattern repeats only after 256 bytes and the bytes within a block all
  // differ; a lost or misplaced piece changes the input.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t len = 0; len <= data.size(); ++len) {
    const auto expect = hash_data(std::span(data).first(len));
    // The sizes sit on either side of the padding and block limits. len + 1 feeds everything in
    // one write and stays above zero when len is 0, so the loop step is never zero.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, len + 1}) {
      Sha256 h;
      for (size_t off = 0; off < len; off += piece) {
        EXPECT_EQ(h.write(std::span(data).subspan(off, std::min(piece, len - off))),
                  std::min(piece, len - off));
      }
      ASSERT_EQ(HashValue(std::move(h).fixed_result()), expect) << "len " << len << " piece " << piece;
    }
  }
}

TEST(Sha256Test, StateBetweenCallsHoldsPartialBlockAndBitCount) {
  Sha256 h;
  std::vector<uint8_t> data(70, 0x61);
  h.input(data);
  EXPECT_EQ(h.engine().bit_count, 70u * 8);
  // Of the 70 bytes, 64 are compressed at once and 6 wait in the buffer.
  EXPECT_EQ(h.engine().buffer_len, 6u);
  h.engine().finish();
  EXPECT_EQ(h.engine().buffer_len, 0u);
  EXPECT_NE(h.engine().state, Engine256::kInitialState);
}

TEST(Sha256Test, CompressionPathsAgree) {
  std::vector<uint8_t> blocks(64 * 5);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(i ^ (i >> 3));
  auto a = Engine256::kInitialState;
  auto b = Engine256::kInitialState;
  // One side chains five single-block calls and the other takes all five blocks in one call, so
  // carrying the state between blocks is tested too. Without the SHA instructions both sides run
  // the portable routine.
  for (size_t i = 0; i < 5; ++i) compress256(a, blocks.data() + 64 * i);
  crypto_internal::compress_portable(b, blocks.data(), 5);
  EXPECT_EQ(a, b) << "cpu extensions: " << sha256_uses_cpu_extensions();
}

}  // namespace
}  // namespace vesk_base
