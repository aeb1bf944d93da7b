/*
 * Pins the wire form of the transaction bodies and of the chain transaction around them. The cases
 * run from fixed bytes for single kinds, through kinds that share a payload layout and input that
 * must be refused, to a whole transaction read back in both the chain form and the standard form.
 */
#include "vesk_base_meta/tx/tx.h"

#include <gtest/gtest.h>

#include "vesk_base_meta/testing/fixtures.h"
#include "vesk_base_meta/testing/golden.h"

namespace vesk_base_meta {
namespace {

using testing::decode_hex;
using testing::encode_ok;
using testing::expect_golden;
using testing::expect_refused;
using testing::rep;
using vesk_base::hex_encode;

const ObjectId kId(ObjectId::Array{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
const std::string kIdHex = rep("11", 32);

// The kind is picked by index because several kinds hold the same payload type, and a variant
// cannot be built or read by a type it lists more than once.
template <size_t Tag, class P>
MetaTxBody body(P payload) {
  return MetaTxBody{MetaTxBody::Value(std::in_place_index<Tag>, std::move(payload))};
}

TEST(MetaTxBodyTest, FixedByteVectors) {
  expect_golden(body<MetaTxBody::kRemoveDesc>(RemoveDescTx{kId}), "06" + kIdHex);
  // Tag 0d is 13, 0003 is the text length as two bytes, and 616263 is "abc". The next line differs
  // in the tag alone.
  expect_golden(body<MetaTxBody::kCancelAuctionName>(CancelAuctionNameTx{"abc"}), "0d0003616263");
  expect_golden(body<MetaTxBody::kBuyBackName>(BuyBackNameTx{"abc"}), "0e0003616263");
  // Four zero bytes: the body tag, the coin's own tag and its u8, and the count of the empty list.
  expect_golden(body<MetaTxBody::kTransBalance>(TransBalanceTx{}), "00000000");
  // Tag 16 hex is 22; the coin is 00 05, and -1 is written as eight ff bytes.
  expect_golden(body<MetaTxBody::kWithdrawFromSubChain>(WithdrawFromSubChainTx{CoinTokenId{uint8_t{5}}, -1}),
                "160005ffffffffffffffff");
  // After the tag come the coin id, the flag of the absent `from`, the 8-byte value, the 32-byte
  // hash and the 4-byte price.
  expect_golden(body<MetaTxBody::kCreateDesc>(CreateDescTx{0, std::nullopt, 0, vesk_base::HashValue(), 0}),
                "040000" + rep("00", 8) + rep("00", 32) + "00000000");
  expect_golden(body<MetaTxBody::kTransName>(TransNameTx{std::nullopt, kId}), "0900" + kIdHex);
  // Two tags stand in a row: 18 hex for kind 24, then 00 for the extension's single variant, then
  // length 01 and the byte.
  expect_golden(body<MetaTxBody::kExtension>(MetaExtensionTx{MetaExtensionTx::Value(Bytes{0xAA})}), "180001aa");
  // A length of 100 takes two bytes here: 4064 is 0x4000 plus 0x64. The shorter lists in these
  // tests need one byte.
  expect_golden(body<MetaTxBody::kCreateContract>(CreateContractTx{0, Bytes(100, 0x5A)}),
                "19" + rep("00", 8) + "4064" + rep("5a", 100));
  expect_golden(body<MetaTxBody::kNFTTrans>(NFTTransTx{kId, kId, std::nullopt}), "2a" + kIdHex + kIdHex + "00");
  expect_golden(body<MetaTxBody::kSetBenefi>(SetBenefiTx{kId, kId}), "1c" + kIdHex + kIdHex);
}

TEST(MetaTxBodyTest, SharedLayoutsKeepTheirOwnTags) {
  Bytes keep;
  for (const char* hex : {"0d0003616263", "0e0003616263"}) {
    auto r = decode_hex<MetaTxBody>(hex, keep);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(hex_encode(encode_ok(r->first)), hex);
  }
  // The three buy layouts and the three id-only layouts: one payload each, three tags each.
  const std::string buy = kIdHex + rep("00", 7) + "09" + "0001";
  // The tags are kinds 31, 32 and 34, then 35, 37 and 38. Encoding again must give the tag that
  // was read, not that of the first kind with the same layout.
  for (const std::string& hex : {"1f" + buy, "20" + buy, "22" + buy, "23" + kIdHex, "25" + kIdHex, "26" + kIdHex}) {
    auto r = decode_hex<MetaTxBody>(hex, keep);
    ASSERT_TRUE(r.has_value()) << hex;
    EXPECT_EQ(hex_encode(encode_ok(r->first)), hex);
  }
}

TEST(MetaTxBodyTest, MeasuresOfOptionalFields) {
  UpdateDescTx with{0, MetaPrice{0, 10}, vesk_base::HashValue()};
  UpdateDescTx without{0, std::nullopt, vesk_base::HashValue()};
  // 1 for write_flag, 1 for the option flag, 5 for the price record and 32 for the hash make 39;
  // without the price record it is 34.
  EXPECT_EQ(*with.raw_measure(), 39u);
  EXPECT_EQ(*without.raw_measure(), 34u);
  expect_golden(MetaPrice{0, 10}, "000000000a");
  // Any flag other than 1 reads as absent.
  Bytes keep;
  // Flag 02 is followed directly by the id, so the decoder must not try to read a name there.
  auto r = decode_hex<MetaTxBody>("0902" + kIdHex, keep);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(std::get<MetaTxBody::kTransName>(r->first.value).sub_name.has_value());
}

TEST(MetaTxBodyTest, RefusedBodies) {
  using C = vesk_base::ZarvyErrorCode;
  // The 43 kinds take tags 0 to 42, so 2b (43) is the first one refused.
  expect_refused<MetaTxBody>("2b", C::NotSupport);
  // The outer tag 18 is known; it is the inner tag 01 that has no variant.
  expect_refused<MetaTxBody>("1801" + std::string("01aa"), C::NotSupport);
  // CreateContract2Tx: value, empty byte list, then 31 of the Word32's 32 bytes.
  expect_refused<MetaTxBody>("1a" + rep("00", 8) + "00" + rep("ab", 31), C::OutOfLimit);
  // ContractTx: a byte list announcing 5 bytes with 2 left.
  expect_refused<MetaTxBody>("0a" + kIdHex + "0000" + "05" + "0102", C::OutOfLimit);
  // Empty input lacks even the tag, which counts as too few bytes and not as an unknown kind.
  expect_refused<MetaTxBody>("", C::OutOfLimit);
  // Kind 17 holds a whole miner group; a device there is refused by the object decoder.
  const auto dev = testing::test_device(testing::test_key(1), 1);
  expect_refused<MetaTxBody>("11" + hex_encode(*dev.to_vec()), C::Unmatch);
}

TEST(MetaTxBodyTest, MinerGroupKindsCarryTheWholeObject) {
  const auto key = testing::test_key(1);
  MinerGroup g = vesk_base::NamedObjectBuilder<MinerGroupDescContent, MinerGroupBodyContent>(
                     {}, MinerGroupBodyContent{{testing::test_device(key, 1).desc, testing::test_device(key, 2).desc}})
                     .build();
  // Both times are set by hand, so the encoding does not depend on what the builder put there.
  g.desc.create_time = 5;
  g.body->update_time = 6;
  // 17 and 20 are the two ends of the run of four kinds that hold a MinerGroup.
  for (size_t tag : {17u, 20u}) {
    // The tag is a template argument and must be a constant, so the loop value can only choose
    // between two calls.
    MetaTxBody b = tag == 17 ? body<17>(g) : body<20>(g);
    const Bytes bytes = encode_ok(b);
    EXPECT_EQ(bytes[0], tag);
    // The object follows the tag directly, with no size in front of it.
    EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.end()), *g.to_vec());
    auto back = MetaTxBody::raw_decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->first == b);
  }
}

// One encoding is read by two decoders: MetaTx parses the bodies, while the standard Tx keeps them
// as bytes. Both must agree on the layout around the body list.
TEST(MetaTxTest, ChainFormTransactionRoundTripsAndReadsAsStandardTx) {
  const auto key = testing::test_key(1);
  const auto dev = testing::test_device(key, 1);
  MetaTx tx = MetaTxTrait::create(42, vesk_base::TxCaller::device(dev.desc), 0, 10, 10,
                                  body<MetaTxBody::kRemoveDesc>(RemoveDescTx{kId}), Bytes{1, 2, 3})
                  .build();
  tx.desc.create_time = 1;
  tx.body->update_time = 2;
  const Bytes bytes = *tx.to_vec();
  auto back = MetaTx::raw_decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->first == tx);
  EXPECT_FALSE(tx.desc.desc_content.condition.has_value());
  // The standard form holds the body list as its raw bytes: size 34, count 1, tag 06, id.
  auto standard = vesk_base::Tx::raw_decode(bytes);
  ASSERT_TRUE(standard.has_value());
  // The size 34 is 1 count byte, 1 tag byte and 32 id bytes. It is used up in reading the list, so
  // the held bytes start at the count.
  EXPECT_EQ(hex_encode(standard->first.desc.desc_content.body.body), "01" + std::string("06") + kIdHex);
  // Both forms must give the same id, or one transaction would have two names depending on which
  // type read it.
  EXPECT_EQ(*standard->first.desc.calculate_id(), *tx.desc.calculate_id());
}

}  // namespace
}  // namespace vesk_base_meta
