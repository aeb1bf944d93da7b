/*
 * Pins the byte layouts of the four channel commands and the way split_send cuts long control
 * messages. Most tests encode a command into a buffer of kCommandBufferLen bytes, cut off the
 * unused tail, compare the result with hand-written hex, and decode it again from the second byte,
 * because the decoders expect the code byte to be consumed already. Interest and RespInterest also
 * pass their session id through a separate sequence, which the encoder sets and the decoder reads
 * back. The error cases check the code, and often the message, that a malformed input gives. The
 * split_send tests record packages in a fake tunnel and decode each one.
 */
#include "vesk_wuq/ndn/channel/protocol/v0.h"

#include <gtest/gtest.h>

#include "vesk_base/base/hex.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::ndn {
namespace {

using testing::chunk_of_len;
using testing::RecordingRawTunnel;

// Spaces and bars are dropped before decoding, so the golden strings can be grouped by field. The
// remaining text has to be well-formed hex.
Bytes hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '|') clean += c;
  }
  return *vesk_base::hex_decode(clean);
}

Bytes chunk_bytes(const ChunkId& c) { return c.to_vec(); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encoders return the unused rest of the buffer, so the command is what lies before that tail.
// `seq` comes back holding the command's session id and is what the decoder must be given.
template <class Cmd>
Bytes encode_datagram(const Cmd& cmd, std::optional<TempSeq>& seq) {
  std::array<uint8_t, kCommandBufferLen> buf{};
  auto tail = cmd.raw_encode_with_context(buf, seq);
  EXPECT_TRUE(tail.has_value()) << tail.error().to_string();
  return Bytes(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(tail->size()));
}

TEST(ChannelProtocol, InterestGoldenBytesAndRoundTrip) {
  const ChunkId chunk = chunk_of_len(1416);
  Interest plain{TempSeq(9), chunk, ChunkCodecDesc::unknown(), {}, {}, {}};
  std::optional<TempSeq> seq;
  const Bytes plain_bytes = encode_datagram(plain, seq);
  // The session id travels only as the datagram's sequence.
  EXPECT_EQ(seq, TempSeq(9));
  // Code byte and zero flags word (3), chunk id (32), then an unknown codec desc as a bare zero
  // flags word (2) make 37 bytes.
  EXPECT_EQ(plain_bytes, cat({hex("00 0000"), chunk_bytes(chunk), hex("0000")}));
  EXPECT_EQ(plain_bytes.size(), 37u);

  Interest filled = plain;
  // Filling a stream desc for a 1416-byte chunk adds three u32 values, 0, 1 and 1416 (0x588), so
  // the command grows by 12 bytes from 37 to 49.
  filled.prefer_type = *ChunkCodecDesc::stream().fill_values(chunk);
  const Bytes filled_bytes = encode_datagram(filled, seq);
  ASSERT_EQ(filled_bytes.size(), 49u);
  // The last 14 bytes are the desc alone: its own u16 flags word and the three values. These flags
  // are separate from the command's flags at offset 1.
  EXPECT_EQ(Bytes(filled_bytes.end() - 14, filled_bytes.end()),
            hex("001D 00000000 00000001 00000588"));

  Interest full = filled;
  full.referer = "task-a";
  full.from = testing::secp_device(3).id;
  full.group_path = "g/1/";
  // Covers no optional fields, a filled desc only, and the three optional fields together. Each
  // encoding overwrites `seq`, so the same variable serves every round.
  for (const Interest& cmd : {plain, filled, full}) {
    const Bytes bytes = encode_datagram(cmd, seq);
    auto back = Interest::raw_decode_with_context(ByteSpan(bytes).subspan(1), seq);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->first, cmd);
    // An empty rest shows that the decoder consumed exactly what the encoder wrote, which equality
    // of the fields alone would not show.
    EXPECT_TRUE(back->second.empty());
  }
}

TEST(ChannelProtocol, RespInterestGoldenBytesAndRoundTrip) {
  const ChunkId chunk = chunk_of_len(5);
  RespInterest resp{TempSeq(3), chunk, ZarvyErrorCode::WouldBlock, {}, {}, {}};
  std::optional<TempSeq> seq;
  const Bytes bytes = encode_datagram(resp, seq);
  // The error code is a big-endian u16 behind the chunk id; WouldBlock is 0x001A on the wire.
  EXPECT_EQ(bytes, cat({hex("01 0000"), chunk_bytes(chunk), hex("001A")}));
  auto back = RespInterest::raw_decode_with_context(ByteSpan(bytes).subspan(1), seq);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, resp);

  resp.redirect_referer = "r";
  const Bytes with_referer = encode_datagram(resp, seq);
  // The flags word is big-endian, so bits 0x01 to 0x04 sit in its second byte, at offset 2 of the
  // command.
  EXPECT_EQ(with_referer[2], 0x02);
  back = RespInterest::raw_decode_with_context(ByteSpan(with_referer).subspan(1), seq);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, resp);
}

TEST(ChannelProtocol, DatagramCommandsWithoutSequenceFail) {
  std::optional<TempSeq> seq;
  const Bytes interest =
      encode_datagram(Interest{TempSeq(1), chunk_of_len(1), {}, {}, {}, {}}, seq);
  const Bytes resp =
      encode_datagram(RespInterest{TempSeq(1), chunk_of_len(1), ZarvyErrorCode::Ok, {}, {}, {}}, seq);
  // Both payloads are well formed; the missing sequence is the sole cause of failure, as the
  // session id is nowhere in the bytes.
  const std::optional<TempSeq> none;
  auto i = Interest::raw_decode_with_context(ByteSpan(interest).subspan(1), none);
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(i.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(i.error().msg(), "Interest package should has sequence");
  auto r = RespInterest::raw_decode_with_context(ByteSpan(resp).subspan(1), none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "RespInterest package should has sequence");
}

TEST(ChannelProtocol, PieceDataHeaderEstimateAndLimits) {
  const ChunkId chunk = chunk_of_len(1416);
  std::array<uint8_t, kCommandBufferLen> buf{};
  // encode_header writes no piece data. The rest it returns starts at offset 48: code 1, estimate
  // 4, session 4, chunk 32, desc type 1, index 4 and range length 2.
  auto rest = PieceData::encode_header(buf, TempSeq(0x01020304), chunk, PieceDesc::range(2, 1416));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(buf.size() - rest->size(), 48u);
  const Bytes header(buf.begin(), buf.begin() + 48);
  EXPECT_EQ(header, cat({hex("60 00000000 01020304"), chunk_bytes(chunk), hex("01 00000002 0588")}));

  PieceData::reset_estimate(buf, 7);
  Bytes patched(buf.begin(), buf.begin() + 48);
  EXPECT_EQ(Bytes(patched.begin() + 1, patched.begin() + 5), hex("00000007"));
  // Zeroing the four estimate bytes again must give back the first header, which proves that
  // reset_estimate touched nothing else in it.
  patched[1] = patched[2] = patched[3] = patched[4] = 0;
  EXPECT_EQ(patched, header);

  // 47 bytes are a whole header with no data. The desc still names 1416 bytes, yet decoding
  // succeeds: the decoder takes what lies behind the header as data and does not compare its
  // length with the desc.
  auto empty = PieceData::decode_from_raw_data(ByteSpan(buf).subspan(1, 47));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->est_seq, 7u);
  EXPECT_TRUE(empty->data.empty());
  // One byte less cuts into the desc, so the header can't be completed.
  auto short_one = PieceData::decode_from_raw_data(ByteSpan(buf).subspan(1, 46));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().code(), ZarvyErrorCode::OutOfLimit);

  PieceData piece{std::nullopt, TempSeq(5), chunk, PieceDesc::range(0, 1416), Bytes(1416, 0xAB)};
  std::array<uint8_t, kCommandBufferLen> out{};
  auto tail = piece.raw_encode(out);
  ASSERT_TRUE(tail.has_value());
  const size_t n = out.size() - tail->size();
  // A full piece takes 1464 bytes, which leaves 8 of the 1472-byte buffer.
  EXPECT_EQ(n, 48u + 1416u);
  auto back = PieceData::decode_from_raw_data(ByteSpan(out).subspan(1, n - 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, piece);  // estimate 0 reads back as absent
}

TEST(ChannelProtocol, PieceControlGoldenBytesAndRoundTrip) {
  const ChunkId chunk = chunk_of_len(100000);
  PieceControl finish{TempSeq(1), TempSeq(2), chunk, PieceControlCommand::Finish, {}, {}};
  std::array<uint8_t, kCommandBufferLen> buf{};
  auto tail = finish.raw_encode(buf);
  ASSERT_TRUE(tail.has_value());
  // Without optional fields a control message is 44 bytes: code 1, flags 2, sequence 4, session 4,
  // chunk 32 and command 1.
  ASSERT_EQ(buf.size() - tail->size(), 44u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 44),
            cat({hex("61 0000 00000001 00000002"), chunk_bytes(chunk), hex("01")}));

  PieceControl cont{TempSeq(4), TempSeq(2), chunk, PieceControlCommand::Continue, 70,
                    std::vector<IndexRange>{{1, 3}, {8, 9}}};
  for (const PieceControl& cmd : {finish, cont}) {
    std::array<uint8_t, kCommandBufferLen> b{};
    auto t = cmd.raw_encode(b);
    ASSERT_TRUE(t.has_value());
    const size_t n = b.size() - t->size();
    auto back = PieceControl::raw_decode(ByteSpan(b).subspan(1, n - 1));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->first, cmd);
    if (cmd.lost_index) {
      EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 3), hex("0003"));
      // Behind the 44 fixed bytes come max_index 70 (0x46), a one-byte count of 2, and two ranges
      // of 8 bytes: 21 bytes in bit order of the flags.
      EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + n),
                hex("00000046 02 00000001 00000003 00000008 00000009"));
    }
  }
}

TEST(ChannelProtocol, DecoderErrors) {
  const ChunkId chunk = chunk_of_len(10);
  // Command byte 4 is the first value above Cancel (3), so it checks the edge of the accepted
  // range.
  Bytes control = cat({hex("0000 00000001 00000002"), chunk_bytes(chunk), hex("04")});
  auto bad_command = PieceControl::raw_decode(control);
  ASSERT_FALSE(bad_command.has_value());
  EXPECT_EQ(bad_command.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(bad_command.error().msg(), "invalid piece control command code");

  // A lost-range count far beyond the bytes left is refused before anything is reserved.
  Bytes huge = cat({hex("0002 00000001 00000002"), chunk_bytes(chunk), hex("00 BFFFFFFF 00000001")});
  auto counted = PieceControl::raw_decode(huge);
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().code(), ZarvyErrorCode::OutOfLimit);

  // The header has its full length and fails on the desc type byte 0x02 alone.
  Bytes piece = cat({hex("00000000 00000001"), chunk_bytes(chunk), hex("02 00000000 0588")});
  auto bad_desc = PieceData::decode_from_raw_data(piece);
  ASSERT_FALSE(bad_desc.has_value());
  EXPECT_EQ(bad_desc.error().msg(), "invalid piece desc type code");

  struct Case {
    const char* flags;
    std::optional<ChunkCodecDesc> want;
  };
  for (const Case& c : {Case{"0000", ChunkCodecDesc::unknown()},
                        Case{"0003", ChunkCodecDesc::stream()},  // bit 0x01 wins
                        Case{"0002", ChunkCodecDesc{ChunkCodecDesc::Kind::Raptor, {}, {}, {}}},
                        Case{"0004", std::nullopt}, Case{"0010", std::nullopt}}) {
    // Flags 0x0004 and 0x0010 carry no type bit. The four zero bytes appended below keep the 0x04
    // case from failing as truncated input instead of on its flags.
    Bytes in = hex(c.flags);
    in.resize(in.size() + 4);  // a start value for the 0x04 case
    auto d = ChunkCodecDesc::raw_decode(in);
    if (c.want) {
      ASSERT_TRUE(d.has_value()) << c.flags;
      EXPECT_EQ(d->first, *c.want) << c.flags;
    } else {
      ASSERT_FALSE(d.has_value()) << c.flags;
      EXPECT_EQ(d.error().code(), ZarvyErrorCode::InvalidData);
      EXPECT_EQ(d.error().msg(), "invalid flags");
    }
  }

  // Every cut of a full Interest fails OutOfLimit and never succeeds.
  std::optional<TempSeq> seq;
  Interest full{TempSeq(1), chunk, *ChunkCodecDesc::stream().fill_values(chunk), "ref", {}, "g"};
  const Bytes bytes = encode_datagram(full, seq);
  // At n = 1 the decoder gets an empty span, so a command that ends right behind its code byte is
  // covered too.
  for (size_t n = 1; n + 1 < bytes.size(); ++n) {
    auto cut = Interest::raw_decode_with_context(ByteSpan(bytes).subspan(1, n - 1), seq);
    ASSERT_FALSE(cut.has_value()) << n;
    EXPECT_EQ(cut.error().code(), ZarvyErrorCode::OutOfLimit) << n;
  }
}

// Gives {0,1}, {3,4}, {6,7} and so on. Each range is distinct, so a lost, repeated or reordered
// one shows up in the comparison.
std::vector<IndexRange> ranges(size_t n) {
  std::vector<IndexRange> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back({i * 3, i * 3 + 1});
  return out;
}

TEST(ChannelProtocol, SplitSendCutsContinueListsOnly) {
  const ChunkId chunk = chunk_of_len(1 << 24);
  struct Case {
    PieceControlCommand command;
    size_t ranges;
    std::vector<size_t> packages;
  };
  // 300 ranges split as 125 + 125 + 50. Exactly 125 must not leave an empty package behind, an
  // empty list still sends one package, and Cancel goes out whole even with 130 ranges.
  for (const Case& c : {Case{PieceControlCommand::Continue, 300, {125, 125, 50}},
                        Case{PieceControlCommand::Continue, 125, {125}},
                        Case{PieceControlCommand::Continue, 0, {0}},
                        Case{PieceControlCommand::Cancel, 130, {130}}}) {
    PieceControl cmd{TempSeq(11), TempSeq(12), chunk, c.command, 900, ranges(c.ranges)};
    RecordingRawTunnel tunnel(8);
    ASSERT_TRUE(split_send(cmd, tunnel).has_value());
    ASSERT_EQ(tunnel.sent.size(), c.packages.size()) << c.ranges;
    size_t at = 0;
    for (size_t i = 0; i < tunnel.sent.size(); ++i) {
      const Bytes& p = tunnel.sent[i];
      EXPECT_EQ(p[0], 0x61);
      EXPECT_EQ(p[1], 0x00);
      // Both optional fields are present in each package, including the one whose range list is
      // empty.
      EXPECT_EQ(p[2], 0x03);
      auto back = PieceControl::raw_decode(ByteSpan(p).subspan(1));
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(back->second.empty());
      EXPECT_EQ(back->first.sequence, TempSeq(11));
      EXPECT_EQ(back->first.max_index, 900u);
      const auto& got = *back->first.lost_index;
      ASSERT_EQ(got.size(), c.packages[i]);
      // `at` is the number of ranges seen in earlier packages: with 300 ranges the third package
      // is compared from index 250 on.
      for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], (*cmd.lost_index)[at + k]);
      at += got.size();
    }
  }

  // The first failed send ends the operation; what went stays sent.
  PieceControl cmd{TempSeq(1), TempSeq(2), chunk, PieceControlCommand::Continue, {}, ranges(300)};
  RecordingRawTunnel failing(2, 1);
  auto r = split_send(cmd, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failing.sent.size(), 1u);
  EXPECT_EQ(failing.sent[0][2], 0x02);  // no max_index
}

}  // namespace
}  // namespace vesk_wuq::ndn
