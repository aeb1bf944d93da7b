// The one record of every time limit, interval, buffer size, count and switch of a wuq stack.
// The opener fills it with the defaults below, may change any field, and the stack copies it
// whole at open; from then on every component reads that copy, which never changes. Where a
// component copies a sub-record whole (a tunnel container its `tunnel.container`, a channel its
// `ndn.channel`), the fields keep the order given here.
//
//   vesk_wuq::StackConfig config;                    // every default
//   config.stream.listener_backlog = 10;
//   config.interface.udp.sn_only = true;
//   auto timeout = config.tunnel.container.udp_connect_timeout;   // 5 s
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vesk_wuq/history/keystore.h"

namespace vesk_wuq {

// Durations are whole nanoseconds: every duration of the record fits many times over.
using Duration = std::chrono::nanoseconds;

class MemChunkStore;

// ---- Congestion control ---------------------------------------------------------------------

// BBR's settings (the stream's controller by default).
struct BbrConfig {
  std::array<float, 8> pacing_gains{1.25f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  Duration probe_rtt_time = std::chrono::milliseconds(200);
  Duration min_rtt_expiry = std::chrono::seconds(10);
  uint64_t min_cwnd = 2;   // segments
  uint64_t init_cwnd = 10;  // segments
  float startup_growth_target = 1.25f;
  float high_gain = 2.885f;
  float derived_high_cwnd_gain = 2.0f;
  float moderate_probe_rtt_multiplier = 0.75f;
  uint8_t rounds_without_growth = 3;
  bool probe_rtt_based_on_bdp = true;
  bool drain_to_target = true;
};

// LEDBAT's settings (the named-data channels' controller by default).
struct LedbatConfig {
  Duration target = std::chrono::milliseconds(100);
  Duration history_interval = std::chrono::seconds(60);
  uint64_t min_cwnd = 2;  // segments
  uint64_t gain = 8;      // segments
  uint64_t third_count = 1;  // segments; kept with the record, read by nothing
  uint64_t history_len = 10;  // entries in each delay history; at least 1
};

// Which controller a congestion control builds, with its settings. Index 0 is LEDBAT, 1 BBR.
using CcImplConfig = std::variant<LedbatConfig, BbrConfig>;

struct CcConfig {
  Duration init_rto = std::chrono::seconds(1);
  Duration min_rto = std::chrono::milliseconds(200);
  CcImplConfig impl = BbrConfig{};

  static CcConfig bbr() { return CcConfig{}; }
  static CcConfig ledbat() {
    CcConfig c;
    c.impl = LedbatConfig{};
    return c;
  }
};

// ---- Sub-records ----------------------------------------------------------------------------

struct DatagramConfig {
  Duration first_unread = std::chrono::seconds(1);  // copied with the block, read by nothing
  uint64_t random_vport_tries = 5;
  uint64_t third_unread = 16;  // copied with the block, read by nothing
  uint64_t fragment_clear_interval_secs = 10;
  uint64_t fragment_max_bytes = 104857600;
  uint64_t fragment_expire_micros = 30000000;
  uint16_t min_random_vport = 32767;  // inclusive
  uint16_t max_random_vport = 65535;  // exclusive
};

struct UdpInterfaceConfig {
  uint64_t recv_buffer = 52428800;
  // A datagram is dropped when a fresh random byte is below this value: probability value/256.
  uint8_t sim_loss_rate = 0;
  bool sn_only = false;
};

struct InterfaceConfig {
  UdpInterfaceConfig udp;
};

struct SnCallConfig {
  Duration timeout = std::chrono::seconds(5);
  Duration first_try_timeout = std::chrono::seconds(2);
  Duration resend_interval = std::chrono::milliseconds(500);
};

struct SnPingConfig {  // read by nothing of the transport
  Duration first = std::chrono::milliseconds(500);
  Duration second = std::chrono::seconds(5);
  Duration third = std::chrono::seconds(25);
};

struct SnClientConfig {
  Duration timer_interval = std::chrono::milliseconds(100);
  SnPingConfig ping;
  SnCallConfig call;
};

// Copied whole into every tunnel container.
struct TunnelContainerConfig {
  Duration tcp_connect_timeout = std::chrono::seconds(5);
  Duration tcp_confirm_timeout = std::chrono::seconds(5);
  Duration tcp_accept_timeout = std::chrono::seconds(5);
  Duration tcp_retain_connect_delay = std::chrono::seconds(5);
  Duration tcp_ping_interval = std::chrono::seconds(30);
  Duration tcp_ping_timeout = std::chrono::seconds(60);
  Duration tcp_piece_interval = std::chrono::milliseconds(10);
  uint64_t tcp_signal_queue = 100;
  uint64_t tcp_piece_queue = 1000;  // 1472-byte piece slots
  Duration syn_udp_interval = std::chrono::milliseconds(200);
  Duration udp_connect_timeout = std::chrono::seconds(5);
  Duration udp_ping_interval = std::chrono::seconds(30);
  Duration udp_ping_timeout = std::chrono::seconds(180);
  Duration retain_timeout = std::chrono::seconds(60);
  Duration sn_call_timeout = std::chrono::seconds(2);
  Duration connect_timeout = std::chrono::seconds(5);
};

struct TunnelConfig {
  TunnelContainerConfig container;
};

struct PackageStreamConfig {
  Duration timer_interval = std::chrono::milliseconds(10);
  Duration break_timeout = std::chrono::seconds(60);
  CcConfig cc = CcConfig::bbr();
  // Spaces a stream's data by its controller's rate. Off: every send leaves at once.
  bool pacing = false;
};

struct TcpStreamConfig {
  uint16_t max_record = 2048;
  uint16_t min_record = 1024;
};

// Copied whole into every package stream and TCP stream.
struct StreamConfig {
  uint64_t listener_backlog = 100;
  Duration retry_sn_timeout = std::chrono::seconds(2);
  Duration connect_timeout = std::chrono::seconds(5);
  Duration nagle = Duration::zero();
  Duration recv_timeout = std::chrono::milliseconds(200);
  Duration syn_retry_interval = std::chrono::milliseconds(100);
  Duration reserving_timeout = std::chrono::seconds(60);
  PackageStreamConfig package;
  uint64_t recv_buffer = 1048576;
  uint64_t send_buffer = 524288;
  float drain = 0.5f;
  TcpStreamConfig tcp;
};

// The settings of every speed history of the named-data service.
struct HistorySpeedConfig {
  Duration atomic_interval = std::chrono::seconds(1);
  Duration expire = std::chrono::seconds(20);  // holds expire / atomic_interval samples
  double attenuation = 0.5;
};

// Copied whole into every named-data channel and its UDP channel tunnels.
struct NdnChannelConfig {
  Duration resend_interval = std::chrono::milliseconds(500);
  Duration second_unread = std::chrono::seconds(5);  // kept in its place, read by nothing
  Duration block_interval = std::chrono::seconds(2);
  Duration linger_time = std::chrono::seconds(60);
  Duration idle_timeout = std::chrono::seconds(60);
  HistorySpeedConfig history_speed;
  CcConfig cc = CcConfig::ledbat();
  uint32_t udp_no_resp_loss_count = 3;
  uint32_t udp_break_loss_count = 10;
  // The resend at which a download still waiting for its first answer gives its source up.
  uint32_t interest_resend_limit = 6;
  // How long a download that has begun may go without a new piece before it gives its source
  // up with Timeout: a source that stopped (killed, or started again without the session)
  // otherwise holds the download for good, its tunnel alive.
  Duration piece_timeout = std::chrono::seconds(20);
};

struct NdnConfig {
  uint64_t raw_cache_limit = 1073741824;
  std::filesystem::path path;
  Duration atomic_interval = std::chrono::milliseconds(10);
  Duration schedule_interval = std::chrono::seconds(1);
  NdnChannelConfig channel;
};

// Where the stack serves its debug console, and the store the console serves.
struct DebugConfig {
  std::string host;  // a dotted IPv4 address
  std::shared_ptr<MemChunkStore> chunk_store;
  uint16_t port = 0;
  // The one folder whose files the console's commands may read and write; empty: none.
  std::filesystem::path folder;
  // Lets the console listen on an address other than a loopback one: anyone who reaches it
  // drives the stack and the console folder.
  bool allow_any_address = false;
};

struct DeviceCacheConfig {
  Duration expire = std::chrono::seconds(300);
  uint64_t capacity = 1048576;
};

struct StackConfig {
  DatagramConfig datagram;
  InterfaceConfig interface;
  Duration statistic_interval = std::chrono::seconds(60);
  SnClientConfig sn_client;
  TunnelConfig tunnel;
  StreamConfig stream;
  NdnConfig ndn;
  std::optional<DebugConfig> debug;
  DeviceCacheConfig device_cache;
  KeystoreConfig keystore;  // active_time 300 s, capacity 10000
};

}  // namespace vesk_wuq
