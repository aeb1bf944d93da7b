/*
 * Pins the binary codec to literal byte vectors and exact error texts. Valid values go through
 * encode() and expect_round_trip(), which compare the bytes and decode them back; refused input
 * goes through expect_fails(), which compares code and message. Tests that look at logging install
 * a log::ScopedCapture before the call under test and read its sink afterwards. The list
 * reservation checks share g_alloc_stats, which has to be reset right before the decode being
 * measured. The last test cuts valid encodings at every length and requires a refusal each time.
 */
#include "vesk_base/codec/raw/raw_types.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/raw/raw_util.h"

namespace vesk_base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Passed to the sink's messages() together with a level; the log checks below find their lines
// only while the codec logs under this same text.
constexpr std::string_view kTarget = "vesk_base::codec::raw::raw_types";

// On failure this records a test failure and returns an empty vector, so the caller's comparison
// still runs. The error text is streamed only when the check fails, which keeps r.error() from
// being read on a success.
template <class T>
Bytes encode(const T& v) {
  auto r = to_vec(v);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.has_value() ? *r : Bytes();
}

// Encodes, compares with `bytes`, decodes back (with a trailing byte that must stay unread).
template <class T>
void expect_round_trip(const T& v, const Bytes& bytes) {
  EXPECT_EQ(encode(v), bytes);
  Bytes with_tail = bytes;
  with_tail.push_back(0xEE);
  // A decoder that takes all remaining input cannot pass here, because it would swallow the 0xEE;
  // TailedOwnedData is therefore tested by hand.
  auto back = raw_decode<T>(with_tail);
  // ASSERT leaves only this helper, not the calling test, so the caller's later vectors are still
  // checked.
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(back->first == v);
  EXPECT_THAT(back->second, ElementsAre(0xEE));
}

// An origin must be absent: the codec's own refusals carry just a code and a message, unlike the
// hex errors tested in raw_util_test.cc.
void expect_error(const ZarvyError& e, ZarvyErrorCode code, std::string_view msg) {
  EXPECT_EQ(e.code(), code) << e.to_string();
  EXPECT_EQ(e.msg(), msg);
  EXPECT_FALSE(e.origin().has_value());
}

// R is whichever result the call gave, so measure, encode and decode failures all fit. The ASSERT
// returns before error() could be read on a success.
template <class R>
void expect_fails(const R& r, ZarvyErrorCode code, std::string_view msg) {
  ASSERT_FALSE(r.has_value());
  expect_error(r.error(), code, msg);
}

// ---- Variable-size integer ------------------------------------------------------------------

TEST(VarSize, WidthBoundaries) {
  // The top two bits of the first byte give the width: 00 one byte, 01 two, 11 four, 10 eight. The
  // rest hold the value, so 63 fits in one byte, while 64 becomes 0x4000 + 0x40 = 40 40. The rows
  // sit on both sides of 2^6, 2^14 and 2^30 and end at 2^62 - 1, the largest value.
  const std::pair<uint64_t, Bytes> cases[] = {
      {0, {0x00}},
      {5, {0x05}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0xC0, 0x00, 0x40, 0x00}},
      {1073741823, {0xFF, 0xFF, 0xFF, 0xFF}},
      {1073741824, {0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {4611686018427387903ull, {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [v, bytes] : cases) {
    EXPECT_EQ(*VarSizeHelper::raw_measure(v), bytes.size()) << v;
    // The buffer has exactly the expected size, so an empty rest shows that the encoder filled it
    // completely.
    Bytes out(bytes.size());
    auto rest = VarSizeHelper::raw_encode(v, out);
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(out, bytes) << v;
    auto back = VarSizeHelper::raw_decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, v);
    EXPECT_TRUE(back->second.empty());
    // Both size wrappers must produce the same bytes as the bare helper.
    expect_round_trip(USize(v), bytes);
    expect_round_trip(ZarvySize(v), bytes);
  }
}

TEST(VarSize, ReaderAcceptsAnyWidth) {
  // The reader follows the width bits and does not insist on the shortest form, so 5 arrives in
  // two, four or eight bytes. Since the writer picks one byte for 5, decoding and encoding again
  // need not give back the same bytes.
  const std::pair<Bytes, uint64_t> cases[] = {
      {{0x40, 0x05}, 5},
      {{0xC0, 0x00, 0x00, 0x05}, 5},
      {{0x80, 0, 0, 0, 0, 0, 0, 0x05}, 5},
  };
  for (const auto& [bytes, v] : cases) {
    auto r = VarSizeHelper::raw_decode(bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, v);
    EXPECT_TRUE(r->second.empty());
  }
}

TEST(VarSize, Failures) {
  // The first byte fixes the width, and the error names that width, counting the first byte
  // itself: 0x40 alone is one byte of a u16. Empty input has no first byte to look at and fails as
  // a u8.
  const std::pair<Bytes, std::string> decode_cases[] = {
      {{}, "not enough buffer for u8"},
      {{0x40}, "not enough buffer for u16"},
      {{0xC0, 0x00, 0x00}, "not enough buffer for u32"},
      {{0x80}, "not enough buffer for u64"},
      {{0x80, 0, 0, 0, 0, 0, 0}, "not enough buffer for u64"},
  };
  for (const auto& [bytes, msg] : decode_cases) {
    expect_fails(VarSizeHelper::raw_decode(bytes), ZarvyErrorCode::OutOfLimit, msg);
  }
  // Each buffer is one byte short of the width its value needs.
  const std::tuple<uint64_t, size_t, std::string> encode_cases[] = {
      {5, 0, "not enough buffer for u8"},
      {64, 1, "not enough buffer for u16"},
      {16384, 3, "not enough buffer for u32"},
      {1073741824, 7, "not enough buffer for u64"},
  };
  for (const auto& [v, n, msg] : encode_cases) {
    Bytes out(n);
    expect_fails(VarSizeHelper::raw_encode(v, out), ZarvyErrorCode::OutOfLimit, msg);
  }
}

TEST(VarSize, TooLargeRefusedByMeasureLoggedAndByEncodeSilently) {
  // This is 2^62, the first value whose bits would run into the two width bits.
  const uint64_t v = 4611686018427387904ull;
  log::ScopedCapture cap;
  const std::string msg =
      "not enough buffer for size larger then 4611686018427387903, value=4611686018427387904";
  expect_fails(VarSizeHelper::raw_measure(v), ZarvyErrorCode::NotSupport, msg);
  EXPECT_THAT(cap.sink().messages(log::Level::Error, kTarget), ElementsAre(msg));
  // Drops the line logged by measure, so that the final check sees only what the encoder recorded.
  cap.sink().clear();
  // The value is refused before the buffer size matters: even with no room at all the code is
  // NotSupport, not OutOfLimit.
  for (size_t n : {0, 8, 16}) {
    Bytes out(n);
    expect_fails(VarSizeHelper::raw_encode(v, out), ZarvyErrorCode::NotSupport,
                 "not enough buffer for size large then u64");
  }
  // Looks at records of every level and target, so any line from the encoder would fail the test.
  EXPECT_THAT(cap.sink().records(), IsEmpty());
}

// ---- Fixed-width integers -------------------------------------------------------------------

TEST(FixedInt, Vectors) {
  expect_round_trip(uint8_t{0xAB}, {0xAB});
  expect_round_trip(uint16_t{0x1234}, {0x12, 0x34});
  expect_round_trip(uint32_t{0x01020304}, {1, 2, 3, 4});
  expect_round_trip(int32_t{-1}, {0xFF, 0xFF, 0xFF, 0xFF});
  expect_round_trip(uint64_t{0x0102030405060708}, {1, 2, 3, 4, 5, 6, 7, 8});
  expect_round_trip(int64_t{-2}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
  expect_round_trip(true, {0x01});
  expect_round_trip(false, {0x00});
  // Big-endian puts the lowest byte last, at index 15. Shifting by 64 bits moves the one eight
  // bytes towards the front, to index 7.
  Bytes one(16, 0);
  one[15] = 1;
  expect_round_trip(UInt128{1}, one);
  Bytes two64(16, 0);
  two64[7] = 1;
  expect_round_trip(UInt128{1} << 64, two64);
  expect_round_trip(SizeU16(0x1234), {0x12, 0x34});
  expect_round_trip(SizeU32(7), {0, 0, 0, 7});
  expect_round_trip(SizeU8(9), {9});
  EXPECT_EQ(SizeU16(0x12345).value(), 0x2345u);  // keeps the low 16 bits
  // These sizes must be usable at compile time, as containers of fixed-size items need no value to
  // know them.
  static_assert(RawFixedBytes<SizeU16>::raw_bytes() == 2);
  static_assert(RawFixedBytes<int32_t>::raw_bytes() == 4);
  static_assert(RawFixedBytes<bool>::raw_bytes() == 1);
}

// Fits only types whose encoding is sizeof(T) bytes long. The fill 0x55 differs from the zeros of
// T{}, so a partial write would show. For uint8_t both buffers are empty and the fill check passes
// trivially.
template <class T>
void expect_short_buffer(const std::string& msg) {
  Bytes in(sizeof(T) - 1);
  expect_fails(raw_decode<T>(in), ZarvyErrorCode::OutOfLimit, msg);
  Bytes out(sizeof(T) - 1, 0x55);
  expect_fails(raw_encode(T{}, out), ZarvyErrorCode::OutOfLimit, msg);
  EXPECT_THAT(out, ::testing::Each(0x55));  // nothing written
}

TEST(FixedInt, ShortBuffers) {
  expect_short_buffer<uint8_t>("not enough buffer for u8");
  expect_short_buffer<uint16_t>("not enough buffer for u16");
  expect_short_buffer<uint32_t>("not enough buffer for u32");
  expect_short_buffer<int32_t>("not enough buffer for i32");
  expect_short_buffer<uint64_t>("not enough buffer for u64");
  expect_short_buffer<int64_t>("not enough buffer for i64");
  expect_short_buffer<UInt128>("not enough buffer for u128");
}

// ---- Text strings ---------------------------------------------------------------------------

TEST(Text, Vectors) {
  // The length counts bytes, not characters: the two-byte sequence C3 A9 is one character with
  // length 2.
  expect_round_trip(std::string("abc"), {0x00, 0x03, 0x61, 0x62, 0x63});
  expect_round_trip(std::string(), {0x00, 0x00});
  expect_round_trip(std::string("\xC3\xA9"), {0x00, 0x02, 0xC3, 0xA9});
  EXPECT_EQ(*raw_measure(std::string("abc")), 5u);
  EXPECT_EQ(encode(std::string_view("abc")), (Bytes{0x00, 0x03, 0x61, 0x62, 0x63}));
  // 65535 is the largest length a u16 can state; with its two bytes the encoding takes 65537.
  EXPECT_EQ(encode(std::string(65535, 'x')).size(), 65537u);
}

TEST(Text, LengthLimitAndShortBufferAreLogged) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  log::ScopedCapture cap;
  const std::string big(65536, 'x');
  // Measuring does not enforce the length limit, so an oversized text is refused only once it is
  // encoded.
  EXPECT_EQ(*raw_measure(big), 65538u);
  // Room for the whole encoding, 2 + 65536 bytes, leaves the length limit as the only possible
  // reason to fail.
  Bytes exact(65538);
  expect_fails(raw_encode(big, exact), ZarvyErrorCode::OutOfLimit,
               "String extend length max limit: bytes=65536, limit=65535");
  // The same text now fails on the buffer instead: the room is checked before the length limit.
  Bytes small(10);
  expect_fails(raw_encode(big, small), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for String: bytes=65538, buf=10");
  EXPECT_THAT(cap.sink().messages(log::Level::Error, kTarget),
              ElementsAre("String extend length max limit: bytes=65536, limit=65535",
                          "not enough buffer for String: bytes=65538, buf=10"));
}

TEST(Text, DecodeFailures) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  log::ScopedCapture cap;
  // The flag says whether a line is logged: a shortage is, bad UTF-8 is not. The reported need
  // includes the length field, so a stated length of 5 gives 2 + 5 = 7. When the length itself is
  // cut, the need is just its 2 bytes. ED A0 80 would spell a surrogate, which UTF-8 forbids.
  const std::tuple<Bytes, ZarvyErrorCode, std::string, bool> cases[] = {
      {{0x00, 0x05, 0x61, 0x62}, ZarvyErrorCode::OutOfLimit,
       "not enough buffer for String: bytes=7, buf=4", true},
      {{0x00}, ZarvyErrorCode::OutOfLimit, "not enough buffer for String: bytes=2, buf=1", true},
      {{}, ZarvyErrorCode::OutOfLimit, "not enough buffer for String: bytes=2, buf=0", true},
      {{0x00, 0x01, 0xFF}, ZarvyErrorCode::CryptoError, "ParseUtf8Error", false},
      {{0x00, 0x02, 0xC0, 0x80}, ZarvyErrorCode::CryptoError, "ParseUtf8Error", false},  // overlong
      {{0x00, 0x03, 0xED, 0xA0, 0x80}, ZarvyErrorCode::CryptoError, "ParseUtf8Error", false},
      {{0x00, 0x01, 0xC3}, ZarvyErrorCode::CryptoError, "ParseUtf8Error", false},  // cut sequence
  };
  for (const auto& [bytes, code, msg, logged] : cases) {
    // The sink collects across iterations; without clearing it, the count would include lines of
    // earlier rows.
    cap.sink().clear();
    expect_fails(raw_decode<std::string>(bytes), code, msg);
    EXPECT_EQ(cap.sink().messages(log::Level::Error, kTarget).size(), logged ? 1u : 0u) << msg;
  }
}

// ---- Optional, byte runs, addresses, hashes, tuples, ranges --------------------------------

TEST(Optional, PresenceByte) {
  expect_round_trip(std::optional<uint16_t>(0x0102), {0x01, 0x01, 0x02});
  expect_round_trip(std::optional<uint16_t>(), {0x00});
  // One presence byte, a two-byte length and two bytes of text.
  EXPECT_EQ(*raw_measure(std::optional<std::string>("ab")), 5u);
  // Any tag other than 1 reads as absent, and the next byte starts the next field.
  for (uint8_t tag : {0, 2, 0xFF}) {
    const Bytes in = {tag, 0x07};
    auto r = raw_decode<std::optional<uint8_t>>(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->first.has_value());
    EXPECT_THAT(r->second, ElementsAre(0x07));
  }
  // An absent value still takes its presence byte, so neither reading nor writing it works with an
  // empty buffer.
  expect_fails(raw_decode<std::optional<uint8_t>>(ByteSpan()), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for u8");
  Bytes empty;
  expect_fails(raw_encode(std::optional<uint8_t>(), MutByteSpan(empty)), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for u8");
  // The presence byte promises a u16 but one byte follows; the error comes from the inner value's
  // codec unchanged.
  const Bytes present_short = {0x01, 0x00};
  expect_fails(raw_decode<std::optional<uint16_t>>(present_short), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for u16");
}

TEST(ByteRuns, TailedAndSized) {
  const Bytes in = {1, 2, 3};
  // This type has no length field and takes everything that is left, so nothing placed after it in
  // a record could be decoded. Empty input is a valid, empty run.
  auto t = raw_decode<TailedOwnedData>(in);
  ASSERT_TRUE(t.has_value());
  EXPECT_THAT(t->first.data(), ElementsAre(1, 2, 3));
  EXPECT_TRUE(t->second.empty());
  EXPECT_EQ(t->first.debug_string(), "TailedOwnedData([1, 2, 3])");
  auto empty = raw_decode<TailedOwnedData>(ByteSpan());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->first.data().empty());
  EXPECT_EQ(encode(TailedOwnedData(in)), in);
  Bytes two(2);
  expect_fails(raw_encode(TailedOwnedData(in), two), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for TailedOwnedData");

  expect_round_trip(SizedOwnedData<>(Bytes{0x61, 0x62}), {0x00, 0x02, 0x61, 0x62});
  // Three bytes are announced and two follow. A short run has its own message, while a cut length
  // field, as in the next check, reports the integer's.
  const Bytes short_run = {0x00, 0x03, 0x61, 0x62};
  expect_fails(raw_decode<SizedOwnedData<>>(short_run), ZarvyErrorCode::OutOfLimit,
               "[raw_encode] buf not enough for SizedOwnedData");
  const Bytes no_len = {0x00};
  expect_fails(raw_decode<SizedOwnedData<>>(no_len), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for u16");
}

TEST(IpAddrCodec, Vectors) {
  expect_round_trip(*IpAddr::parse("1.2.3.4"), {0x00, 1, 2, 3, 4});
  // Tag 1 marks an IPv6 address, whose 16 bytes follow in network order; tag 0 marks the four
  // bytes of an IPv4 address.
  Bytes v6(17, 0);
  v6[0] = 1;
  v6[16] = 1;
  expect_round_trip(*IpAddr::parse("::1"), v6);
  auto back = raw_decode<IpAddr>(v6);
  EXPECT_EQ(back->first.to_string(), "::1");
  EXPECT_EQ(*raw_measure(*IpAddr::parse("::1")), 17u);
  // Text after an embedded NUL must not be ignored.
  EXPECT_FALSE(IpAddr::parse(std::string_view("1.2.3.4\0junk", 12)).has_value());

  // The tag decides how many bytes are needed: four zeros would satisfy tag 0 but are too few for
  // tag 1. An unknown tag is refused as NotSupport even though enough bytes for an IPv4 address
  // follow.
  const std::pair<Bytes, std::pair<ZarvyErrorCode, std::string>> cases[] = {
      {{}, {ZarvyErrorCode::OutOfLimit, "not enough buffer for u8"}},
      {{0x02, 1, 2, 3, 4}, {ZarvyErrorCode::NotSupport, "NotSupport"}},
      {{0x00, 0x01, 0x02}, {ZarvyErrorCode::OutOfLimit, "not enough buffer for IpAddr"}},
      {{0x01, 0, 0, 0, 0}, {ZarvyErrorCode::OutOfLimit, "not enough buffer for IpAddr"}},
  };
  for (const auto& [bytes, err] : cases) {
    expect_fails(raw_decode<IpAddr>(bytes), err.first, err.second);
  }
  // Four bytes hold the tag and only three of the four address bytes. The tag is written before
  // the shortage is noticed, so a caller must not assume that a failed encode left its buffer
  // unchanged.
  Bytes four(4, 0x55);
  expect_fails(raw_encode(*IpAddr::parse("1.2.3.4"), four), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for IpAddr");
  EXPECT_EQ(four[0], 0x00);  // the tag byte stays written
  EXPECT_FALSE(IpAddr::parse("1.2.3").has_value());
  EXPECT_FALSE(IpAddr::parse(std::string(100, '1')).has_value());
}

TEST(Hash32, FixedBytes) {
  Hash32Bytes h;
  // Distinct bytes make any reordering visible; a hash is written as it is, with no length in
  // front.
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  expect_round_trip(h, Bytes(h.begin(), h.end()));
  const Bytes short_in(31);
  expect_fails(raw_decode<Hash32Bytes>(short_in), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for Hash32Bytes");
}

TEST(TuplesAndRanges, FieldsInOrder) {
  expect_round_trip(std::make_pair(uint8_t{1}, std::string("a")), {0x01, 0x00, 0x01, 0x61});
  expect_round_trip(std::make_tuple(uint8_t{1}, uint16_t{2}, std::string("a")),
                    {0x01, 0x00, 0x02, 0x00, 0x01, 0x61});
  // The first bound is above the second, and the codec stores both as given without ordering or
  // checking them.
  expect_round_trip(Range<uint32_t>{5, 3}, {0, 0, 0, 5, 0, 0, 0, 3});
  static_assert(RawFixedBytes<Range<uint32_t>>::raw_bytes() == 8);
  // One byte for the integer plus the two length bytes of an empty text.
  static_assert(RawFixedBytes<std::tuple<uint8_t, std::string>>::raw_min_bytes() == 3);
  // The first failing field ends the decode with its own error.
  const Bytes cut = {0x01, 0x00};
  expect_fails(raw_decode<std::tuple<uint8_t, uint16_t, uint8_t>>(cut), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for u16");
}

// ---- Lists ----------------------------------------------------------------------------------

TEST(List, Vectors) {
  expect_round_trip(std::vector<uint16_t>{}, {0x00});
  expect_round_trip(Bytes{0x01, 0x02}, {0x02, 0x01, 0x02});
  expect_round_trip(std::vector<std::string>{"a", ""}, {0x02, 0x00, 0x01, 0x61, 0x00, 0x00});
  // 63 is the last count that fits in one byte. With 64 items the count grows to two bytes, 40 40,
  // and the total is 2 + 64 = 66.
  Bytes b63(63, 7);
  EXPECT_EQ(encode(b63)[0], 0x3F);
  Bytes b64(64, 7);
  Bytes e64 = encode(b64);
  EXPECT_EQ(e64.size(), 66u);
  EXPECT_EQ(e64[0], 0x40);
  EXPECT_EQ(e64[1], 0x40);
  expect_round_trip(std::vector<Range<uint32_t>>{{1, 2}}, {0x01, 0, 0, 0, 1, 0, 0, 0, 2});
  std::vector<int32_t> v{1, -1};
  // A span has the same encoding as a vector, so a list can be written without copying it into
  // one.
  EXPECT_EQ(encode(std::span<const int32_t>(v)), encode(v));
}

TEST(List, EncodeFailures) {
  Bytes empty;
  // Even an empty list needs room for its count; an empty buffer is reported with the list's own
  // message.
  expect_fails(raw_encode(std::vector<uint8_t>{}, MutByteSpan(empty)), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for vec");
  expect_fails(raw_encode(std::vector<std::string>{"a"}, MutByteSpan(empty)),
               ZarvyErrorCode::OutOfLimit, "not enough buffer for vec");
  // One byte gets past the empty-buffer check, but a count of 64 needs two, so the failure comes
  // from the variable-size integer.
  Bytes one(1);
  expect_fails(raw_encode(Bytes(64), one), ZarvyErrorCode::OutOfLimit, "not enough buffer for u16");
  // Three bytes take the count and the first item; the second item then finds no room. The full
  // encoding needs 1 + 2 + 2 = 5 bytes, as tried next.
  Bytes three(3);
  expect_fails(raw_encode(std::vector<uint16_t>{1, 2}, three), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for u16");
  Bytes exact(5);
  auto ok = raw_encode(std::vector<uint16_t>{1, 2}, exact);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->empty());
}

// Counts every allocation's size, to check what a decoder reserves from a forged count.
struct AllocStats {
  // Counted in items, not bytes, because that is what allocate() receives; a maximum since the
  // last reset.
  size_t largest = 0;
};
// One object for all item types: the decoder builds the vector and its allocator itself, so the
// test cannot hand in a counter.
inline AllocStats g_alloc_stats;
template <class T>
struct CountingAlloc {
  using value_type = T;
  CountingAlloc() = default;
  // Containers may rebind an allocator to another type, which needs this conversion; there is no
  // state to carry over.
  template <class U>
  CountingAlloc(const CountingAlloc<U>&) {}  // NOLINT
  T* allocate(size_t n) {
    g_alloc_stats.largest = std::max(g_alloc_stats.largest, n);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  // All instances are interchangeable, since memory comes from std::allocator whichever one asked.
  // A vector can thus pass its storage on when moved.
  friend bool operator==(const CountingAlloc&, const CountingAlloc&) { return true; }
};

TEST(List, DecodeFailuresAndBoundedReservation) {
  expect_fails(raw_decode<std::vector<uint16_t>>(ByteSpan()), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for vec");
  // The count is 2^32, one above the largest a list accepts, and is refused before any item is
  // read.
  const Bytes overflow = {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  expect_fails(raw_decode<std::vector<uint16_t>>(overflow), ZarvyErrorCode::OutOfLimit,
               "vec len overflow");
  const Bytes cut_count = {0xC0, 0x00};
  expect_fails(raw_decode<std::vector<uint16_t>>(cut_count), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for u32");
  // Two good texts come before the bad byte FF; one bad item fails the whole list and the decoded
  // ones are not returned.
  const Bytes third_bad = {0x03, 0x00, 0x01, 0x61, 0x00, 0x01, 0x62, 0x00, 0x01, 0xFF};
  expect_fails(raw_decode<std::vector<std::string>>(third_bad), ZarvyErrorCode::CryptoError,
               "ParseUtf8Error");

  // 2^32 - 1 passes the limit; with 12 bytes behind it, the decoder reserves at most what
  // those bytes could hold (12 / 4 items of u32), then fails on the first missing item.
  Bytes max_count = {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  max_count.resize(max_count.size() + 12, 0);
  // Clears the maximum left by earlier decodes, which would otherwise be taken for this one's.
  g_alloc_stats = {};
  auto r = raw_decode<std::vector<uint32_t, CountingAlloc<uint32_t>>>(max_count);
  expect_fails(r, ZarvyErrorCode::OutOfLimit, "not enough buffer for u32");
  EXPECT_LE(g_alloc_stats.largest, 3u);

  // A large input never makes the decoder reserve more than the fixed cap of items.
  Bytes big = {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  big.insert(big.end(), {0x00, 0x01, 0xFF});  // the first item is bad: only the reservation ran
  big.resize(big.size() + 1'000'000, 0);
  g_alloc_stats = {};
  auto r2 = raw_decode<std::vector<std::string, CountingAlloc<std::string>>>(big);
  expect_fails(r2, ZarvyErrorCode::CryptoError, "ParseUtf8Error");
  // The 1,000,003 bytes behind the count could hold about 500,000 texts of at least two bytes
  // each, so the cap is the smaller bound and decides the reservation.
  EXPECT_EQ(g_alloc_stats.largest, 4096u);
}

TEST(TypeBufferCodec, LengthWrittenNotTrusted) {
  // The first byte is the length of the inner encoding: an empty list takes one byte, its count 0,
  // giving 01 00.
  expect_round_trip(TypeBuffer<std::vector<uint8_t>>(), {0x01, 0x00});
  EXPECT_EQ(*raw_measure(TypeBuffer<std::vector<uint8_t>>()), 2u);
  expect_round_trip(TypeBuffer<std::vector<uint8_t>>(Bytes{9}), {0x02, 0x01, 0x09});
  // A wrong length decodes as if it were right.
  const Bytes wrong = {0x30, 0x01, 0x09, 0xEE};
  // The length byte 0x30 claims 48 bytes, but the value ends after its count and one item. What
  // remains is set by what the value consumed, hence the leftover 0xEE.
  auto r = raw_decode<TypeBuffer<std::vector<uint8_t>>>(wrong);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->first.value(), ElementsAre(9));
  EXPECT_THAT(r->second, ElementsAre(0xEE));
}

// ---- Maps and sets --------------------------------------------------------------------------

TEST(MapsAndSets, AscendingOrderWhateverTheInsertionOrder) {
  // A count of 2, then key and value in turn. An unordered_map has no dependable iteration order,
  // so the encoder must sort the keys itself for equal maps to give equal bytes.
  const Bytes expected = {0x02, 0x00, 0x01, 0x61, 0x00, 0x01, 0x00, 0x01, 0x62, 0x00, 0x02};
  std::unordered_map<std::string, uint16_t> u;
  u["b"] = 2;
  u["a"] = 1;
  expect_round_trip(u, expected);
  std::map<std::string, uint16_t> m{{"b", 2}, {"a", 1}};
  expect_round_trip(m, expected);

  // Prefix first; byte order unsigned (B 0x42 before a 0x61, and 0xC3 after ASCII).
  std::unordered_map<std::string, uint8_t> keys{{"ab", 0}, {"a", 0}, {"B", 0}, {"\xC3\xA9", 0}};
  Bytes e = encode(keys);
  const Bytes order = {0x04, 0x00, 0x01, 'B', 0, 0x00, 0x01, 'a', 0, 0x00, 0x02, 'a', 'b', 0,
                       0x00, 0x02, 0xC3, 0xA9, 0};
  EXPECT_EQ(e, order);

  std::map<uint16_t, uint8_t> hub{{2, 0xB}, {1, 0xA}};
  expect_round_trip(hub, {0x02, 0x00, 0x01, 0x0A, 0x00, 0x02, 0x0B});
  expect_round_trip(std::set<uint16_t>{3, 1}, {0x02, 0x00, 0x01, 0x00, 0x03});
  expect_round_trip(std::map<std::string, uint8_t>{}, {0x00});
  expect_round_trip(std::set<uint8_t>{}, {0x00});
  // One count byte and two 32-byte hashes. Hash32Bytes{1} sets the first byte only, which is
  // enough to keep the two items distinct in the set.
  EXPECT_EQ(*raw_measure(std::set<Hash32Bytes>{Hash32Bytes{}, Hash32Bytes{1}}), 65u);
}

TEST(MapsAndSets, DecodeAnyOrderAndDuplicates) {
  const Bytes descending = {0x02, 0x00, 0x01, 0x62, 0x02, 0x00, 0x01, 0x61, 0x01};
  auto m = raw_decode<std::map<std::string, uint8_t>>(descending);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (std::map<std::string, uint8_t>{{"a", 1}, {"b", 2}}));
  // Input in any order is accepted, but encoding again sorts it, so the bytes may differ from
  // those received.
  EXPECT_EQ(encode(m->first), (Bytes{0x02, 0x00, 0x01, 0x61, 0x01, 0x00, 0x01, 0x62, 0x02}));

  const Bytes dup = {0x02, 0x00, 0x01, 0x61, 0x01, 0x00, 0x01, 0x61, 0x02};
  auto dm = raw_decode<std::map<std::string, uint8_t>>(dup);
  EXPECT_EQ(dm->first, (std::map<std::string, uint8_t>{{"a", 2}}));  // the later value wins
  auto du = raw_decode<std::unordered_map<std::string, uint8_t>>(dup);
  EXPECT_EQ(du->first.at("a"), 2);

  const Bytes dup_set = {0x02, 0x05, 0x05};
  auto s = raw_decode<std::set<uint8_t>>(dup_set);
  // The decoded set can be smaller than the stated count, because repeated items collapse.
  EXPECT_EQ(s->first.size(), 1u);

  log::ScopedCapture cap;
  // Three entries are announced and two are present, so the third key finds no bytes at all.
  const Bytes missing = {0x03, 0x00, 0x01, 0x61, 0x01, 0x00, 0x01, 0x62, 0x02};
  expect_fails(raw_decode<std::map<std::string, uint8_t>>(missing), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for String: bytes=2, buf=0");
  // A forged count costs nothing before the entries run out.
  const Bytes forged = {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The count is 2^62 - 1, far above the limit for lists, yet the set reports its first missing
  // item rather than an overflow.
  expect_fails(raw_decode<std::set<uint8_t>>(forged), ZarvyErrorCode::OutOfLimit,
               "not enough buffer for u8");
}

// ---- Every truncated prefix of a valid encoding fails, never aborts -------------------------

TEST(Truncation, EveryPrefixOfAValidEncodingIsRefused) {
  using Decoder = std::function<bool(ByteSpan)>;
  // Wraps each typed decoder in one signature so that a single table can hold them all. The
  // argument is an empty std::type_identity that only carries the type.
  auto dec = [](auto tag) -> Decoder {
    using T = typename decltype(tag)::type;
    return [](ByteSpan b) { return raw_decode<T>(b).has_value(); };
  };
  struct Case {
    std::string name;
    Bytes full;
    Decoder decode;
  };
  // Dereferences without a check, so each value in the table must be encodable.
  auto enc = [](const auto& v) { return *to_vec(v); };
  using Nested = std::vector<std::tuple<std::string, std::optional<uint64_t>, Range<uint32_t>>>;
  const Nested nested = {{"xy", 1ull << 40, {1, 2}}, {"", std::nullopt, {3, 4}}};
  // The last entry ends in an empty list, so the final byte is a count of 0; a cut just before it
  // must still be refused.
  const std::map<std::string, std::vector<uint16_t>> map = {{"k", {1, 2}}, {"q", {}}};
  // Only types that can tell where they end belong here. TailedOwnedData would break the test,
  // since any prefix of its encoding is itself valid.
  const std::vector<Case> cases = {
      {"u64", enc(uint64_t{7}), dec(std::type_identity<uint64_t>())},
      {"u128", enc(UInt128{7}), dec(std::type_identity<UInt128>())},
      {"varint8", enc(USize(1ull << 40)), dec(std::type_identity<ZarvySize>())},
      {"string", enc(std::string("hello")), dec(std::type_identity<std::string>())},
      {"optional", enc(std::optional<uint32_t>(9)), dec(std::type_identity<std::optional<uint32_t>>())},
      {"ip6", enc(*IpAddr::parse("fe80::1")), dec(std::type_identity<IpAddr>())},
      {"hash", enc(Hash32Bytes{}), dec(std::type_identity<Hash32Bytes>())},
      {"sized", enc(SizedOwnedData<>(Bytes{1, 2, 3})), dec(std::type_identity<SizedOwnedData<>>())},
      {"bytes", enc(Bytes{1, 2, 3}), dec(std::type_identity<Bytes>())},
      {"nested", enc(nested), dec(std::type_identity<Nested>())},
      {"map", enc(map), dec(std::type_identity<std::map<std::string, std::vector<uint16_t>>>())},
      {"set", enc(std::set<uint32_t>{1, 2}), dec(std::type_identity<std::set<uint32_t>>())},
      {"error code", enc(ZarvyErrorCode::dec_error(5)), dec(std::type_identity<ZarvyErrorCode>())},
      {"type buffer", enc(TypeBuffer<std::vector<std::string>>({"a"})),
       dec(std::type_identity<TypeBuffer<std::vector<std::string>>>())},
  };
  log::ScopedCapture cap;  // keeps the string codec's records off the console
  for (const auto& c : cases) {
    // The full encoding has to decode first; otherwise a decoder that refuses everything would
    // pass the loop below.
    ASSERT_TRUE(c.decode(c.full)) << c.name;
    for (size_t len = 0; len < c.full.size(); ++len) {
      EXPECT_FALSE(c.decode(ByteSpan(c.full).first(len))) << c.name << " cut at " << len;
    }
  }
}

}  // namespace
}  // namespace vesk_base
