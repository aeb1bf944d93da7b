// What a UDP interface hands on and what a UDP tunnel sends through, apart from the socket
// itself, so that protocol state can hold and test against them without the interface.
//
//   class MyTunnelManager : public udp::OnUdpPackageBox { ... };
//   std::shared_ptr<udp::UdpPacketWriter> writer = interface;   // a udp::Interface
//   writer->send_box_to(ctx, box, remote);
#pragma once

#include <memory>
#include <span>
#include <string>

#include "vesk_base/base/endpoint.h"
#include "vesk_wuq/protocol/package_box.h"

namespace vesk_wuq::udp {

using vesk_base::Endpoint;
using vesk_wuq::protocol::PackageBox;
using vesk_wuq::protocol::PackageBoxEncodeContext;

// The largest datagram read whole, and the largest encoded box sent.
inline constexpr size_t kUdpBufferSize = 30720;

// The package a box is routed by: its first, or the second when the first is an Exchange.
// Null for an empty box or an Exchange alone.
inline const protocol::DynamicPackage* routing_package(const PackageBox& box) {
  size_t i = box.has_exchange() ? 1 : 0;
  return i < box.packages.size() ? &box.packages[i] : nullptr;
}

// The sending side of one bound UDP socket.
class UdpPacketWriter {
 public:
  virtual ~UdpPacketWriter() = default;
  virtual Endpoint local() const = 0;
  // One box as one datagram; the bytes sent.
  virtual ZarvyResult<size_t> send_box_to(const PackageBoxEncodeContext& ctx, const PackageBox& box,
                                          const Endpoint& to) = 0;
  // Raw data: the key's mix hash for this minute, bit 0x80 set, over the first 8 bytes.
  virtual ZarvyResult<size_t> send_raw_data_to(const MixAesKey& key, MutByteSpan data, const Endpoint& to) = 0;
  // The datagrams of one pass for one remote, in order: results[i] (as long as the input) is
  // what the single send gives the i-th. A socket sends them together; this form one by one.
  virtual void send_boxes_to(const PackageBoxEncodeContext& ctx, std::span<const PackageBox> boxes, const Endpoint& to,
                             std::span<ZarvyResult<size_t>> results) {
    for (size_t i = 0; i < boxes.size(); ++i) results[i] = send_box_to(ctx, boxes[i], to);
  }
  virtual void send_raw_datas_to(const MixAesKey& key, std::span<const MutByteSpan> datas, const Endpoint& to,
                                 std::span<ZarvyResult<size_t>> results) {
    for (size_t i = 0; i < datas.size(); ++i) results[i] = send_raw_data_to(key, datas[i], to);
  }
  virtual std::string to_string() const = 0;
};

// A received box with the interface it came in on and the sender's endpoint.
struct UdpPackageBox {
  PackageBox box;
  std::shared_ptr<UdpPacketWriter> interface;
  Endpoint from;
};

// What raw tunnel data is handed on with: the interface, the key's remote, the key, the sender.
struct UdpRawDataContext {
  std::shared_ptr<UdpPacketWriter> interface;
  DeviceId remote;
  MixAesKey key;
  Endpoint from;
};

class OnUdpPackageBox {
 public:
  virtual ~OnUdpPackageBox() = default;
  virtual ZarvyResult<void> on_udp_package_box(const UdpPackageBox& box) = 0;
};

class OnUdpRawData {
 public:
  virtual ~OnUdpRawData() = default;
  // `data`: the payload after the 8-byte header.
  virtual ZarvyResult<void> on_udp_raw_data(ByteSpan data, const UdpRawDataContext& ctx) = 0;
  // Datagrams of one read under one key, in the order they came; one that fails is dropped.
  virtual void on_udp_raw_run(std::span<const ByteSpan> datas, const UdpRawDataContext& ctx) {
    for (const ByteSpan data : datas) (void)on_udp_raw_data(data, ctx);
  }
};

}  // namespace vesk_wuq::udp
