// PackageCmdCode: the one-byte kind that starts every package of the transport.
#pragma once

#include <cstdint>
#include <string_view>

#include "vesk_base/base/error.h"

namespace vesk_wuq::protocol {

enum class PackageCmdCode : uint8_t {
  Exchange = 0x00,
  SynTunnel = 0x01,
  AckTunnel = 0x02,
  AckAckTunnel = 0x03,
  PingTunnel = 0x04,
  PingTunnelResp = 0x05,
  SnCall = 0x20,
  SnCallResp = 0x21,
  SnCalled = 0x22,
  SnCalledResp = 0x23,
  SnPing = 0x24,
  SnPingResp = 0x25,
  Datagram = 0x30,
  SessionData = 0x40,
  TcpSynConnection = 0x41,
  TcpAckConnection = 0x42,
  TcpAckAckConnection = 0x43,
  SynProxy = 0x50,
  AckProxy = 0x51,
  PieceData = 0x60,
  PieceControl = 0x61,
  ChannelEstimate = 0x62,
};

// InvalidParam "invalid package command type value" for a byte that names no kind.
vesk_base::ZarvyResult<PackageCmdCode> package_cmd_code_try_from(uint8_t b);
// The kind's name ("SynTunnel").
std::string_view to_string(PackageCmdCode c);

}  // namespace vesk_wuq::protocol
