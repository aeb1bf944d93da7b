/*
 * Pins the defaults of a freshly built StackConfig to literal values, so an edit to a default must
 * be made here as well. Most durations and counts run through two tables whose loops print the row
 * name on a mismatch; switches, fractions and the two congestion-control variants are checked one
 * by one after them. A field with no row or check passes unnoticed, so a new default needs its
 * own.
 */
#include "vesk_wuq/config/config.h"

#include <gtest/gtest.h>

namespace vesk_wuq {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StackConfig, Defaults) {
  // A const object without braces compiles only while its plain fields have initialisers, so a
  // number or switch added to config.h without one fails here at compile time.
  const StackConfig c;
  // The name is only a failure label and need not match the member path: "datagram.first" reads
  // first_unread.
  struct Row {
    const char* name;
    Duration got;
    Duration want;
  };
  const TunnelContainerConfig& t = c.tunnel.container;
  // Seconds and milliseconds convert to nanoseconds without loss, so 200 ms compares as 200000000.
  // Some rows are related: the TCP ping timeout spans two ping intervals (60 s over 30 s), the UDP
  // one six (180 s over 30 s).
  const Row durations[] = {
      {"tunnel.container.tcp_connect_timeout", t.tcp_connect_timeout, seconds(5)},
      {"tunnel.container.tcp_confirm_timeout", t.tcp_confirm_timeout, seconds(5)},
      {"tunnel.container.tcp_accept_timeout", t.tcp_accept_timeout, seconds(5)},
      {"tunnel.container.tcp_retain_connect_delay", t.tcp_retain_connect_delay, seconds(5)},
      {"tunnel.container.tcp_ping_interval", t.tcp_ping_interval, seconds(30)},
      {"tunnel.container.tcp_ping_timeout", t.tcp_ping_timeout, seconds(60)},
      {"tunnel.container.tcp_piece_interval", t.tcp_piece_interval, milliseconds(10)},
      {"tunnel.container.syn_udp_interval", t.syn_udp_interval, milliseconds(200)},
      {"tunnel.container.udp_connect_timeout", t.udp_connect_timeout, seconds(5)},
      {"tunnel.container.udp_ping_interval", t.udp_ping_interval, seconds(30)},
      {"tunnel.container.udp_ping_timeout", t.udp_ping_timeout, seconds(180)},
      {"tunnel.container.retain_timeout", t.retain_timeout, seconds(60)},
      {"tunnel.container.sn_call_timeout", t.sn_call_timeout, seconds(2)},
      {"tunnel.container.connect_timeout", t.connect_timeout, seconds(5)},
      {"datagram.first", c.datagram.first_unread, seconds(1)},
      {"statistic_interval", c.statistic_interval, seconds(60)},
      {"sn_client.timer_interval", c.sn_client.timer_interval, milliseconds(100)},
      {"sn_client.ping.first", c.sn_client.ping.first, milliseconds(500)},
      {"sn_client.ping.second", c.sn_client.ping.second, seconds(5)},
      {"sn_client.ping.third", c.sn_client.ping.third, seconds(25)},
      {"sn_client.call.timeout", c.sn_client.call.timeout, seconds(5)},
      {"sn_client.call.first_try_timeout", c.sn_client.call.first_try_timeout, seconds(2)},
      {"sn_client.call.resend_interval", c.sn_client.call.resend_interval, milliseconds(500)},
      {"stream.retry_sn_timeout", c.stream.retry_sn_timeout, seconds(2)},
      {"stream.connect_timeout", c.stream.connect_timeout, seconds(5)},
      {"stream.nagle", c.stream.nagle, seconds(0)},
      {"stream.recv_timeout", c.stream.recv_timeout, milliseconds(200)},
      {"stream.syn_retry_interval", c.stream.syn_retry_interval, milliseconds(100)},
      {"stream.package.timer_interval", c.stream.package.timer_interval, milliseconds(10)},
      {"stream.package.break_timeout", c.stream.package.break_timeout, seconds(60)},
      {"stream.reserving_timeout", c.stream.reserving_timeout, seconds(60)},
      {"stream.package.cc.init_rto", c.stream.package.cc.init_rto, seconds(1)},
      {"stream.package.cc.min_rto", c.stream.package.cc.min_rto, milliseconds(200)},
      {"ndn.atomic_interval", c.ndn.atomic_interval, milliseconds(10)},
      {"ndn.schedule_interval", c.ndn.schedule_interval, seconds(1)},
      {"ndn.channel.resend_interval", c.ndn.channel.resend_interval, milliseconds(500)},
      {"ndn.channel.second", c.ndn.channel.second_unread, seconds(5)},
      {"ndn.channel.block_interval", c.ndn.channel.block_interval, seconds(2)},
      {"ndn.channel.linger_time", c.ndn.channel.linger_time, seconds(60)},
      {"ndn.channel.idle_timeout", c.ndn.channel.idle_timeout, seconds(60)},
      {"ndn.channel.history_speed.atomic_interval", c.ndn.channel.history_speed.atomic_interval, seconds(1)},
      {"ndn.channel.history_speed.expire", c.ndn.channel.history_speed.expire, seconds(20)},
      {"device_cache.expire", c.device_cache.expire, seconds(300)},
      {"keystore.active_time", c.keystore.active_time, seconds(300)},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists each wrong
  // row.
  for (const Row& r : durations) EXPECT_EQ(r.got, r.want) << r.name;

  // Fields of 8, 16 and 32 bits widen to uint64_t without loss, so one table holds them all, and
  // the 8-bit sim_loss_rate prints as a number rather than a character.
  struct Count {
    const char* name;
    uint64_t got;
    uint64_t want;
  };
  // The type carries no unit here: the fragment clear interval is 10 seconds, while the fragment
  // expiry is 30000000 microseconds, or 30 s. The port range is half-open and leaves 65535 - 32767
  // = 32768 candidates. A sim_loss_rate of 0 drops nothing, since no random byte is below 0.
  const Count counts[] = {
      {"tunnel.container.tcp_signal_queue", t.tcp_signal_queue, 100},
      {"tunnel.container.tcp_piece_queue", t.tcp_piece_queue, 1000},
      {"datagram.random_vport_tries", c.datagram.random_vport_tries, 5},
      {"datagram.third", c.datagram.third_unread, 16},
      {"datagram.fragment_clear_interval", c.datagram.fragment_clear_interval_secs, 10},
      {"datagram.fragment_max_bytes", c.datagram.fragment_max_bytes, 104857600},
      {"datagram.fragment_expire", c.datagram.fragment_expire_micros, 30000000},
      {"datagram.min_random_vport", c.datagram.min_random_vport, 32767},
      {"datagram.max_random_vport", c.datagram.max_random_vport, 65535},
      {"interface.udp.recv_buffer", c.interface.udp.recv_buffer, 52428800},
      {"interface.udp.sim_loss_rate", c.interface.udp.sim_loss_rate, 0},
      {"stream.listener_backlog", c.stream.listener_backlog, 100},
      {"stream.recv_buffer", c.stream.recv_buffer, 1048576},
      {"stream.send_buffer", c.stream.send_buffer, 524288},
      {"stream.tcp.max_record", c.stream.tcp.max_record, 2048},
      {"stream.tcp.min_record", c.stream.tcp.min_record, 1024},
      {"ndn.raw_cache_limit", c.ndn.raw_cache_limit, 1073741824},
      {"ndn.channel.udp.no_resp_loss_count", c.ndn.channel.udp_no_resp_loss_count, 3},
      {"ndn.channel.udp.break_loss_count", c.ndn.channel.udp_break_loss_count, 10},
      {"device_cache.capacity", c.device_cache.capacity, 1048576},
      {"keystore.capacity", c.keystore.capacity, 10000},
  };
  for (const Count& r : counts) EXPECT_EQ(r.got, r.want) << r.name;

  EXPECT_FALSE(c.interface.udp.sn_only);
  EXPECT_FALSE(c.stream.package.pacing);
  EXPECT_FLOAT_EQ(c.stream.drain, 0.5f);
  EXPECT_DOUBLE_EQ(c.ndn.channel.history_speed.attenuation, 0.5);
  EXPECT_TRUE(c.ndn.path.empty());
  // An absent record differs from a present DebugConfig holding its own defaults, whose port would
  // be 0.
  EXPECT_FALSE(c.debug.has_value());

  // The stream's controller is BBR, the channels' LEDBAT, each with its own defaults.
  ASSERT_EQ(c.stream.package.cc.impl.index(), 1u);
  // std::get throws on the wrong alternative, so the fatal index check has to come first and end
  // the test with a readable failure.
  const BbrConfig& bbr = std::get<BbrConfig>(c.stream.package.cc.impl);
  // Exact comparison works because 1.25, 0.75 and 1 have exact binary forms. The eight gains add
  // up to 8 and so average 1; changing one alone shifts that average.
  EXPECT_EQ(bbr.pacing_gains, (std::array<float, 8>{1.25f, 0.75f, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(bbr.probe_rtt_time, milliseconds(200));
  EXPECT_EQ(bbr.min_rtt_expiry, seconds(10));
  EXPECT_EQ(bbr.min_cwnd, 2u);
  EXPECT_EQ(bbr.init_cwnd, 10u);
  EXPECT_FLOAT_EQ(bbr.startup_growth_target, 1.25f);
  EXPECT_FLOAT_EQ(bbr.high_gain, 2.885f);
  EXPECT_FLOAT_EQ(bbr.derived_high_cwnd_gain, 2.0f);
  EXPECT_FLOAT_EQ(bbr.moderate_probe_rtt_multiplier, 0.75f);
  EXPECT_EQ(bbr.rounds_without_growth, 3);
  EXPECT_TRUE(bbr.probe_rtt_based_on_bdp);
  EXPECT_TRUE(bbr.drain_to_target);

  // CcConfig::ledbat() replaces just impl, so both timeouts come from the same initialisers as the
  // stream's.
  const CcConfig& ncc = c.ndn.channel.cc;
  EXPECT_EQ(ncc.init_rto, seconds(1));
  EXPECT_EQ(ncc.min_rto, milliseconds(200));
  ASSERT_EQ(ncc.impl.index(), 0u);
  const LedbatConfig& ledbat = std::get<LedbatConfig>(ncc.impl);
  EXPECT_EQ(ledbat.target, milliseconds(100));
  EXPECT_EQ(ledbat.history_interval, seconds(60));
  // Counted in segments: Ledbat multiplies by the mss, so at 1416 bytes the floor is 2832 and the
  // gain 11328.
  EXPECT_EQ(ledbat.min_cwnd, 2u);
  EXPECT_EQ(ledbat.gain, 8u);
  EXPECT_EQ(ledbat.third_count, 1u);
  // Ten entries of about 60 s each let the base delay reach back roughly ten minutes.
  EXPECT_EQ(ledbat.history_len, 10u);
}

}  // namespace
}  // namespace vesk_wuq
