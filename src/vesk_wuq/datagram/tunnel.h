// One bound vport of the datagram service: sends unreliable datagrams from it to a (device,
// vport), cutting one that would not fit a UDP payload into at most 255 fragments; receives
// the Datagram packages addressed to it, reassembles fragmented ones and queues whole
// datagrams (at most `capacity`, the oldest dropped) for its reader. Thread-safe. The shell
// runs `expired_clear` every `datagram.fragment_clear_interval`.
//
//   auto tunnel = std::make_shared<DatagramTunnel>(3, 100, config.datagram, route, clock);
//   DatagramOptions options;
//   auto r = tunnel->send_to(bytes, options, remote, 3);
//   auto got = tunnel->recv_v(waker);  // nullopt: pending
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_base/objects/named_object_id.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/datagram/fragment.h"
#include "vesk_wuq/stream/package/types.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

using vesk_base::DeviceId;

struct DatagramOptions {
  std::optional<uint64_t> create_time;  // carried unchanged
  std::optional<uint64_t> send_time;    // present: replaced by the time of sending
  std::optional<TempSeq> sequence;      // present with 0: replaced by the tunnel's next
  std::optional<DeviceId> device_id;    // carried unchanged
  bool plaintext = false;
};

struct DatagramSource {
  DeviceId remote;
  uint16_t vport = 0;
};

struct Datagram {
  DatagramOptions options;
  Bytes data;
  DatagramSource source;
};

// Where a datagram tunnel's packages leave: the remote's tunnel container in the stack.
class DatagramRoute {
 public:
  virtual ~DatagramRoute() = default;
  // Sends one package to `remote`. Without an active tunnel: NotConnected "pending on building
  // tunnel", while the package still goes out once the tunnel is built.
  virtual ZarvyResult<void> send_datagram(const protocol::Datagram& package, const DeviceId& remote,
                                          bool plaintext) = 0;
};

class DatagramTunnel {
 public:
  DatagramTunnel(uint16_t vport, size_t capacity, const DatagramConfig& config,
                 DatagramRoute& route, const vesk_base::Clock& clock);

  // "DatagramTunnel{vport:3}"
  const std::string& to_string() const { return display_; }
  uint16_t vport() const { return vport_; }

  // Sends `data` whole or in fragments; `options` takes the sequence and send time used.
  // NotConnected "pending on building tunnel" means the datagram is already on its way once
  // the tunnel is built: a caller must not send it again on that error. Data needing more
  // than 255 fragments fails OutOfLimit, nothing sent.
  ZarvyResult<void> send_to(ByteSpan data, DatagramOptions& options, const DeviceId& remote,
                            uint16_t vport);
  // A Datagram package for this vport from `remote`; always Handled.
  OnPackageResult on_package(const protocol::Datagram& package, const DeviceId& remote,
                             bool plaintext);
  // Every queued datagram, oldest first; pending (the waker kept, replacing any) when none.
  std::optional<std::vector<Datagram>> recv_v(Waker waker);
  // Drops the fragment sets past their expiry.
  void expired_clear();

  uint64_t fragment_bytes() const;

 private:
  uint64_t now_micros() const;
  TempSeq next_sequence();
  protocol::Datagram build_datagram(ByteSpan data, DatagramOptions& options, uint16_t vport,
                                    std::optional<std::pair<uint8_t, uint8_t>> piece);
  void on_datagram(const protocol::Datagram& package, const DeviceId& remote, bool plaintext);

  uint16_t vport_;
  std::string display_;
  DatagramRoute& route_;
  const vesk_base::Clock& clock_;
  TempSeqGenerator sequence_{clock_};
  std::mutex recv_mu_;
  size_t capacity_;
  std::deque<Datagram> queue_;
  std::optional<Waker> waker_;
  mutable std::mutex frag_mu_;
  DatagramFragments fragments_;
};

}  // namespace vesk_wuq
