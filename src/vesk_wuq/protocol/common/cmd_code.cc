/*
 * Converts between the command byte, its enum value and its printed name. Both functions list the
 * kinds by hand, so a new enumerator must be added to each: without the first its packages are
 * refused, without the second its name prints empty.
 */
#include "vesk_wuq/protocol/common/cmd_code.h"

namespace vesk_wuq::protocol {

// The byte is checked before the cast because a cast alone would accept any number. The values
// have gaps: 0x05 is a kind, while 0x06 and 0x44 are refused.
vesk_base::ZarvyResult<PackageCmdCode> package_cmd_code_try_from(uint8_t b) {
  switch (b) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25:
    case 0x30: case 0x40: case 0x41: case 0x42: case 0x43: case 0x50: case 0x51:
    case 0x60: case 0x61: case 0x62:
      return static_cast<PackageCmdCode>(b);
    default:
      return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidParam, "invalid package command type value");
  }
}

std::string_view to_string(PackageCmdCode c) {
  // With no default label, a compiler that checks enum switches can warn when a kind has no name.
  switch (c) {
    case PackageCmdCode::Exchange: return "Exchange";
    case PackageCmdCode::SynTunnel: return "SynTunnel";
    case PackageCmdCode::AckTunnel: return "AckTunnel";
    case PackageCmdCode::AckAckTunnel: return "AckAckTunnel";
    case PackageCmdCode::PingTunnel: return "PingTunnel";
    case PackageCmdCode::PingTunnelResp: return "PingTunnelResp";
    case PackageCmdCode::SnCall: return "SnCall";
    case PackageCmdCode::SnCallResp: return "SnCallResp";
    case PackageCmdCode::SnCalled: return "SnCalled";
    case PackageCmdCode::SnCalledResp: return "SnCalledResp";
    case PackageCmdCode::SnPing: return "SnPing";
    case PackageCmdCode::SnPingResp: return "SnPingResp";
    case PackageCmdCode::Datagram: return "Datagram";
    case PackageCmdCode::SessionData: return "SessionData";
    case PackageCmdCode::TcpSynConnection: return "TcpSynConnection";
    case PackageCmdCode::TcpAckConnection: return "TcpAckConnection";
    case PackageCmdCode::TcpAckAckConnection: return "TcpAckAckConnection";
    case PackageCmdCode::SynProxy: return "SynProxy";
    case PackageCmdCode::AckProxy: return "AckProxy";
    case PackageCmdCode::PieceData: return "PieceData";
    case PackageCmdCode::PieceControl: return "PieceControl";
    case PackageCmdCode::ChannelEstimate: return "ChannelEstimate";
  }
  // Reached only by a value that matches no enumerator, such as one made by a bare cast.
  return "";
}

}  // namespace vesk_wuq::protocol
