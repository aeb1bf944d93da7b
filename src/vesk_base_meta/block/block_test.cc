/*
 * Checks the wire form of blocks and of the events they carry, version by version. Small hex
 * strings are decoded, measured and cut short to pin field sizes and error codes, while built
 * objects are encoded and read back to compare. The last test takes a whole block through a query
 * answer, so it exercises description, body, transaction, receipt and event codecs together.
 */
#include "vesk_base_meta/block/block.h"

#include <gtest/gtest.h>

#include "vesk_base_meta/testing/fixtures.h"
#include "vesk_base_meta/testing/golden.h"
#include "vesk_base_meta/view/view.h"

namespace vesk_base_meta {
namespace {

using C = vesk_base::ZarvyErrorCode;
using testing::decode_hex;
using testing::encode_ok;
using testing::expect_golden;
using testing::expect_refused;
using testing::rep;
using vesk_base::hex_encode;

const std::string kIdHex = rep("11", 32);
ObjectId id11() { return ObjectId::raw_decode(*vesk_base::hex_decode(kIdHex))->first; }

// Gives the block tests one transaction with a single remove-description body. Both timestamps are
// overwritten with fixed values, so the sample does not depend on what the builder put there.
MetaTx sample_tx() {
  const auto dev = testing::test_device(testing::test_key(1), 1);
  MetaTx tx = MetaTxTrait::create(1, vesk_base::TxCaller::id(id11()), 0, 10, 10,
                                  MetaTxBody{MetaTxBody::Value(std::in_place_index<MetaTxBody::kRemoveDesc>,
                                                               RemoveDescTx{id11()})},
                                  {})
                  .build();
  tx.desc.create_time = 1;
  tx.body->update_time = 2;
  return tx;
}

TEST(BlockTest, DescriptionContents) {
  Bytes keep;
  // Tag 1, then an 8-byte number and six 32-byte values: 8 + 6 * 32 = 200, or 201 bytes with the
  // tag. One byte less cuts into events_hash and is refused as OutOfLimit.
  const std::string v2 = "01" + rep("00", 200);
  auto d = decode_hex<BlockDescContent>(v2, keep);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first.tag(), 1u);
  EXPECT_EQ(encode_ok(d->first).size(), 201u);
  expect_refused<BlockDescContent>("01" + rep("00", 199), C::OutOfLimit);
  expect_refused<BlockDescContent>("02", C::NotSupport);
  // Tag 0: a version-1 description in its stand-alone form (header 012c 0000).
  BlockDescV1 v1;
  v1.desc_content.number = 7;
  const Bytes v1_bytes = encode_ok(BlockDescContent{BlockDescContent::Value(std::in_place_index<0>, v1)});
  EXPECT_EQ(hex_encode(Bytes(v1_bytes.begin(), v1_bytes.begin() + 5)), "00012c0000");
  // The version-1 record has no events_hash, so it is 8 + 5 * 32 = 168 bytes. This measures the
  // bare content, without the header or the union's tag.
  EXPECT_EQ(encode_ok(v1.desc_content).size(), 168u);
  auto back = BlockDescContent::raw_decode(v1_bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->first == BlockDescContent{BlockDescContent::Value(std::in_place_index<0>, v1)});
}

TEST(BlockTest, BodiesByVersion) {
  Bytes keep;
  // After the tag come three zero counts, for empty transactions, receipts and events. The refused
  // "010000" below ends before the events count.
  auto v2 = decode_hex<BlockBody>("01000000", keep);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->first.tag(), 1u);
  auto v3 = decode_hex<BlockBody>("02000000", keep);
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(v3->first.tag(), 2u);
  expect_refused<BlockBody>("010000", C::OutOfLimit);
  expect_refused<BlockBody>("03", C::NotSupport);

  // Tag 0 carries a whole version-1 block, whose type must be 300.
  BlockV1 old = vesk_base::NamedObjectBuilder<BlockDescContentV1, BlockBodyV1>(
                    {}, BlockBodyV1{{sample_tx()}, {ReceiptV1{1, 2}}})
                    .build();
  // The embedded block keeps its receipts as ReceiptV1; the pair's second half carries a separate
  // list in the Receipt form, written after the whole block.
  const BlockBody body0{BlockBody::Value(std::in_place_index<0>, std::make_pair(old, std::vector<Receipt>{Receipt{}}))};
  Bytes bytes = encode_ok(body0);
  auto back = BlockBody::raw_decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(back->first == body0);
  // Byte 0 is the union's tag, byte 1 the type's high byte and byte 2 its low byte. The changed
  // type reads as 303, the current block's own type, which is still wrong for the block embedded
  // here.
  bytes[1 + 1] = 0x2f;  // the embedded header's type: 0x012c -> 0x012f
  auto refused = BlockBody::raw_decode(bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), C::Unmatch);
}

TEST(BlockTest, EventRecords) {
  Bytes keep;
  // Event tag 9 and its 32-byte id, then status 0 and an empty byte string: 1 + 32 + 1 + 1 = 35
  // bytes.
  auto rec = decode_hex<EventRecord>("09" + kIdHex + "00" "00", keep);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->first.event.tag(), 9u);
  EXPECT_EQ(encode_ok(rec->first).size(), 35u);
  // Two tags in a row: 06 picks the extension event, 00 picks its only variant, then 03 is the
  // length of the bytes "abc".
  auto ext = decode_hex<Event>("06" "00" "03616263", keep);
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(std::get<0>(std::get<6>(ext->first.value).value), (Bytes{0x61, 0x62, 0x63}));
  expect_refused<ExtensionEvent>("01", C::NotSupport);
  // The union has ten variants, tags 0 to 9, so 0x0a is the first one refused.
  expect_refused<Event>("0a", C::NotSupport);
  expect_golden(Event{Event::Value(std::in_place_index<8>, std::make_pair(id11(), id11()))}, "08" + kIdHex + kIdHex);
  // The name takes a two-byte length, 0001 before 'a', unlike the one-byte count of the byte
  // string above; the state follows as 01.
  expect_golden(Event{Event::Value(std::in_place_index<2>, ChangeNameParam{"a", vesk_base::NameState::State1})},
                "02" "000161" "01");
  // A result whose byte string runs past the buffer.
  expect_refused<EventResult>("00" "05" "0102", C::OutOfLimit);
}

TEST(BlockTest, WholeBlockReadsFromAQueryAnswer) {
  // Description and body tags count separately: the version-2 description is index 1, while the
  // version-3 body is index 2, because index 0 in each holds the version-1 form.
  BlockDescContentV2 v2;
  v2.number = 5;
  Block block = vesk_base::NamedObjectBuilder<BlockDescContent, BlockBody>(
                    BlockDescContent{BlockDescContent::Value(std::in_place_index<1>, v2)},
                    BlockBody{BlockBody::Value(
                        std::in_place_index<2>,
                        BlockBodyV3{{sample_tx()},
                                    {Receipt{}},
                                    {EventRecord{Event{Event::Value(std::in_place_index<0>, id11())}, EventResult{}}}})})
                    .build();
  const ViewResponse answer{ViewResponse::Value(std::in_place_index<ViewResponse::kBlock>, block)};
  const Bytes bytes = encode_ok(answer);
  auto back = ViewResponse::raw_decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  const Block& b = std::get<ViewResponse::kBlock>(back->first.value);
  EXPECT_TRUE(b == block);
  EXPECT_EQ(std::get<2>(b.body->content.value).transactions[0].desc.desc_content.body.value()[0].tag(),
            MetaTxBody::kRemoveDesc);
}

}  // namespace
}  // namespace vesk_base_meta
