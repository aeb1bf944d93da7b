// Large transfers between two real stacks on 127.0.0.x that publish only UDP endpoints, so their
// stream runs on the package carrier: 16 MiB each way at once cross byte-exact through the
// stream guards, and a stream opened after it on the same tunnel starts from a clean state;
// large transfers also cross with the stacks dropping a share of their datagrams, and through
// a relay that reorders and duplicates them; a peer process killed mid-stream breaks it.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "vesk_base/base/time.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_wuq/sn/client/manager.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/log_capture.h"
#include "vesk_wuq/testing/programs.h"
#include "vesk_wuq/testing/relay.h"
#include "vesk_wuq/testing/stream_pair.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq {
namespace {

using vesk_base::IpAddr;
using vesk_base::testing::eventually;
using vesk_wuq::testing::LogCapture;

TEST(PackageStreamE2e, SixteenMebibytesEachWayCrossByteExactOnThePackageCarrier) {
  LogCapture logs(vesk_base::log::Level::Info);
  auto b = testing::open_udp_stack(200, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(b);
  auto a = testing::open_udp_stack(201, IpAddr::v4({127, 0, 0, 1}), b->local_device());
  ASSERT_TRUE(a);

  auto s = testing::open_stream_pair(*a, *b, 80);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  // The accepting side moves to Establish on its own thread, maybe after the answer was read.
  EXPECT_TRUE(eventually([&] { return logs.count(" accepting=>establish with provider PackageStream") == 1u; }));
  EXPECT_EQ(logs.count(" connecting=>establish with PackageStream"), 1u);
  EXPECT_EQ(testing::exchange(s->mine, s->theirs, 16u << 20), "");

  // A second stream over the same tunnel: its sequence and queues are its own.
  auto again = testing::open_stream_pair(*a, *b, 81);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(eventually([&] { return logs.count(" accepting=>establish with provider PackageStream") == 2u; }));
  EXPECT_EQ(testing::exchange(again->mine, again->theirs, 1u << 20), "");
}

// The bytes crossing each way in the large transfers below: 50 MiB each way at once, so
// 100 MiB cross the carrier in one case. At 13/256 loss every lost block waits for its RTO
// (200 ms at least) and the stream moves a few MB/s: 16 MiB each way keep that case near ten
// seconds on a loaded machine.
constexpr size_t kEachWay = 50u << 20;
constexpr size_t kEachWayLossy = 16u << 20;

// A stack that drops a share of every datagram it sends (handshakes included).
void lossy(StackOpenParams& p, uint8_t rate) { p.config.interface.udp.sim_loss_rate = rate; }

TEST(PackageStreamE2e, LargeTransfersCrossByteExactAtSimulatedLoss) {
  struct Case {
    uint8_t loss;
    uint8_t a, b;  // test devices
    size_t each_way;
  };
  for (const Case c : {Case{0, 202, 203, kEachWay}, Case{13, 204, 205, kEachWayLossy}}) {
    SCOPED_TRACE("sim_loss_rate " + std::to_string(c.loss));
    auto tweak = [&](StackOpenParams& p) { lossy(p, c.loss); };
    auto b = testing::open_udp_stack(c.b, IpAddr::v4({127, 0, 0, 2}), std::nullopt, tweak);
    ASSERT_TRUE(b);
    auto a = testing::open_udp_stack(c.a, IpAddr::v4({127, 0, 0, 1}), b->local_device(), tweak);
    ASSERT_TRUE(a);
    auto s = testing::open_stream_pair(*a, *b, 90);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(testing::exchange(s->mine, s->theirs, c.each_way), "");
  }
}

// The stream setting switches the pacer on: held-back packages then leave from the timer
// (and only then), and the bytes still cross whole.
TEST(PackageStreamE2e, ThePacingSettingHoldsPackagesBackAndTheTransferStaysWhole) {
  struct Case {
    bool pacing;
    uint8_t a, b;  // test devices
  };
  for (const Case c : {Case{false, 211, 212}, Case{true, 213, 214}}) {
    SCOPED_TRACE(c.pacing ? "pacing on" : "pacing off");
    auto tweak = [&](StackOpenParams& p) { p.config.stream.package.pacing = c.pacing; };
    auto b = testing::open_udp_stack(c.b, IpAddr::v4({127, 0, 0, 2}), std::nullopt, tweak);
    ASSERT_TRUE(b);
    auto a = testing::open_udp_stack(c.a, IpAddr::v4({127, 0, 0, 1}), b->local_device(), tweak);
    ASSERT_TRUE(a);
    auto s = testing::open_stream_pair(*a, *b, 92);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    LogCapture logs(vesk_base::log::Level::Trace);
    EXPECT_EQ(testing::exchange(s->mine, s->theirs, 2u << 20), "");
    EXPECT_EQ(logs.count("package_delay send_package") > 0, c.pacing);
  }
}

// b's device as a knows it: listing the relay's front instead of b's own endpoint, signed
// again with b's key so a takes it.
Device behind_relay(const Device& b, uint8_t n, const vesk_base::Endpoint& front) {
  Device d = b;
  d.mut_connect_info()->endpoints = {front};
  auto r = resign_device_body(d, *testing::secp_device(n).signer, vesk_base::zarvy_time_now());
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return d;
}

TEST(PackageStreamE2e, HundredMebibytesCrossByteExactThroughAReorderingDuplicatingRelay) {
  auto b = testing::open_udp_stack(207, IpAddr::v4({127, 0, 0, 2}));
  ASSERT_TRUE(b);
  auto relay = testing::UdpRelay::open(IpAddr::v4({127, 0, 0, 3}), b->local_device().connect_info()->endpoints.at(0),
                                       {.reorder_rate = 20, .dup_rate = 10, .seed = 37});
  ASSERT_TRUE(relay.has_value()) << relay.error().to_string();
  auto a = testing::open_udp_stack(206, IpAddr::v4({127, 0, 0, 1}), behind_relay(b->local_device(), 207, (*relay)->front()));
  ASSERT_TRUE(a);
  auto s = testing::open_stream_pair(*a, *b, 91);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(testing::exchange(s->mine, s->theirs, kEachWay), "");
  // The relay carried the stream both ways, and its impairments happened.
  EXPECT_GT((*relay)->to_target(), kEachWay / 1500);
  EXPECT_GT((*relay)->from_target(), kEachWay / 1500);
  EXPECT_GT((*relay)->reordered(), 100u);
  EXPECT_GT((*relay)->duplicated(), 100u);
}

// A stack of this process streams into a sink process that is then killed: with no answer
// any more, the writer breaks the stream once the break timeout has passed since the remote
// was last heard, the waiting write fails, and the stream's tunnel is marked dead.
TEST(PackageStreamE2e, PeerKilledBreaksTheStreamAfterTheBreakTimeoutAndMarksTheTunnelDead) {
  using namespace std::chrono_literals;
  const std::filesystem::path root = testing::temp_root();
  testing::Child sink = testing::start(WUQ_STREAM_SINK_EXE, {"--root", root.string(), "--listen", "127.0.0.4:0",
                                                             "--vport", "94"});
  ASSERT_EQ(testing::words(testing::read_line(sink.out)).size(), 3u) << "device, id, endpoint";
  std::ifstream in(root / "published.desc", std::ios::binary);
  const Bytes sink_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sink_device = Device::raw_decode(sink_bytes);
  ASSERT_TRUE(sink_device);
  const Device remote = sink_device->first;

  const auto break_timeout = 3s;
  LogCapture logs(vesk_base::log::Level::Info);
  auto a = testing::open_udp_stack(210, IpAddr::v4({127, 0, 0, 1}), remote, [&](StackOpenParams& p) {
    p.config.stream.package.break_timeout = break_timeout;
  });
  ASSERT_TRUE(a);
  auto connected = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
  a->stream_manager()->connect(94, Bytes{'h', 'i'}, BuildTunnelParams{remote.desc, std::nullopt, remote},
                               [connected](auto r) { connected->set_value(std::move(r)); });
  auto f = connected->get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto container = f.get();
  ASSERT_TRUE(container.has_value()) << container.error().to_string();
  const std::shared_ptr<TunnelContainer> tunnel = (*container)->tunnel();
  ASSERT_TRUE(tunnel);
  StreamGuard stream = StreamGuard::from(std::move(*container));
  auto answer = testing::read_exact(stream, 2);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, (Bytes{'o', 'k'}));
  // The sink takes what is written while it lives.
  ASSERT_TRUE(testing::write_all(stream, Bytes(1 << 20, 5)).has_value());

  ASSERT_EQ(::kill(sink.pid, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_NE(testing::wait_exit(sink.pid), 0);
  // More than fits in the send queue: the write is still waiting when the stream breaks.
  auto wrote = testing::write_all(stream, Bytes(4 << 20, 6));
  const auto broke = std::chrono::steady_clock::now();
  ASSERT_FALSE(wrote.has_value());
  // The time-out counts from the remote's last acknowledgement, a tick or so before the kill.
  EXPECT_GT(broke - killed, break_timeout - 500ms) << "broken early: " << wrote.error().to_string();
  // A read answers at once with the break, never as the remote's orderly end.
  Bytes buf(16);
  auto read = testing::read_some(stream, buf);
  EXPECT_FALSE(read.has_value()) << "read " << *read << " bytes";
  EXPECT_TRUE(eventually([&] { return tunnel->state().is_dead(); })) << tunnel->state().to_string();
  EXPECT_GE(logs.count(" mark dead with active timestamp "), 1u);
  EXPECT_GE(logs.count(" break write for no ack"), 1u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk_wuq
