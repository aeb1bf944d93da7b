/*
 * Checks one stream's promises from outside: exact delivery, throughput, orderly and broken ends,
 * acknowledgement stamping and pacing. The pair tests join two streams by a simulated link and
 * call step() to move its manual clock, so nothing is delivered and no timer runs unless a test
 * steps. The StreamAloneTest cases drive a single stream by hand and look at the packages it gave
 * to a recording sender. Loops that wait for an end are bounded by a number of steps, so a stream
 * that hangs fails its test rather than blocking it.
 */
#include "vesk_wuq/stream/package/stream.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/stream/package/testing/stream_pair.h"

namespace vesk_wuq {
namespace {

using protocol::SessionData;
using testing::LinkConfig;
using testing::random_bytes;
using testing::StreamPair;

TEST(PackageStream, TransfersByteExactOverImpairedLinks) {
  struct Case { const char* name; LinkConfig link; size_t bytes; };
  // Rates are out of 256, so 13 loses about 5% of the packages. Jitter of up to 8 ms on a 1 ms
  // delay lets packages overtake each other across several steps.
  const Case cases[] = {
      {"clean", {}, 8 << 20},
      {"loss 13/256", {.loss_rate = 13}, 4 << 20},
      {"reorder and duplicate", {.loss_rate = 5, .dup_rate = 20, .jitter = std::chrono::microseconds(8000)}, 4 << 20},
      {"long delay", {.delay = std::chrono::microseconds(40000)}, 2 << 20},
  };
  for (const auto& c : cases) {
    StreamPair pair(StreamConfig{}, c.link);
    const Bytes data = random_bytes(c.bytes, 7);
    auto r = testing::transfer(pair, data, std::chrono::seconds(600));
    EXPECT_FALSE(r.error) << c.name << ": " << r.error->to_string();
    EXPECT_TRUE(r.eof) << c.name;
    EXPECT_TRUE(r.received == data) << c.name << " got " << r.received.size();
    // The writer's Fin is acknowledged and its half closes.
    for (int i = 0; i < 2000 && !pair.a().writer().is_closed(); ++i) pair.step();
    // The reader's end comes before this: the writer closes only once its Fin's acknowledgement
    // has travelled back, which is why the pair is stepped further after the transfer.
    EXPECT_TRUE(pair.a().writer().is_closed()) << c.name;
  }
}

// The remote acknowledges full blocks only at its tick while it answers probes at once: the
// window must still cover a tick's worth of data, or a fast link moves a few percent of what
// the send buffer allows per tick.
TEST(PackageStream, FastLinkMovesNearTheSendBufferPerTick) {
  const StreamConfig config;
  // The ceiling is one full send buffer per tick. With a 10 ms tick, a buffer of 1 MB would give
  // 100 MB/s, and the test would ask for more than 60.
  const double tick = std::chrono::duration<double>(config.package.timer_interval).count();
  const double ceiling = double(config.send_buffer) / tick;
  for (uint32_t seed : {1u, 2u, 3u}) {
    // The delay is shorter than the pair's 1 ms step, so a package arrives at the next step and
    // its answer at the one after.
    StreamPair pair(config, LinkConfig{.delay = std::chrono::microseconds(100), .seed = seed});
    const Bytes data = random_bytes(48 << 20, seed);
    auto r = testing::transfer(pair, data, std::chrono::seconds(600));
    // Checked before the rate is worked out: a transfer that ends in an error leaves its time at
    // zero, which must not become the divisor.
    ASSERT_TRUE(r.eof) << seed;
    ASSERT_TRUE(r.received == data) << seed;
    const double rate = double(data.size()) / std::chrono::duration<double>(r.took).count();
    EXPECT_GT(rate, 0.6 * ceiling) << "seed " << seed << ": " << rate / 1e6 << " MB/s";
  }
}

TEST(PackageStream, BothHalvesClosedShutsDown) {
  StreamPair pair(StreamConfig{}, LinkConfig{});
  const Bytes data = random_bytes(5000, 1);
  auto r = testing::transfer(pair, data, std::chrono::seconds(10));
  ASSERT_TRUE(r.eof);
  // The transfer closed only A's writing side. This closes B's side too, so that both streams can
  // reach Shutdown.
  pair.b().shutdown(ShutdownHow::Both);
  for (int i = 0; i < 2000 && !(pair.a_end() && pair.b_end()); ++i) {
    // A has to keep reading to meet the end that B sends. No waker is needed because the loop
    // polls again after each step.
    Bytes buf(100);
    (void)pair.a().read(buf, nullptr);
    pair.step();
  }
  EXPECT_EQ(pair.a_end(), PackageStream::Tick::Shutdown);
  EXPECT_EQ(pair.b_end(), PackageStream::Tick::Shutdown);
}

TEST(PackageStream, SilentPeerBreaksAfterTheBreakTimeout) {
  StreamConfig config;
  config.package.break_timeout = std::chrono::seconds(3);
  StreamPair pair(config, LinkConfig{});
  (void)pair.a().write(random_bytes(20000, 1), nullptr);
  // At the default 1 ms delay this step delivers what A sent at once, while any answer from B is
  // due a later step and is lost to the cut. A therefore hears nothing at all.
  pair.step();
  pair.cut();
  const auto cut_at = pair.clock().now();
  // Gives up after 200 simulated seconds, far beyond the 3 second time-out.
  for (int i = 0; i < 200000 && !pair.a_end(); ++i) pair.step();
  ASSERT_EQ(pair.a_end(), PackageStream::Tick::Break);
  // Only the lower bound is checked: a break must not come before the configured silence has
  // passed.
  EXPECT_GT(pair.clock().now() - cut_at, std::chrono::seconds(3));
  Bytes buf(10);
  auto read = pair.a().read(buf, nullptr);
  // The read is dereferenced without a check, so it must be ready with the error at once; a
  // pending read would leave its caller waiting on a dead stream.
  EXPECT_EQ(read->error().msg(), "stream broken");
}

// Keeps a copy of every package handed to it, including those whose send it then reports as
// failed, so tests can count attempts rather than successes.
class RecordingSender final : public SessionDataSender {
 public:
  ZarvyResult<size_t> send_session_data(const SessionData& p) override {
    sent.push_back(p);
    // The package is already counted here, so the first, third and fifth sends fail. Clearing
    // `sent` starts the pattern again with a failure.
    if (fail_every_other && sent.size() % 2 == 1) {
      return ZarvyError(ZarvyErrorCode::ConnectionAborted, "gone");
    }
    return p.payload.size();
  }
  std::vector<SessionData> sent;
  bool fail_every_other = false;
};

// The clock and sender are declared before the stream because it refers to both: members are
// destroyed in reverse order, so the stream goes first. Pacing stays off, so packages reach the
// sender within the call that sends them.
class StreamAloneTest : public ::testing::Test {
 protected:
  vesk_base::testing::ManualClock clock_;
  RecordingSender sender_;
  PackageStream stream_{StreamConfig{}, "X", IncreaseId(3), IncreaseId(7), sender_, clock_, 10};
};

TEST_F(StreamAloneTest, DisplayAndRepeatedHandshakeAnswer) {
  EXPECT_EQ(stream_.to_string(), "PackageStream{stream:X, remote_id:7}");
  SessionData repeat;
  repeat.flags = SessionData::kAck | SessionData::kSyn;
  repeat.syn_info = protocol::SessionSynInfo{TempSeq(5), IncreaseId(7), 80};
  // The payload is there to show that it is ignored: were it taken as data, the reader's end would
  // move from 0 to 100.
  repeat.payload = Bytes(100, 1);
  ASSERT_EQ(*stream_.on_package(repeat), OnPackageResult::Handled);
  ASSERT_EQ(sender_.sent.size(), 1u);
  const SessionData& a = sender_.sent[0];
  EXPECT_EQ(a.flags, 0);
  EXPECT_EQ(a.stream_pos, 0u);
  EXPECT_EQ(a.send_time, 0u);
  EXPECT_TRUE(a.payload.empty());
  // The package carries the remote's id, 7, and not the local 3.
  EXPECT_EQ(a.session_id, IncreaseId(7));
  EXPECT_EQ(stream_.reader().stream_end(), 0u);  // not passed to the reader
}

TEST_F(StreamAloneTest, SendErrorDoesNotStopTheBatchAndAcksShareOnePosition) {
  sender_.fail_every_other = true;
  // 6460 bytes make five packages of 1292. Three of the sends fail, yet the write succeeds and all
  // five are attempted.
  ASSERT_TRUE(stream_.write(Bytes(5 * 1292, 1), nullptr)->has_value());
  EXPECT_EQ(sender_.sent.size(), 5u);
  Batch batch(2);
  batch[0].flags = SessionData::kAck;
  batch[1].flags = SessionData::kAck;
  SessionData d;
  d.stream_pos = 0;
  d.payload = Bytes(100, 2);
  (void)stream_.on_package(d);  // the reader's end moves to 100
  // Drops the five data packages and whatever the incoming package caused to be sent, leaving only
  // the batch to be counted.
  sender_.sent.clear();
  stream_.send_packages(batch);
  ASSERT_EQ(sender_.sent.size(), 2u);
  // The position is filled in while sending, from the reader's end of 0 + 100. The first package
  // carries it although its send fails.
  EXPECT_EQ(sender_.sent[0].ack_stream_pos, 100u);
  EXPECT_EQ(sender_.sent[1].ack_stream_pos, 100u);
  EXPECT_EQ(stream_.pace_queue_size(), 0u);
}

TEST(PackageStreamPacing, OffByDefaultOnHoldsBackAndStillDelivers) {
  for (bool pacing : {false, true}) {
    StreamPair pair(StreamConfig{}, LinkConfig{}, pacing);
    const Bytes data = random_bytes(2 << 20, 3);
    auto r = testing::transfer(pair, data, std::chrono::seconds(60));
    EXPECT_TRUE(r.eof && r.received == data) << pacing;
    // Holds in both directions: the pacer must hold something back when on and nothing when off.
    EXPECT_EQ(pair.a().held_back() > 0, pacing);
    EXPECT_EQ(pair.a().pace_queue_size(), 0u);
  }
}

// A slow bottleneck behind a pacer that holds packages back for longer than an RTO: a held
// block must not time out (and go out again, and double the RTO) while it waits, and a
// backed-off RTO stays within the break time-out however lossy the link.
TEST(PackageStreamPacing, HeldBlocksDoNotTimeOutAndTheRtoStaysBounded) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    LinkConfig link;
    size_t bytes;
    bool every_block_once;  // nothing is lost, so nothing should go out twice
  };
  // The slow links make queueing long: 256 KiB at 30 kB/s takes about 9 seconds. The lossless
  // cases set no queue limit, since a full queue would drop packages and make resends legitimate.
  const Case cases[] = {
      {"lossless 30 kB/s", {.delay = microseconds(150000), .rate = 30000}, 256 << 10, true},
      {"lossless 100 kB/s", {.delay = microseconds(50000), .rate = 100000}, 512 << 10, true},
      {"loss 40/256, 30 kB/s",
       {.loss_rate = 40, .delay = microseconds(5000), .rate = 30000, .queue_limit = 64 << 10},
       256 << 10,
       false},
      {"loss 40/256, 100 kB/s",
       {.loss_rate = 40, .delay = microseconds(150000), .rate = 100000, .queue_limit = 64 << 10},
       512 << 10,
       false},
  };
  StreamConfig config;
  config.package.break_timeout = std::chrono::seconds(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair(config, c.link, /*pacing=*/true);
    std::map<uint64_t, int> departures;
    // Called before the link's loss is applied, so a block that is dropped and sent again counts
    // twice under its stream position.
    pair.on_transmit([&](bool to_b, const SessionData& p) {
      if (to_b && (p.flags & SendQueue::kDataFlag)) ++departures[p.stream_pos];
    });
    CcDuration max_rto{0};
    const Bytes data = random_bytes(c.bytes, 5);
    // The time-out is sampled after every step, to catch a peak that later acknowledgements bring
    // down again.
    auto r = testing::transfer(pair, data, std::chrono::seconds(600),
                               [&] { max_rto = std::max(max_rto, pair.a().writer().rto()); });
    ASSERT_TRUE(r.eof && r.received == data) << r.received.size();
    EXPECT_GT(pair.a().held_back(), 0u);
    EXPECT_LE(max_rto, std::chrono::seconds(10));
    if (c.every_block_once) {
      int again = 0;
      // A block sent once adds 0 and one sent three times adds 2, so the sum is the number of
      // resends.
      for (const auto& [pos, n] : departures) again += n - 1;
      EXPECT_EQ(again, 0);
    }
  }
}

}  // namespace
}  // namespace vesk_wuq
