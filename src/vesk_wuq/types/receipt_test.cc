// The service receipt's wire form against a fixed byte vector, and the values it refuses.
#include "vesk_wuq/types/receipt.h"

#include <gtest/gtest.h>

#include "vesk_base/codec/raw/raw_util.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono;
using vesk_base::Bytes;

// Counted in microseconds, so a start time 0x0708 microseconds past the system clock's epoch is
// expected on the wire as kEpoch + 0x0708.
constexpr uint64_t kEpoch = 11644473600000000ULL;  // 1970-01-01 as a zarvy time

// Neighbouring fields hold different values, and the wider ones mostly differ byte by byte, so a
// swapped field or a reversed byte order changes the encoding. The version keeps its default,
// Current, which gives the leading 0x01 of the expected bytes.
SnServiceReceipt sample() {
  SnServiceReceipt r;
  r.grade = SnServiceGrade::Fine;
  r.rto = 0x0102;
  r.duration = milliseconds(0x03040506);
  r.start_time = system_clock::time_point(microseconds(0x0708));
  r.ping_count = 0x090A0B0C;
  r.ping_resp_count = 1;
  r.called_count = 2;
  r.call_peer_count = 3;
  r.connect_peer_count = 4;
  r.call_delay = 0xFFEE;
  return r;
}

TEST(Receipt, FixedBytesBothWays) {
  uint64_t start = kEpoch + 0x0708;
  Bytes want = {0x01, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  // Most significant byte first: i = 7 shifts by 56 bits, i = 0 by none. These 8 bytes take
  // offsets 8 to 15, and the 22 bytes of counts and call delay after them bring the total to 38.
  for (int i = 7; i >= 0; --i) want.push_back(static_cast<uint8_t>(start >> (8 * i)));
  for (uint8_t b : {0x09, 0x0A, 0x0B, 0x0C, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0xFF, 0xEE}) want.push_back(b);
  ASSERT_EQ(want.size(), 38u);
  auto bytes = vesk_base::to_vec(sample());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, want);
  auto back = SnServiceReceipt::raw_decode(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, sample());
  EXPECT_TRUE(back->second.empty());
}

TEST(Receipt, RefusedValues) {
  auto good = *vesk_base::to_vec(sample());
  // Overwrites a copy of the good bytes from offset `at`, so a case spoils one field: 0 is the
  // version, 1 the grade, 8 the start time. `at` plus the size of `b` must stay within the 38
  // bytes.
  auto with = [&](size_t at, std::vector<uint8_t> b) {
    Bytes v = good;
    for (size_t i = 0; i < b.size(); ++i) v[at + i] = b[i];
    return v;
  };
  auto time_bytes = [](uint64_t t) {
    std::vector<uint8_t> v;
    for (int i = 7; i >= 0; --i) v.push_back(static_cast<uint8_t>(t >> (8 * i)));
    return v;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    vesk_base::ZarvyErrorCode code;
    const char* msg;
  };
  std::vector<Case> cases = {
      {"version 2", with(0, {2}), vesk_base::ZarvyErrorCode::UnSupport, "unsupport version(2)"},
      {"grade 6", with(1, {6}), vesk_base::ZarvyErrorCode::InvalidParam, "invalid SnServiceGrade value"},
      {"before 1970", with(8, time_bytes(kEpoch - 1)), vesk_base::ZarvyErrorCode::InvalidData, "invalid timestamp"},
      {"past the clock's range", with(8, time_bytes(0x8686868686868686ULL)), vesk_base::ZarvyErrorCode::InvalidData,
       "invalid timestamp"},
      // Within the clock's range in microseconds, but in its last second, which the conversion
      // to the clock clamps: it would come back as another time.
      {"the clock's last second", with(8, time_bytes(0x004a2331ee690111ULL)), vesk_base::ZarvyErrorCode::InvalidData,
       "invalid timestamp"},
      {"empty", Bytes{}, vesk_base::ZarvyErrorCode::OutOfLimit,
       "not enough buffer for decode SnServiceReceiptVersion, except=1, got=0"},
  };
  for (const auto& c : cases) {
    auto r = SnServiceReceipt::raw_decode(c.bytes);
    // The next lines read the error, so a decode that succeeds has to end the test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().msg(), c.msg) << c.name;
  }
  // The lower bound is inclusive: kEpoch itself decodes, while one microsecond less is refused
  // above.
  auto epoch = SnServiceReceipt::raw_decode(with(8, time_bytes(kEpoch)));
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->first.start_time, system_clock::time_point{});
  // Proper prefixes of 1 to 37 bytes must fail as well; length 0 is in the table, with its
  // message.
  for (size_t n = 1; n < good.size(); ++n) {
    EXPECT_FALSE(SnServiceReceipt::raw_decode(ByteSpan(good).first(n))) << "short by " << good.size() - n;
  }
}

TEST(Receipt, GradeNames) {
  EXPECT_EQ(to_string(SnServiceGrade::None), "None");
  EXPECT_EQ(to_string(SnServiceGrade::Wonderfull), "Wonderfull");
}

}  // namespace
}  // namespace vesk_wuq
