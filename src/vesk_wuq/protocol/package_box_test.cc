// UDP boxes and TCP frames between two real key stores: first boxes under a new key (RSA and
// secp256k1 receivers), later boxes found by mix hash across the clock window, and every
// refusal.
#include "vesk_wuq/protocol/package_box.h"

#include <gtest/gtest.h>

#include <atomic>

#include "vesk_base/base/hex.h"
#include "vesk_wuq/interface/tcp/package_box.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::protocol {
namespace {

using std::chrono::seconds;
using vesk_base::hex_encode;
using vesk_wuq::testing::rsa_device;
using vesk_wuq::testing::secp_device;
using vesk_wuq::testing::TestDevice;

struct Side {
  TestDevice dev;
  const vesk_base::Clock& clock;
  Keystore store;
  Side(TestDevice d, const vesk_base::Clock& c)
      : dev(std::move(d)), clock(c), store(dev.key, dev.device, dev.signer, KeystoreConfig{}, c) {}
  uint64_t minute() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<seconds>(clock.system_now().time_since_epoch()).count()) / 60;
  }
};

struct Pair {
  vesk_base::testing::ManualClock clock;  // both sides read one wall time
  Side a;
  Side b;
  Pair(TestDevice da, TestDevice db) : a(std::move(da), clock), b(std::move(db), clock) {
    clock.set_system_now(std::chrono::system_clock::time_point(seconds(1'800'000'000)));
  }
};

SynTunnel syn_from(const Side& from, const Side& to) {
  return SynTunnel{0, 0, to.dev.id, TempSeq(42), from.dev.device, 1234};
}

// The first box of `from` to `to`: [Exchange, SynTunnel] under a new key.
PackageBox first_box(const Side& from, const Side& to) {
  FoundKey k = *from.store.create_key(to.dev.device, true);
  SynTunnel syn = syn_from(from, to);
  Exchange ex = Exchange::from(syn, k.encrypted.bytes, k.key.mix_key);
  EXPECT_TRUE(ex.sign(*from.dev.signer).has_value());
  PackageBox box(to.dev.id, k.key);
  box.push(ex).push(syn);
  return box;
}

// Boxes are named by the minute of the tests' clock, never the machine's.
std::atomic<uint64_t> test_minute{1'800'000'000 / 60};

Bytes encode(const PackageBox& box, PackageBoxEncodeContext ctx) {
  if (!ctx.minute) ctx.minute = test_minute.load();
  Bytes buf(2048);
  auto rest = encode_udp_box(box, buf, ctx);
  EXPECT_TRUE(rest.has_value()) << (rest ? "" : rest.error().to_string());
  buf.resize(rest ? buf.size() - rest->size() : 0);
  return buf;
}

ZarvyResult<PackageBox> decode(Side& at, Bytes datagram, bool in_place = true) {
  Bytes work(4096);
  PackageBoxDecodeContext ctx{at.store, in_place, in_place ? MutByteSpan(datagram) : MutByteSpan(work)};
  return decode_udp_box(datagram, ctx);
}

TEST(PackageBox, FirstBoxOpensWithTheKeyPrefix) {
  for (auto make : {+[] { return Pair(secp_device(1, 1), rsa_device(2048, 2)); },
                    +[] { return Pair(rsa_device(1024, 1), secp_device(2, 2)); }}) {
    Pair p = make();
    PackageBox box = first_box(p.a, p.b);
    Bytes wire = encode(box, {});
    const size_t prefix = box.packages[0].as<Exchange>().key_encrypted.size();
    EXPECT_TRUE(prefix == 256 || prefix == 33) << prefix;
    for (bool in_place : {true, false}) {
      auto got = decode(p.b, wire, in_place);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->remote, p.a.dev.id);
      EXPECT_EQ(got->key, box.key);
      ASSERT_EQ(got->packages.size(), 2u);
      const Exchange& ex = got->packages[0].as<Exchange>();
      EXPECT_EQ(ex.key_encrypted, box.packages[0].as<Exchange>().key_encrypted);
      EXPECT_TRUE(ex.verify(p.b.dev.id));
      EXPECT_EQ(got->packages[1].as<SynTunnel>(), syn_from(p.a, p.b));
    }
  }
}

TEST(PackageBox, IgnoredExchangeAndKnownKeys) {
  Pair p(secp_device(1, 1), secp_device(2, 2));
  PackageBox box = first_box(p.a, p.b);
  // The receiver learns the key from the first box, as the stack's dispatch does.
  auto first = decode(p.b, encode(box, {}));
  ASSERT_TRUE(first.has_value());
  p.b.store.add_key(first->key, first->remote);

  PackageBoxEncodeContext ignore;
  ignore.ignore_exchange = true;
  Bytes wire = encode(box, ignore);
  auto got = decode(p.b, wire);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->packages.size(), 1u);
  EXPECT_EQ(got->packages[0].as<SynTunnel>(), syn_from(p.a, p.b));

  // The answer goes back under the same key; the sender's store confirms it on receipt.
  PackageBox answer(p.a.dev.id, first->key);
  answer.push(AckAckTunnel{TempSeq(42)});
  for (int64_t shift : {-14, 0, 14}) {
    PackageBoxEncodeContext at_minute;
    at_minute.minute = p.b.minute() + shift;
    auto back = decode(p.a, encode(answer, at_minute));
    ASSERT_TRUE(back.has_value()) << shift << " " << back.error().to_string();
    EXPECT_EQ(back->remote, p.b.dev.id);
  }
  EXPECT_EQ(p.a.store.get_key_by_remote(p.b.dev.id, false)->encrypted.state, EncryptedKey::State::Confirmed);
  // 16 minutes apart the name is unknown, and without a prefix the box cannot open.
  PackageBoxEncodeContext late;
  late.minute = p.b.minute() + 16;
  EXPECT_FALSE(decode(p.a, encode(answer, late)).has_value());
}

SessionData data_of(size_t n, uint8_t fill) {
  SessionData d;
  d.stream_pos = n;
  d.session_id = IncreaseId(3);
  d.send_time = 4;
  d.payload.assign(n, fill);
  return d;
}

// One box reused for a run of datagrams decodes each as a fresh box would, whatever kinds and
// counts follow each other, and a payload no longer than the last one keeps its storage.
TEST(PackageBox, DecodeIntoAReusedBox) {
  Pair p(secp_device(1, 1), secp_device(2, 2));
  PackageBox first = first_box(p.a, p.b);
  auto learned = decode(p.b, encode(first, {}));
  ASSERT_TRUE(learned.has_value());
  p.b.store.add_key(learned->key, learned->remote);

  PackageBox reused = *learned;
  auto next = [&](std::vector<DynamicPackage> packages) {
    PackageBox box(p.b.dev.id, first.key);
    box.append(std::move(packages));
    Bytes wire = encode(box, {});
    Bytes work(4096);
    PackageBoxDecodeContext ctx{p.b.store, false, work};
    auto fresh = decode_udp_box(wire, ctx);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    auto into = decode_udp_box_into(wire, ctx, reused);
    ASSERT_TRUE(into.has_value()) << into.error().to_string();
    EXPECT_EQ(reused, *fresh);
  };
  next({data_of(1000, 1)});                                        // Exchange and Syn replaced
  next({AckAckTunnel{TempSeq(42)}, data_of(5, 2)});                // another kind first, a second slot
  next({data_of(300, 3)});                                         // one slot left
  const uint8_t* storage = reused.packages[0].as<SessionData>().payload.data();
  next({data_of(200, 4)});
  EXPECT_EQ(reused.packages[0].as<SessionData>().payload.data(), storage);
  // A first box under a new key replaces the reused one whole.
  Bytes wire = encode(first_box(p.a, p.b), {});
  Bytes work(4096);
  PackageBoxDecodeContext ctx{p.b.store, false, work};
  ASSERT_TRUE(decode_udp_box_into(wire, ctx, reused).has_value());
  EXPECT_EQ(reused.packages.size(), 2u);
  EXPECT_EQ(reused.remote, p.a.dev.id);
  // A box that fails to open fails the same way into a reused box.
  wire.resize(wire.size() - 1);
  EXPECT_EQ(decode_udp_box_into(wire, ctx, reused).has_value(), decode_udp_box(wire, ctx).has_value());
}

TEST(PackageBox, Sizes) {
  Pair p(secp_device(1, 1), secp_device(2, 2));
  MixAesKey key{AesKey::random(), AesKey::random()};
  p.b.store.add_key(key, p.a.dev.id);
  PackageBox box(p.b.dev.id, key);
  Datagram dg;  // 8 bytes + payload
  dg.data.assign(24, 1);
  box.push(dg);
  EXPECT_EQ(encode(box, {}).size(), 8u + 48u);  // 32 plain bytes
  box.packages[0].as_mut<Datagram>().data.push_back(1);
  EXPECT_EQ(encode(box, {}).size(), 8u + 48u);  // 33 plain bytes
  PackageBoxEncodeContext plain;
  plain.plaintext = true;
  Bytes raw = encode(box, plain);
  EXPECT_EQ(raw.size(), 8u + 33u);
  EXPECT_EQ(raw[0] & 0x80, 0x80);
  EXPECT_EQ(raw[8], 0x30);
}

TEST(PackageBox, Refusals) {
  Pair p(secp_device(1, 1), secp_device(2, 2));
  PackageBox box = first_box(p.a, p.b);
  Bytes wire = encode(box, {});
  // Cut short, padded, for another receiver, empty.
  EXPECT_FALSE(decode(p.b, Bytes(wire.begin(), wire.end() - 5)).has_value());
  Bytes padded = wire;
  padded.insert(padded.end(), 16, 0);
  EXPECT_FALSE(decode(p.b, padded).has_value());
  Side stranger(secp_device(9, 9), p.clock);
  EXPECT_FALSE(decode(stranger, wire).has_value());
  EXPECT_EQ(decode(p.b, Bytes(5, 0)).error().code(), ZarvyErrorCode::OutOfLimit);

  // A prefix that opens, then a first package that is not an Exchange.
  FoundKey k = *p.a.store.create_key(p.b.dev.device, true);
  PackageBox no_exchange(p.b.dev.id, k.key);
  no_exchange.push(syn_from(p.a, p.b));
  Bytes body = encode(no_exchange, {});
  Bytes forged = k.encrypted.bytes;
  forged.insert(forged.end(), body.begin(), body.end());
  EXPECT_EQ(decode(p.b, forged).error().to_string(), "err: (ErrorState, unkown mix_key, None)");

  // A later package of a greater version ends the list; the packages before it stay.
  MixAesKey key{AesKey::random(), AesKey::random()};
  p.b.store.add_key(key, p.a.dev.id);
  SynTunnel v1 = syn_from(p.a, p.b);
  v1.protocol_version = 1;
  PackageBox mixed(p.b.dev.id, key);
  mixed.push(PingTunnel{1, 2, 3}).push(v1).push(PingTunnel{4, 5, 6});
  auto kept = decode(p.b, encode(mixed, {}));
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->packages.size(), 2u);

  // A work buffer shorter than the packages region is refused before anything is copied.
  Bytes datagram = encode(mixed, {});
  Bytes small(16);
  PackageBoxDecodeContext ctx{p.b.store, false, small};
  EXPECT_EQ(decode_udp_box(datagram, ctx).error().code(), ZarvyErrorCode::OutOfLimit);
  // An encoding buffer shorter than the key prefix.
  Bytes tiny(10);
  EXPECT_EQ(encode_udp_box(box, tiny, {}).error().code(), ZarvyErrorCode::OutOfLimit);
  // A box is named by its sender's minute: without one nothing is written.
  Bytes roomy(2048);
  EXPECT_EQ(encode_udp_box(box, roomy, {}).error().code(), ZarvyErrorCode::InvalidParam);
}

TEST(TcpBox, FramesFirstAndLaterBoxes) {
  using namespace vesk_wuq::interface::tcp;
  Pair p(secp_device(1, 1), secp_device(2, 2));
  PackageBox box = first_box(p.a, p.b);
  Bytes buf(4096);
  PackageBoxEncodeContext at_minute;
  at_minute.minute = p.a.minute();
  auto rest = encode_tcp_box(box, buf, TcpBoxEncodeContext::first_box(at_minute));
  ASSERT_TRUE(rest.has_value());
  buf.resize(buf.size() - rest->size());
  auto frame = read_tcp_frame(buf, 30720);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, TcpFrame::Kind::Box);
  EXPECT_EQ(frame->body.size() + 2, buf.size());
  auto first = decode(p.b, Bytes(frame->body.begin(), frame->body.end()));
  ASSERT_TRUE(first.has_value());

  // Later boxes: the packages alone, under the connection's key; any failure fails the box.
  PackageBox later(p.a.dev.id, first->key);
  Datagram dg;
  dg.data.assign(300 - 8 - 16, 7);  // 284 plain bytes: 288 encrypted
  later.push(dg);
  Bytes lbuf(4096);
  auto lrest = encode_tcp_box(later, lbuf, TcpBoxEncodeContext::later());
  ASSERT_TRUE(lrest.has_value());
  lbuf.resize(lbuf.size() - lrest->size());
  EXPECT_EQ(hex_encode(ByteSpan(lbuf).first(2)), "0120");
  Bytes work(4096);
  OtherBoxDecodeContext octx{p.b.dev.id, first->key, false, work};
  auto got = decode_tcp_later_box(ByteSpan(lbuf).subspan(2), octx);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->packages.at(0).as<Datagram>(), dg);

  SynTunnel v1 = syn_from(p.a, p.b);
  v1.protocol_version = 1;
  PackageBox mixed(p.a.dev.id, first->key);
  mixed.push(v1).push(PingTunnel{1, 2, 3});
  Bytes mbuf(4096);
  auto mrest = encode_tcp_later_box(mixed, mbuf);
  mbuf.resize(mbuf.size() - mrest->size());
  EXPECT_EQ(decode_tcp_later_box(mbuf, octx).error().to_string(),
            "err: (NotSupport, greater protocol version, None)");

  Bytes one(1);
  EXPECT_EQ(encode_tcp_box(later, one, TcpBoxEncodeContext::later()).error().to_string(),
            "err: (OutOfLimit, buffer not enough, None)");
}

TEST(TcpBox, FrameHeaders) {
  using namespace vesk_wuq::interface::tcp;
  struct Case {
    std::string hex;
    size_t receive_buffer;
    bool ok;
    TcpFrame::Kind kind;
    size_t len;
  };
  for (const Case& c : std::vector<Case>{
           {"012c" + std::string(600, 'a'), 30720, true, TcpFrame::Kind::Box, 300},
           {"8000", 40000, false, TcpFrame::Kind::Box, 0},       // a 32,768-byte box, not yet here
           {"8001ff", 30720, true, TcpFrame::Kind::Raw, 1},
           {"7801", 30720, false, TcpFrame::Kind::Box, 0},       // longer than the receive buffer
           {"00", 30720, false, TcpFrame::Kind::Box, 0},
       }) {
    auto f = read_tcp_frame(*vesk_base::hex_decode(c.hex), c.receive_buffer);
    EXPECT_EQ(f.has_value(), c.ok) << c.hex.substr(0, 8);
    if (f && c.ok) {
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->body.size(), c.len);
    }
  }
  EXPECT_EQ(*raw_frame_header(1), 0x8001);
  EXPECT_EQ(*raw_frame_header(0x7FFF), 0xFFFF);
  EXPECT_FALSE(raw_frame_header(0).has_value());
  EXPECT_FALSE(raw_frame_header(0x8000).has_value());
}

}  // namespace
}  // namespace vesk_wuq::protocol
