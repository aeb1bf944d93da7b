/*
 * Pins the byte form of the standard objects, from protobuf bodies and description contents up to
 * whole objects, stored fixtures and identity files. Small helpers build ids and join byte
 * strings, so that expected encodings can be written out by hand and compared both ways. The
 * direct protobuf encoders and decoders are also held against the message classes, which act as
 * the reference. Later tests share devices and people built with a fixed key and fixed times, so
 * their bytes and ids repeat between runs and can be compared with checked-in files.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/testing/test_keys.h"
#include "vesk_base/objects/any_named_object.h"
#include "vesk_base/objects/identity_file.h"

namespace vesk_base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An id whose first byte carries the standard form of `code`; the rest is `fill`.
ObjectId id_of(uint8_t code, uint8_t fill) {
  // Code 1 gives the first byte 0x40 | 0x04 = 0x44, and code 8 gives 0x60. A code above 15 would
  // run into the 0x40 bit.
  ObjectId::Array a;
  a.fill(fill);
  a[0] = static_cast<uint8_t>(0x40 | (code << 2));
  return ObjectId(a);
}
// The result is dereferenced unchecked, which relies on code 1 being the one a DeviceId accepts.
DeviceId dev_id(uint8_t fill) { return *DeviceId::try_from(id_of(1, fill)); }
// The id is calculated from eight bytes of `fill`, so equal fills give equal chunk ids.
ChunkId chunk_of(uint8_t fill) {
  Bytes data(8, fill);
  return *ChunkId::calculate_sync(data);
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Adds no length and no terminator; the vectors spell out their own length bytes.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sizes the buffer from raw_measure and expects raw_encode to leave no rest, so each use also
// checks that the measured and written sizes agree.
template <class T>
Bytes encode(const T& v, Purpose p = std::nullopt) {
  auto n = RawCodec<T>::raw_measure(v, p);
  EXPECT_TRUE(n.has_value());
  Bytes out(*n);
  auto rest = RawCodec<T>::raw_encode(v, out, p);
  EXPECT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
  return out;
}

// ---- Protobuf bodies: byte vectors -----------------------------------------------------------

TEST(ProtobufBodies, DeviceByteVectors) {
  // Unset fields are not written, so a default body takes no bytes and a four-byte buffer comes
  // back whole as the rest.
  DeviceBodyContent empty;
  EXPECT_TRUE(encode(empty).empty());
  Bytes buf(4);
  auto rest = empty.raw_encode(buf);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 4u);
  EXPECT_EQ(DeviceBodyContent::raw_decode({})->first, DeviceBodyContent{});

  DeviceBodyContent c;
  c.sn_list.push_back(dev_id(7));
  c.name = "abc";
  c.wuq_version = 1;
  // A tag is the field number times 8 plus the wire type: 0x12 is field 2 with a length, 0x28 is
  // field 5 as a varint. The sizes are 2 + 32 for the id, 2 + 3 for the name and 2 for the
  // version, 41 in all.
  Bytes want = cat({{0x12, 0x20}, id_of(1, 7).to_vec(), {0x22, 0x03}, str("abc"), {0x28, 0x01}});
  EXPECT_EQ(encode(c), want);
  EXPECT_EQ(want.size(), 41u);
  EXPECT_EQ(DeviceBodyContent::raw_decode(want)->first, c);

  // A field that is set but empty or zero is still written and must read back as set, not as
  // absent.
  DeviceBodyContent present;
  present.name = "";
  present.wuq_version = 0;
  EXPECT_EQ(encode(present), (Bytes{0x22, 0x00, 0x28, 0x00}));
  EXPECT_EQ(DeviceBodyContent::raw_decode(Bytes{0x22, 0x00, 0x28, 0x00})->first, present);

  // Field 5 keeps the last value's low 8 bits; fields 6 of any wire type are skipped.
  auto v = DeviceBodyContent::raw_decode(Bytes{0x28, 0x01, 0x28, 0xAC, 0x02, 0x30, 0x05, 0x32, 0x01, 0xFF, 0x35, 1, 2,
                                                3, 4, 0x31, 1, 2, 3, 4, 5, 6, 7, 8, 0x33, 0x08, 0x01, 0x34});
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  // The last value AC 02 is 0x2C + 2 * 128 = 300, and 300 & 0xFF is 44.
  EXPECT_EQ(v->first.wuq_version, 44);
}

// The two prefixes mark two stages. Broken wire data, a wrong wire type or bad UTF-8 fails while
// the message is read; an element that is well formed on the wire but is no endpoint or device id
// fails in the conversion after it.
TEST(ProtobufBodies, DeviceRefusals) {
  struct Case {
    Bytes in;
    ZarvyErrorCode code;
    const char* prefix;
  };
  // A well-formed 32-byte id of code 2, placed in field 2 where a device id must stand.
  Bytes people_elem = cat({{0x12, 0x20}, id_of(2, 1).to_vec()});
  const Case cases[] = {
      {{0x78}, ZarvyErrorCode::InvalidFormat, "decode protobuf::Message from stream error! "},
      {{0x08, 0x01}, ZarvyErrorCode::InvalidFormat, "decode protobuf::Message from stream error! "},
      {{0x22, 0x01, 0xFF}, ZarvyErrorCode::InvalidFormat, "decode protobuf::Message from stream error! "},
      {{0x0A, 0x05, 1, 2, 3, 4, 5}, ZarvyErrorCode::InvalidFormat, "convert protobuf message to type error! "},
      {people_elem, ZarvyErrorCode::InvalidFormat, "convert protobuf message to type error! "},
      {{0x0A, 0x03, 1}, ZarvyErrorCode::InvalidFormat, "decode protobuf::Message from stream error! "},
      {{0x33, 0x08, 0x01}, ZarvyErrorCode::InvalidFormat, "decode protobuf::Message from stream error! "},
  };
  // Must be alive before the decodes run, since the log check after the loop looks at what they
  // reported.
  log::ScopedCapture cap;
  for (const Case& c : cases) {
    auto r = DeviceBodyContent::raw_decode(c.in);
    ASSERT_FALSE(r.has_value()) << to_hex(c.in).value();
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_THAT(r.error().msg(), StartsWith(c.prefix));
  }
  EXPECT_FALSE(cap.sink().messages(log::Level::Error, "vesk_base::codec::protobuf::protobuf_helper").empty());
  // An endpoint element with bytes behind it reads the endpoint.
  Endpoint ep = *Endpoint::from_str("L4tcp127.0.0.1:80");
  Bytes e = encode(ep);
  e.push_back(0xEE);
  // The single length byte is a valid varint only while the element is shorter than 128 bytes.
  Bytes msg = cat({{0x0A, static_cast<uint8_t>(e.size())}, e});
  EXPECT_EQ(DeviceBodyContent::raw_decode(msg)->first.endpoints.at(0), ep);

  // A buffer one byte short fails OutOfLimit before it is used.
  DeviceBodyContent c;
  c.name = "abc";
  // The name needs a tag, a length and three letters, five bytes in all.
  Bytes small(4);
  auto enc = c.raw_encode(small);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_THAT(enc.error().msg(), StartsWith("encode protobuf::Message to stream error! "));
}

TEST(ProtobufBodies, PeopleAndGroup) {
  PeopleBodyContent p;
  p.qor_list.push_back(dev_id(3));
  p.qor_work_mode = QORWorkMode::Standalone;
  // The work mode travels as text: field 4, length 10, then the word. With the 34 bytes of the
  // device element that makes 46.
  Bytes want = cat({{0x0A, 0x20}, id_of(1, 3).to_vec(), {0x22, 0x0A}, str("standalone")});
  EXPECT_EQ(encode(p), want);
  EXPECT_EQ(want.size(), 46u);
  EXPECT_EQ(PeopleBodyContent::raw_decode(want)->first, p);
  // Unknown field 5 dropped; second name wins.
  auto r = PeopleBodyContent::raw_decode(Bytes{0x12, 0x01, 'a', 0x12, 0x01, 'b', 0x28, 0x01});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.name, "b");
  // Encoding again shows what was kept: one name and no trace of field 5.
  EXPECT_EQ(encode(r->first), (Bytes{0x12, 0x01, 'b'}));
  // The match is exact: a capital letter, an underscore in place of the hyphen and the empty text
  // are each refused.
  for (std::string_view bad : {"Standalone", "active_standby", ""}) {
    Bytes m = cat({{0x22, static_cast<uint8_t>(bad.size())}, str(bad)});
    auto f = PeopleBodyContent::raw_decode(m);
    ASSERT_FALSE(f.has_value());
    EXPECT_THAT(f.error().msg(), HasSubstr("unknown QORWorkMode: "));
  }
  // An id of code 8 in the device list must fail, although its length is right.
  Bytes file_elem = cat({{0x0A, 0x20}, id_of(8, 1).to_vec()});
  EXPECT_FALSE(PeopleBodyContent::raw_decode(file_elem).has_value());

  // Members take a people id here while the device list takes device ids. The mode is field 3 in
  // this body (0x1A), not field 4 as in a people body.
  SimpleGroupBodyContent g;
  g.members.push_back(id_of(2, 5));
  g.qor_list.push_back(dev_id(6));
  g.qor_work_mode = QORWorkMode::ActiveStandby;
  Bytes gw = cat({{0x0A, 0x20}, id_of(2, 5).to_vec(), {0x12, 0x20}, id_of(1, 6).to_vec(), {0x1A, 0x0E},
                  str("active-standby")});
  EXPECT_EQ(encode(g), gw);
  EXPECT_EQ(SimpleGroupBodyContent::raw_decode(gw)->first, g);
  EXPECT_FALSE(SimpleGroupBodyContent::raw_decode(Bytes{0x08, 0x01}).has_value());
}

TEST(ProtobufBodies, OrgFileTxContract) {
  OrgBodyContent o;
  o.members.push_back(OrgMember{id_of(2, 9), 1, 100});
  o.total_equity = 100;
  // The inner length 0x26 is 38: 34 for the id field and 2 each for the two numbers. The first 18
  // 64 lies inside the member; the second is field 3 of the body itself, the total equity. Two
  // bytes for the outer tag and length and two for the total bring it to 42.
  Bytes ow = cat({{0x0A, 0x26, 0x0A, 0x20}, id_of(2, 9).to_vec(), {0x10, 0x01, 0x18, 0x64, 0x18, 0x64}});
  EXPECT_EQ(encode(o), ow);
  EXPECT_EQ(ow.size(), 42u);
  EXPECT_EQ(OrgBodyContent::raw_decode(ow)->first, o);
  // right 300 reads as 44; a member without id fails.
  Bytes m300 = cat({{0x0A, 0x25, 0x0A, 0x20}, id_of(2, 9).to_vec(), {0x10, 0xAC, 0x02}});
  EXPECT_EQ(OrgBodyContent::raw_decode(m300)->first.members.at(0).right, 44);
  EXPECT_FALSE(OrgBodyContent::raw_decode(Bytes{0x0A, 0x02, 0x10, 0x01}).has_value());

  // The chunk list is written even when empty, as a field of length 0, yet no bytes at all also
  // decode to the same default body.
  FileBodyContent empty;
  EXPECT_EQ(encode(empty), (Bytes{0x0A, 0x00}));
  EXPECT_EQ(FileBodyContent::raw_decode({})->first, empty);
  ChunkId c = chunk_of(1);
  FileBodyContent bundle{ChunkList(std::in_place_index<2>, ChunkBundle{{c}})};
  // 0x26 covers the list type 2, one 34-byte id field and the hash method, which is written
  // although it is 0.
  Bytes bw = cat({{0x0A, 0x26, 0x08, 0x02, 0x12, 0x20}, c.as_object_id().to_vec(), {0x20, 0x00}});
  EXPECT_EQ(encode(bundle), bw);
  EXPECT_EQ(FileBodyContent::raw_decode(bw)->first, bundle);
  FileId fid = *FileId::try_from(id_of(8, 2));
  FileBodyContent in_file{ChunkList(std::in_place_index<1>, fid)};
  EXPECT_EQ(encode(in_file), cat({{0x0A, 0x24, 0x08, 0x01, 0x1A, 0x20}, id_of(8, 2).to_vec()}));
  // The ids live in another file in this form, so there is no list to point to.
  EXPECT_EQ(in_file.inner_chunk_list(), nullptr);
  // hash_method 1 fails; type 7 with two ids reads as an inline list.
  EXPECT_FALSE(FileBodyContent::raw_decode(Bytes{0x0A, 0x04, 0x08, 0x02, 0x20, 0x01}).has_value());
  // The length 0x46 is 70: two bytes of type and two id fields of 34.
  Bytes t7 = cat({{0x0A, 0x46, 0x08, 0x07, 0x12, 0x20}, c.as_object_id().to_vec(), {0x12, 0x20},
                  c.as_object_id().to_vec()});
  auto r7 = FileBodyContent::raw_decode(t7);
  ASSERT_TRUE(r7.has_value()) << r7.error().to_string();
  EXPECT_EQ(std::get<0>(r7->first.chunk_list).size(), 2u);

  TxBodyContent tx;
  EXPECT_TRUE(encode(tx).empty());
  // A repeated single field keeps its last value; the two values are not joined.
  EXPECT_EQ(TxBodyContent::raw_decode(Bytes{0x0A, 0x01, 'a', 0x0A, 0x01, 'b'})->first.data, str("b"));
  ContractBodyContent cb{ContractData{str("abc")}};
  EXPECT_EQ(encode(cb), (Bytes{0x0A, 0x03, 'a', 'b', 'c'}));
  EXPECT_EQ(ContractBodyContent::raw_decode(Bytes{0x0A, 0x03, 'a', 'b', 'c'})->first, cb);
}

TEST(ProtobufBodies, DirBody) {
  // A valid 32-byte id with eight more bytes behind it. The second item uses the plain id, so the
  // two share their first 32 bytes.
  Bytes id40 = cat({id_of(2, 1).to_vec(), Bytes(8, 0)});
  Bytes item = cat({{0x0A, 0x28}, id40, {0x12, 0x01, 'x'}});
  Bytes item2 = cat({{0x0A, 0x20}, id_of(2, 1).to_vec(), {0x12, 0x01, 'y'}});
  Bytes msg = cat({{0x08, 0x01, 0x1A, static_cast<uint8_t>(item.size())}, item,
                   {0x1A, static_cast<uint8_t>(item2.size())}, item2});
  log::ScopedCapture cap;
  auto r = DirBodyContent::raw_decode(msg);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& map = std::get<1>(r->first.content);
  // One entry must remain, with the later item's value, and exactly one error may be logged. The
  // decode as a whole still succeeds.
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second, str("y"));
  EXPECT_EQ(cap.sink().messages(log::Level::Error, "vesk_base::objects::dir").size(), 1u);
  // Unlike a file body, a dir body has no default reading for empty input.
  EXPECT_FALSE(DirBodyContent::raw_decode({}).has_value());
  // Content type 5 is not refused but reads as a chunk, and the empty item behind it does no harm.
  Bytes chunk5 = cat({{0x08, 0x05, 0x12, 0x20}, chunk_of(3).as_object_id().to_vec(), {0x1A, 0x00}});
  auto c5 = DirBodyContent::raw_decode(chunk5);
  ASSERT_TRUE(c5.has_value());
  EXPECT_EQ(std::get<0>(c5->first.content), chunk_of(3));
}

// The body as its message writes it: the bytes the direct encoders must match.
template <class Msg, class C>
Bytes via_message(const C& c) {
  // The buffer takes its size from byte_size, so a size set too small shows as a writer that is
  // not ok, and one set too large leaves extra bytes that break the comparison in the caller.
  auto m = Msg::try_from(c);
  EXPECT_TRUE(m.has_value());
  Bytes out(m->byte_size());
  pb::Writer w(out);
  m->write(w);
  EXPECT_TRUE(w.ok());
  return out;
}

// Sets the fields of both bodies, with two elements in several lists, so that a wrong field order
// or a missed repeat changes the bytes. Version 200 needs the two-byte varint C8 01.
TEST(ProtobufBodies, DirectEncodeMatchesMessage) {
  DeviceBodyContent d;
  d.endpoints = {*Endpoint::from_str("L4tcp127.0.0.1:80"), *Endpoint::from_str("W6udp[::1]:8050")};
  d.sn_list = {dev_id(4), dev_id(5)};
  d.passive_pn_list = {dev_id(6)};
  d.name = "qor";
  d.wuq_version = 200;
  const Bytes dev = via_message<standard_objects::DeviceBodyContent>(d);
  EXPECT_EQ(encode(d), dev);
  EXPECT_EQ(DeviceBodyContent::raw_decode(dev)->first, d);

  PeopleBodyContent p;
  p.qor_list = {dev_id(7), dev_id(8)};
  p.name = "owner";
  p.icon = *FileId::try_from(id_of(8, 9));
  p.qor_work_mode = QORWorkMode::ActiveStandby;
  const Bytes ppl = via_message<standard_objects::PeopleBodyContent>(p);
  EXPECT_EQ(encode(p), ppl);
  EXPECT_EQ(PeopleBodyContent::raw_decode(ppl)->first, p);

  // Every buffer short of the whole body is refused with the message path's error.
  for (size_t n : {size_t{0}, ppl.size() - 1}) {
    // An empty buffer fails at the first field and one a single byte short fails at the end; both
    // must give the same code and prefix.
    Bytes small(n);
    auto enc = p.raw_encode(small);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().code(), ZarvyErrorCode::OutOfLimit);
    EXPECT_THAT(enc.error().msg(), StartsWith("encode protobuf::Message to stream error! "));
  }
}

// The message path's verdict on the same bytes: what the direct body decoders must give.
template <class C, class Msg>
ZarvyResult<C> decode_via_message(ByteSpan in) {
  // Merging checks the wire form and try_from then checks the values, so a failure of either step
  // counts as a refusal.
  Msg m;
  pb::Reader r(in);
  VESK_TRY(m.merge(r));
  return C::try_from(std::move(m));
}

template <class C, class Msg>
void expect_agrees_with_message(const Bytes& in) {
  // Opened before both decodes, so the log check at the end covers the direct path and the message
  // path together.
  log::ScopedCapture cap;
  auto direct = C::raw_decode(in);
  auto msg = decode_via_message<C, Msg>(in);
  // Compares acceptance, not error texts. A failed ASSERT leaves just this helper, so the caller's
  // loop goes on to its next input.
  ASSERT_EQ(direct.has_value(), msg.has_value()) << to_hex(in).value();
  if (!msg) return;
  EXPECT_EQ(direct->first, *msg) << to_hex(in).value();
  EXPECT_TRUE(direct->second.empty());
  // An accepted body leaves nothing in the log.
  EXPECT_TRUE(cap.sink().messages(log::Level::Error).empty()) << to_hex(in).value();
}

// `tag` is the whole tag byte, field number and wire type together. The length is cast to one
// byte, so `v` must stay below 128 bytes to form a valid varint.
Bytes field(uint8_t tag, const Bytes& v) { return cat({{tag, static_cast<uint8_t>(v.size())}, v}); }

TEST(ProtobufBodies, DirectDecodeAgreesWithMessage) {
  const Bytes ep4 = encode(*Endpoint::from_str("L4tcp127.0.0.1:80"));
  const Bytes ep6 = encode(*Endpoint::from_str("W6udp[::1]:8050"));
  const Bytes dev = id_of(1, 7).to_vec();
  const Bytes people = id_of(2, 1).to_vec();
  const Bytes file = id_of(8, 2).to_vec();
  // No verdict is written beside the inputs: some are accepted and some refused, and the message
  // path decides which. In the unknown-field case A8 01 is the two-byte tag 168, field 21 as a
  // varint, while 3D and 39 are field 7 as 4 and 8 fixed bytes.
  const Bytes device_cases[] = {
      cat({field(0x0A, ep4), field(0x0A, ep6), field(0x12, dev), field(0x1A, dev), field(0x12, dev)}),
      field(0x0A, Bytes(ep6.begin(), ep6.end() - 1)),  // an IPv6 endpoint one byte short
      field(0x0A, cat({ep4, Bytes(12, 0)})),          // IPv4 with bytes behind it
      field(0x0A, Bytes(ep4.begin(), ep4.end() - 1)),
      field(0x12, people),
      cat({field(0x1A, dev), field(0x1A, cat({dev, {1}})), field(0x1A, Bytes(dev.begin(), dev.end() - 1))}),
      cat({field(0x22, str("a")), {0x28, 0x07}, field(0x22, str("bc"))}),  // the last name wins
      cat({field(0x22, {0xC3, 0x28}), field(0x22, str("ok"))}),           // invalid UTF-8, even when replaced
      {0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},                               // a version above 8 bits
      {0x28, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},  // an overlong varint
      {0x2A, 0x00},                                                       // field 5 as bytes
      {0x0D, 1, 2, 3, 4},                                                 // field 1 as fixed32
      {0xA8, 0x01, 0x01, 0x3D, 1, 2, 3, 4, 0x39, 1, 2, 3, 4, 5, 6, 7, 8},  // unknown fields kept out
      {0x0A, 0x85},                                                       // a truncated length
      {0x07},                                                             // field 0
      {0x0F},                                                             // wire type 7
      {0x34},                                                             // a stray end of group
  };
  for (const Bytes& in : device_cases) {
    expect_agrees_with_message<DeviceBodyContent, standard_objects::DeviceBodyContent>(in);
  }

  // Single values differ in when they are checked. A bad work mode or icon that a later one
  // replaces does no harm, as conversion sees just the last, but text that is not UTF-8 fails as
  // it is read.
  const Bytes people_cases[] = {
      cat({field(0x0A, dev), field(0x0A, cat({dev, {9}})), field(0x12, str("n")), field(0x1A, file),
           field(0x22, str("active-standby"))}),
      cat({field(0x22, str("bogus")), field(0x22, str("standalone"))}),  // only the last mode is read
      cat({field(0x22, str("standalone")), field(0x22, str("bogus"))}),
      cat({field(0x1A, dev), field(0x1A, file)}),  // only the last icon is read
      cat({field(0x1A, file), field(0x1A, cat({file, {1, 2}}))}),
      field(0x1A, Bytes(file.begin(), file.end() - 1)),
      field(0x0A, file),
      cat({field(0x12, str("x")), field(0x12, {0xFF})}),
      {0x18, 0x01},  // field 3 as a varint
      cat({{0x33, 0x08, 0x01, 0x34}, field(0x12, str("after a group"))}),
  };
  for (const Bytes& in : people_cases) {
    expect_agrees_with_message<PeopleBodyContent, standard_objects::PeopleBodyContent>(in);
  }
}

TEST(ProtobufWire, NestingLimitAndGroups) {
  // A group nested deeper than the limit inside an unknown field is refused, not recursed into.
  Bytes deep;
  // 0x33 is field 6 with wire type 3, which opens a group; 0x34 would close it.
  for (int i = 0; i < 200; ++i) deep.push_back(0x33);  // start group 6
  auto r = DeviceBodyContent::raw_decode(deep);
  EXPECT_FALSE(r.has_value());
  // A well-formed group is skipped.
  EXPECT_TRUE(DeviceBodyContent::raw_decode(Bytes{0x33, 0x08, 0x01, 0x34}).has_value());
}

// An outside reader agrees on one body of each protobuf type.
TEST(ProtobufWire, ProtocDecodeRaw) {
  // A missing tool skips the test instead of failing it, so the suite does not depend on protoc
  // being installed.
  if (std::system("protoc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "protoc not installed";
  DeviceBodyContent d;
  d.sn_list.push_back(dev_id(7));
  d.name = "abc";
  // Works out to 44, the number looked for in the output below.
  d.wuq_version = 300 & 0xFF;
  PeopleBodyContent p;
  p.name = "owner";
  p.qor_work_mode = QORWorkMode::ActiveStandby;
  OrgBodyContent o;
  o.members.push_back(OrgMember{id_of(2, 9), 1, 100});
  o.total_equity = 7;
  struct Case {
    Bytes bytes;
    std::vector<std::string> expect;
  };
  // Without a schema protoc prints field numbers and values, so the expectations are fragments of
  // the form "number: value" and not the whole output.
  const Case cases[] = {
      {encode(d), {"4: \"abc\"", "5: 44"}},
      {encode(p), {"2: \"owner\"", "4: \"active-standby\""}},
      {encode(o), {"3: 7", "2: 1", "3: 100"}},
      {encode(FileBodyContent{ChunkList(std::in_place_index<2>, ChunkBundle{{chunk_of(1)}})}), {"1: 2", "4: 0"}},
      {encode(TxBodyContent{str("tx")}), {"1: \"tx\""}},
  };
  const std::string path = ::testing::TempDir() + "/pb_raw.bin";
  for (const Case& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before protoc opens it. The same path is reused and truncated for each case.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                static_cast<std::streamsize>(c.bytes.size()));
    std::string cmd = "protoc --decode_raw < " + path;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char b[256];
    while (size_t n = fread(b, 1, sizeof b, f)) out.append(b, n);
    // The pipe is drained first; an exit status of 0 means protoc could parse the bytes.
    EXPECT_EQ(pclose(f), 0);
    for (const std::string& e : c.expect) EXPECT_THAT(out, HasSubstr(e)) << out;
  }
}

// ---- Description contents ---------------------------------------------------------------------

TEST(DescContents, ByteVectors) {
  // Eight big-endian bytes of length, then the 32-byte hash: 40 in all, the same for storage and
  // for hashing. The 39-byte buffer below is thus one short.
  FileDescContent f{1, HashValue()};
  Bytes fw = cat({{0, 0, 0, 0, 0, 0, 0, 1}, Bytes(32, 0)});
  EXPECT_EQ(encode(f), fw);
  EXPECT_EQ(encode(f, EncodePurpose::Hash), fw);
  Bytes b39(39);
  EXPECT_EQ(f.raw_encode(b39, std::nullopt).error().msg(), "[raw_encode] not enough buffer for FileDescContent");
  EXPECT_EQ(FileDescContent::raw_decode(Bytes(7)).error().msg(), "not enough buffer for u64");

  // An id and a one-byte count make 33; three chunk ids add 96 for 129.
  DiffDescContent diff{id_of(8, 1), {}};
  EXPECT_EQ(encode(diff).size(), 33u);
  diff.diff_list = {chunk_of(1), chunk_of(2), chunk_of(3)};
  EXPECT_EQ(*diff.raw_measure(std::nullopt), 129u);
  // Filled with 0xAA to show that the size is checked before the first write: after the refusal
  // the buffer must be unchanged.
  Bytes b128(128, 0xAA);
  EXPECT_EQ(diff.raw_encode(b128, std::nullopt).error().msg(), "[raw_encode] not enough buffer for DiffDescContent");
  EXPECT_EQ(b128, Bytes(128, 0xAA));
  // The leading id has code 1, and the decoder refuses it even though the length is right.
  EXPECT_FALSE(DiffDescContent::raw_decode(cat({id_of(1, 1).to_vec(), {0}})).has_value());

  // Two ids and one service byte are 65 bytes. Sixty-four must fail in both directions: encoding
  // with a message that names the type, decoding with OutOfLimit.
  UnionAccountDescContent ua{id_of(2, 1), id_of(2, 2), 255};
  Bytes uaw = encode(ua);
  EXPECT_EQ(uaw.size(), 65u);
  EXPECT_EQ(UnionAccountDescContent::raw_decode(uaw)->first, ua);
  Bytes b64(64);
  EXPECT_EQ(ua.raw_encode(b64, std::nullopt).error().msg(), "[raw_encode] not enough buffer for UnionAccountDescContent");
  EXPECT_EQ(UnionAccountDescContent::raw_decode(b64).error().code(), ZarvyErrorCode::OutOfLimit);

  // The layout is a type code, a length, then the data. Contract code 2 and proof code 3 are
  // unknown and must fail before the data matters.
  EXPECT_EQ(encode(ContractDescContent{ContractTypeCode::Solidity, {str("abc")}}), (Bytes{1, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(encode(ProofOfServiceDescContent{ProofTypeCode::DSGMerkleProof, {}}), (Bytes{2, 0}));
  EXPECT_EQ(ContractDescContent::raw_decode(Bytes{2, 0}).error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_THAT(ProofOfServiceDescContent::raw_decode(Bytes{3, 0}).error().msg(),
              ::testing::MatchesRegex("file:src/vesk_base/objects/contract\\.cc line:[0-9]+ NotSupport"));
  // A length of 5 with three bytes behind it must be refused, not cut down to what is there.
  EXPECT_EQ(ContractDescContent::raw_decode(Bytes{0, 5, 1, 2, 3}).error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(ProofOfServiceBodyContent::raw_decode(Bytes{5, 1, 2, 3}).error().code(), ZarvyErrorCode::OutOfLimit);

  DeviceDescContent dd;
  // Sixteen bytes are needed for the default content: 15 are refused, and 20 leave a rest of 4.
  Bytes b15(15), b20(20);
  EXPECT_EQ(dd.raw_encode(b15, std::nullopt).error().msg(),
            "[raw_encode] not enough buffer for DeviceDescContent, except 16, actual 15");
  EXPECT_EQ(dd.raw_encode(b20, std::nullopt)->size(), 4u);
}

TEST(DescContents, DirHashForm) {
  ChunkId c = chunk_of(4);
  DirDescContent chunk_desc{Attributes{0}, NDNObjectInfo(std::in_place_index<0>, c)};
  // Storage has four attribute bytes, a kind byte (0 for a chunk) and the id, 37 in all. The hash
  // form leaves out the kind byte and has 36.
  EXPECT_EQ(encode(chunk_desc), cat({{0, 0, 0, 0, 0}, c.as_object_id().to_vec()}));
  EXPECT_EQ(encode(chunk_desc, EncodePurpose::Hash), cat({{0, 0, 0, 0}, c.as_object_id().to_vec()}));

  DirDescContent inline_desc{Attributes{0}, NDNObjectInfo(std::in_place_index<1>, NDNObjectList{})};
  EXPECT_EQ(encode(inline_desc), (Bytes{0, 0, 0, 0, 1, 0, 0}));
  // The storage form of an empty listing is two zero bytes, no parent chunk and a count of 0. The
  // hash form replaces the listing with the chunk id of those bytes, so it stays 36 bytes long
  // whatever the listing holds.
  Bytes two{0, 0};
  EXPECT_EQ(encode(inline_desc, EncodePurpose::Hash),
            cat({{0, 0, 0, 0}, ChunkId::calculate_sync(two)->as_object_id().to_vec()}));

  // A listing larger than any buffer of the hash path, with every kind of node and names short,
  // long and longer than a buffer, hashes as the chunk id of its storage form.
  NDNObjectList big;
  big.parent_chunk = chunk_of(5);
  // Entry `i` takes node kind i % 3. The byte casts make ids repeat after 256 entries, but the
  // padded names stay distinct, so 300 entries remain.
  for (int i = 0; i < 300; ++i) {
    const InnerNode node = i % 3 == 0   ? InnerNode(std::in_place_index<0>, id_of(8, static_cast<uint8_t>(i)))
                           : i % 3 == 1 ? InnerNode(std::in_place_index<1>, chunk_of(static_cast<uint8_t>(i)))
                                        : InnerNode(std::in_place_index<2>, IndexInParentChunk{1u << (i % 32), 7});
    big.object_map.emplace(fmt::format("dir/{:04}", i), InnerNodeInfo{Attributes{0x01020304u + i}, node});
  }
  char letter = 'k';
  // The letters run from k to v, one per length, so sorting by name keeps the names in this order.
  for (size_t len : {100, 300, 420, 480, 600, 900, 922, 923, 960, 1100, 5000, 9000}) {
    big.object_map.emplace(std::string(len, letter++), InnerNodeInfo{Attributes{1}, InnerNode(std::in_place_index<2>)});
  }
  // Every short length, each copied its own way.
  for (size_t len = 1; len <= 40; ++len) {
    big.object_map.emplace(std::string(len, 'b'), InnerNodeInfo{Attributes{2}, InnerNode(std::in_place_index<0>)});
  }
  // A long name ahead of short ones leaves the hash part of a block it holds itself.
  big.object_map.emplace(std::string(3001, 'e'), InnerNodeInfo{Attributes{2}, InnerNode(std::in_place_index<0>)});
  big.object_map.emplace("", InnerNodeInfo{Attributes{3}, InnerNode(std::in_place_index<1>)});
  DirDescContent big_desc{Attributes{0xA0B0C0D0}, NDNObjectInfo(std::in_place_index<1>, big)};
  // Encodes the listing alone, without attributes or kind byte, because that is the part the hash
  // form covers.
  const Bytes storage = encode(big);
  // Guards the test itself: a listing that shrank would no longer exercise the path for large
  // input.
  ASSERT_GT(storage.size(), 20000u);
  EXPECT_EQ(encode(big_desc, EncodePurpose::Hash),
            cat({{0xA0, 0xB0, 0xC0, 0xD0}, ChunkId::calculate_sync(storage)->as_object_id().to_vec()}));
  // A name over the text limit fails the hash form as it fails the storage form.
  big_desc = {Attributes{0}, NDNObjectInfo(std::in_place_index<1>, NDNObjectList{})};
  // 0x10000 is 65536, one more than the two-byte name length can hold.
  std::get<1>(big_desc.obj_list).object_map.emplace(std::string(0x10000, 'a'), InnerNodeInfo{});
  // Both buffers have full room, 36 being 4 attribute bytes and a 32-byte id, so the failure can
  // come from the name alone.
  Bytes out36(36), out_storage(*big_desc.raw_measure(std::nullopt));
  auto hashed = big_desc.raw_encode(out36, EncodePurpose::Hash);
  auto stored = big_desc.raw_encode(out_storage, std::nullopt);
  ASSERT_FALSE(hashed.has_value());
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(hashed.error().code(), stored.error().code());
  EXPECT_EQ(hashed.error().msg(), stored.error().msg());

  EXPECT_EQ(DirDescContent::raw_decode(Bytes{0, 0, 0, 0, 2}).error().code(), ZarvyErrorCode::NotSupport);
  // Kind 1, no parent, one entry, name length 00 01, 'a', four attribute bytes, then node kind 3,
  // one past the known 0 to 2.
  Bytes bad_node = {0, 0, 0, 0, 1, 0, 1, 0, 1, 'a', 0, 0, 0, 0, 3};
  EXPECT_EQ(DirDescContent::raw_decode(bad_node).error().code(), ZarvyErrorCode::NotSupport);
  // Node kind 2 needs two 32-bit numbers. Five bytes follow: the first number takes four, and the
  // second finds one.
  Bytes short_idx = {0, 0, 0, 0, 1, 0, 1, 0, 1, 'a', 0, 0, 0, 0, 2, 1, 2, 3, 4, 5};
  EXPECT_EQ(DirDescContent::raw_decode(short_idx).error().msg(), "not enough buffer for u32");
}

TEST(DescContents, ObjectMap) {
  ObjectMapDescContent m;
  m.content = ObjectMapSimpleContent{0, SimpleContent(std::in_place_index<0>)};
  // Twenty-three bytes is the size with no entries, count included; the entries start at that
  // offset.
  EXPECT_EQ(encode(m).size(), 23u);
  auto& map = std::get<0>(std::get<0>(m.content).content).values;
  map["b"] = id_of(2, 2);
  map["a"] = id_of(2, 1);
  Bytes w = encode(m);
  // After a two-byte key length the first key must be "a", although "b" was put in first: keys are
  // written in sorted order, so the insertion order cannot change the bytes.
  EXPECT_EQ(w[23 + 2], 'a');
  auto back = ObjectMapDescContent::raw_decode(w);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, m);
  // A decoded map starts with its hash cache marked dirty, so no cached hash is taken as current.
  EXPECT_TRUE(back->first.hash_cache.snapshot().dirty);

  // Each of the three optional ids has a presence byte, so an item with just the middle one is 0,
  // then 1 and the id, then 0.
  ObjectMapDiffMapItem only_altered{std::nullopt, id_of(2, 3), std::nullopt};
  EXPECT_EQ(encode(only_altered), cat({{0, 1}, id_of(2, 3).to_vec(), {0}}));

  ObjectMapDescContent hub;
  // The indexes are given as 7, then 2, to show that they are written in ascending order.
  hub.content = ObjectMapHubContent{1, {{7, {id_of(14, 7)}}, {2, {id_of(14, 2)}}}, false};
  Bytes hw = encode(hub);
  // The count stands at offset 21 and each entry takes 34 bytes, a two-byte index and an id.
  // Offsets 22 and 23 therefore hold the first index, 00 02.
  EXPECT_EQ(hw.size(), 21u + 1 + 2 * 34);
  EXPECT_EQ(hw[22], 0);
  EXPECT_EQ(hw[23], 2);

  Bytes cls4 = w;
  cls4[0] = 4;
  EXPECT_EQ(ObjectMapDescContent::raw_decode(cls4).error().msg(), "unknown objectmap class: 4");
  // Each of these offsets holds a selector byte, and the value put there must be refused. Working
  // on a copy of `w` keeps the three changes apart.
  for (size_t at : {18u, 19u, 21u}) {
    Bytes b = w;
    b[at] = at == 19 ? 2 : 4;
    EXPECT_EQ(ObjectMapDescContent::raw_decode(b).error().code(), ZarvyErrorCode::NotSupport) << at;
  }
}

TEST(DescContents, TxAndCaller) {
  TxDescContent<TxBody> tx;
  tx.nonce = 1;
  tx.caller = TxCaller::id(id_of(2, 1));
  tx.gas_price = 1;
  tx.max_fee = 100;
  // The nonce takes eight big-endian bytes, 5 marks a caller given by id, and the id follows. Nine
  // more bytes, with the fee of 100 as 00 00 00 64 among them, bring it to 50.
  Bytes want = cat({{0, 0, 0, 0, 0, 0, 0, 1, 5}, id_of(2, 1).to_vec(), {0, 0, 1, 0, 0, 0, 0x64, 0, 0}});
  EXPECT_EQ(encode(tx), want);
  EXPECT_EQ(want.size(), 50u);
  EXPECT_EQ(TxDescContent<TxBody>::raw_decode(want)->first, tx);
  // The nonce is signed and must survive the trip through eight raw bytes.
  tx.nonce = -1;
  EXPECT_EQ(TxDescContent<TxBody>::raw_decode(encode(tx))->first.nonce, -1);

  // Offset 48 is the byte before the final body length. Value 0 was accepted above, 1 must give
  // NotImplement, and 2 must still decode.
  Bytes cond1 = want;
  cond1[48] = 1;
  EXPECT_EQ(TxDescContent<TxBody>::raw_decode(cond1).error().code(), ZarvyErrorCode::NotImplement);
  Bytes cond2 = want;
  cond2[48] = 2;
  EXPECT_TRUE(TxDescContent<TxBody>::raw_decode(cond2).has_value());
  // The body claims ten bytes and has four. The next line uses caller kind 6, one past the 5 that
  // marks an id.
  EXPECT_EQ(TxBody::raw_decode(Bytes{10, 1, 2, 3, 4}).error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(TxCaller::raw_decode(Bytes{6}).error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_EQ(CoinTokenId::raw_decode(Bytes{0}).error().msg(), "not enough buffer for u8");
}

// ---- Containers -------------------------------------------------------------------------------

PrivateKey test_key() { return testing::fixed_secp256k1_key(1); }

// Both times are overwritten after build() so that the encoding and the id are the same in each
// run; the fixtures depend on that. Changing a value here changes the stored device bytes, and the
// transaction fixture too, as it embeds this description.
Device make_device() {
  Endpoint ep = *Endpoint::from_str("L4udp10.0.0.1:8050");
  Device d = Device::create(std::nullopt, UniqueId::create(str("device-1")), {ep}, {dev_id(9)}, {},
                            test_key().public_key(), Area{86, 1, 20, 9}, 2)
                 .build();
  d.desc.create_time = 1000;
  d.body->update_time = 2000;
  return d;
}

// The builder gets just the body content; the public key is put into the description afterwards.
// Like the device, it needs fixed times for stable fixture bytes.
People make_people() {
  PeopleBodyContent body;
  body.qor_list.push_back(dev_id(9));
  body.name = "owner";
  People p = NamedObjectBuilder<PeopleDescContent, PeopleBodyContent>({}, std::move(body)).build();
  p.desc.public_key = test_key().public_key();
  p.desc.create_time = 1000;
  p.body->update_time = 2000;
  return p;
}

TEST(Containers, DeviceCreateAndMerge) {
  Device d = make_device();
  // The area is given with 9 as its last number, but the last argument of create, 2, is what ends
  // up there.
  EXPECT_EQ(d.desc.area->inner, 2);
  EXPECT_FALSE(d.name().has_value());
  Device other = d;
  // A different body does not prevent a merge, but a different unique id in the description does.
  other.body->content.endpoints.clear();
  EXPECT_TRUE(d.raw_merge_ok(other));
  other.desc.desc_content.unique_id = UniqueId::create(str("device-2"));
  EXPECT_FALSE(d.raw_merge_ok(other));
  EXPECT_EQ(d.desc_device_id()->object_id(), *d.desc.calculate_id());
}

TEST(Containers, StandardAndAny) {
  Device d = make_device();
  Bytes bytes = *d.to_vec();
  // Five foreign bytes follow the object; the decoder must stop at its end and return them as the
  // rest.
  Bytes extra = cat({bytes, {1, 2, 3, 4, 5}});
  auto s = StandardObject::raw_decode(extra);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->second.size(), 5u);
  ASSERT_NE(s->first.as<Device>(), nullptr);
  // The caller is built from the decoded copy, so matching ids show that the description came
  // through unchanged.
  EXPECT_EQ(tx_caller_try_from(s->first)->caller_id().value(), *d.desc.calculate_id());

  log::ScopedCapture cap;
  // Type 1 with half of the two-byte flags: the header itself cannot be read, which is the failure
  // raw_decode logs.
  EXPECT_FALSE(StandardObject::raw_decode(Bytes{0, 1, 0}).has_value());
  EXPECT_FALSE(cap.sink().messages(log::Level::Error, "vesk_base::objects::standard").empty());
  EXPECT_FALSE(AnyNamedObject::raw_decode(Bytes{0, 1}).has_value());
  EXPECT_THAT(cap.sink().messages(log::Level::Error, "vesk_base::objects::any").at(0),
              StartsWith("AnyNamedObject::raw_decode/obj_type_info error:"));

  for (uint16_t t : {0, 16, 400, 32768, 7}) {
    // The type is written big-endian, so 400 becomes 01 90. The zero bytes after it give a
    // readable header, which leaves the type as the reason for refusal.
    Bytes h = {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(StandardObject::raw_decode(h).has_value()) << t;
  }
  EXPECT_EQ(AnyNamedObject::raw_decode(Bytes{0, 7, 0, 0}).error().code(), ZarvyErrorCode::NotSupport);
  // A typeless object of each category: flags 0, then version, format, content length, content.
  for (uint16_t t : {0, 16, 403, 32767, 32768, 65535}) {
    Bytes obj = {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0, 0, 0, 0, 2, 'h', 'i'};
    auto a = AnyNamedObject::raw_decode(obj);
    ASSERT_TRUE(a.has_value()) << t << a.error().to_string();
    // The top bit of the type divides the two typeless kinds: 32767 gives index 1 for core objects
    // and 32768 gives index 2 for application objects.
    EXPECT_EQ(a->first.value().index(), t & 0x8000 ? 2u : 1u);
    EXPECT_EQ(*a->first.object_id(), *a->first.calculate_id());
  }

  People p = make_people();
  auto ap = AnyNamedObject::raw_decode(*p.to_vec());
  ASSERT_TRUE(ap.has_value());
  EXPECT_EQ(*ap->first.calculate_id(), *p.desc.calculate_id());
  EXPECT_EQ(tx_caller_try_from(StandardObject(StandardObject::Value(Org{}))).error().msg(), "Failed");

  // Twenty bytes are enough to learn the type but not to finish the device, so the logged message
  // names the device step and not the type lookup.
  Bytes cut = Bytes(bytes.begin(), bytes.begin() + 20);
  // Earlier failures in this test were captured under the same target; without clearing, at(0)
  // would return the first of those.
  cap.sink().clear();
  auto fail = AnyNamedObject::raw_decode(cut);
  ASSERT_FALSE(fail.has_value());
  EXPECT_THAT(cap.sink().messages(log::Level::Error, "vesk_base::objects::any").at(0),
              StartsWith("AnyNamedObject::raw_decode/device error:"));
}

TEST(Containers, TypelessDesc) {
  // Flag 0x8000 with an extension of length 0: one warning, decoding goes on.
  Bytes obj = {0x80, 0x01, 0x80, 0x00, 0, 0, 0, 0, 0, 0};
  log::ScopedCapture cap;
  auto a = TypelessDecAppObject::raw_decode(obj);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(cap.sink().messages(log::Level::Warn, "vesk_base::objects::object_typeless").size(), 1u);
  // The hash form drops the extension: its flag is cleared and its two length bytes are gone,
  // turning ten bytes into eight.
  EXPECT_EQ(*a->first.desc.raw_hash_encode(), (Bytes{0x80, 0x01, 0, 0, 0, 0, 0, 0}));
  // The extension claims nine bytes and one follows. In the next case it is the content length of
  // 5 that has one byte behind it, and the code is InvalidData instead.
  EXPECT_EQ(TypelessCoreObject::raw_decode(Bytes{0, 20, 0x80, 0, 0, 9, 0}).error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(TypelessCoreObject::raw_decode(Bytes{0, 20, 0, 0, 0, 0, 0, 5, 1}).error().code(),
            ZarvyErrorCode::InvalidData);
  EXPECT_EQ(TypelessCoreObject::raw_decode(Bytes{0, 20, 0x40, 0, 3}).error().code(), ZarvyErrorCode::NotSupport);
}

// ---- Fixtures: one encoded object of every standard type --------------------------------------

std::vector<std::pair<std::string, Bytes>> fixture_objects() {
  // Fourteen objects in type order; the chunk id is left out because it has no object encoding.
  // The names become file names in the fixture test, so renaming one needs its stored files
  // renamed as well.
  std::vector<std::pair<std::string, Bytes>> out;
  auto add = [&](std::string name, ZarvyResult<Bytes> b) { out.emplace_back(std::move(name), std::move(b).value()); };
  add("device", make_device().to_vec());
  add("people", make_people().to_vec());
  SimpleGroup g;
  g.desc.public_key = MNPublicKey{1, {test_key().public_key()}};
  // The body is optional and starts out absent, so it must be created before its content is set.
  g.body.emplace();
  g.body->content.members = {id_of(2, 1)};
  add("simple_group", g.to_vec());
  Org org;
  org.desc.owner = id_of(2, 1);
  org.body.emplace();
  org.body->content.directors = {Director{id_of(2, 1), 3}};
  add("org", org.to_vec());
  // Left at its defaults, which also covers an object encoded without a body.
  AppGroup ag;
  add("app_group", ag.to_vec());
  UnionAccount ua;
  ua.desc.desc_content = {id_of(2, 1), id_of(2, 2), 1};
  add("union_account", ua.to_vec());
  File f;
  f.desc.desc_content = {5, HashValue()};
  f.desc.author = id_of(2, 1);
  f.body.emplace();
  f.body->content.chunk_list = ChunkList(std::in_place_index<0>, std::vector<ChunkId>{chunk_of(1)});
  add("file", f.to_vec());
  Dir dir;
  NDNObjectList list;
  list.object_map["a"] = InnerNodeInfo{Attributes{1}, InnerNode(std::in_place_index<0>, id_of(8, 1))};
  dir.desc.desc_content = {Attributes{0}, NDNObjectInfo(std::in_place_index<1>, list)};
  dir.body.emplace();
  // Nests the whole encoding of the file object built above, so a change to the file's bytes
  // changes this fixture too. The key is the same made-up id that the listing names, not the
  // file's calculated one.
  dir.body->content.content = std::map<ObjectId, Bytes>{{id_of(8, 1), *f.to_vec()}};
  add("dir", dir.to_vec());
  Diff diff;
  diff.desc.desc_content = {id_of(8, 1), {chunk_of(2)}};
  add("diff", diff.to_vec());
  ProofOfService pos;
  pos.desc.desc_content = {ProofTypeCode::DSGStorage, {str("proof")}};
  pos.body.emplace();
  pos.body->content.data.data = str("body");
  add("proof_of_service", pos.to_vec());
  Tx tx;
  // Uses a caller that carries a full device description, where the description test above uses
  // the short form by id.
  tx.desc.desc_content.caller = TxCaller::device(make_device().desc);
  tx.desc.desc_content.body.body = str("call");
  tx.body.emplace();
  tx.body->content.data = str("data");
  add("tx", tx.to_vec());
  Action act;
  add("action", act.to_vec());
  ObjectMap om;
  om.desc.desc_content.content = ObjectMapSimpleContent{0, SimpleContent(std::in_place_index<2>)};
  // Index 2 is the simple content that holds plain ids without keys, unlike the keyed map in the
  // description test.
  std::get<2>(std::get<0>(om.desc.desc_content.content).content).values.insert(id_of(2, 1));
  add("object_map", om.to_vec());
  Contract ct;
  ct.desc.desc_content = {ContractTypeCode::Solidity, {str("code")}};
  ct.body.emplace();
  ct.body->content.data.data = str("state");
  add("contract", ct.to_vec());
  return out;
}

TEST(Fixtures, EveryStandardType) {
  const std::filesystem::path dir = std::filesystem::path(VESK_SOURCE_DIR) / "src/vesk_base/objects/testdata/std";
  // Being set is enough; the value of the variable is not looked at, so even an empty one turns
  // rewriting on.
  const bool regen = std::getenv("VESK_REGEN_FIXTURES") != nullptr;
  for (auto& [name, bytes] : fixture_objects()) {
    const auto obj_path = dir / (name + ".obj");
    const auto id_path = dir / (name + ".id");
    // Decoded before anything is written, so bytes that cannot be read back never replace a
    // fixture.
    auto any = AnyNamedObject::raw_decode(bytes);
    ASSERT_TRUE(any.has_value()) << name << any.error().to_string();
    // Rewriting does not end the iteration: the new files are read back and put through the same
    // checks below.
    if (regen) {
      ASSERT_TRUE(write_file_atomic(obj_path, bytes, 0644).has_value());
      std::string id = any->first.calculate_id()->to_string() + "\n";
      ASSERT_TRUE(write_file_atomic(id_path, str(id), 0644).has_value());
    }
    Bytes stored;
    ASSERT_TRUE(read_file_append(obj_path, stored).has_value()) << obj_path;
    // A mismatch means the encoding has changed, and with it what already stored objects look
    // like. Regenerate just when that change is intended.
    EXPECT_EQ(stored, bytes) << name << ": the code no longer writes the checked-in bytes";
    auto back = AnyNamedObject::raw_decode(stored);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_TRUE(back->second.empty());
    // The object must land in the standard alternative; a typeless reading could also give back
    // the same bytes.
    ASSERT_NE(back->first.standard(), nullptr);
    EXPECT_EQ(*back->first.to_vec(), stored) << name;
    Bytes id_text;
    ASSERT_TRUE(read_file_append(id_path, id_text).has_value());
    // The id file holds the text form and one newline, and the comparison includes that newline.
    EXPECT_EQ(back->first.calculate_id()->to_string() + "\n", std::string(id_text.begin(), id_text.end())) << name;
  }
}

// ---- Identity files ---------------------------------------------------------------------------

TEST(IdentityFiles, WriteReadRefuse) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "std_identity";
  // Clears what an earlier run left behind, so the files checked below come from this run.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Device d = make_device();
  PrivateKey key = test_key();
  ASSERT_TRUE(write_device_identity(dir, d, key).has_value());
  ASSERT_TRUE(write_zone_owner(dir, make_people()).has_value());
  struct stat st {};
  ASSERT_EQ(stat((dir / "device.sec").c_str(), &st), 0);
  // The mask removes the file type bits. The key file must be readable and writable by its owner
  // and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = load_device_identity(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->first, d);

  // Bytes appended after the object still load; the used count covers the object only.
  Bytes desc_bytes;
  ASSERT_TRUE(read_file_append(dir / "device.desc", desc_bytes).has_value());
  Bytes appended = cat({desc_bytes, {9, 9}});
  ASSERT_TRUE(write_file_atomic(dir / "device.desc", appended, 0644).has_value());
  // The second value counts the bytes used, so it must equal the original length and not the two
  // bytes more now in the file.
  EXPECT_EQ(load_device_desc(dir / "device.desc")->second, desc_bytes.size());

  // A People object in device.desc: refused by both readers.
  std::filesystem::copy_file(dir / "zone_owner.desc", dir / "device.desc",
                             std::filesystem::copy_options::overwrite_existing);
  auto wrong = load_device_identity(dir);
  ASSERT_FALSE(wrong.has_value());
  // The two readers report the same mistake differently: the identity loader by this message, the
  // description loader by the code Unmatch.
  EXPECT_THAT(wrong.error().msg(), StartsWith("unsupport desc type! file="));
  EXPECT_EQ(load_device_desc(dir / "device.desc").error().code(), ZarvyErrorCode::Unmatch);

  // A damaged key file.
  ASSERT_TRUE(write_device_identity(dir, d, key).has_value());
  // The identity was written again just above because device.desc still held the People object;
  // now the key file is the one thing wrong. Its first byte, 7, is the type code that the message
  // complains about.
  Bytes bad_key = {7, 1, 2, 3};
  ASSERT_TRUE(write_file_atomic(dir / "device.sec", bad_key, 0600).has_value());
  auto bad = load_device_identity(dir);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().msg(), HasSubstr("invalid private key type code "));
}

}  // namespace
}  // namespace vesk_base
