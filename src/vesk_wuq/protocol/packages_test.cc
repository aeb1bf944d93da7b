// Byte vectors of every package kind in the frame, the merge of shared fields between the
// packages of one box, and the dynamic decoder's kind and version rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_base/base/hex.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::protocol {
namespace {

using vesk_base::Endpoint;
using vesk_base::hex_decode;
using vesk_base::hex_encode;
using vesk_base::IpAddr;
using vesk_base::Protocol;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

// Runs the box encoder without hash or encryption, so tests see the bare package bytes. A failed
// encode is recorded as a test failure and gives an empty result.
Bytes encode_list(const std::vector<DynamicPackage>& ps, const FixedValues* prefilled = nullptr,
                  const FixedValues* fixed = nullptr) {
  Bytes buf(70000);
  auto n = protocol_internal::encode_packages(ps, 0, buf, prefilled, fixed);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().to_string());
  buf.resize(n ? *n : 0);
  return buf;
}

// Passes false for keep_on_not_support, so a refused later package fails the whole list instead of
// shortening it. On failure the list is empty, and a following at() throws.
std::vector<DynamicPackage> decode_list(ByteSpan bytes, const MergeDecode* prefilled = nullptr) {
  auto d = protocol_internal::decode_packages(bytes, prefilled, false);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
  return d ? std::move(*d) : std::vector<DynamicPackage>{};
}

// Folds success and failure into one string, so a test that expects an error fails readably with
// "ok" when the bytes decode after all.
std::string decode_error(ByteSpan bytes) {
  auto d = protocol_internal::decode_packages(bytes, nullptr, false);
  return d ? std::string("ok") : d.error().to_string();
}

// The result is dereferenced unchecked, so the text must be valid hex. Callers split it into
// adjacent literals, one for each wire field.
Bytes h(std::string_view text) { return *hex_decode(text); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes bytes_of(const DeviceId& id) { return Bytes(id.object_id().as_slice().begin(), id.object_id().as_slice().end()); }
// The raw form of a device as it stands inside a package. The buffer is trimmed by the unwritten
// rest that raw_encode returns.
Bytes bytes_of(const Device& d) {
  Bytes buf(4096);
  auto rest = d.raw_encode(buf, std::nullopt);
  buf.resize(buf.size() - rest->size());
  return buf;
}
// Byte 0 is the command, bytes 1 and 2 the flag word, high byte first: 01 00 3f gives 0x003F. The
// span must hold at least 3 bytes.
uint16_t flag_word(ByteSpan package) { return static_cast<uint16_t>(package[1] << 8 | package[2]); }

struct Peers {
  TestDevice a = secp_device(1, 1);
  TestDevice b = secp_device(2, 2);
  TestDevice sn = secp_device(3, 3);
};
// Built once on first use, so ids and device descriptions compare equal wherever a test takes them
// from here.
const Peers& peers() {
  static const Peers p;
  return p;
}

// Encoding an unsigned Exchange fails, so tests sign before they encode. The signer is always
// device a's, even for an Exchange that names device b as sender; such a one serves for comparing
// bytes, not for verify().
Exchange signed_exchange(Exchange ex) {
  EXPECT_TRUE(ex.sign(*peers().a.signer).has_value());
  return ex;
}

// Runs from a to b. The 7 is the four-byte field that follows the version byte, and the sequence
// and send time use distinct bytes so that a swapped order shows in the hex.
SynTunnel syn_tunnel() {
  return SynTunnel{0, 7, peers().b.id, TempSeq(0x01020304), peers().a.device, 0x0102030405060708ULL};
}

TEST(PackageFrame, ExchangeThenSynTunnelLeavesOutEveryShared) {
  SynTunnel syn = syn_tunnel();
  Exchange ex = signed_exchange(Exchange::from(syn, Bytes(33, 0xAB), AesKey::random()));
  // The Exchange goes first and records receiver, sequence, sender device and send time; the
  // SynTunnel built from the same values then has none of them left to write.
  Bytes wire = encode_list({ex, syn});
  EXPECT_EQ(flag_word(wire), 0x003F);
  // The SynTunnel is the last 8 bytes: its command byte, flag word 0 and the version fields.
  ASSERT_GE(wire.size(), 8u);
  // 1 command byte, 2 flag bytes, 1 version byte and 4 bytes for the 7 make 8.
  Bytes tail(wire.end() - 8, wire.end());
  EXPECT_EQ(hex_encode(tail), "01000000" "00000007");
  auto back = decode_list(wire);
  ASSERT_EQ(back.size(), 2u);
  // Equality over the whole struct shows that the decoder filled the four left-out fields from the
  // Exchange.
  EXPECT_EQ(back[1].as<SynTunnel>(), syn);
  EXPECT_EQ(back[0].as<Exchange>().mix_key, ex.mix_key);
  // The same 8 bytes as a box's first package have nothing to take their fields from.
  EXPECT_EQ(decode_error(tail), "err: (InvalidData, field to_device_id no merged, None)");
}

TEST(PackageFrame, FirstPackageWritesEverySharedField) {
  SynTunnel syn = syn_tunnel();
  Bytes wire = encode_list({syn});
  // Flag word 0x000f has one bit for each of the four shared fields. The two version fields sit
  // between the flag word and the shared fields and have no bit of their own.
  Bytes expect = cat({h("01000f" "00" "00000007"), bytes_of(syn.to_device_id), h("01020304"), bytes_of(syn.from_device_desc),
                      h("0102030405060708")});
  EXPECT_EQ(hex_encode(wire), hex_encode(expect));
  EXPECT_EQ(decode_list(wire).at(0).as<SynTunnel>(), syn);
}

TEST(PackageFrame, LaterPackageComparesWithTheLastValueCarried) {
  // A, B (another sequence), C (A's sequence again): C must carry its sequence, since the
  // receiver would fill a left-out field with B's.
  auto a = TcpAckAckConnection{TempSeq(1), 0};
  auto b = TcpAckAckConnection{TempSeq(2), 0};
  auto c = TcpAckAckConnection{TempSeq(1), 0};
  Bytes wire = encode_list({a, b, c});
  EXPECT_EQ(hex_encode(wire), "430003" "00000001" "00" "430003" "00000002" "00" "430003" "00000001" "00");
  auto back = decode_list(wire);
  EXPECT_EQ(back.at(2).as<TcpAckAckConnection>().sequence, TempSeq(1));
  // Equal to the one before: left out, 4 bytes.
  EXPECT_EQ(hex_encode(encode_list({a, a})), "430003" "00000001" "00" "430002" "00");
}

// Merging goes by field name, not by value. SynTunnel records its number as "sequence" and
// AckAckTunnel looks for "seq", so the same 0x01020304 is written a second time.
TEST(PackageFrame, SeqAndSequenceNeverMerge) {
  SynTunnel syn = syn_tunnel();
  AckAckTunnel ack{syn.sequence};
  Bytes wire = encode_list({syn, ack});
  EXPECT_EQ(hex_encode(Bytes(wire.end() - 7, wire.end())), "030001" "01020304");
}

TEST(PackageFrame, DevicesMergeByTheirIds) {
  Device renamed = peers().a.device;
  // Changes the body alone, which leaves the device id as it was; that is the case the merge has
  // to treat as equal.
  renamed.body->content.name = "another body";
  SynTunnel syn = syn_tunnel();
  AckTunnel ack{0, 0, TempSeq(9), 0, syn.send_time, 1472, renamed};
  Bytes wire = encode_list({syn, ack});
  auto back = decode_list(wire);
  // Same device id: left out, and the receiver gets the recorded description.
  EXPECT_EQ(flag_word(ByteSpan(wire).subspan(wire.size() - 3 - 5 - 4 - 1 - 2)), 0x000B);
  // The new name is lost in transit: the receiver sees the SynTunnel's description, not the one
  // the AckTunnel was built with.
  EXPECT_EQ(back.at(1).as<AckTunnel>().to_device_desc, peers().a.device);
}

TEST(PackageFrame, FixedValuesReplaceTheOwnValue) {
  FixedValues fixed;
  fixed.seq = TempSeq(99);
  Bytes wire = encode_list({AckAckTunnel{TempSeq(5)}}, nullptr, &fixed);
  // The wire carries 0x63, which is 99; the package's own 5 appears nowhere.
  EXPECT_EQ(hex_encode(wire), "030001" "00000063");
}

TEST(PackageFrame, OptionalSharedDeviceFollowsTheBox) {
  SnPing with{0, 0, TempSeq(1), peers().sn.id, peers().a.id, peers().a.device, 5, std::nullopt, std::nullopt};
  SnPing without = with;
  without.peer_info.reset();
  // Present first, absent later: the later one decodes with the first one's device.
  auto back = decode_list(encode_list({with, without}));
  // The encoder has no way to say "absent" once a device is recorded: a clear bit means "take the
  // recorded one".
  EXPECT_EQ(back.at(1).as<SnPing>().peer_info, peers().a.device);
  // Absent in both: absent in both.
  auto none = decode_list(encode_list({without, without}));
  EXPECT_FALSE(none.at(0).as<SnPing>().peer_info.has_value());
  EXPECT_FALSE(none.at(1).as<SnPing>().peer_info.has_value());
}

TEST(PackageFrame, MissingSharedValueNamesTheField) {
  // A result taken from nothing: the Exchange recorded no "result".
  SynTunnel syn = syn_tunnel();
  Exchange ex = signed_exchange(Exchange::from(syn, Bytes(33, 1), AesKey::random()));
  Bytes wire = encode_list({ex});
  Bytes resp = h("230000");  // SnCalledResp with every bit clear
  wire.insert(wire.end(), resp.begin(), resp.end());
  // The Exchange recorded "sequence", not "seq", so the response fails on its sequence number, the
  // first of its fields to be looked up.
  EXPECT_EQ(decode_error(wire), "err: (InvalidData, field seq no merged, None)");
  // The same error for a first package: an AckAckTunnel with its one bit clear and nothing
  // recorded before it.
  EXPECT_EQ(decode_error(h("030000")), "err: (InvalidData, field seq no merged, None)");
}

TEST(DynamicPackage, CommandBytes) {
  for (int b = 0; b < 256; ++b) {
    auto code = package_cmd_code_try_from(static_cast<uint8_t>(b));
    // Written out as ranges rather than taken from the enum, so that a kind added or dropped by
    // mistake changes the outcome for its byte.
    const bool known = b <= 0x05 || (b >= 0x20 && b <= 0x25) || b == 0x30 || (b >= 0x40 && b <= 0x43) ||
                       b == 0x50 || b == 0x51 || (b >= 0x60 && b <= 0x62);
    EXPECT_EQ(code.has_value(), known) << b;
  }
  // Two different refusals: 0x07 is no command at all, while 0x60 to 0x62 are known command bytes
  // that the package decoder still turns down.
  EXPECT_EQ(decode_error(h("07")), "err: (InvalidParam, invalid package command type value, None)");
  for (auto b : {"60", "61", "62"}) EXPECT_EQ(decode_error(h(b)), "err: (InvalidData, package cmd code , None)");
  EXPECT_EQ(decode_error({}), "ok");  // an empty region holds no package
  uint8_t version = 0;
  MergeDecode ctx;
  // The single-package decoder needs at least the command byte. The list decoder above accepts
  // empty input because its loop never calls this.
  auto empty = DynamicPackage::decode({}, ctx, version);
  EXPECT_EQ(empty.error().to_string(), "err: (OutOfLimit, not enough buffer for u8, None)");
}

TEST(DynamicPackage, VersionRule) {
  SynTunnel v1 = syn_tunnel();
  v1.protocol_version = 1;
  Exchange ex = signed_exchange(Exchange::from(v1, Bytes(33, 1), AesKey::random()));
  PingTunnel ping{1, 2, 3};
  Bytes wire = encode_list({ex, v1, ping});
  // The Exchange and the SynTunnel decode, and the SynTunnel sets the box version to 1. The ping
  // carries no version of its own and is judged by that 1, so it is refused.
  auto d = protocol_internal::decode_packages(wire, nullptr, false);
  EXPECT_EQ(d.error().to_string(), "err: (NotSupport, greater protocol version, None)");
  // A later versioned package of version 0 lets the version-0 kinds through again.
  SnPing p0{0, 0, TempSeq(1), peers().sn.id, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt};
  Datagram dg;
  auto ok = decode_list(encode_list({v1, p0, dg}));
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0].version(), 1);
  EXPECT_EQ(ok[2].cmd_code(), PackageCmdCode::Datagram);
  SnCall call{2, 0, TempSeq(1), peers().sn.id, peers().b.id, peers().a.id, std::nullopt, std::nullopt,
              std::nullopt, 2, {}, false};
  EXPECT_EQ(DynamicPackage(call).version(), 2);
  // A kind without a version field reports 0.
  EXPECT_EQ(DynamicPackage(dg).version(), 0);
}

TEST(Packages, TunnelKinds) {
  EXPECT_EQ(hex_encode(encode_list({PingTunnel{5, 6, 7}})), "040007" "00000005" "0000000000000006" "0000000000000007");
  // The second copy is written in full: id and times of this kind are its own fields and never
  // merge, even between identical packages.
  EXPECT_EQ(hex_encode(encode_list({PingTunnelResp{5, 6, 7}, PingTunnelResp{5, 6, 7}})),
            "050007" "00000005" "0000000000000006" "0000000000000007"
            "050007" "00000005" "0000000000000006" "0000000000000007");
  EXPECT_EQ(hex_encode(encode_list({AckAckTunnel{TempSeq(3)}})), "030001" "00000003");
  // Flag word 0003 clears the bit of the third field. An own field is required, and the error
  // names it with its package, unlike the bare names of shared fields.
  EXPECT_EQ(decode_error(h("040003" "00000005" "0000000000000006")),
            "err: (InvalidData, field PingTunnel.recv_data no merged, None)");
  // Bit 0x8000 belongs to no field of this kind; the decoder ignores it and reads the same
  // package.
  EXPECT_EQ(decode_list(h("048007" "00000005" "0000000000000006" "0000000000000007")).at(0).as<PingTunnel>(),
            (PingTunnel{5, 6, 7}));
  AckTunnel ack{0, 0, TempSeq(1), 0, 2, 1472, peers().b.device};
  Bytes wire = encode_list({ack});
  EXPECT_EQ(flag_word(wire), 0x001F);
  // Result and mtu are own fields, so clearing their bit has to fail even though their bytes are
  // still there.
  for (auto [bit, name] : {std::pair{0x0002, "AckTunnel.result"}, std::pair{0x0008, "AckTunnel.mtu"}}) {
    Bytes cut = wire;
    // Both bits lie in the low byte of the flag word, which is byte 2 of the package.
    cut[2] &= static_cast<uint8_t>(~bit);
    EXPECT_EQ(decode_error(cut), std::string("err: (InvalidData, field ") + name + " no merged, None)");
  }
  // The version fields are read whatever the flag word says.
  EXPECT_EQ(decode_error(h("010000" "01" "00000002")), "err: (InvalidData, field to_device_id no merged, None)");
}

TEST(Packages, Datagram) {
  Datagram dg;
  dg.to_vport = 0x0102;
  dg.from_vport = 0x0304;
  // Bits 0x0001 and 0x0002 stand for the two ports. The closing 01 is the inner type, which is
  // written even with no data behind it.
  EXPECT_EQ(hex_encode(encode_list({dg})), "300c03" "0102" "0304" "01");
  dg.sequence = TempSeq(7);
  dg.piece = std::pair<uint8_t, uint8_t>(2, 5);
  dg.data = {0xAA, 0xBB};
  Bytes wire = encode_list({dg});
  // Sequence and piece add 0x0030 to the flag word and go between the ports and the inner type.
  // The data has no length in front of it and runs to the end.
  EXPECT_EQ(hex_encode(wire), "300c33" "0102" "0304" "00000007" "0205" "01" "aabb");
  EXPECT_EQ(decode_list(wire).at(0).as<Datagram>(), dg);
  // The text gives the size of the data, not its bytes.
  EXPECT_EQ(dg.to_string(), "Datagram:{sequence:Some(TempSeq(7)), create_time:None, data:2}");
  // Two data bytes end the package, so the inner type is the third byte from the end.
  wire[wire.size() - 3] = 2;  // inner_type
  EXPECT_EQ(decode_error(wire), "err: (InvalidData, unknown datagram-type, None)");
  EXPECT_EQ(decode_error(h("300c01" "0102" "01")), "err: (InvalidData, field Datagram.from_vport no merged, None)");
}

TEST(Packages, SessionData) {
  SessionData s;
  s.stream_pos = 1;
  s.ack_stream_pos = 2;
  s.session_id = IncreaseId(3);
  s.send_time = 4;
  // send_time written as a first package; left out after a package with the same time.
  Bytes first = encode_list({s});
  // 3 header bytes, two 8-byte stream positions, a 4-byte session id and the 8-byte send time: 31
  // bytes. Bit 0x0040 announces the send time.
  EXPECT_EQ(hex_encode(first), "400040" "0000000000000001" "0000000000000002" "00000003" "0000000000000004");
  PingTunnel ping{1, 4, 0};  // a plain send time: it records nothing
  SnCallResp resp{TempSeq(1), peers().sn.id, std::nullopt, 0};
  // The ping takes 3 + 4 + 8 + 8 = 23 bytes, so the SessionData starts at 23. Its send time is
  // equal to the ping's, yet it is written because the ping records none.
  EXPECT_EQ(flag_word(ByteSpan(encode_list({ping, s})).subspan(23)), 0x0040);
  SynTunnel syn4 = syn_tunnel();
  syn4.send_time = 4;
  Bytes after_syn = encode_list({syn4, s});
  const size_t syn_len = encode_list({syn4}).size();
  // 23 is the 31 bytes of the first form less the 8-byte send time.
  EXPECT_EQ(after_syn.size(), syn_len + 23);
  EXPECT_EQ(hex_encode(Bytes(after_syn.begin() + syn_len, after_syn.begin() + syn_len + 3)), "400000");
  EXPECT_EQ(decode_list(after_syn).at(1).as<SessionData>().send_time, 4u);
  // Without a recorded send time a left-out one cannot be decoded.
  Bytes lonely(after_syn.begin() + syn_len, after_syn.end());
  EXPECT_EQ(decode_error(lonely), "err: (InvalidData, field send_time no merged, None)");
  (void)resp;

  SessionData syn = s;
  syn.flags = SessionData::kSyn;
  syn.syn_info = SessionSynInfo{TempSeq(9), IncreaseId(10), 11};
  // 0x0004 is the Syn flag and 0x0040 the written send time.
  EXPECT_EQ(flag_word(encode_list({syn})), 0x0044);
  Bytes pair = encode_list({syn4, syn});
  // After the SynTunnel with the same time, the send-time bit goes and the Syn bit stays.
  EXPECT_EQ(flag_word(ByteSpan(pair).subspan(syn_len)), 0x0004);

  SessionData with_id = s;
  with_id.id_part = SessionDataPackageIdPart{IncreaseId(1), 2};
  with_id.flags = SessionData::kPackageId;
  // Two different bits can announce the id part: 0x0001 when kPackageId is set, and below, with
  // kAck instead, 0x0002. The encoder sets the bit itself from the flags given.
  EXPECT_EQ(flag_word(encode_list({with_id})) & 0x0003, 0x0001);
  with_id.flags = SessionData::kAck;
  Bytes acked = encode_list({with_id});
  // 0x0008 is the Ack flag and 0x0002 the id part; the mask 0x000B also proves that 0x0001 is
  // clear.
  EXPECT_EQ(flag_word(acked) & 0x000B, 0x000A);
  EXPECT_EQ(decode_list(acked).at(0).as<SessionData>().flags & SessionData::kAckPackageId, SessionData::kAckPackageId);

  SessionData sacked = s;
  sacked.sack = StreamRanges{{{1, 2}, {3, 4}, {5, 6}}};
  // One count byte and 12 bytes for each of the three ranges: 1 + 36 = 37.
  EXPECT_EQ(encode_list({sacked}).size(), first.size() + 37);
  // An empty list is not the same as no list: it is announced and comes back present with zero
  // ranges.
  sacked.sack = StreamRanges{};
  auto empty_sack = decode_list(encode_list({sacked})).at(0).as<SessionData>();
  ASSERT_TRUE(empty_sack.sack.has_value());
  EXPECT_TRUE(empty_sack.sack->ranges.empty());
  // More ranges than the count byte holds: the first 255 are written.
  sacked.sack->ranges.assign(300, StreamRange{1, 1});
  EXPECT_EQ(decode_list(encode_list({sacked})).at(0).as<SessionData>().sack->ranges.size(), 255u);

  SessionData printed = syn;
  printed.flags = SessionData::kSyn | SessionData::kAck;
  EXPECT_EQ(printed.to_string(),
            "SessionData {pos:1,ack_pos:2,sack=,sendtime:4, session_id:3,to_session_id:None, payload:0, flags:|Syn|Ack"
            " , syn info {sequence:TempSeq(9), from_session_id:10, to_vport:11}}");
}

TEST(Packages, SessionDataCopiesReencodeSafely) {
  // A decoded package keeps its presence bits in flags; a copy without the fields re-encodes
  // without announcing them.
  SessionData s;
  s.send_time = 4;
  s.sack = StreamRanges{{{1, 2}}};
  s.to_session_id = IncreaseId(5);
  s.id_part = SessionDataPackageIdPart{IncreaseId(1), 2};
  s.payload.assign(1000, 0x5A);
  SessionData decoded = decode_list(encode_list({s})).at(0).as<SessionData>();
  // 0x4000 for to_session_id, 0x0040 for the send time, 0x0010 for the sack and 0x0002 for the id
  // part. The sender left `flags` at its default; these bits come from the encoder and stay in the
  // decoded copy.
  EXPECT_EQ(decoded.flags, 0x4052);
  SessionData bare = decoded.clone_without_data();
  EXPECT_TRUE(bare.payload.empty());
  // The copied flags still announce fields that the resets below take away, which sets up the
  // mismatch the encoder has to resolve.
  EXPECT_EQ(bare.flags, decoded.flags);
  EXPECT_EQ(decoded.clone_with_data(), decoded);
  bare.sack.reset();
  bare.to_session_id.reset();
  bare.id_part.reset();
  // After a package of the same send time, with its optional fields gone: the copied flag word
  // announces none of them, and the send time is left out.
  SynTunnel syn = syn_tunnel();
  syn.send_time = 4;
  Bytes wire = encode_list({syn, bare});
  auto back = decode_list(wire);
  const auto& again = back.at(1).as<SessionData>();
  // Had the old 0x4052 been sent, the decoder would have tried to read a sack, an id part and a
  // session id that were never written.
  EXPECT_EQ(again.flags, 0x0000);
  EXPECT_FALSE(again.sack.has_value());
  EXPECT_EQ(again.send_time, 4u);
}

TEST(Packages, TcpConnectionKinds) {
  TcpSynConnection syn{TempSeq(1), 0, 80, IncreaseId(2), peers().b.id, peers().a.device, std::nullopt, {}};
  Exchange ex = signed_exchange(Exchange::from(syn, vesk_base::zarvy_time_now(), Bytes(33, 1), AesKey::random()));
  Bytes alone = encode_list({syn});
  // 0x0040 is missing from the word because reverse_endpoint is absent. The empty payload still
  // has its bit, 0x0080.
  EXPECT_EQ(flag_word(alone), 0x00BF);
  Bytes after = encode_list({ex, syn});
  const size_t ex_len = encode_list({ex}).size();
  // 0x00BF less 0x0031: the sequence, the receiver's id and the sender's device are taken from the
  // Exchange.
  EXPECT_EQ(flag_word(ByteSpan(after).subspan(ex_len)), 0x008E);
  // A present but empty list, as opposed to nullopt: its bit 0x0040 turns 0x008E into 0x00CE.
  syn.reverse_endpoint = std::vector<Endpoint>{};
  Bytes with_list = encode_list({ex, syn});
  EXPECT_EQ(flag_word(ByteSpan(with_list).subspan(ex_len)), 0x00CE);
  // The payload is written without a length, so an empty one adds no byte, and a TCP SYN with a
  // payload has to be the last package of its box.
  EXPECT_EQ(with_list.back(), 0x00);  // the empty list's count byte, then the empty payload
  EXPECT_EQ(decode_list(with_list).at(1).as<TcpSynConnection>(), syn);

  TcpAckConnection ack{TempSeq(5), IncreaseId(9), 0, peers().a.device, {1, 2}};
  EXPECT_EQ(flag_word(encode_list({ack})), 0x001F);
  // A TcpAckConnection holds no receiver id, so this form of from() is given one.
  Exchange ack_ex = signed_exchange(Exchange::from(ack, peers().b.id, vesk_base::zarvy_time_now(), Bytes(33, 1), AesKey::random()));
  EXPECT_EQ(ack_ex.to_device_id, peers().b.id);
  Bytes ack_after = encode_list({ack_ex, ack});
  // Sequence and sender device go, 0x001F less 0x0009; session id, result and payload remain.
  EXPECT_EQ(flag_word(ByteSpan(ack_after).subspan(encode_list({ack_ex}).size())), 0x0016);
  EXPECT_EQ(ack.to_string(), "TcpAckConnection:{sequence:TempSeq(5),to_session_id:9}");
  EXPECT_EQ(hex_encode(encode_list({TcpAckAckConnection{TempSeq(5), 1}})), "430003" "00000005" "01");
  EXPECT_EQ(decode_error(h("410080")), "err: (InvalidData, field sequence no merged, None)");
  // Here the sequence, result, port and session id are present; decoding gets through those and
  // stops at the receiver's id.
  EXPECT_EQ(decode_error(h("41000f" "00000001" "00" "0050" "00000002")),
            "err: (InvalidData, field to_device_id no merged, None)");
}

// The four packages that open a stream, byte for byte as a stream builds them: over UDP the
// SYN (Syn) and SYN-ACK (Syn and Ack, to_vport 0, to_session_id set) SessionData; over TCP the
// TcpSynConnection as a connection's first package and after the Exchange made from it, the
// TcpAckConnection after its Exchange, and the refusal TcpAckAckConnection with result 1.
TEST(Packages, StreamHandshakeBytes) {
  const auto& p = peers();
  const uint64_t now = 0x0102030405060708ULL;
  const Bytes question = {'q', '?'};
  const Bytes answer = {'a', '!', '.'};

  SessionData syn;
  syn.session_id = IncreaseId(0x11);
  syn.send_time = now;
  syn.syn_info = SessionSynInfo{TempSeq(0x21), IncreaseId(0x11), 80};
  syn.payload = question;
  syn.flags = SessionData::kSyn;

  // The two ids differ in meaning: to_session_id 0x11 is the caller's own id sent back to it,
  // from_session_id 0x33 is the id chosen by the answering side.
  SessionData syn_ack;
  syn_ack.session_id = IncreaseId(0x11);
  syn_ack.to_session_id = IncreaseId(0x11);
  syn_ack.send_time = now;
  syn_ack.syn_info = SessionSynInfo{TempSeq(0x21), IncreaseId(0x33), 0};
  syn_ack.payload = answer;
  syn_ack.flags = SessionData::kSyn | SessionData::kAck;

  TcpSynConnection tcp_syn{TempSeq(0x21), 0, 80, IncreaseId(0x11), p.b.id, p.a.device, std::nullopt, question};
  TcpAckConnection tcp_ack{TempSeq(0x21), IncreaseId(0x11), 0, p.b.device, answer};
  // Made from the packages themselves, so that the shared values match and are left out of the
  // package after them.
  const Exchange syn_ex = signed_exchange(Exchange::from(tcp_syn, vesk_base::zarvy_time_now(), Bytes(33, 1), AesKey::random()));
  const Exchange ack_ex = signed_exchange(Exchange::from(tcp_ack, p.a.id, vesk_base::zarvy_time_now(), Bytes(33, 1), AesKey::random()));

  // The tunnel's opening package of the same box: it records the sequence and the send time.
  SynTunnel tunnel = syn_tunnel();
  tunnel.sequence = TempSeq(0x21);
  tunnel.send_time = now;

  // stream_pos and ack_stream_pos, 8 bytes each, both zero at the start of a stream.
  const std::string positions = "0000000000000000" "0000000000000000";
  struct Case {
    const char* name;
    std::vector<DynamicPackage> box;  // the handshake package last
    Bytes expected;                   // the last package's bytes
  } cases[] = {
      {"SYN", {syn}, h("400044" + positions + "00000011" "0102030405060708" "00000021" "00000011" "0050" "713f")},
      {"SYN-ACK", {syn_ack},
       h("40404c" + positions + "00000011" "0102030405060708" "00000021" "00000033" "0000" "00000011" "61212e")},
      // After a package of the same send time the time is left out: the bare session flags.
      {"SYN after the tunnel's", {tunnel, syn},
       h("400004" + positions + "00000011" "00000021" "00000011" "0050" "713f")},
      {"SYN-ACK after the tunnel's", {tunnel, syn_ack},
       h("40400c" + positions + "00000011" "00000021" "00000033" "0000" "00000011" "61212e")},
      {"TCP SYN first", {tcp_syn},
       cat({h("4100bf" "00000021" "00" "0050" "00000011"), bytes_of(p.b.id), bytes_of(p.a.device), question})},
      {"TCP SYN after its exchange", {syn_ex, tcp_syn}, h("41008e" "00" "0050" "00000011" "713f")},
      {"TCP ACK first", {tcp_ack}, cat({h("42001f" "00000021" "00000011" "00"), bytes_of(p.b.device), answer})},
      {"TCP ACK after its exchange", {ack_ex, tcp_ack}, h("420016" "00000011" "00" "61212e")},
      {"refusal", {TcpAckAckConnection{TempSeq(0x21), 1}}, h("430003" "00000021" "01")},
      {"refusal after the tunnel's", {tunnel, TcpAckAckConnection{TempSeq(0x21), 1}}, h("430002" "01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = encode_list(c.box);
    ASSERT_GE(wire.size(), c.expected.size());
    // Compares just the tail, since what stands before it, such as an Exchange with its signature,
    // differs from run to run.
    EXPECT_EQ(hex_encode(ByteSpan(wire).last(c.expected.size())), hex_encode(c.expected));
    // Decoded and written again, the box is the same bytes.
    auto back = decode_list(wire);
    ASSERT_EQ(back.size(), c.box.size());
    // Holds only if decoding restored the left-out fields with their exact values; a wrong one
    // would differ from the recorded value and be written out again.
    EXPECT_EQ(hex_encode(encode_list(back)), hex_encode(wire));
  }

  // Decoded fields: the SYN-ACK keeps its remote id in both places and opens no port.
  SessionData got = decode_list(encode_list({syn_ack})).at(0).as<SessionData>();
  // 0x4000 for to_session_id, 0x0040 for the send time, 0x0008 for Ack and 0x0004 for Syn.
  EXPECT_EQ(got.flags, 0x404C);
  EXPECT_EQ(got.session_id, IncreaseId(0x11));
  EXPECT_EQ(got.to_session_id, std::optional<IncreaseId>(IncreaseId(0x11)));
  ASSERT_TRUE(got.syn_info.has_value());
  EXPECT_EQ(got.syn_info->sequence, TempSeq(0x21));
  EXPECT_EQ(got.syn_info->from_session_id, IncreaseId(0x33));
  EXPECT_EQ(got.syn_info->to_vport, 0);
  EXPECT_EQ(got.payload, answer);
  EXPECT_EQ(decode_list(encode_list({syn_ex, tcp_syn})).at(1).as<TcpSynConnection>(), tcp_syn);
  EXPECT_EQ(decode_list(encode_list({ack_ex, tcp_ack})).at(1).as<TcpAckConnection>(), tcp_ack);
  EXPECT_EQ(decode_list(h("430003" "00000021" "01")).at(0).as<TcpAckAckConnection>(),
            (TcpAckAckConnection{TempSeq(0x21), 1}));
}

TEST(Packages, SuperNodePing) {
  const auto& p = peers();
  SnPing ping{0, 0, TempSeq(1), p.sn.id, p.a.id, std::nullopt, 2, std::nullopt, std::nullopt};
  Bytes wire = encode_list({ping});
  // 3 + 1 + 4 + 4 + 32 + 32 + 8: header, two version fields, sequence, two device ids and the send
  // time.
  EXPECT_EQ(wire.size(), 84u);
  EXPECT_EQ(hex_encode(wire), hex_encode(cat({h("240017" "00" "00000000" "00000001"), bytes_of(p.sn.id), bytes_of(p.a.id),
                                               h("0000000000000002")})));
  EXPECT_EQ(decode_list(wire).at(0).as<SnPing>(), ping);
  SnPing full = ping;
  full.peer_info = p.a.device;
  full.contract_id = p.b.id.object_id();
  // Signs an arbitrary byte: the test needs a well-formed signature to carry, and decoding does
  // not check it against the receipt.
  vesk_base::Signature sig = *p.a.key.sign(h("01"), vesk_base::SignatureSource::ref_index(0));
  full.receipt = ReceiptWithSignature{SnServiceReceipt{}, sig};
  full.receipt->receipt.start_time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  Bytes full_wire = encode_list({full});
  // The three optional fields add 0x0068 to the 0x0017 of the plain ping.
  EXPECT_EQ(flag_word(full_wire), 0x007F);
  EXPECT_EQ(decode_list(full_wire).at(0).as<SnPing>(), full);
  Bytes cut(full_wire.begin(), full_wire.end() - 10);  // inside the signature
  EXPECT_NE(decode_error(cut).find("OutOfLimit"), std::string::npos);

  SnPingResp resp{TempSeq(1), p.sn.id, 0, std::nullopt,
                  {Endpoint(Protocol::Udp, IpAddr::v4({1, 2, 3, 4}), 5), Endpoint(Protocol::Udp, IpAddr::v4({5, 6, 7, 8}), 9)},
                  std::nullopt};
  Bytes resp_wire = encode_list({resp});
  // 3 header bytes, 4 of sequence, 32 of super node id, 1 of result, 1 count byte and two IPv4
  // endpoints of 7 bytes.
  EXPECT_EQ(resp_wire.size(), 55u);
  EXPECT_EQ(flag_word(resp_wire), 0x0017);
  EXPECT_EQ(decode_list(resp_wire).at(0).as<SnPingResp>(), resp);
  // Same super node, sequence and result again: none of the three.
  Bytes twice = encode_list({resp, resp});
  // Just the endpoint list is written again; it is an own field and does not merge even when
  // equal.
  EXPECT_EQ(flag_word(ByteSpan(twice).subspan(55)), 0x0010);
  resp.end_point_array.clear();
  resp_wire = encode_list({resp});
  // Clears the list's bit 0x0010, and the next line removes its count byte, so the bytes agree
  // with the flags and the missing own field is what fails.
  resp_wire[2] &= 0xEF;
  resp_wire.pop_back();
  EXPECT_EQ(decode_error(resp_wire), "err: (InvalidData, field SnPingResp.end_point_array no merged, None)");
}

TEST(Packages, SuperNodeCall) {
  const auto& p = peers();
  SnCall call{0, 0, TempSeq(1), p.sn.id, p.b.id, p.a.id, std::nullopt, std::nullopt, std::nullopt, 2, {}, false};
  Bytes wire = encode_list({call});
  EXPECT_EQ(wire.size(), 120u);
  EXPECT_EQ(flag_word(wire), 0x01BF);
  EXPECT_EQ(decode_list(wire).at(0).as<SnCall>(), call);
  // A call without peer_info yields four shared values; with it, below, the device makes five.
  EXPECT_EQ(call.fixed_values().len(), 4u);
  SnCall full = call;
  full.reverse_endpoint_array = std::vector<Endpoint>{};
  full.active_pn_list = std::vector<DeviceId>{p.sn.id};
  full.peer_info = p.a.device;
  full.payload = {1, 2, 3};
  full.bit9_flag = true;
  Bytes full_wire = encode_list({full});
  EXPECT_EQ(flag_word(full_wire), 0x03FF);
  EXPECT_EQ(decode_list(full_wire).at(0).as<SnCall>(), full);
  EXPECT_EQ(full.fixed_values().len(), 5u);
  full.payload.assign(70000, 0);
  Bytes big(80000);
  MergeEncode ctx;
  // The buffer is 80,000 bytes, so the refusal is not for lack of room: a payload of 70,000 is
  // more than the package itself can announce.
  EXPECT_EQ(full.encode(big, ctx).error().code(), ZarvyErrorCode::OutOfLimit);

  // After an Exchange built from it, the call writes only what differs from the exchange.
  SnCall with_dev = call;
  with_dev.peer_info = p.a.device;
  Exchange ex = signed_exchange(*Exchange::from(with_dev, Bytes(33, 1), AesKey::random()));
  // An Exchange made from a call is addressed to the super node that receives the box, not to the
  // device being called.
  EXPECT_EQ(ex.to_device_id, p.sn.id);
  Bytes after = encode_list({ex, with_dev});
  // Sequence, sender device and send time (0x00C1) are left out. The device ids are written, since
  // the Exchange's receiver is the super node and the call's is b.
  EXPECT_EQ(flag_word(ByteSpan(after).subspan(encode_list({ex}).size())), 0x013E);
  EXPECT_FALSE(Exchange::from(call, {}, AesKey::random()).has_value());

  SnCallResp resp{TempSeq(1), p.sn.id, std::nullopt, 4};
  Bytes resp_wire = encode_list({resp, resp});
  // The first takes 3 + 4 + 32 + 1 = 40 bytes. The second drops sequence and super node id but
  // repeats the result, an own field here.
  EXPECT_EQ(resp_wire.size(), 40u + 4u);
  EXPECT_EQ(hex_encode(Bytes(resp_wire.begin() + 40, resp_wire.end())), "210004" "04");
  EXPECT_EQ(decode_list(resp_wire).at(1).as<SnCallResp>().result, 4);

  SnCalledResp cr{TempSeq(1), p.sn.id, 0};
  Bytes cr_wire = encode_list({cr, cr});
  // Contrast with SnCallResp above: in this kind the result is shared as well, so a repeat shrinks
  // to its 3 header bytes.
  EXPECT_EQ(cr_wire.size(), 43u);
  EXPECT_EQ(hex_encode(Bytes(cr_wire.begin() + 40, cr_wire.end())), "230000");

  SnCalled called{TempSeq(8), p.sn.id, p.b.id, {}, {}, p.a.device, TempSeq(1), 2, {9}};
  Bytes called_wire = encode_list({called});
  EXPECT_EQ(decode_list(called_wire).at(0).as<SnCalled>(), called);
  // Clears bit 0x0001, the sequence. As a first package it has nothing to take one from.
  called_wire[2] &= 0xFE;
  EXPECT_EQ(decode_error(called_wire), "err: (InvalidData, field sequence no merged, None)");
}

TEST(Packages, CallPayloadBoxLeavesOutTheCallsValues) {
  const auto& p = peers();
  SnCall call{0, 0, TempSeq(1), p.sn.id, p.b.id, p.a.id, std::nullopt, std::nullopt, p.a.device, 2, {}, false};
  FixedValues values = call.fixed_values();
  // A payload package with its own, different sequence is written against the call's.
  TcpSynConnection syn{TempSeq(77), 0, 80, IncreaseId(2), p.b.id, p.a.device, std::nullopt, {}};
  // The values serve twice: as `prefilled` they make even the first package leave out what
  // matches, and as `fixed` they replace its own sequence 77 by the call's 1, so that it matches.
  Bytes payload = encode_list({syn}, &values, &values);
  EXPECT_EQ(flag_word(payload), 0x008E);
  SnCalled called{TempSeq(8), p.sn.id, p.b.id, {}, {}, p.a.device, call.seq, call.send_time, payload};
  // The receiver never sees the SnCall. It rebuilds the recorded values from the SnCalled, which
  // carries the call's sequence and send time for this purpose.
  MergeDecode ctx = called.payload_context();
  auto back = decode_list(payload, &ctx);
  // Comes back as the call's 1; the 77 was never sent.
  EXPECT_EQ(back.at(0).as<TcpSynConnection>().sequence, TempSeq(1));
  EXPECT_EQ(back.at(0).as<TcpSynConnection>().to_device_id, p.b.id);
}

TEST(Packages, Proxy) {
  const auto& p = peers();
  SynProxy syn{0, 0, TempSeq(1), p.b.id, 3, p.a.device, AesKey::random()};
  Bytes wire = encode_list({syn});
  EXPECT_EQ(flag_word(wire), 0x001F);
  EXPECT_EQ(decode_list(wire).at(0).as<SynProxy>(), syn);
  Exchange ex = signed_exchange(Exchange::from(syn, vesk_base::zarvy_time_now(), Bytes(33, 1), syn.mix_key));
  Bytes after = encode_list({ex, syn});
  const size_t ex_len = encode_list({ex}).size();
  EXPECT_EQ(after.size() - ex_len, 68u);
  // 0x001F less 0x000A: the receiver's id and the sender's device come from the Exchange. The
  // sequence number is written again, as "seq" and "sequence" do not merge.
  EXPECT_EQ(flag_word(ByteSpan(after).subspan(ex_len)), 0x0015);
  EXPECT_EQ(decode_list(after).at(1).as<SynProxy>(), syn);
  // The printed form must not contain the key, since it may end up in a log. It shows the key's
  // mix hash instead.
  EXPECT_EQ(syn.to_string().find(hex_encode(syn.mix_key.as_slice())), std::string::npos);
  EXPECT_NE(syn.to_string().find(syn.mix_key.mix_hash().to_string()), std::string::npos);

  AckProxy granted{TempSeq(1), p.b.id, Endpoint(Protocol::Udp, IpAddr::v4({1, 2, 3, 4}), 5), std::nullopt};
  // 39 bytes for header, sequence and device id, and 7 for an IPv4 endpoint.
  EXPECT_EQ(encode_list({granted}).size(), 46u);
  AckProxy refused{TempSeq(1), p.b.id, std::nullopt, ZarvyErrorCode::Timeout};
  Bytes refused_wire = encode_list({refused, refused});
  EXPECT_EQ(refused_wire.size(), 80u);
  // 0x0001 and 0x0002 are still set in the second copy: sequence and device id do not merge in
  // this kind, so two copies take exactly 2 x 40 bytes.
  EXPECT_EQ(flag_word(ByteSpan(refused_wire).subspan(40)), 0x000B);
  AckProxy bare{TempSeq(1), p.b.id, std::nullopt, std::nullopt};
  EXPECT_EQ(encode_list({bare}).size(), 39u);
  AckProxy meta{TempSeq(1), p.b.id, granted.proxy_endpoint, ZarvyErrorCode::meta_error(7)};
  Bytes meta_wire = encode_list({meta});
  EXPECT_EQ(flag_word(meta_wire), 0x000F);
  // 4043 is the two-byte tag for code 67 (0x43), and 0007 is the inner value.
  EXPECT_EQ(hex_encode(Bytes(meta_wire.end() - 4, meta_wire.end())), "40430007");
  EXPECT_EQ(decode_list(meta_wire).at(0).as<AckProxy>(), meta);
  // Code 67 takes a two-byte variable-size tag: 3 + 4 + 32 + 2 + 2 bytes.
  AckProxy meta_only{TempSeq(1), p.b.id, std::nullopt, ZarvyErrorCode::meta_error(7)};
  EXPECT_EQ(encode_list({meta_only}).size(), 43u);
}

TEST(Packages, LeftOutAndAbsentLookAlike) {
  // A later package whose optional shared field is absent takes the recorded value: an answer
  // without the callee's device after one with it reads as a success too.
  const auto& p = peers();
  SnCallResp ok{TempSeq(1), p.sn.id, p.b.device, 0};
  SnCallResp failed{TempSeq(2), p.sn.id, std::nullopt, 4};
  auto back = decode_list(encode_list({ok, failed}));
  // The failed answer still keeps its own result 4, as an own field is never taken from the
  // record; the device alone is inherited.
  EXPECT_EQ(back.at(1).as<SnCallResp>().to_peer_info, p.b.device);
  // An SnPing without peer info after an Exchange decodes with the Exchange's device.
  SynTunnel syn = syn_tunnel();
  Exchange ex = signed_exchange(Exchange::from(syn, Bytes(33, 1), AesKey::random()));
  SnPing ping{0, 0, TempSeq(1), p.sn.id, std::nullopt, std::nullopt, 5, std::nullopt, std::nullopt};
  auto after = decode_list(encode_list({ex, ping}));
  EXPECT_EQ(after.at(1).as<SnPing>().peer_info, ex.from_device_desc);
}

TEST(Packages, ServiceReceipt) {
  SnServiceReceipt r;
  r.grade = SnServiceGrade::Wonderfull;
  r.duration = std::chrono::milliseconds(1234);
  r.start_time = std::chrono::system_clock::time_point(std::chrono::microseconds(0));
  r.ping_count = 7;
  Bytes buf(SnServiceReceipt::kLen);
  ASSERT_TRUE(r.raw_encode(buf).has_value());
  // Version 1, grade 5, two zero bytes, then 1234 ms as 0x4d2. The start time 1970 is written as a
  // nonzero count, so time on the wire starts at an earlier date.
  EXPECT_EQ(hex_encode(buf), "0105" "0000" "000004d2" "00295e9648864000" "00000007" "00000000" "00000000" "00000000"
                             "00000000" "0000");
  auto back = SnServiceReceipt::raw_decode(buf);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->first, r);
  Bytes bad = buf;
  bad[0] = 2;
  EXPECT_EQ(SnServiceReceipt::raw_decode(bad).error().to_string(), "err: (UnSupport, unsupport version(2), None)");
  bad = buf;
  // One above the 5 that Wonderfull takes.
  bad[1] = 6;
  EXPECT_EQ(SnServiceReceipt::raw_decode(bad).error().code(), ZarvyErrorCode::InvalidParam);
  bad = buf;
  // Bytes 14 and 15 are the low end of the start time: 4000 becomes 3fff, one less than the count
  // for 1970.
  bad[14] = 0x3F;  // one microsecond before 1970
  bad[15] = 0xFF;
  EXPECT_EQ(SnServiceReceipt::raw_decode(bad).error().to_string(), "err: (InvalidData, invalid timestamp, None)");
  // Empty input fails on the version byte, before the other lengths matter.
  EXPECT_EQ(SnServiceReceipt::raw_decode({}).error().to_string(),
            "err: (OutOfLimit, not enough buffer for decode SnServiceReceiptVersion, except=1, got=0, None)");
  EXPECT_EQ(to_string(SnServiceGrade::None), "None");
}

TEST(Exchange, SignAndVerify) {
  // Runs once with an RSA sender and once with a secp256k1 sender, since the two kinds of key sign
  // differently.
  for (const auto& local : {vesk_wuq::testing::rsa_device(1024, 5), secp_device(4, 5)}) {
    TestDevice sender = local;
    SynTunnel syn{0, 0, peers().b.id, TempSeq(3), sender.device, 9};
    Exchange ex = Exchange::from(syn, Bytes(33, 0x11), AesKey::random());
    MergeEncode ctx;
    Bytes buf(4096);
    EXPECT_EQ(ex.encode(buf, ctx).error().code(), ZarvyErrorCode::ErrorState);  // unsigned
    ASSERT_TRUE(ex.sign(*sender.signer).has_value());
    EXPECT_TRUE(ex.verify(peers().b.id));
    // The caller passes its own id, so a correctly signed Exchange meant for another receiver is
    // refused.
    EXPECT_FALSE(ex.verify(peers().a.id));
    const auto digest = ex.to_sign();
    Exchange other = ex;
    other.mix_key = AesKey::random();
    other.from_device_desc = peers().a.device;
    // The digest covers neither mix_key nor from_device_desc, so replacing both leaves it as it
    // was. The four fields changed below are the ones it does cover.
    EXPECT_EQ(other.to_sign(), digest);
    for (auto change : {+[](Exchange& e) { e.sequence.value++; }, +[](Exchange& e) { e.send_time++; },
                        +[](Exchange& e) { e.key_encrypted[32] ^= 1; },
                        +[](Exchange& e) { e.to_device_id = peers().a.id; }}) {
      Exchange tampered = ex;
      change(tampered);
      EXPECT_NE(tampered.to_sign(), digest);
      // Checked against the changed copy's own receiver id, so that the signature causes the
      // refusal and not the comparison of ids.
      EXPECT_FALSE(tampered.verify(tampered.to_device_id));
    }
    // Decoded, its encrypted key is empty until the box fills it in.
    Bytes wire = encode_list({ex});
    Exchange decoded = decode_list(wire).at(0).as<Exchange>();
    EXPECT_FALSE(decoded.verify(peers().b.id));
    // Does by hand what the box decoder does with the prefix; the signature then covers the same
    // bytes as on the sender's side.
    decoded.key_encrypted = ex.key_encrypted;
    EXPECT_TRUE(decoded.verify(peers().b.id));
  }
}

}  // namespace
}  // namespace vesk_wuq::protocol
