/*
 * Checks the three chunk service records against bytes assembled by hand. The two requests are
 * encoded and compared with the joined ids, integers and data, and the answer is decoded from such
 * a joined buffer. Each record is also tried with a buffer one byte too short, which has to fail
 * with OutOfLimit.
 */
#include <gtest/gtest.h>

#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_chunk/chunk_get_req.h"
#include "vesk_chunk/chunk_set_req.h"
#include "vesk_chunk/chunk_set_resp.h"

namespace vesk_chunk {
namespace {

using vesk_base::ObjectId;

// A device id: first byte 0x44 (standard form, type Device), the rest `fill`.
DeviceId dev(uint8_t fill) {
  ObjectId::Array a;
  a.fill(fill);
  // Set after the fill, which would otherwise overwrite the type code and make try_from fail.
  a[0] = 0x44;
  return *DeviceId::try_from(ObjectId(a));
}

Bytes concat(std::initializer_list<vesk_base::ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ChunkRecords, GetReqIsTheThreeIdsThenValueAndFlag) {
  const ChunkId chunk = *ChunkId::calculate_sync(Bytes(1000, 7));
  const ChunkGetReq req = ChunkGetReq::sign(dev(1), dev(2), chunk, 0, 2);
  const Bytes got = *vesk_base::to_vec(req);
  ASSERT_EQ(got.size(), 105u);
  // The value 0 as eight bytes, then the flag 2.
  const Bytes tail{0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(got, concat({dev(1).as_slice(), dev(2).as_slice(), chunk.as_slice(), tail}));

  // The value is big-endian and signed.
  const Bytes neg = *vesk_base::to_vec(ChunkGetReq::sign(dev(1), dev(2), chunk, -2, 9));
  // The three 32-byte ids end at offset 96, where the value starts; -2 in two's complement is
  // seven ff bytes and fe.
  EXPECT_EQ(Bytes(neg.begin() + 96, neg.end()), (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 9}));

  // Room for the ids and the value (96 + 8), but not for the flag.
  Bytes shorter(104);
  EXPECT_EQ(req.raw_encode(shorter, std::nullopt).error().code(), ZarvyErrorCode::OutOfLimit);
}

TEST(ChunkRecords, SetReqCarriesItsLengthAndRefusesAShortBufferWritingNothing) {
  const Bytes data(1000, 0xab);
  const ChunkId chunk = *ChunkId::calculate_sync(data);
  const ChunkSetReq req = *ChunkSetReq::sign(dev(3), chunk, data);
  const Bytes got = *vesk_base::to_vec(req);
  ASSERT_EQ(got.size(), 1068u);
  // The length follows the two ids, at offset 64; 1000 is 0x03E8.
  EXPECT_EQ(Bytes(got.begin() + 64, got.begin() + 68), (Bytes{0x00, 0x00, 0x03, 0xE8}));
  EXPECT_EQ(got, concat({dev(3).as_slice(), chunk.as_slice(), Bytes{0x00, 0x00, 0x03, 0xE8}, data}));

  // One byte less than the 1068 needed, prefilled with 0x55 so that a partial write would show in
  // the last comparison.
  Bytes small(1067, 0x55);
  auto r = req.raw_encode(small, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "not enough buffer for encode ChunkSetSeq, except=1068, got=1067");
  EXPECT_EQ(small, Bytes(1067, 0x55));

  // An empty chunk is the header alone.
  EXPECT_EQ(vesk_base::to_vec(*ChunkSetReq::sign(dev(3), chunk, {}))->size(), 68u);
}

TEST(ChunkRecords, SetRespDecodes65BytesAndChecksTheDeviceType) {
  const ChunkId chunk = *ChunkId::calculate_sync(Bytes(5, 1));
  // The result byte is 0x07; 0xee lies after the record and has to be ignored.
  Bytes answer = concat({dev(4).as_slice(), chunk.as_slice(), Bytes{0x07, 0xee}});  // 66 bytes

  auto whole = vesk_base::clone_from_slice<ChunkSetResp>(answer);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->device_id(), dev(4));
  EXPECT_EQ(whole->chunk_id(), chunk);
  EXPECT_EQ(whole->result(), 7);

  // 64 bytes hold both ids but not the result byte.
  EXPECT_EQ(vesk_base::clone_from_slice<ChunkSetResp>(vesk_base::ByteSpan(answer).first(64)).error().code(),
            ZarvyErrorCode::OutOfLimit);

  // A first id of another type (0x5C: a chunk id) is no device id.
  answer[0] = 0x5C;
  // The length is still sufficient, so the refusal comes from the type code alone and is
  // InvalidParam, not OutOfLimit.
  auto typed = vesk_base::clone_from_slice<ChunkSetResp>(answer);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().code(), ZarvyErrorCode::InvalidParam);
}

}  // namespace
}  // namespace vesk_chunk
