/*
 * Checks the byte forms of saved objects, receipts and logs. Golden cases encode a value, compare
 * the hex and decode it again; refused cases name the error code expected from the decoder. Whole
 * objects are compared by round trip instead, and their hash is checked against the bytes to_vec()
 * gives.
 */
#include "vesk_base_meta/tx/saved_meta_object.h"

#include <gtest/gtest.h>

#include "vesk_base_meta/testing/fixtures.h"
#include "vesk_base_meta/testing/golden.h"
#include "vesk_base_meta/tx/receipt.h"
#include "vesk_base_meta/tx/tx.h"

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

TEST(SavedMetaObjectTest, DataAndRefusedTags) {
  // Tag 05 is kData, then come the 32 id bytes and a zero count for the empty byte list.
  expect_golden(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kData>, Data{id11(), {}})},
                "05" + kIdHex + "00");
  // The ten kinds take tags 0 to 9, so 0a is the first tag without a kind.
  expect_refused<SavedMetaObject>("0a", C::NotSupport);
  // A People kind whose object carries the Device type code.
  const auto dev = testing::test_device(testing::test_key(1), 1);
  expect_refused<SavedMetaObject>("01" + hex_encode(*dev.to_vec()), C::Unmatch);
}

TEST(SavedMetaObjectTest, WholeObjectsRoundTripAndHashTheirEncoding) {
  const auto key = testing::test_key(1);
  SNService sn = vesk_base::NamedObjectBuilder<SNServiceDescContent, SNServiceBodyContent>({1, 2}, {}).build();
  sn.desc.owner = id11();
  sn.desc.create_time = 3;
  sn.body->update_time = 4;
  MinerGroup g = vesk_base::NamedObjectBuilder<MinerGroupDescContent, MinerGroupBodyContent>(
                     {}, MinerGroupBodyContent{{testing::test_device(key, 1).desc}})
                     .build();
  const SavedMetaObject objs[] = {
      testing::saved_device(testing::test_device(key, 1)),
      SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kPeople>, testing::test_people(key, 1))},
      SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kSNService>, sn)},
      SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kMinerGroup>, g)},
  };
  for (const auto& obj : objs) {
    const Bytes bytes = encode_ok(obj);
    // The tag takes one byte, ahead of the object.
    EXPECT_EQ(bytes[0], obj.tag());
    auto back = SavedMetaObject::raw_decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(back->first == obj);
    EXPECT_EQ(*obj.hash(), vesk_base::hash_data(vesk_base::ByteSpan(*obj.to_vec())));
    EXPECT_EQ(*obj.to_vec(), bytes);
  }
  // The super-node service content: 9 bytes; 8 are too few.
  expect_golden(SNServiceDescContent{1, 2}, "01" "0000000000000002");
  // One byte for the u8 and seven of the u64's eight.
  expect_refused<SNServiceDescContent>("01" "00000000000000", C::OutOfLimit);
  // The object type is compared with 16 itself.
  Bytes raw = *sn.to_vec();
  // Byte 1 is the low byte of the type code, so this turns 16 into 17 and leaves the rest of the
  // encoding as it was.
  raw[1] = 17;
  EXPECT_EQ(SNService::raw_decode(raw).error().code(), C::Unmatch);
}

TEST(ReceiptTest, FixedByteVectors) {
  expect_golden(ReceiptV1{1, 2}, "0000000100000002");
  expect_golden(Receipt{}, "00000000" "00000000" "00" "00" "00");
  Bytes keep;
  // Both option flags are 05. Any flag but 1 reads as absent and takes no further bytes, so the
  // result equals a default Receipt, which would encode with 00 flags again.
  auto five = decode_hex<Receipt>("00000000" "00000000" "00" "05" "05", keep);
  ASSERT_TRUE(five.has_value());
  EXPECT_TRUE(five->first == Receipt{});
  expect_golden(TxLog{TxLog::Value(std::in_place_index<1>, Bytes{})}, "0100");
  expect_refused<TxLog>("02", C::NotSupport);
  expect_golden(ContractLog{id11(), {}, {}}, kIdHex + "0000");
  // One topic of 32 zero bytes behind count 01, then data of length 01 holding 09.
  expect_golden(ContractLog{id11(), {Word32{}}, {9}}, kIdHex + "01" + rep("00", 32) + "0109");
  // Four empty texts take 2 bytes each, four u64 fields 32 and three u32 fields 12: 8 + 32 + 12 =
  // 52.
  expect_golden(BTCTxRecord{}, rep("00", 52));
  // After the two numbers come one log (count 01, tag 00, id, no topics, data 0101), the present
  // address (01 and the id) and the present return value (01, then length 01 and byte 02).
  expect_golden(Receipt{7, 8, {TxLog{TxLog::Value(std::in_place_index<0>, ContractLog{id11(), {}, {1}})}}, id11(), Bytes{2}},
                "00000007" "00000008" "01" "00" + kIdHex + "00" "0101" "01" + kIdHex + "01" "0102");
}

TEST(ReceiptTest, ContractLogCountsAreCheckedAgainstTheBytes) {
  expect_refused<ContractLog>(kIdHex, C::OutOfLimit);                        // no count at all
  expect_refused<ContractLog>(kIdHex + "03" + rep("ab", 64), C::OutOfLimit);  // three items, two there
  // 2^31 items announced in a 100-byte buffer: refused without room reserved for them.
  expect_refused<ContractLog>(kIdHex + "8000000080000000" + rep("00", 100 - 32 - 8), C::OutOfLimit);
}

}  // namespace
}  // namespace vesk_base_meta
