/*
 * Pins down the byte form, failures, log lines, hash and id of named objects, mostly by comparing
 * exact bytes and messages. A write takes two passes over one context: measuring sets the header
 * flags and stores the content size, and encoding reads them, so a test measures before it encodes
 * and takes a fresh context for each measure. The sections climb from the header through
 * description, body and signatures to whole objects, then to hashing, files and hex. ScopedCapture
 * collects log lines while in scope, so its place decides what a test sees.
 */
#include "vesk_base/objects/named_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/objects/object_id_builder.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_base/objects/testing/object_test_keys.h"
#include "vesk_base/objects/testing/object_test_types.h"

namespace vesk_base {
namespace {

using namespace testing_types;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using log::Level;
using log::ScopedCapture;

// Gives an id of 32 equal bytes, so a field can be told from its neighbours in an encoding by its
// fill. The first byte is part of the fill, so the type code in such an id is whatever the fill
// makes it.
ObjectId id_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return ObjectId(b);
}

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

template <class D>
Bytes standalone(const D& d) {
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // good result. A failed encode is recorded and yields an empty vector.
  auto r = d.to_vec();
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.has_value() ? *r : Bytes{};
}

// The description's bytes after a header measured with it, and the flags the measure set.
template <class D>
std::pair<Bytes, uint16_t> desc_bytes(const D& d, Purpose p = std::nullopt) {
  // Measure and encode must share this context. It starts without flags; the measure adds one for
  // each optional field present and stores the content size that the encode then writes. A lone
  // create_time gives kCreateTime and 8 + 4 = 12 bytes.
  NamedObjectContext ctx(d.obj_type, 0);
  auto n = d.raw_measure_with_context(ctx, p);
  EXPECT_TRUE(n.has_value()) << n.error().to_string();
  Bytes out(*n);
  auto rest = d.raw_encode_with_context(out, ctx, p);
  EXPECT_TRUE(rest.has_value());
  // An empty rest proves that the encode filled exactly the measured size.
  EXPECT_TRUE(rest->empty());
  return {out, ctx.obj_flags()};
}

std::vector<std::string> errors(ScopedCapture& cap) { return cap.sink().messages(Level::Error); }
std::vector<std::string> warnings(ScopedCapture& cap) { return cap.sink().messages(Level::Warn); }

// ---- Header --------------------------------------------------------------------------------

TEST(NamedObjectContext, HeaderBytesAndFlags) {
  Bytes buf(4);
  NamedObjectContext a(1, 0);
  ASSERT_TRUE(a.raw_encode(buf, std::nullopt).has_value());
  EXPECT_EQ(buf, bytes_of({0x00, 0x01, 0x00, 0x00}));
  NamedObjectContext b(400, 0);
  // Setting a flag twice changes nothing, because flags are combined bits and not counts: the
  // result is 0x4002, the key bit 0x4000 with the body bit 0x0002. The type 400 is written high
  // byte first, as 0x01 0x90.
  b.with_mut_body().with_public_key().with_mut_body();
  ASSERT_TRUE(b.raw_encode(buf, std::nullopt).has_value());
  EXPECT_EQ(buf, bytes_of({0x01, 0x90, 0x40, 0x02}));

  // The flags 0x9107 have six bits set while five accessors are expected true, so a bit that none
  // of these accessors reports does not make decoding fail. The fifth byte lies behind the header
  // and must come back as the rest.
  Bytes in = bytes_of({0x00, 0x01, 0x91, 0x07, 0xEE});
  auto r = NamedObjectContext::raw_decode(in);
  ASSERT_TRUE(r.has_value());
  const auto& c = r->first;
  EXPECT_EQ(c.obj_type(), 1);
  EXPECT_TRUE(c.has_ext() && c.has_area() && c.has_create_time_stamp() && c.has_desc_signs() && c.has_mut_body());
  EXPECT_FALSE(c.has_body_signs() || c.has_nonce() || c.has_dec_id() || c.has_ref_objects() || c.has_prev() ||
               c.has_create_time() || c.has_expired_time() || c.has_owner() || c.has_author() ||
               c.has_public_key());
  EXPECT_EQ(r->second.size(), 1u);
}

// A failed step must name the field it was on. Of three bytes the type takes two and leaves one
// for the flags, so the report moves on to obj_flags, while the error itself reads the same in all
// three cases.
TEST(NamedObjectContext, ShortBuffersReportTheFieldThatRanOut) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  struct Case {
    size_t len;
    const char* record;
  } cases[] = {{0, "NamedObjectContext::raw_decode/obj_type error:"},
               {1, "NamedObjectContext::raw_decode/obj_type error:"},
               {3, "NamedObjectContext::raw_decode/obj_flags error:"}};
  for (const auto& c : cases) {
    ScopedCapture cap;
    Bytes in(c.len, 0);
    auto r = NamedObjectContext::raw_decode(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), "not enough buffer for u16");
    EXPECT_THAT(cap.sink().messages(Level::Error, kObjectTarget),
                ElementsAre(std::string(c.record) + "err: (OutOfLimit, not enough buffer for u16, None)"));
  }
  ScopedCapture cap;
  // The type fits and is written; the one byte left cannot hold the flags and keeps its fill.
  // After this error the buffer is partly overwritten.
  Bytes out(3, 0xEE);
  NamedObjectContext ctx(0x0102, 0);
  auto r = ctx.raw_encode(out, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(out, bytes_of({0x01, 0x02, 0xEE}));
  EXPECT_THAT(errors(cap), ElementsAre(StartsWith("NamedObjectContext::raw_encode/obj_flags error:err: (")));
}

// The stored sizes enforce the order of one measure, then encode, per context. A second measure
// would replace a size already stored, and a read before any measure has nothing to give, so both
// stop the process instead of returning an error. Parentheses in the expected texts are escaped
// because EXPECT_DEATH matches a regular expression.
TEST(NamedObjectContextDeathTest, CachesAreStoredOnceAndReadAfterStoring) {
  NamedObjectDesc<BareContent> d;
  EXPECT_DEATH(
      {
        NamedObjectContext ctx(6, 0);
        (void)d.raw_measure_with_context(ctx, std::nullopt);
        (void)d.raw_measure_with_context(ctx, std::nullopt);
      },
      "assertion failed: self.desc_content_cached_size.is_none\\(\\)");
  EXPECT_DEATH((void)NamedObjectContext(6, 0).get_desc_content_cached_size(),
               "called `Option::unwrap\\(\\)` on a `None` value");
  EXPECT_DEATH(NamedObjectBodyContext().cache_body_content_size(1).cache_body_content_size(1),
               "assertion failed: self.body_content_cached_size.is_none\\(\\)");
}

// ---- Reports -------------------------------------------------------------------------------

TEST(ObjectReport, RecordFormAndLevelOff) {
  {
    ScopedCapture cap;
    // The report hands its argument through: the error comes back unchanged, and only the log line
    // gains the step in front and the type behind. A success is handed through too and logs
    // nothing, so the count below is still one after the second call.
    auto r = report_step_error<BareContent>("NamedObjectDesc<T>::raw_decode/version error:",
                                            ZarvyResult<int>(ZarvyError(ZarvyErrorCode::OutOfLimit, "not enough buffer for u8")));
    EXPECT_EQ(r.error().msg(), "not enough buffer for u8");
    EXPECT_THAT(cap.sink().messages(Level::Error, kObjectImplTarget),
                ElementsAre("NamedObjectDesc<T>::raw_decode/version error:err: (OutOfLimit, not enough buffer for u8, "
                            "None), obj_type:6, obj_type_code:UnionAccount"));
    auto ok = report_step_error<BareContent>("x error:", ZarvyResult<int>(7));
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(errors(cap).size(), 1u);
  }
  {
    // With logging off the error must still reach the caller; only the record goes away.
    ScopedCapture cap(Level::Off);
    auto r = report_step_error<VarContent<401>>("s error:", ZarvyResult<int>(ZarvyErrorCode::Failed));
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Failed);
    EXPECT_TRUE(cap.sink().records().empty());
  }
  EXPECT_EQ(obj_type_code_name(401), "Custom");
  // Tries the edges of the named range: 15 still has a name of its own, while 0 and 16 fall to
  // Custom like the much larger 401.
  EXPECT_EQ(obj_type_code_name(0), "Custom");
  EXPECT_EQ(obj_type_code_name(16), "Custom");
  EXPECT_EQ(obj_type_code_name(15), "Contract");
}

// ---- Description: measuring and writing ----------------------------------------------------

TEST(NamedObjectDesc, MinimalAndSingleFieldLayouts) {
  // Without optional fields four bytes remain: version, format and a two-byte content size, all
  // zero here. The other layouts in this test put one field in front of these four.
  NamedObjectDesc<BareContent> bare;
  auto [b0, f0] = desc_bytes(bare);
  EXPECT_EQ(b0, bytes_of({0, 0, 0, 0}));
  EXPECT_EQ(f0, 0);

  bare.create_time = 1;
  auto [b1, f1] = desc_bytes(bare);
  EXPECT_EQ(b1, bytes_of({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(f1, obj_flags::kCreateTime);

  bare.create_time.reset();
  // A list that is present but empty differs from no list: it sets its flag and writes a zero
  // count, which makes five bytes.
  bare.ref_objects.emplace();
  auto [b2, f2] = desc_bytes(bare);
  EXPECT_EQ(b2, bytes_of({0, 0, 0, 0, 0}));
  EXPECT_EQ(f2, obj_flags::kRefObjects);

  // 64 links take a two-byte count; a link with an owner is 65 bytes, without 33.
  bare.ref_objects = std::vector<ObjectLink>(64, ObjectLink{id_of(1), std::nullopt});
  (*bare.ref_objects)[0].obj_owner = id_of(2);
  // A one-byte count ends at 63, because the top two bits tell the form, so 64 is written as
  // 0x4000 + 64 = 0x4040. The total is 2 + 65 + 2079 + 4 = 2150 bytes.
  auto [b3, f3] = desc_bytes(bare);
  ASSERT_EQ(b3.size(), 2 + 65 + 63 * 33 + 4u);
  EXPECT_EQ(b3[0], 0x40);
  EXPECT_EQ(b3[1], 0x40);
}

// Sets every optional description field, each to a value of its own.
template <class Desc>
void fill_every_optional_field(Desc& d, std::vector<ObjectLink> refs, const PublicKey& key) {
  // Different fills make two swapped fields show up in the bytes. Desc must have owner, area,
  // author and key slots and a content with a data member, or this does not compile.
  d.dec_id = id_of(0xD1);
  d.ref_objects = std::move(refs);
  d.prev = id_of(0xD2);
  d.create_timestamp = HashValue(id_of(0xD3).as_array());
  d.create_time = 0x0102030405060708ull;
  d.expired_time = 9;
  d.owner = id_of(0xD4);
  d.area = Area{156, 2, 1234, 5};
  d.author = id_of(0xD5);
  d.public_key = key;
  d.desc_content.data = {0xC0, 0xC1};
}

// Builds the expected bytes field by field, so the order is checked without help from the
// description encoder. The flags 0x7FE0 are ten adjacent bits, 0x0020 to 0x4000, one for each
// optional field; the content has none. The sum is 32 + 1 + 32 + 32 + 8 + 8 + 32 + 5 + 32 + 35 + 6
// = 223 bytes.
TEST(NamedObjectDesc, EveryOptionalFieldInFlagOrder) {
  NamedObjectDesc<VarContent<>> d;
  fill_every_optional_field(d, {}, test_keys::secp256k1_key());
  auto [b, flags] = desc_bytes(d);
  EXPECT_EQ(flags, 0x7FE0);
  Bytes expect;
  auto put = [&](ByteSpan s) { expect.insert(expect.end(), s.begin(), s.end()); };
  put(id_of(0xD1).as_slice());
  expect.push_back(0);
  put(id_of(0xD2).as_slice());
  put(id_of(0xD3).as_slice());
  put(bytes_of({1, 2, 3, 4, 5, 6, 7, 8}));
  put(bytes_of({0, 0, 0, 0, 0, 0, 0, 9}));
  put(id_of(0xD4).as_slice());
  Bytes area(5);
  const Area where{156, 2, 1234, 5};
  ASSERT_TRUE(where.raw_encode(area, std::nullopt).has_value());
  put(area);
  put(id_of(0xD5).as_slice());
  // The key slot writes the kind of key first, 1 for a single key, and then the 34 bytes of the
  // key itself.
  expect.push_back(1);
  Bytes key(34);
  ASSERT_TRUE(d.public_key.raw_encode(key).has_value());
  put(key);
  put(bytes_of({0, 1, 0, 2, 0xC0, 0xC1}));  // version 0, format 1, size 2, content
  EXPECT_EQ(b, expect);

  // Read back with the header that measuring set, every field returns.
  NamedObjectContext ctx(d.obj_type, flags);
  auto back = NamedObjectDesc<VarContent<>>::raw_decode_with_context(b, ctx);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, d);
  EXPECT_TRUE(back->second.empty());
}

TEST(NamedObjectDesc, KeySlotsAlwaysCarryTheirKeyTypeByte) {
  NamedObjectDesc<DeviceContent> dev;
  dev.owner = id_of(7);
  dev.public_key = test_keys::secp256k1_key();
  NamedObjectContext ctx(1, 0);
  auto n = dev.raw_measure_with_context(ctx, std::nullopt);
  ASSERT_TRUE(n.has_value());
  // The owner takes 32 bytes, the key 1 + 34, version, format and size 4, and the content 16,
  // which makes 87. Without the owner 55 remain.
  EXPECT_EQ(*n, 87u);
  EXPECT_EQ(ctx.obj_flags(), obj_flags::kOwner | obj_flags::kPublicKey);
  auto [b, f] = desc_bytes(dev);
  EXPECT_EQ(b[32], 1);  // key type: single
  EXPECT_EQ(b[32 + 1 + 34 + 1], 0);  // format 0
  dev.owner.reset();
  NamedObjectContext only_key(1, 0);
  EXPECT_EQ(*dev.raw_measure_with_context(only_key, std::nullopt), 55u);
  EXPECT_EQ(only_key.obj_flags(), obj_flags::kPublicKey);

  // A multi key of threshold 0 and no key: key type 2, threshold, zero count.
  NamedObjectDesc<GroupContent> group;
  // When written, a group key has no absent state: even an empty one sets the key flag, seen as
  // 0x40 in the header, and takes three bytes, so the form is 4 + 3 + 4 = 11 bytes long.
  EXPECT_EQ(standalone(group), bytes_of({0x00, 0x03, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  group.public_key = MNPublicKey{2, {test_keys::secp256k1_key(), test_keys::secp256k1_key(), test_keys::secp256k1_key()}};
  auto [g, gf] = desc_bytes(group);
  EXPECT_THAT(Bytes(g.begin(), g.begin() + 3), ElementsAre(2, 2, 3));
  EXPECT_EQ(g.size(), 3 + 3 * 34 + 4u);
}

TEST(NamedObjectDesc, ContentSizeLimit) {
  NamedObjectDesc<VarContent<302, 0>> d;
  d.public_key = test_keys::secp256k1_key();
  // The content size is a two-byte field, so 65535 is the longest content that can be written,
  // shown as 0xFF 0xFF behind key, version and format.
  d.desc_content.data.assign(65535, 0x5A);
  auto [b, f] = desc_bytes(d);
  EXPECT_EQ(b[1 + 34 + 2], 0xFF);
  EXPECT_EQ(b[1 + 34 + 3], 0xFF);

  // One byte more is refused while measuring, before any output exists. The context is then left
  // without a stored size and the later read stops the process, so a failed measure must end the
  // encode.
  d.desc_content.data.push_back(0);
  ScopedCapture cap;
  NamedObjectContext ctx(302, 0);
  auto r = d.raw_measure_with_context(ctx, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "desc content encode length extend max limit! len=65536, max=65535");
  EXPECT_THAT(errors(cap), ElementsAre("desc content encode length extend max limit! len=65536, max=65535"));
  EXPECT_DEATH((void)ctx.get_desc_content_cached_size(), "unwrap");
}

TEST(NamedObjectDesc, InvalidKeyFailsMeasuringAfterItsFlagIsSet) {
  NamedObjectDesc<DeviceContent> dev;
  dev.create_time = 5;
  ScopedCapture cap;
  // The default key is invalid, which comes out only while measuring. By then the flags of
  // create_time and of the key are set, so a context from a failed measure describes a form that
  // was not written and must be dropped.
  NamedObjectContext ctx(1, 0);
  auto r = dev.raw_measure_with_context(ctx, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidFormat);
  EXPECT_EQ(ctx.obj_flags(), obj_flags::kCreateTime | obj_flags::kPublicKey);
  EXPECT_THAT(cap.sink().messages(Level::Error, kObjectImplTarget),
              ElementsAre(StartsWith("NamedObjectDesc<T>::raw_measure_with_context/public_key error:err: (InvalidFormat, "
                                     "invalid publicKey!")));
  // No id is invented for it.
  auto id = dev.calculate_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().code(), ZarvyErrorCode::InvalidFormat);
}

TEST(NamedObjectDesc, ShortBufferKeepsWhatWasWritten) {
  NamedObjectDesc<BareContent> d;
  NamedObjectContext ctx(6, 0);
  ASSERT_TRUE(d.raw_measure_with_context(ctx, std::nullopt).has_value());
  // Version and format take two of the three bytes, and the two-byte size is then not written at
  // all. This encode does not check the full length first, unlike the stand-alone raw_encode, so
  // the earlier bytes stay in the buffer.
  Bytes out(3, 0xEE);
  ScopedCapture cap;
  auto r = d.raw_encode_with_context(out, ctx, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "not enough buffer for u16");
  EXPECT_EQ(out, bytes_of({0, 0, 0xEE}));
  EXPECT_THAT(errors(cap), ElementsAre("NamedObjectDesc<T>::raw_encode_with_context/desc_content_size error:err: "
                                       "(OutOfLimit, not enough buffer for u16, None), obj_type:6, "
                                       "obj_type_code:UnionAccount"));
}

// A content whose encoder writes fewer bytes than it measured.
struct LyingContent : BareContent {
  static constexpr uint16_t obj_type() { return 302; }
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{3}; }
  // The rest starts one byte on, which counts as one byte written against three measured.
  // LyingBody below errs the other way, three against two, so together they show that the check is
  // for equality and not just for overrun.
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf.subspan(1); }
  static DecodeResult<LyingContent> raw_decode(ByteSpan buf) { return std::pair<LyingContent, ByteSpan>({}, buf); }
};
struct LyingBody : EmptyBody {
  ZarvyResult<size_t> raw_measure(Purpose) const { return size_t{2}; }
  ZarvyResult<MutByteSpan> raw_encode(MutByteSpan buf, Purpose) const { return buf.subspan(3); }
};

// By the time the content is written, its measured size already stands in front of it. Going on
// after a mismatch would leave a size field that does not fit the bytes behind it, so the process
// stops.
TEST(NamedObjectDescDeathTest, ContentThatBreaksItsMeasureStopsTheProcess) {
  NamedObjectDesc<LyingContent> d;
  EXPECT_DEATH((void)d.to_vec(), "desc content of obj_type 302 wrote 1 bytes but measured 3");
  NamedObjectBase<NamedObjType<BareContent, LyingBody>> obj;
  obj.body.emplace();
  EXPECT_DEATH((void)obj.raw_encode_to_buffer(), "body content of obj_type 6 wrote 3 bytes but measured 2");
}

// ---- Description: reading ------------------------------------------------------------------

// A description after a header with `flags`, from raw bytes.
template <class T>
DecodeResult<NamedObjectDesc<T>> read_desc(uint16_t type, uint16_t flags, const Bytes& body) {
  // Takes the flags as a decoded header would give them, so a test can combine flags and a type
  // that the encoder would not write. The bytes start right behind the header.
  return NamedObjectDesc<T>::raw_decode_with_context(body, NamedObjectContext(type, flags));
}

// An extension block is a two-byte length and that many bytes, in front of the version. It is
// skipped with a warning, even at length zero, so a reader that does not know the block can still
// reach the fields behind it.
TEST(NamedObjectDescDecode, ExtensionBlocks) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  {
    ScopedCapture cap;
    auto r = read_desc<BareContent>(6, obj_flags::kExt, bytes_of({0, 3, 9, 9, 9, 0, 0, 0, 0, 0xAA}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second.size(), 1u);
    EXPECT_THAT(warnings(cap), ElementsAre("read unknown ext content! len=3, obj_type:6, obj_type_code:UnionAccount"));
  }
  {
    ScopedCapture cap;
    ASSERT_TRUE(read_desc<BareContent>(6, obj_flags::kExt, bytes_of({0, 0, 0, 0, 0, 0})).has_value());
    EXPECT_EQ(warnings(cap).size(), 1u);
  }
  {
    ScopedCapture cap;
    // This block ends exactly with the buffer, so the skip succeeds and the next step, the
    // version, is the one that runs out.
    auto r = read_desc<BareContent>(6, obj_flags::kExt, bytes_of({0, 2, 9, 9}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg(), "not enough buffer for u8");
    EXPECT_THAT(errors(cap), ElementsAre(StartsWith("NamedObjectDesc<T>::raw_decode/version error:err: (OutOfLimit")));
  }
  {
    ScopedCapture cap;
    // Here the length goes past the end, 3 asked and 2 left. The warning comes before the length
    // check, so a refused block leaves both a warning and an error.
    auto r = read_desc<BareContent>(6, obj_flags::kExt, bytes_of({0, 3, 9, 9}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), "read unknown body ext content but extend buffer limit, obj_type:6, len=3, buf=2");
    EXPECT_EQ(warnings(cap).size(), 1u);
    EXPECT_THAT(errors(cap), ElementsAre(r.error().msg()));
  }
}

// A flag for a slot that the type lacks is refused with InvalidData, since the slot's bytes would
// otherwise be read as the fields that follow. The message takes its number from the header, 7,
// and not from BareContent, which has 6. With area and owner both set, owner is named because it
// is checked first.
TEST(NamedObjectDescDecode, RefusalsAndLenientBytes) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  struct Case {
    uint16_t flags;
    const char* msg;
  } refusals[] = {
      {obj_flags::kOwner, "owner field not support for object type=7"},
      {obj_flags::kArea | obj_flags::kOwner, "owner field not support for object type=7"},
      {obj_flags::kArea, "area field not support for object type=7"},
      {obj_flags::kAuthor, "author field not support for object type=7"},
      {obj_flags::kPublicKey, "public key field not support for object type=7"},
  };
  for (const auto& c : refusals) {
    ScopedCapture cap;
    auto r = read_desc<BareContent>(7, c.flags, bytes_of({0, 0, 0, 0}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
    EXPECT_EQ(r.error().msg(), c.msg);
    EXPECT_THAT(errors(cap), ElementsAre(c.msg));
  }
  // Key type byte 7, version 0xFF and format 0xEE are read and ignored; the header's type stays.
  Bytes key(34);
  ASSERT_TRUE(test_keys::secp256k1_key().raw_encode(key).has_value());
  Bytes in{7};
  in.insert(in.end(), key.begin(), key.end());
  // The last two values are the content size, 16, which does count, unlike the bytes before it: if
  // fewer than sixteen bytes followed, the read would fail.
  for (int x : {0xFF, 0xEE, 0, 16}) in.push_back(static_cast<uint8_t>(x));
  in.resize(in.size() + 16, 0x11);
  auto dev = read_desc<DeviceContent>(99, obj_flags::kPublicKey, in);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->first.obj_type, 99);
  EXPECT_EQ(dev->first.public_key, test_keys::secp256k1_key());

  // Without its flag a single key is the invalid key, a multi key empty.
  auto nokey = read_desc<DeviceContent>(1, 0, Bytes{0, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  ASSERT_TRUE(nokey.has_value());
  EXPECT_FALSE(nokey->first.public_key.is_valid());
  // Reading accepts a missing key that measuring refuses, so a decoded description cannot always
  // be encoded or hashed again. Code that passes descriptions on must expect this failure.
  NamedObjectContext again(1, 0);
  EXPECT_EQ(nokey->first.raw_measure_with_context(again, std::nullopt).error().code(), ZarvyErrorCode::InvalidFormat);
  auto nogroup = read_desc<GroupContent>(3, 0, bytes_of({0, 0, 0, 0}));
  ASSERT_TRUE(nogroup.has_value());
  EXPECT_EQ(nogroup->first.public_key, MNPublicKey{});
}

TEST(NamedObjectDescDecode, ContentSizeBoundsTheContent) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  {
    ScopedCapture cap;
    // Size 5 with two bytes left is refused with a message of its own, although this content reads
    // nothing and would not have missed them.
    auto r = read_desc<OrgContent>(4, 0, bytes_of({0, 0, 0, 5, 1, 2}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_EQ(r.error().msg(), "invalid desc content buffer size: expect=5, buf=2");
    EXPECT_THAT(errors(cap), ElementsAre(r.error().msg()));
  }
  {
    ScopedCapture cap;
    // The content decoder gets exactly three bytes and uses none, which only warns. The rest
    // begins behind the sized part and not where the decoder stopped, so 0xAA comes back next. A
    // longer content thus stays readable by a type that knows only its start.
    const Bytes in = bytes_of({0, 0, 0, 3, 1, 2, 3, 0xAA});
    auto r = read_desc<OrgContent>(4, 0, in);
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(Bytes(r->second.begin(), r->second.end()), ElementsAre(0xAA));
    EXPECT_THAT(warnings(cap), ElementsAre("decode desc content buffer but remaining buf is not empty: obj_type=4, "
                                           "desc_content_size=3, remaining=3"));
  }
  {
    ScopedCapture cap;
    // Size zero hands the content decoder an empty range, so the failure is its own and is logged
    // under the step named content.
    auto r = read_desc<FileContent>(8, 0, bytes_of({0, 0, 0, 0}));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(errors(cap), ElementsAre(StartsWith("NamedObjectDesc<T>::raw_decode/content error:err: (OutOfLimit, "
                                                    "not enough buffer for u64")));
  }
  {
    ScopedCapture cap;
    auto r = read_desc<DeviceContent>(1, obj_flags::kPublicKey, Bytes{});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(errors(cap), ElementsAre(StartsWith("NamedObjectDesc<T>::raw_decode/_key_type error:err: (OutOfLimit, "
                                                    "not enough buffer for u8")));
  }
}

// ---- Stand-alone form ----------------------------------------------------------------------

TEST(NamedObjectDescStandalone, FileLayoutsAndShortBuffers) {
  NamedObjectDesc<FileContent> f;
  f.desc_content.len = 0x28;
  Bytes b = standalone(f);
  ASSERT_EQ(b.size(), 48u);
  // The 0x28 seen here is the content size, 40, behind the header 0 8 0 0, version, format and a
  // zero. The len field set above has the same value but lies further on, inside the content. In
  // all that is 4 + 4 + 40 = 48 bytes.
  EXPECT_THAT(Bytes(b.begin(), b.begin() + 8), ElementsAre(0, 8, 0, 0, 0, 0, 0, 0x28));
  EXPECT_EQ(*f.raw_measure(std::nullopt), 48u);

  f.owner = id_of(3);
  Bytes o = standalone(f);
  ASSERT_EQ(o.size(), 80u);
  EXPECT_THAT(Bytes(o.begin(), o.begin() + 5), ElementsAre(0, 8, 0x08, 0, 3));

  // The whole form, its header included, must fit before a byte is written.
  f.owner.reset();
  Bytes out(47, 0xEE);
  auto r = f.raw_encode(out, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(out, Bytes(47, 0xEE));
  Bytes exact(48);
  auto ok = f.raw_encode(exact, std::nullopt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->empty());
}

TEST(NamedObjectDescStandalone, ReadingKeepsTheHeaderTypeAndIgnoresObjectBits) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  NamedObjectDesc<FileContent> f;
  // The type number is data of the description and not fixed by FileContent, so 9 is written and
  // read back. The comparison with the reader's own type happens in the whole object.
  f.obj_type = 9;
  Bytes b = standalone(f);
  EXPECT_EQ(b[1], 9);
  // These flags concern parts outside a description, so the stand-alone reader consumes nothing
  // for them. The second copy proves it: it must begin exactly where the first one ends.
  b[3] |= obj_flags::kMutBody | obj_flags::kNonce;
  Bytes two = b;
  two.insert(two.end(), b.begin(), b.end());
  auto r = NamedObjectDesc<FileContent>::raw_decode(two);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.obj_type, 9);
  EXPECT_EQ(r->second.size(), b.size());
  EXPECT_TRUE(NamedObjectDesc<FileContent>::raw_decode(r->second).has_value());

  ScopedCapture cap;
  auto short_r = NamedObjectDesc<FileContent>::raw_decode(Bytes{0, 8, 0});
  ASSERT_FALSE(short_r.has_value());
  EXPECT_THAT(errors(cap), ElementsAre(StartsWith("NamedObjectContext::raw_decode/obj_flags error:"),
                                       "NamedObjectDesc<T>::raw_decode/ctx error:err: (OutOfLimit, not enough buffer "
                                       "for u16, None), obj_type:8, obj_type_code:File"));
}

TEST(NamedObjectDescStandalone, DescriptionLists) {
  using List = std::vector<NamedObjectDesc<DeviceContent>>;
  List empty;
  EXPECT_EQ(*raw_measure(empty), 1u);
  Bytes one(1, 0xEE);
  ASSERT_TRUE(raw_encode(empty, one).has_value());
  EXPECT_EQ(one[0], 0);
  Bytes none;
  EXPECT_EQ(raw_encode(empty, none).error().msg(), "not enough buffer for vec");

  List two(2);
  for (auto& d : two) d.public_key = test_keys::secp256k1_key();
  two[0].area = Area{1, 2, 3, 4};
  auto n = raw_measure(two);
  ASSERT_TRUE(n.has_value());
  Bytes buf(*n);
  auto rest = raw_encode(two, buf);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(buf[0], 2);
  EXPECT_THAT(Bytes(buf.begin() + 1, buf.begin() + 5), ElementsAre(0, 1, 0x50, 0));  // area + key
  // Each element is a full stand-alone form with its own header, so elements may differ in flags
  // and length. The second begins behind 1 byte of count, 4 of header, 5 of area, 35 of key, 4 of
  // version, format and size, and 16 of content, at 65.
  const size_t second = 1 + 4 + 5 + 1 + 34 + 4 + 16;
  EXPECT_THAT(Bytes(buf.begin() + second, buf.begin() + second + 4), ElementsAre(0, 1, 0x40, 0));
  auto back = raw_decode<List>(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, two);

  List many(64, two[1]);
  EXPECT_EQ(*raw_measure(many), 2 + 64 * (4 + 1 + 34 + 4 + 16u));
}

// ---- Body ----------------------------------------------------------------------------------

using FileBody = FileType::Body;

template <class Body>
Bytes body_bytes(const Body& b) {
  // The body has a context of its own, apart from the object's, and measure and encode must share
  // it just as with the description.
  NamedObjectBodyContext ctx;
  auto n = b.raw_measure_with_context(ctx, std::nullopt);
  EXPECT_TRUE(n.has_value());
  Bytes out(*n);
  auto r = b.raw_encode_with_context(out, ctx, std::nullopt);
  EXPECT_TRUE(r.has_value() && r->empty());
  return out;
}

TEST(ObjectMutBody, LayoutsAndFlags) {
  OrgType::Body empty;
  // Flags, eight bytes of update_time, version, format and a one-byte size make the twelve bytes
  // of the shortest body. update_time has no flag of its own.
  empty.update_time = 1;
  EXPECT_EQ(body_bytes(empty), bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

  FileBody b;
  b.prev_version = HashValue(id_of(0x77).as_array());
  b.update_time = 2;
  b.user_data = Bytes{0xAA, 0xBB};
  b.content.data = {5};
  Bytes full = body_bytes(b);
  ASSERT_EQ(full.size(), 1 + 32 + 8 + 2 + 1 + 1 + 8 + 2u);
  // The flags join 0x01 for the previous version and 0x02 for user data. From offset 41, which is
  // 1 + 32 + 8, come version 0, format 1, size 1 and the content byte 5. User data goes last,
  // behind a length of always eight bytes, whereas the content size varies in width.
  EXPECT_EQ(full[0], 0x03);
  EXPECT_EQ(full[1], 0x77);
  EXPECT_THAT(Bytes(full.begin() + 41, full.begin() + 45), ElementsAre(0, 1, 1, 5));
  EXPECT_THAT(Bytes(full.end() - 10, full.end()), ElementsAre(0, 0, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB));

  b.prev_version.reset();
  // Empty user data still counts as present: its flag is set and a zero length is written. Absent
  // user data writes neither.
  b.user_data = Bytes{};
  Bytes ud = body_bytes(b);
  EXPECT_EQ(ud[0], 0x02);
  EXPECT_THAT(Bytes(ud.end() - 8, ud.end()), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));

  struct SizeCase {
    size_t n;
    Bytes prefix;
  } sizes[] = {{63, {0x3F}}, {64, {0x40, 0x40}}, {16384, {0xC0, 0x00, 0x40, 0x00}}};
  b.user_data.reset();
  for (const auto& c : sizes) {
    // The size starts at offset 11, behind flags, update_time, version and format. 63 fits one
    // byte and 64 takes two; 16384 exceeds the 14 bits of that form and takes four, as 0xC0000000
    // + 0x4000.
    b.content.data.assign(c.n, 1);
    Bytes out = body_bytes(b);
    EXPECT_EQ(Bytes(out.begin() + 11, out.begin() + 11 + static_cast<ptrdiff_t>(c.prefix.size())), c.prefix) << c.n;
    NamedObjectBodyContext hctx;
    EXPECT_EQ(*b.raw_measure_with_context(hctx, EncodePurpose::Hash), out.size());
  }
  EXPECT_EQ(empty.debug_string(),
            "ObjectMutBody:{ prev_version:None, update_time:1, version=0, format=0, content:BodyContent, user_data: ... }");
}

TEST(ObjectMutBody, WriteFailuresNameTheirStep) {
  FileBody b;
  b.prev_version = HashValue();
  ScopedCapture cap;
  NamedObjectBodyContext ctx;
  // One measure serves both failing encodes, because encoding reads the stored size without using
  // it up. In the 32-byte buffer the flags take one byte, so prev_version misses its room by one.
  ASSERT_TRUE(b.raw_measure_with_context(ctx, std::nullopt).has_value());
  Bytes none;
  auto r = b.raw_encode_with_context(none, ctx, std::nullopt);
  EXPECT_EQ(r.error().msg(), "not enough buffer for u8");
  Bytes short_buf(32);
  auto r2 = b.raw_encode_with_context(short_buf, ctx, std::nullopt);
  ASSERT_FALSE(r2.has_value());
  EXPECT_THAT(cap.sink().messages(Level::Error, kObjectTarget),
              ElementsAre("ObjectMutBody<B, O>::raw_encode/body_flags error:err: (OutOfLimit, not enough buffer for u8, None)",
                          StartsWith("ObjectMutBody<B, O>::raw_encode/prev_version error:err: (OutOfLimit")));
}

// Body errors are rebuilt and not passed on: a field that runs out gives InvalidData with the step
// in its message, although the cause was OutOfLimit, and the origin is empty. A content or
// extension length that reaches past the buffer stays OutOfLimit, while such a user data length
// gives InvalidData. Callers that look for truncation by the code must know this.
TEST(ObjectMutBodyDecode, FailuresBecomeTheirStepsErrors) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  struct Case {
    Bytes in;
    ZarvyErrorCode code;
    std::string msg;
  } cases[] = {
      {{}, ZarvyErrorCode::InvalidData,
       "ObjectMutBody<B, O>::raw_decode/body_flags error:err: (OutOfLimit, not enough buffer for u8, None)"},
      {{0x01, 1, 2}, ZarvyErrorCode::InvalidData, "ObjectMutBody<B, O>::raw_decode/prev_version error:"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 1}, ZarvyErrorCode::InvalidData,
       "ObjectMutBody<B, O>::raw_decode/version error:err: (OutOfLimit, not enough buffer for u8, None)"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, ZarvyErrorCode::InvalidData,
       "ObjectMutBody<B, O>::raw_decode/format error:err: (OutOfLimit, not enough buffer for u8, None)"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, ZarvyErrorCode::InvalidData,
       "ObjectMutBody<B, O>::raw_decode/content_usize error:err: (OutOfLimit, not enough buffer for u8, None), "
       "body=BodyContent"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 3, 1}, ZarvyErrorCode::OutOfLimit,
       "invalid body content buffer size: expect=3, buf=1, body=BodyContent"},
      {{0x04, 0, 0, 0, 0, 0, 0, 0, 1, 0, 5, 1}, ZarvyErrorCode::OutOfLimit,
       "read unknown body ext content but extend buffer limit, body=BodyContent, len=5, buf=1"},
      {{0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0}, ZarvyErrorCode::InvalidData,
       "ObjectMutBody<B, O>::raw_decode/user_data len error:err: (OutOfLimit, not enough buffer for u64, None), "
       "body=BodyContent"},
      {{0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1, 2}, ZarvyErrorCode::InvalidData,
       "ObjectMutBody<B, O>::raw_decode/user_data len overflow: body=BodyContent, len=3, left=2"},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = FileBody::raw_decode_with_context(c.in, NamedObjectBodyContext());
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().code(), c.code) << c.msg;
    EXPECT_THAT(r.error().msg(), StartsWith(c.msg));
    EXPECT_FALSE(r.error().origin().has_value());
    auto errs = cap.sink().messages(Level::Error, kObjectTarget);
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs.back(), r.error().msg());
  }
}

TEST(ObjectMutBodyDecode, LenientParts) {
  ScopedCapture cap;
  // Unknown flag bits, an empty extension block, any version and format, a leftover in the content.
  Bytes in{0xFE, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0xFF, 0xFF, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
  // Read in order: flags 0xFE without a previous version, time 9, an extension of length zero,
  // version and format 0xFF, size 2 with bytes 1 and 2, a zero user data length, then 0x99 as the
  // rest. This content reads nothing, so its two bytes are skipped with the second warning.
  auto r = OrgType::Body::raw_decode_with_context(in, NamedObjectBodyContext());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.update_time, 9u);
  ASSERT_TRUE(r->first.user_data.has_value());
  EXPECT_TRUE(r->first.user_data->empty());
  EXPECT_THAT(Bytes(r->second.begin(), r->second.end()), ElementsAre(0x99));
  EXPECT_THAT(warnings(cap), ElementsAre("read unknown body ext content! len=0, body=BodyContent",
                                         "decode body content by remaining buf is not empty! obj_type=4, body_size=2, "
                                         "remaining=2"));
}

// ---- Signatures ----------------------------------------------------------------------------

TEST(ObjectSigns, ListsFlagsAndTimes) {
  ObjectSigns s;
  NamedObjectContext ctx(1, 0);
  // An absent list costs nothing and sets no flag, while the empty list below takes a count byte
  // and its flag. Decoding must keep the two states apart.
  EXPECT_EQ(*s.raw_measure_with_context(ctx, std::nullopt), 0u);
  EXPECT_EQ(ctx.obj_flags(), 0);
  EXPECT_EQ(s.latest_sign_time(), 0u);

  s.mut_desc_signs().emplace();
  NamedObjectContext ctx2(1, 0);
  ASSERT_EQ(*s.raw_measure_with_context(ctx2, std::nullopt), 1u);
  EXPECT_EQ(ctx2.obj_flags(), obj_flags::kDescSigns);
  Bytes out(1, 0xEE);
  ASSERT_TRUE(s.raw_encode_with_context(out, ctx2, std::nullopt).has_value());
  EXPECT_EQ(out[0], 0);
  auto back = ObjectSigns::raw_decode_with_context(out, ctx2);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->first.desc_signs().has_value());
  EXPECT_TRUE(back->first.desc_signs()->empty());
  EXPECT_FALSE(back->first.body_signs().has_value());

  s.mut_desc_signs()->push_back(test_keys::signature_at(5));
  s.mut_desc_signs()->push_back(test_keys::signature_at(9));
  s.set_body_sign(test_keys::signature_at(7));
  // The latest time is the greatest over both lists, 9 among 5, 9 and 7, and not that of the
  // signature added last.
  EXPECT_EQ(s.latest_sign_time(), 9u);
  // set_desc_sign replaces the whole list, which held two signatures and ends with just the last
  // one set. To add a signature, push to mut_desc_signs() instead.
  s.set_desc_sign(test_keys::signature_at(1));
  s.set_desc_sign(test_keys::signature_at(2));
  ASSERT_EQ(s.desc_signs()->size(), 1u);
  EXPECT_EQ(s.desc_signs()->front().sign_time, 2u);
  EXPECT_EQ(s.body_signs()->size(), 1u);
}

// The description list is whole in these bytes, yet the result is an error and not half a value:
// the caller gets both lists or neither.
TEST(ObjectSigns, CutBodyListDropsBoth) {
  ObjectSigns s(std::vector<Signature>{test_keys::signature_at(3)}, std::vector<Signature>{test_keys::signature_at(4)});
  NamedObjectContext ctx(1, 0);
  auto n = s.raw_measure_with_context(ctx, std::nullopt);
  Bytes out(*n);
  ASSERT_TRUE(s.raw_encode_with_context(out, ctx, std::nullopt).has_value());
  out.pop_back();
  ScopedCapture cap;
  auto r = ObjectSigns::raw_decode_with_context(out, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(cap.sink().messages(Level::Error, kObjectSignsTarget),
              ElementsAre(StartsWith("ObjectSigns::raw_decode_with_context/body_signs error:err: (")));
  // The context must come from a measure of the same signatures. A list that is present without
  // its flag would write bytes that the header does not announce, so the encode stops the process.
  EXPECT_DEATH((void)s.raw_encode_with_context(out, NamedObjectContext(1, obj_flags::kDescSigns), std::nullopt),
               "assertion failed: ctx.has_body_signs\\(\\)");
}

// ---- Whole objects -------------------------------------------------------------------------

test_keys::DeviceObject device() {
  // Fills parts of every section: description fields, body, a signature, a body signature list
  // that is present but empty, and a nonce. Tests that cut or compare its encoding thus cross many
  // field borders, while fields such as prev stay absent.
  test_keys::DeviceObject d;
  d.desc.owner = id_of(0x0A);
  d.desc.area = Area{156, 2, 1234, 5};
  d.desc.public_key = test_keys::secp256k1_key();
  d.desc.create_time = 77;
  d.desc.desc_content.unique.fill(0x42);
  d.body.emplace();
  d.body->update_time = 88;
  d.body->content.data = {1, 2, 3};
  d.signs.set_desc_sign(test_keys::signature_at(10));
  d.signs.mut_body_signs().emplace();
  d.nonce = (UInt128{0x0102030405060708ull} << 64) | 0x090A0B0C0D0E0F10ull;
  return d;
}

// The minimum is eight bytes, header and empty description. Each case adds one part and checks its
// single flag and its cost: 12 for a body, 1 for an empty list, 16 for a nonce. Comparing after
// reading back shows that an empty list does not become an absent one.
TEST(NamedObjectBase, MinimalObjectAndPartFlags) {
  NamedObjectBase<OrgType> org;
  auto b = org.to_vec();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, bytes_of({0, 4, 0, 0, 0, 0, 0, 0}));

  struct Case {
    const char* what;
    void (*add)(NamedObjectBase<OrgType>&);
    uint16_t flag;
    size_t extra;
  } cases[] = {
      {"body", [](NamedObjectBase<OrgType>& o) { o.body.emplace(); }, obj_flags::kMutBody, 12},
      {"desc signs", [](NamedObjectBase<OrgType>& o) { o.signs.mut_desc_signs().emplace(); }, obj_flags::kDescSigns, 1},
      {"body signs", [](NamedObjectBase<OrgType>& o) { o.signs.mut_body_signs().emplace(); }, obj_flags::kBodySigns, 1},
      {"nonce", [](NamedObjectBase<OrgType>& o) { o.nonce = 1; }, obj_flags::kNonce, 16},
  };
  for (const auto& c : cases) {
    NamedObjectBase<OrgType> o;
    c.add(o);
    NamedObjectContext ctx(4, 0);
    auto n = o.raw_measure_with_context(ctx, std::nullopt);
    ASSERT_TRUE(n.has_value()) << c.what;
    EXPECT_EQ(*n, 8 + c.extra) << c.what;
    EXPECT_EQ(ctx.obj_flags(), c.flag) << c.what;
    auto back = NamedObjectBase<OrgType>::clone_from_slice(*o.to_vec());
    ASSERT_TRUE(back.has_value()) << c.what;
    EXPECT_EQ(*back, o) << c.what;
  }
  NamedObjectBase<OrgType> with_nonce;
  // The nonce is stored high byte first: bit 120 gives 0x01 at offset 8, right behind the
  // description, and the 2 ends the buffer.
  with_nonce.nonce = (UInt128{1} << 120) | 2;
  Bytes nb = *with_nonce.to_vec();
  EXPECT_EQ(nb[3], obj_flags::kNonce);
  EXPECT_EQ(nb[8], 0x01);
  EXPECT_EQ(nb.back(), 0x02);
}

TEST(NamedObjectBase, EncodeIntoBuffers) {
  auto dev = device();
  const size_t n = *dev.raw_measure();
  Bytes exact(n);
  auto r = dev.raw_encode(exact);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(exact, *dev.raw_encode_to_buffer());
  // Encoding the same object again gives the same bytes and does not stop on a size already
  // stored, so the stored sizes belong to one call and not to the object.
  EXPECT_EQ(exact, *dev.encode_to_vec());
  EXPECT_EQ(exact, *dev.encode_to_vec());

  Bytes longer(n + 3, 0xEE);
  auto tail = dev.raw_encode(longer);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 3u);
  EXPECT_EQ(longer.back(), 0xEE);

  struct Case {
    Bytes bytes;
    std::string msg;
  } shorts[] = {
      {*dev.to_vec(), "[raw_encode] not enough buffer for NamedObjectBase, obj_type:1, obj_type_code:Device"},
      {*NamedObjectBase<NamedObjType<VarContent<302, 0>, EmptyBody>>{[] {
         NamedObjectBase<NamedObjType<VarContent<302, 0>, EmptyBody>> o;
         o.desc.public_key = test_keys::secp256k1_key();
         return o;
       }()}.to_vec(),
       "[raw_encode] not enough buffer for NamedObjectBase, obj_type:302, obj_type_code:Custom"},
  };
  {
    ScopedCapture cap;
    // The object compares its whole measured length with the buffer first. One byte short
    // therefore fails with nothing written and nothing logged, and the caller has the returned
    // message alone.
    Bytes one_short(n - 1, 0xEE);
    auto e = dev.raw_encode(one_short);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_EQ(e.error().msg(), shorts[0].msg);
    EXPECT_EQ(one_short, Bytes(n - 1, 0xEE));
    EXPECT_TRUE(cap.sink().records().empty());
  }
  NamedObjectBase<NamedObjType<VarContent<302, 0>, EmptyBody>> mg;
  mg.desc.public_key = test_keys::secp256k1_key();
  Bytes small(*mg.raw_measure() - 1);
  EXPECT_EQ(mg.raw_encode(small).error().msg(), shorts[1].msg);
}

TEST(NamedObjectBase, OversizedContentReportsTwice) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  NamedObjectBase<NamedObjType<VarContent<302, 0>, EmptyBody>> o;
  o.desc.public_key = test_keys::secp256k1_key();
  o.desc.desc_content.data.assign(65536, 0);
  ScopedCapture cap;
  // The buffer has room for the object; the encode fails because the content size does not fit its
  // two-byte field.
  Bytes big(70000);
  EXPECT_EQ(o.raw_measure().error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(o.raw_encode(big).error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(o.raw_encode_to_buffer().error().code(), ZarvyErrorCode::OutOfLimit);
  auto errs = errors(cap);
  // Three calls leave two records each, the limit message of the description and then the object's
  // step around it.
  ASSERT_EQ(errs.size(), 6u);
  EXPECT_EQ(errs[0], "desc content encode length extend max limit! len=65536, max=65535");
  EXPECT_EQ(errs[1], "NamedObjectBase<O>::raw_measure_ex/desc error:err: (OutOfLimit, desc content encode length "
                     "extend max limit! len=65536, max=65535, None), obj_type:302, obj_type_code:Custom");
}

TEST(NamedObjectBase, DecodeRefusesForeignTypesAndKeepsTrailingBytes) {
  auto dev = device();
  Bytes b = *dev.to_vec();
  {
    ScopedCapture cap;
    // The header's type must equal the reader's own, which a lone description does not demand. A
    // zero in the header gets no exception; a zero as the reader's own type does, as the type-0
    // case below shows.
    auto r = NamedObjectBase<NamedObjType<VarContent<2, 0>, BytesBody>>::clone_from_slice(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unmatch);
    EXPECT_EQ(r.error().msg(), "obj_type_code not match! required=2, got=1");
    EXPECT_THAT(errors(cap), ElementsAre("obj_type_code not match! required=2, got=1"));
  }
  Bytes zero = b;
  zero[1] = 0;
  EXPECT_EQ(test_keys::DeviceObject::clone_from_slice(zero).error().msg(), "obj_type_code not match! required=1, got=0");
  // A type-0 reader accepts any header type.
  EXPECT_TRUE((NamedObjectBase<NamedObjType<VarContent<0, 0>, BytesBody>>::clone_from_slice(b).has_value()));

  Bytes more = b;
  more.insert(more.end(), {9, 8, 7, 6});
  ScopedCapture cap;
  auto r = test_keys::DeviceObject::raw_decode(more);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, dev);
  EXPECT_THAT(Bytes(r->second.begin(), r->second.end()), ElementsAre(9, 8, 7, 6));
  EXPECT_TRUE(cap.sink().records().empty());

  // Without the nonce flag, 16 more bytes are not a nonce.
  auto plain = dev;
  plain.nonce.reset();
  Bytes pb = *plain.to_vec();
  pb.resize(pb.size() + 16, 0x33);
  auto pr = test_keys::DeviceObject::raw_decode(pb);
  ASSERT_TRUE(pr.has_value());
  EXPECT_FALSE(pr->first.nonce.has_value());
  EXPECT_EQ(pr->second.size(), 16u);
}

// A failure is logged on each level it passes, deepest first: the id, the description's field, the
// object's part. The first line of a group thus gives the cause and the last one the place.
TEST(NamedObjectBase, DecodeRecordsInnermostFirst) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  // An author id cut short.
  NamedObjectBase<FileType> f;
  f.desc.author = id_of(5);
  Bytes b = *f.to_vec();
  b.resize(4 + 20);
  ScopedCapture cap;
  auto r = NamedObjectBase<FileType>::clone_from_slice(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit);
  auto errs = errors(cap);
  // Only the last three records are compared, so lower decoders may log lines of their own before
  // them.
  ASSERT_GE(errs.size(), 3u);
  const size_t k = errs.size();
  EXPECT_THAT(errs[k - 3], StartsWith("Option<ObjectId>::inner_raw_decode/id error:err: (OutOfLimit"));
  EXPECT_THAT(errs[k - 2], StartsWith("NamedObjectDesc<T>::raw_decode_with_context/author error:err: (OutOfLimit"));
  EXPECT_THAT(errs[k - 1], StartsWith("NamedObjectBase<O>::raw_decode/desc error:err: (OutOfLimit"));
  EXPECT_THAT(errs[k - 1], HasSubstr(", obj_type:8, obj_type_code:File"));

  cap.sink().clear();
  // No header was read, so the type 8 in the last record can only come from the reader's own type.
  auto e = NamedObjectBase<FileType>::clone_from_slice(Bytes{});
  EXPECT_THAT(errors(cap),
              ElementsAre(StartsWith("NamedObjectContext::raw_decode/obj_type error:"),
                          "NamedObjectBase<O>::raw_decode/ctx error:err: (OutOfLimit, not enough buffer for u16, None), "
                          "obj_type:8, obj_type_code:File"));

  // A nonce cut short leaves one record.
  NamedObjectBase<OrgType> o;
  o.nonce = 5;
  Bytes ob = *o.to_vec();
  ob.resize(ob.size() - 1);
  cap.sink().clear();
  auto nr = NamedObjectBase<OrgType>::clone_from_slice(ob);
  EXPECT_EQ(nr.error().msg(), "not enough buffer for u128");
  EXPECT_THAT(errors(cap), ElementsAre("NamedObjectBase<O>::raw_decode/nonce error:err: (OutOfLimit, not enough buffer "
                                       "for u128, None), obj_type:4, obj_type_code:Org"));

  // A body flag with nothing after the description.
  Bytes withbody = *NamedObjectBase<OrgType>().to_vec();
  // The flag promises a body, but the bytes end with the description. The body turns short input
  // into InvalidData, where the cut nonce above stayed OutOfLimit.
  withbody[3] |= obj_flags::kMutBody;
  cap.sink().clear();
  EXPECT_EQ(NamedObjectBase<OrgType>::clone_from_slice(withbody).error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_THAT(errors(cap).back(), StartsWith("NamedObjectBase<O>::raw_decode/body error:err: (InvalidData"));

  // An unsupported slot flag on an object of a type without owner.
  Bytes bare = *NamedObjectBase<BareType>().to_vec();
  // The third byte is the high half of the flags, so 0x08 stands for 0x0800, owner, and 0x20 for
  // 0x2000, author.
  bare[2] |= 0x08;
  EXPECT_EQ(NamedObjectBase<BareType>::clone_from_slice(bare).error().msg(), "owner field not support for object type=6");
  bare[2] = 0x20;  // author on a type that has none
  EXPECT_EQ(NamedObjectBase<BareType>::clone_from_slice(bare).error().msg(), "author field not support for object type=6");
}

TEST(NamedObjectBase, EveryCutOfAValidObjectFails) {
  // Every shorter prefix must fail, down to the empty one, because flags and sizes announce each
  // part ahead of its bytes: no part may be left out just by ending early. Logging is off, since
  // each cut would add records of its own.
  for (Bytes b : {*device().to_vec(), *test_keys::rsa_device().to_vec()}) {
    ScopedCapture cap(Level::Off);
    for (size_t cut = 0; cut < b.size(); ++cut) {
      auto r = test_keys::DeviceObject::clone_from_slice(ByteSpan(b).first(cut));
      EXPECT_FALSE(r.has_value()) << "cut at " << cut;
    }
    EXPECT_TRUE(test_keys::DeviceObject::clone_from_slice(b).has_value());
  }
}

TEST(NamedObjectBase, RandomRoundTrips) {
  // The seed is fixed, so a failure at iteration i comes back when the same build runs again.
  // Adding or removing a draw shifts the values after it.
  std::mt19937_64 rng(20261221);
  auto coin = [&] { return (rng() & 1) != 0; };
  for (int i = 0; i < 300; ++i) {
    NamedObjectBase<AppType> o;
    auto& d = o.desc;
    if (coin()) d.dec_id = id_of(static_cast<uint8_t>(rng()));
    if (coin()) {
      d.ref_objects.emplace();
      for (size_t k = rng() % 4; k > 0; --k) {
        d.ref_objects->push_back(ObjectLink{id_of(static_cast<uint8_t>(rng())),
                                            coin() ? std::optional<ObjectId>(id_of(3)) : std::nullopt});
      }
    }
    if (coin()) d.prev = id_of(9);
    if (coin()) d.create_timestamp = HashValue(id_of(static_cast<uint8_t>(rng())).as_array());
    if (coin()) d.create_time = rng();
    if (coin()) d.expired_time = rng();
    if (coin()) d.owner = id_of(1);
    // The area numbers stay within 9, 4, 13 and 8 bits, the widths they have in the leading bytes
    // of an id. Together these are 34 bits, which fit the five bytes of an encoded area.
    if (coin()) d.area = Area{static_cast<uint16_t>(rng() % 512), static_cast<uint8_t>(rng() % 16),
                              static_cast<uint16_t>(rng() % 8192), static_cast<uint8_t>(rng())};
    if (coin()) d.author = id_of(2);
    d.public_key = coin() ? test_keys::secp256k1_key() : test_keys::rsa2048_key();
    d.desc_content.data.resize(rng() % 100);
    for (auto& x : d.desc_content.data) x = static_cast<uint8_t>(rng());
    if (coin()) {
      o.body.emplace();
      if (coin()) o.body->prev_version = HashValue(id_of(4).as_array());
      o.body->update_time = rng();
      o.body->content.data.resize(rng() % 200);
      if (coin()) o.body->user_data = Bytes(rng() % 10, 0x5E);
    }
    if (coin()) o.signs.set_desc_sign(test_keys::signature_at(rng() % 100));
    if (coin()) o.signs.mut_body_signs().emplace();
    if (coin()) o.nonce = (UInt128{rng()} << 64) | rng();

    auto bytes = o.to_vec();
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), *o.raw_measure());
    // The writers that store fixed fields unchecked give the checked writer's bytes, and the
    // id's hash form the checked one's.
    NamedObjectContext ctx(o.desc.obj_type, 0);
    Bytes checked(*o.raw_measure_with_context(ctx, std::nullopt));
    ASSERT_TRUE(o.raw_encode_with_context(checked, ctx, std::nullopt).has_value());
    ASSERT_EQ(*bytes, checked) << i;
    Bytes measured(checked.size());
    ASSERT_TRUE(o.raw_encode_measured(measured, std::nullopt).has_value());
    ASSERT_EQ(measured, checked) << i;
    NamedObjectContext hctx(o.desc.obj_type, 0);
    // The header can be written only after this measure, because measuring sets its flags. Hash is
    // passed to each step, since a content may encode differently by purpose. The 4 is the header,
    // which the description's measure leaves out but the object's measure above includes.
    Bytes form(4 + *o.desc.raw_measure_with_context(hctx, EncodePurpose::Hash));
    auto after_header = hctx.raw_encode(form, EncodePurpose::Hash);
    ASSERT_TRUE(o.desc.raw_encode_with_context(*after_header, hctx, EncodePurpose::Hash).has_value());
    ASSERT_EQ(*o.desc.raw_hash_value(), hash_data(form)) << i;
    auto back = NamedObjectBase<AppType>::clone_from_slice(*bytes);
    ASSERT_TRUE(back.has_value()) << i;
    ASSERT_EQ(*back, o) << i;
    // Encoding the decoded object again gives the same bytes, so a receiver computes the same id
    // as the sender.
    ASSERT_EQ(*back->to_vec(), *bytes);
    ASSERT_EQ(*back->desc.calculate_id(), *o.desc.calculate_id());
  }
}

// Every writer stores each field whole or not at all: into any buffer too short for the whole,
// it fails OutOfLimit, has written a prefix of the full encoding, and nothing past the buffer.
TEST(NamedObjectBase, WritersStopCleanlyAtEveryShortBuffer) {
  NamedObjectBase<AppType> o;
  auto& d = o.desc;
  fill_every_optional_field(d, {ObjectLink{id_of(0xD6), id_of(0xD7)}}, test_keys::rsa2048_key());
  o.body.emplace();
  o.body->prev_version = HashValue(id_of(0xB1).as_array());
  o.body->update_time = 7;
  o.body->content.data.assign(70, 0xB2);  // a two-byte content size
  o.body->user_data = Bytes{0xAA, 0xBB};
  o.signs.set_desc_sign(test_keys::signature_at(3));
  o.nonce = (UInt128{0x0102} << 64) | 0x0304;

  // Checks one short write against the full encoding `full`.
  auto check = [](const Bytes& full, size_t cut, auto write) {
    // The buffer is as long as the full form, but the writer gets only its first cut bytes, so a
    // write past that end would land in the fill and be seen.
    Bytes buf(full.size(), 0xEE);
    ZarvyResult<MutByteSpan> r = write(MutByteSpan(buf).first(cut));
    ASSERT_FALSE(r.has_value()) << "cut " << cut;
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::OutOfLimit) << "cut " << cut;
    // Counts how far the short buffer agrees with the full form. From there on the fill must be
    // untouched, so a wrong byte or a byte written behind a gap fails.
    size_t k = 0;
    while (k < cut && buf[k] == full[k]) ++k;
    for (size_t i = k; i < full.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "cut " << cut << " byte " << i;
  };
  ScopedCapture cap(Level::Off);
  const Purpose p = std::nullopt;

  NamedObjectContext dctx(d.obj_type, 0);
  const size_t dn = *d.raw_measure_with_context(dctx, p);
  Bytes dfull(dn);
  ASSERT_TRUE(d.raw_encode_with_context(dfull, dctx, p).has_value());
  // One context serves all cuts, as an encode only reads it; measuring again would stop the
  // process.
  for (size_t cut = 0; cut < dn; ++cut) {
    check(dfull, cut, [&](MutByteSpan b) { return d.raw_encode_with_context(b, dctx, p); });
  }

  NamedObjectBodyContext bctx;
  const size_t bn = *o.body->raw_measure_with_context(bctx, p);
  Bytes bfull(bn);
  ASSERT_TRUE(o.body->raw_encode_with_context(bfull, bctx, p).has_value());
  for (size_t cut = 0; cut < bn; ++cut) {
    check(bfull, cut, [&](MutByteSpan b) { return o.body->raw_encode_with_context(b, bctx, p); });
  }

  // The whole object past its description (a description that does not fit is fatal there).
  NamedObjectContext octx(d.obj_type, 0);
  const size_t on = *o.raw_measure_with_context(octx, p);
  const Bytes ofull = *o.to_vec();
  ASSERT_EQ(ofull.size(), on);
  for (size_t cut = NamedObjectContext::kEncodedSize + dn; cut < on; ++cut) {
    check(ofull, cut, [&](MutByteSpan b) { return o.raw_encode_with_context(b, octx, p); });
  }
}

TEST(NamedObjectBase, BuilderAndBodyAccess) {
  testing::ManualClock clock;
  const uint64_t fixed = unix_time_to_zarvy_time(1000);
  clock.set_system_now(zarvy_time_to_system_time(fixed));
  // The clock is local but is installed for the whole process, so it must be taken off before the
  // test ends. Doing that right after build() means that no failing check can leave it in place.
  set_test_clock(&clock);
  auto obj = NamedObjectBuilder<DeviceContent, BytesBody>(DeviceContent{}, BytesBody{}).build();
  set_test_clock(nullptr);
  EXPECT_EQ(obj.desc.create_time, fixed);
  EXPECT_FALSE(obj.desc.dec_id || obj.desc.ref_objects || obj.desc.prev || obj.desc.create_timestamp ||
               obj.desc.expired_time);
  ASSERT_TRUE(obj.body.has_value());
  EXPECT_EQ(obj.body->update_time, fixed);
  EXPECT_FALSE(obj.body->prev_version || obj.body->user_data);
  EXPECT_FALSE(obj.signs.desc_signs() || obj.signs.body_signs() || obj.nonce);

  auto copy = obj;
  // Copies are deep for body and signatures, so changes to the copy leave the source as it was.
  copy.body->content.data.push_back(1);
  copy.signs.set_desc_sign(test_keys::signature_at(1));
  EXPECT_TRUE(obj.body->content.data.empty());
  EXPECT_FALSE(obj.signs.desc_signs().has_value());

  obj.body.reset();
  EXPECT_EQ(obj.body_expect("").error().msg(), "expect obj_type 1 body failed, msg:");
  NamedObjectBase<NamedObjType<VarContent<402>, BytesBody>> list;
  EXPECT_EQ(list.body_mut_expect("").error().msg(), "expect obj_type 402 body_mut failed, msg:");

  EXPECT_EQ(area_ref(SubDescNone{}), std::nullopt);
  EXPECT_FALSE(slot_has_single_key(SubDescNone{}) || slot_has_mn_key(SubDescNone{}));
  // Reading a slot that the type lacks must not move the position, so the rest has to begin at the
  // very same address.
  Bytes any{1, 2};
  auto none = SubDescType<SubDescNone>::inner_raw_decode(any);
  EXPECT_EQ(none->second.data(), any.data());
}

// ---- Hash and id ---------------------------------------------------------------------------

TEST(DescHash, CoversTheStandaloneHashFormOnly) {
  NamedObjectDesc<FileContent> f;
  // The hash covers the stand-alone bytes with their header, so type and flags count too. With
  // owner and author the form is 48 + 64 = 112 bytes, and its third byte 0x28 joins 0x08 and 0x20.
  EXPECT_EQ(*f.raw_hash_value(), hash_data(standalone(f)));
  f.owner = id_of(1);
  f.author = id_of(2);
  Bytes fb = standalone(f);
  EXPECT_EQ(fb.size(), 112u);
  EXPECT_EQ(fb[2], 0x28);
  EXPECT_EQ(*f.raw_hash_value(), hash_data(fb));

  NamedObjectDesc<PurposeContent> dir;
  NamedObjectContext ctx(9, 0);
  // Under Hash this content takes 36 bytes; the four of version, format and size make 40, and the
  // header makes 44. The context stores the size for the purpose measured, so a context measured
  // for Hash must not serve a plain encode. The unequal hashes below show that the two forms
  // differ.
  ASSERT_EQ(*dir.raw_measure_with_context(ctx, EncodePurpose::Hash), 40u);
  EXPECT_EQ(ctx.get_desc_content_cached_size(), 36u);
  auto [hashed, flags] = desc_bytes(dir, EncodePurpose::Hash);
  Bytes form = bytes_of({0, 9, 0, 0});
  form.insert(form.end(), hashed.begin(), hashed.end());
  EXPECT_EQ(form.size(), 44u);
  EXPECT_EQ(*dir.raw_hash_value(), hash_data(form));
  EXPECT_NE(*dir.raw_hash_value(), hash_data(standalone(dir)));

  // Body, signatures and nonce never reach the id; any description field does.
  auto a = device();
  auto b = a;
  b.body->update_time += 1;
  b.signs.set_desc_sign(test_keys::signature_at(99));
  b.nonce.reset();
  EXPECT_EQ(*a.desc.calculate_id(), *b.desc.calculate_id());
  EXPECT_NE(*a.body->raw_hash_value(), *b.body->raw_hash_value());
  b.desc.create_time = 78;
  // The first five bytes hold type and area and stay the same when create_time changes; the other
  // 27 come from the hash and do change.
  auto ia = a.desc.calculate_id()->as_array();
  auto ib = b.desc.calculate_id()->as_array();
  EXPECT_TRUE(std::equal(ia.begin(), ia.begin() + 5, ib.begin()));
  EXPECT_FALSE(std::equal(ia.begin() + 5, ia.end(), ib.begin() + 5));
}

TEST(ObjectId, LeadingBytesFollowTheTable) {
  const HashValue digest(id_of(0x99).as_array());
  // Worked for the first row: 01 marks a standard type and 0001 is its code, then the area follows
  // in 9, 4, 13 and 8 bits. 156 is 010011100, so its top two bits complete 0x45, and the other
  // seven with the top bit of 2 make 0x38. 0x44 holds the remaining 010 and the top five bits of
  // 1234, 0xD2 its low eight, and 0x05 the last number.
  struct Case {
    ObjectIdBuilder b;
    std::array<uint8_t, 5> head;
  } cases[] = {
      {{1, Area{156, 2, 1234, 5}, true, true, false}, {0x45, 0x38, 0x44, 0xD2, 0x05}},
      {{1, Area{156, 2, 1234, 5}, false, false, false}, {0x45, 0x38, 0x44, 0xD2, 0x05}},
      {{2, std::nullopt, true, true, false}, {0x48, 0, 0, 0, 0}},
      {{400, std::nullopt, true, false, false}, {0x84, 0, 0, 0, 0}},
      {{400, std::nullopt, false, false, false}, {0x80, 0, 0, 0, 0}},
      {{32769, Area{1, 0, 0, 0}, true, true, false}, {0xF4, 0x02, 0, 0, 0}},
      {{32769, Area{300, 9, 9000, 1}, false, false, true}, {0xEA, 0x59, 0x23, 0x28, 0x01}},
      {{0, std::nullopt, false, false, false}, {0x80, 0, 0, 0, 0}},
      {{16, std::nullopt, false, false, false}, {0x80, 0, 0, 0, 0}},
  };
  // For a standard type the three bools change nothing, as rows one and two show. For others they
  // are bits of the first byte, 0x04, 0x10 and 0x08 in their order here, beside 0x20 for an area
  // and 0x40 for type 32769: 0xF4 is 0x80 + 0x40 + 0x20 + 0x10 + 0x04. Types 0 and 16 lie just
  // outside the standard range and give 0x80. Of 9000 the expected bytes hold the low thirteen
  // bits, 808.
  for (const auto& c : cases) {
    auto id = c.b.build(digest).as_array();
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), id.begin())) << c.b.obj_type;
    EXPECT_TRUE(std::all_of(id.begin() + 5, id.end(), [](uint8_t x) { return x == 0x99; }));
  }
  // The typed path fills the builder from the slots.
  auto dev = device();
  auto id = dev.desc.calculate_id()->as_array();
  EXPECT_THAT(std::vector<uint8_t>(id.begin(), id.begin() + 5), ElementsAre(0x45, 0x38, 0x44, 0xD2, 0x05));
  auto h = dev.desc.raw_hash_value()->as_array();
  EXPECT_TRUE(std::equal(id.begin() + 5, id.end(), h.begin() + 5));
  NamedObjectDesc<VarContent<400, 1>> app;
  app.owner = id_of(1);
  app.public_key = test_keys::secp256k1_key();
  EXPECT_EQ(app.calculate_id()->as_array()[0], 0x80 | 0x10 | 0x04);  // owner + single key
}

// ---- Entry points --------------------------------------------------------------------------

class ObjectFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side on one machine from deleting each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk_objects_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ObjectFiles, WriteReplacesAtomicallyAndReadCountsUsedBytes) {
  ScopedCapture cap;
  auto dev = device();
  const auto path = dir_ / "device.desc";
  auto n = dev.encode_to_file(path);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, std::filesystem::file_size(path));
  EXPECT_EQ(*n, dev.to_vec()->size());

  // A failing encode leaves the existing file whole.
  test_keys::DeviceObject broken = dev;
  // The invalid key fails while measuring, and the old file keeps its size, so encoding must
  // succeed before the file is replaced.
  broken.desc.public_key = PublicKey();
  EXPECT_FALSE(broken.encode_to_file(path).has_value());
  EXPECT_EQ(std::filesystem::file_size(path), *n);

  {
    std::ofstream(path, std::ios::app | std::ios::binary) << "tail";
  }
  // Reading appends to the buffer and then decodes from its start, so a leftover 0xEE becomes the
  // first byte of the header. Callers clear the buffer first. The second value returned is the
  // number of bytes the object used, n, while the buffer also holds the tail, n + 4.
  Bytes buf{0xEE};
  auto r = test_keys::DeviceObject::decode_from_file(path, buf);
  EXPECT_FALSE(r.has_value());  // decoding starts at the byte already in the buffer
  buf.clear();
  r = test_keys::DeviceObject::decode_from_file(path, buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, dev);
  EXPECT_EQ(r->second, *n);
  EXPECT_EQ(buf.size(), *n + 4);
}

TEST_F(ObjectFiles, ReadRefusals) {
  ScopedCapture cap;
  Bytes buf;
  // A missing file gives NotFound and leaves the buffer empty, so a caller can tell absence from
  // damage; a directory gives InvalidParam.
  auto missing = test_keys::DeviceObject::decode_from_file(dir_ / "none.desc", buf);
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_THAT(missing.error().msg(), StartsWith("io_error: "));
  EXPECT_TRUE(buf.empty());

  EXPECT_EQ(test_keys::DeviceObject::decode_from_file(dir_, buf).error().code(), ZarvyErrorCode::InvalidParam);

  const auto empty = dir_ / "empty.desc";
  { std::ofstream(empty).flush(); }
  EXPECT_EQ(test_keys::DeviceObject::decode_from_file(empty, buf).error().msg(), "not enough buffer for u16");

  // A sparse file just over the limit costs no disk and is refused before any read.
  const auto huge = dir_ / "huge.desc";
  // resize_file needs an existing file, so the comma expression first creates and closes it and
  // then yields the path.
  std::filesystem::resize_file((std::ofstream(huge).close(), huge), kMaxObjectFileBytes + 1);
  buf.clear();
  EXPECT_EQ(test_keys::DeviceObject::decode_from_file(huge, buf).error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_TRUE(buf.empty());
  Bytes small_buf;
  EXPECT_EQ(read_object_file_append(empty, small_buf, 0).value(), 0u);
}

TEST(ObjectHex, CaseAndFaults) {
  ScopedCapture cap;
  auto dev = device();
  std::string hex = hex_encode(*dev.to_vec());
  std::string upper = hex;
  // The cast is needed because toupper is undefined for negative char values other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Bytes scratch;
  EXPECT_EQ(*test_keys::DeviceObject::clone_from_hex(hex, scratch), dev);
  EXPECT_EQ(*test_keys::DeviceObject::clone_from_hex(upper, scratch), dev);
  EXPECT_EQ(*test_keys::DeviceObject::clone_from_hex(hex + "00ff", scratch), dev);

  auto odd = test_keys::DeviceObject::clone_from_hex("abc", scratch);
  EXPECT_EQ(odd.error().code(), ZarvyErrorCode::HexError);
  EXPECT_THAT(odd.error().msg(), StartsWith("hex error: "));
  // One whole byte of abc is in the buffer after the failure. A full object was there a moment
  // before, so each call starts the buffer anew, and after an error it may hold a partial result.
  EXPECT_EQ(scratch.size(), 1u);
  EXPECT_EQ(test_keys::DeviceObject::clone_from_hex("0g", scratch).error().code(), ZarvyErrorCode::HexError);
  // An empty text is valid hex for no bytes, so the fault comes from the object's decoder, as
  // OutOfLimit and not as HexError.
  EXPECT_EQ(test_keys::DeviceObject::clone_from_hex("", scratch).error().code(), ZarvyErrorCode::OutOfLimit);
  auto people = NamedObjectBase<NamedObjType<VarContent<2, 0>, BytesBody>>::clone_from_hex(hex, scratch);
  EXPECT_EQ(people.error().code(), ZarvyErrorCode::Unmatch);
}

}  // namespace
}  // namespace vesk_base
