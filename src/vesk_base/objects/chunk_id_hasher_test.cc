#include "vesk_base/objects/chunk_id_hasher.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vesk_base {
namespace {

// Fed in parts, the hasher gives the one-shot id: parts of one byte, of a piece and a byte, split
// inside and at the edges of SHA-256's 64-byte blocks, over sizes around a piece and several MiB.
TEST(ChunkIdHasherTest, AgreesWithOneShotOverAnySplit) {
  Bytes data(5 * 1024 * 1024 + 3);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1416}, size_t{1417}, size_t{1416 * 3 + 1}, data.size()}) {
    const ByteSpan all = ByteSpan(data).first(size);
    const ChunkId want = *ChunkId::calculate_sync(all);
    for (size_t part : {size_t{1}, size_t{7}, size_t{64}, size_t{65}, size_t{1416}, size_t{1417}, size_t{1} << 20}) {
      if (part == 1 && size > 100000) continue;  // a byte at a time over MiB says nothing more
      ChunkIdHasher h;
      for (size_t at = 0; at < size; at += part) h.update(all.subspan(at, std::min(part, size - at)));
      EXPECT_EQ(h.len(), size);
      EXPECT_EQ(h.result(), want) << "size " << size << " part " << part;
    }
    for (size_t cut : {size_t{0}, size / 3, size}) {
      ChunkIdHasher h;
      h.update(all.first(cut));
      EXPECT_EQ(h.result(), *ChunkId::calculate_sync(all.first(cut))) << "a result midway";
      h.update(all.subspan(cut));
      EXPECT_EQ(h.result(), want) << "size " << size << " cut " << cut << ", and the hasher went on";
    }
  }
}

}  // namespace
}  // namespace vesk_base
