/*
 * Pins the wire form of chain queries and their answers to literal hex. Requests are checked in
 * the encoding direction, through expect_request and expect_method, while answers go through the
 * golden, refusal and decoding helpers. The cases share one id made of 32 bytes of 0x11, which
 * makes it easy to spot in the expected strings.
 */
#include "vesk_base_meta/view/view.h"

#include <gtest/gtest.h>

#include "vesk_base_meta/testing/golden.h"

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

// Picks the alternative by index, because several of them are an ObjectId and a choice by type
// would not compile.
template <size_t Tag, class... A>
ViewMethodEnum method(A&&... a) {
  return ViewMethodEnum{ViewMethodEnum::Value(std::in_place_index<Tag>, std::forward<A>(a)...)};
}

// Requests are only encoded by the system.
void expect_request(const ViewRequest& r, const std::string& hex) { EXPECT_EQ(hex_encode(encode_ok(r)), hex); }
void expect_method(const ViewMethodEnum& m, const std::string& hex) { EXPECT_EQ(hex_encode(encode_ok(m)), hex); }

TEST(ViewRequestTest, FixedByteVectors) {
  const ViewRequest desc{ViewBlockEnum::tip(), ViewMethodEnum::desc(id11())};
  expect_request(desc, "0002" + kIdHex);
  // One byte for the block tag, one for the method tag and 32 for the id.
  EXPECT_EQ(encode_ok(desc).size(), 34u);
  expect_request(ViewRequest{ViewBlockEnum{ViewBlockEnum::Value(std::in_place_index<1>, int64_t{5})}, method<4>()},
                 "01" "0000000000000005" "04");
  expect_request(ViewRequest{ViewBlockEnum{ViewBlockEnum::Value(std::in_place_index<2>, id11())}, ViewMethodEnum::raw(id11())},
                 "02" + kIdHex + "03" + kIdHex);
  // After the id comes the list's count: 00 for no tokens, or 01 and the token's two bytes in the
  // next case.
  expect_method(method<0>(std::make_pair(id11(), std::vector<CoinTokenId>{})), "00" + kIdHex + "00");
  expect_method(method<0>(std::make_pair(id11(), std::vector<CoinTokenId>{CoinTokenId{uint8_t{0}}})),
                "00" + kIdHex + "010000");
  // A string's length takes two bytes, here 0003, so 65535 is the longest that fits.
  expect_method(ViewMethodEnum::name("abc"), "010003616263");
  expect_method(method<7>(ViewContract{id11(), {}}), "07" + kIdHex + "00");
  Word32 v{};
  v.fill(0x22);
  // Count 02, the absent topic as 00, the present one as 01 with its 32 bytes, then the two 64-bit
  // bounds as 16 zero bytes.
  expect_method(method<9>(ViewLog{id11(), {std::nullopt, v}, 0, 0}),
                "09" + kIdHex + "02" "00" "01" + rep("22", 32) + rep("00", 16));
  expect_method(method<11>(std::make_tuple(id11(), uint32_t{10}, uint8_t{3})), "0b" + kIdHex + "0000000a" "03");
  // A name of 65536 bytes cannot be encoded, whatever room it is given.
  const ViewMethodEnum long_name = ViewMethodEnum::name(std::string(65536, 'a'));
  // Larger than the name and its prefix together, so the failure can only come from the length not
  // fitting in two bytes.
  Bytes buf(70000);
  auto enc = long_name.raw_encode(buf);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().code(), C::OutOfLimit);
}

TEST(ViewResponseTest, AnswerPayloads) {
  Bytes keep;
  // Tag 01, then the presence byte: 02 is read as an absent name, just as 00 is, and is not
  // refused.
  for (const char* hex : {"0100", "0102"}) {
    auto r = decode_hex<ViewResponse>(hex, keep);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->first.tag(), ViewResponse::kName);
    EXPECT_FALSE(std::get<ViewResponse::kName>(r->first.value).has_value());
  }
  expect_golden(ViewResponse{ViewResponse::Value(std::in_place_index<ViewResponse::kRaw>, Bytes{})}, "0300");
  // The length says five bytes but only four follow.
  expect_refused<ViewResponse>("0305" "01020304", C::OutOfLimit);
  // 0e is 14, the first tag after kNftBuyEntry (13).
  expect_refused<ViewResponse>("0e", C::NotSupport);
  expect_refused<ViewBalanceResult>("02", C::NotSupport);
  expect_golden(ViewBalanceResult{}, "0000");
  expect_golden(UnionBalance{1, 2, 3, 4}, "0000000000000001" "0000000000000002" "0000000000000003" "0000000000000004");
  expect_refused<UnionBalance>(rep("00", 31), C::OutOfLimit);
  expect_golden(ChainStatus{1, 2, 3, 4, 5}, "00000001" "0000000000000002" "0000000000000003" "0000000000000004"
                                            "0000000000000005");
  expect_golden(ViewResponse{ViewResponse::Value(std::in_place_index<ViewResponse::kNftBuyEntry>,
                                                 std::make_tuple(id11(), CoinTokenId{uint8_t{1}}, uint64_t{2}))},
                "0d01" + kIdHex + "0001" "0000000000000002");
  // Bytes after the answer are the caller's.
  auto tail = decode_hex<ViewResponse>("0300" "abcd", keep);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(hex_encode(tail->second), "abcd");
}

}  // namespace
}  // namespace vesk_base_meta
