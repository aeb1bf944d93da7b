/*
 * Pins the byte layout of NFT states, descriptions and transaction payloads. Fixed hex strings
 * cover the small records and the refused tags; larger values are encoded and decoded again, then
 * compared with the original. The helpers supply one fixed id and one file description for the
 * tests to share.
 */
#include "vesk_base_meta/nft/nft.h"

#include <gtest/gtest.h>

#include "vesk_base_meta/spv/spv.h"
#include "vesk_base_meta/testing/golden.h"

namespace vesk_base_meta {
namespace {

using C = vesk_base::ZarvyErrorCode;
using testing::encode_ok;
using testing::expect_golden;
using testing::expect_refused;
using testing::rep;

const std::string kIdHex = rep("11", 32);
ObjectId id11() { return ObjectId::raw_decode(*vesk_base::hex_decode(kIdHex))->first; }

FileDesc file_desc() {
  FileDesc d;
  d.desc_content.len = 5;
  d.owner = id11();
  d.create_time = 9;
  return d;
}

TEST(NFTTest, StatesAndTheirTags) {
  expect_golden(NFTState{NFTState::Value(std::in_place_index<0>)}, "00");
  // Tag, 8-byte amount, two bytes for a coin given by number, 8-byte extra: 1 + 8 + 2 + 8 = 19
  // bytes.
  expect_golden(NFTState{NFTState::Value(std::in_place_index<1>, NFTPrice{1, CoinTokenId{uint8_t{0}}, 2})},
                "01" "0000000000000001" "0000" "0000000000000002");
  // A coin named by an object id takes tag 01 and 32 id bytes, 33 instead of 2, so this state is
  // 50 bytes long.
  expect_golden(NFTState{NFTState::Value(std::in_place_index<2>, NFTPrice{1, CoinTokenId{id11()}, 2})},
                "02" "0000000000000001" "01" + kIdHex + "0000000000000002");
  expect_refused<NFTState>("03", C::NotSupport);
  expect_refused<NFTDesc>("03", C::NotSupport);
}

TEST(NFTTest, DescriptionsMeasureByTheirVariant) {
  const NFTDesc plain{NFTDesc::Value(std::in_place_index<0>, file_desc())};
  const NFTDesc without{NFTDesc::Value(std::in_place_index<1>, std::make_pair(file_desc(), std::optional<ObjectId>()))};
  const NFTDesc with{NFTDesc::Value(std::in_place_index<1>, std::make_pair(file_desc(), std::optional(id11())))};
  // The optional id costs one byte when absent and 1 + 32 = 33 when present; the file description
  // itself measures the same under both tags.
  EXPECT_EQ(*without.raw_measure(), *plain.raw_measure() + 1);
  EXPECT_EQ(*with.raw_measure(), *plain.raw_measure() + 33);
  for (const NFTDesc* d : {&plain, &without, &with}) {
    const Bytes b = encode_ok(*d);
    auto back = NFTDesc::raw_decode(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->first == *d);
  }
  // A list description (type 500) is carried as it stands.
  const Bytes file_bytes = encode_ok(plain);
  // Makes a list description out of the file one: drop the union's tag 0, overwrite the two type
  // bytes now at the front, and put tag 2 before them. The rest of the header and the fields stay
  // as encoded, so the decoder must carry them through unchanged.
  Bytes list(file_bytes.begin() + 1, file_bytes.end());
  list[1] = 0xF4;  // type 500 = 0x01F4
  list[0] = 0x01;
  list.insert(list.begin(), 0x02);
  auto l = NFTDesc::raw_decode(list);
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  EXPECT_EQ(encode_ok(l->first), list);
}

TEST(NFTTest, TransactionPayloadSizes) {
  // Two 32-byte ids and the optional's presence byte make 65; a present third id adds 32, giving
  // 97.
  EXPECT_EQ(encode_ok(NFTTransTx{id11(), id11(), std::nullopt}).size(), 65u);
  EXPECT_EQ(encode_ok(NFTTransTx{id11(), id11(), id11()}).size(), 97u);
  expect_golden(NFTLikeTx{id11()}, kIdHex);
  expect_refused<NFTLikeTx>(rep("11", 31), C::OutOfLimit);
  expect_golden(NFTSellTx2{id11(), 1, CoinTokenId{uint8_t{0}}, {}}, kIdHex + "0000000000000001" "0000" "00");
  expect_golden(SPVTx{}, rep("00", 56));
  // The two lists carry their own counts, so two names beside a single state still make a valid
  // record.
  NFTCreateTx2 c2{NFTDesc{NFTDesc::Value(std::in_place_index<0>, file_desc())}, "n",
                  NFTState{NFTState::Value(std::in_place_index<0>)}, {"a", "b"},
                  {NFTState{NFTState::Value(std::in_place_index<0>)}}};
  const Bytes b = encode_ok(c2);
  EXPECT_TRUE(NFTCreateTx2::raw_decode(b)->first == c2);
}

}  // namespace
}  // namespace vesk_base_meta
