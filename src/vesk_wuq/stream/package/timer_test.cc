// The package stream's timer on alarms: idle streams arm nothing, and streams with work step at
// exactly the times of the timer that ticks every interval, whatever the transfer.
#include "vesk_wuq/stream/package/timer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/stream/package/testing/stream_pair.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using protocol::SessionData;
using testing::LinkConfig;
using testing::random_bytes;
using testing::PairTimers;
using testing::StreamPair;

// A stream with its timer on a clock's alarms, as the stack's carrier has it.
// A stream with its timer on a clock's alarms, as the stack's carrier has it; or, `always`, on
// an alarm set again after every step, as the carrier had it before it left idle streams alone.
struct TimedStream {
  TimedStream(vesk_base::testing::ManualClock& clock, const StreamConfig& config, uint32_t n, bool always = false)
      : sender(clock),
        stream(config, "S", IncreaseId(n), IncreaseId(n + 1), sender, clock, n + 1),
        timer(stream, clock, config.package.timer_interval) {
    if (always) {
      ticker = clock.create_alarm([this, &clock, config] {
        ++steps;
        if (stream.on_timer() == PackageStream::Tick::Running) {
          ticker->set(clock.now() + config.package.timer_interval);
        } else {
          end = PackageStream::Tick::Break;
        }
      });
      ticker->set(clock.now() + config.package.timer_interval);
      return;
    }
    timer.start(clock.create_alarm([this] {
      ++steps;
      if (auto e = timer.on_alarm()) end = *e;
    }));
  }
  // Sends nowhere, noting when.
  struct Sender final : SessionDataSender {
    explicit Sender(const vesk_base::Clock& c) : clock(c) {}
    ZarvyResult<size_t> send_session_data(const SessionData& p) override {
      times.push_back(clock.now());
      return p.payload.size();
    }
    const vesk_base::Clock& clock;
    std::vector<vesk_base::SteadyTime> times;
  } sender;
  PackageStream stream;
  PackageStreamTimer timer;
  std::unique_ptr<vesk_base::Alarm> ticker;
  size_t steps = 0;
  std::optional<PackageStream::Tick> end;
};

TEST(PackageStreamTimer, ThousandIdleStreamsArmNothingAndABlockInFlightResendsAsBefore) {
  vesk_base::testing::ManualClock clock;
  const StreamConfig config;
  std::vector<std::unique_ptr<TimedStream>> streams;
  for (uint32_t i = 0; i < 1000; ++i) streams.push_back(std::make_unique<TimedStream>(clock, config, 2 * i + 1));
  TimedStream before(clock, config, 5000, /*always=*/true);
  EXPECT_EQ(clock.armed_count(), 1001u);
  // The first step acknowledges position 0; then nothing is due.
  clock.advance(config.package.timer_interval);
  EXPECT_EQ(clock.armed_count(), 1u);  // the one that never stops
  clock.advance(3s + 5ms);
  EXPECT_EQ(clock.armed_count(), 1u);
  size_t steps = 0, sent = 0;
  for (auto& s : streams) {
    steps += s->steps;
    sent += s->sender.times.size();
  }
  EXPECT_EQ(steps, 1000u);
  EXPECT_EQ(sent, 1000u);

  // A block in flight to a silent remote goes out again at every RTO until the stream breaks,
  // at the times the timer that never stops sends it.
  TimedStream& one = *streams[7];
  (void)one.stream.write(Bytes(100, 1), nullptr);
  (void)before.stream.write(Bytes(100, 1), nullptr);
  EXPECT_EQ(clock.armed_count(), 2u);
  for (int i = 0; i < 20000 && !(one.end && before.end); ++i) clock.advance(config.package.timer_interval);
  EXPECT_EQ(one.end, PackageStream::Tick::Break);
  EXPECT_EQ(before.end, PackageStream::Tick::Break);
  EXPECT_GT(one.sender.times.size(), 5u);
  EXPECT_EQ(one.sender.times, before.sender.times);
  EXPECT_EQ(clock.armed_count(), 0u);
}

struct Sent {
  std::chrono::nanoseconds at;
  bool to_b;
  uint16_t flags;
  uint64_t pos, size, ack;
  bool operator==(const Sent&) const = default;
};

struct Outcome {
  std::vector<Sent> sent;
  std::optional<PackageStream::Tick> a_end, b_end;
  Bytes received;
  size_t armed_while_idle = 0;
};

// The case's transfer: a first write, an idle gap, a second write and the close, with the
// reader reading all along; or a peer that vanishes with data in flight.
struct Case {
  const char* name;
  LinkConfig link;
  bool pacing = false;
  bool vanish = false;
  Duration nagle{};
};

Outcome run(const Case& c, PairTimers timers) {
  StreamConfig config;
  config.package.break_timeout = 3s;
  config.nagle = c.nagle;
  StreamPair pair(config, c.link, c.pacing, timers);
  Outcome out;
  const auto start = pair.clock().now();
  pair.on_transmit([&](bool to_b, const SessionData& p) {
    out.sent.push_back({pair.clock().now() - start, to_b, p.flags, p.stream_pos, p.payload.size(), p.ack_stream_pos});
  });
  Bytes buf(64 * 1024);
  auto ready = std::make_shared<bool>(true);
  auto read_all = [&] {
    while (*ready) {
      auto r = pair.b().read(buf, [ready] { *ready = true; });
      if (!r) *ready = false;
      if (!r || !r->has_value() || **r == 0) return;
      out.received.insert(out.received.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**r));
    }
  };
  auto steps = [&](int n) {
    for (int i = 0; i < n; ++i) {
      pair.step();
      read_all();
    }
  };
  const Bytes first = random_bytes(3000, 1), second = random_bytes(300 << 10, 2);
  (void)pair.a().write(first, nullptr);
  steps(7);
  if (c.vanish) {
    pair.cut();
    steps(5000);
  } else {
    steps(3000);
    out.armed_while_idle = pair.timer_clock().armed_count();
    size_t written = 0;
    for (int i = 0; i < 20000 && written < second.size(); ++i) {
      auto r = pair.a().write(ByteSpan(second).subspan(written), nullptr);
      if (r && r->has_value()) written += **r;
      steps(1);
    }
    (void)pair.a().close(std::nullopt);
    for (int i = 0; i < 60000 && out.received.size() < first.size() + second.size(); ++i) steps(1);
    steps(3000);
    pair.b().shutdown(ShutdownHow::Both);
    steps(3000);
  }
  out.a_end = pair.a_end();
  out.b_end = pair.b_end();
  return out;
}

TEST(PackageStreamTimer, StepsAtTheTimesOfATimerThatTicksEveryInterval) {
  using std::chrono::microseconds;
  const Case cases[] = {
      {"clean", {}},
      {"long delay", {.delay = microseconds(40000)}},
      {"bottleneck drops", {.delay = microseconds(5000), .rate = 200000, .queue_limit = 16 << 10}},
      {"paced bottleneck", {.delay = microseconds(5000), .rate = 200000}, true},
      {"peer vanishes", {}, false, true},
      {"nagle 25 ms", {}, false, false, 25ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome ticked = run(c, PairTimers::Ticked);
    const Outcome alarms = run(c, PairTimers::Alarms);
    EXPECT_GT(ticked.sent.size(), 10u);
    EXPECT_TRUE(ticked.sent == alarms.sent) << ticked.sent.size() << " sent, " << alarms.sent.size()
                                            << " on alarms";
    EXPECT_EQ(ticked.a_end, alarms.a_end);
    EXPECT_EQ(ticked.b_end, alarms.b_end);
    EXPECT_TRUE(ticked.received == alarms.received);
    EXPECT_EQ(alarms.armed_while_idle, 0u);
    if (c.vanish) {
      EXPECT_EQ(alarms.a_end, PackageStream::Tick::Break);
    } else {
      EXPECT_EQ(alarms.received.size(), (3000u + (300u << 10)));
      EXPECT_EQ(alarms.a_end, PackageStream::Tick::Shutdown);
      EXPECT_EQ(alarms.b_end, PackageStream::Tick::Shutdown);
    }
  }
}

}  // namespace
}  // namespace vesk_wuq
