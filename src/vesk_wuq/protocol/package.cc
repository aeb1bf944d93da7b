/*
 * Turns the bytes of a box into packages of whichever kind the leading command byte names. The
 * byte selects a kind's own decode, and the result is wrapped together with the bytes that follow
 * it. The caller passes the same box_version and merge context from package to package: versioned
 * kinds set the version, and version-0 kinds are refused while it is not 0.
 */
#include "vesk_wuq/protocol/package.h"

#include <string>

#include "vesk_base/base/fatal.h"

namespace vesk_wuq::protocol {

void DynamicPackage::fatal_wrong_kind(PackageCmdCode asked) {
  vesk_fatal("DynamicPackage asked for " + std::string(protocol::to_string(asked)) + " holds another kind");
}

namespace {
template <class P>
DecodeResult<DynamicPackage> decode_kind(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto d, P::decode(buf, ctx));
  return std::pair{DynamicPackage(std::move(d.first)), d.second};
}

// Versioned kinds set the box's version byte from their protocol_version.
template <class P>
DecodeResult<DynamicPackage> decode_versioned(ByteSpan buf, MergeDecode& ctx, uint8_t& box_version) {
  VESK_TRY(auto d, P::decode(buf, ctx));
  // Reached only when P decoded, so a failed package leaves box_version alone. The last versioned
  // package wins: after versions 1 and then 0, version-0 kinds are accepted again.
  box_version = d.first.protocol_version;
  return std::pair{DynamicPackage(std::move(d.first)), d.second};
}

template <class P>
DecodeResult<DynamicPackage> decode_v0(ByteSpan buf, MergeDecode& ctx, uint8_t box_version) {
  // Checked before P::decode, so a refused package leaves the merge context unchanged.
  if (box_version != 0) return ZarvyError(ZarvyErrorCode::NotSupport, "greater protocol version");
  return decode_kind<P>(buf, ctx);
}
}  // namespace

ZarvyResult<ByteSpan> DynamicPackage::decode_into(ByteSpan buf, MergeDecode& ctx, uint8_t& box_version,
                                                  DynamicPackage& slot) {
  // The fast path needs both a slot that already holds SessionData and a command byte naming it;
  // the empty check must come before buf[0] is read.
  if (SessionData* data = std::get_if<SessionData>(&slot.package_);
      data && !buf.empty() && buf[0] == static_cast<uint8_t>(PackageCmdCode::SessionData)) {
    // This path bypasses decode_v0, so the version rule has to be repeated here.
    if (box_version != 0) return ZarvyError(ZarvyErrorCode::NotSupport, "greater protocol version");
    // Skips the command byte, which decode would otherwise have consumed.
    return SessionData::decode_into(buf.subspan(1), ctx, *data);
  }
  VESK_TRY(auto d, decode(buf, ctx, box_version));
  // Assigned only after success, so on this path a failed decode leaves the old package in slot.
  slot = std::move(d.first);
  return d.second;
}

DecodeResult<DynamicPackage> DynamicPackage::decode(ByteSpan buf, MergeDecode& ctx, uint8_t& box_version) {
  VESK_TRY(auto cmd_byte, vesk_base::raw_decode<uint8_t>(buf));
  VESK_TRY(PackageCmdCode cmd, package_cmd_code_try_from(cmd_byte.first));
  ByteSpan rest = cmd_byte.second;
  switch (cmd) {
    // Exchange neither checks nor sets box_version, so it decodes whatever version an earlier
    // package left.
    case PackageCmdCode::Exchange: return decode_kind<Exchange>(rest, ctx);
    case PackageCmdCode::SynTunnel: return decode_versioned<SynTunnel>(rest, ctx, box_version);
    case PackageCmdCode::AckTunnel: return decode_versioned<AckTunnel>(rest, ctx, box_version);
    case PackageCmdCode::SnCall: return decode_versioned<SnCall>(rest, ctx, box_version);
    case PackageCmdCode::SnPing: return decode_versioned<SnPing>(rest, ctx, box_version);
    case PackageCmdCode::SynProxy: return decode_versioned<SynProxy>(rest, ctx, box_version);
    case PackageCmdCode::AckAckTunnel: return decode_v0<AckAckTunnel>(rest, ctx, box_version);
    case PackageCmdCode::PingTunnel: return decode_v0<PingTunnel>(rest, ctx, box_version);
    case PackageCmdCode::PingTunnelResp: return decode_v0<PingTunnelResp>(rest, ctx, box_version);
    case PackageCmdCode::SnCallResp: return decode_v0<SnCallResp>(rest, ctx, box_version);
    case PackageCmdCode::SnCalled: return decode_v0<SnCalled>(rest, ctx, box_version);
    case PackageCmdCode::SnCalledResp: return decode_v0<SnCalledResp>(rest, ctx, box_version);
    case PackageCmdCode::SnPingResp: return decode_v0<SnPingResp>(rest, ctx, box_version);
    case PackageCmdCode::Datagram: return decode_v0<Datagram>(rest, ctx, box_version);
    case PackageCmdCode::SessionData: return decode_v0<SessionData>(rest, ctx, box_version);
    case PackageCmdCode::TcpSynConnection: return decode_v0<TcpSynConnection>(rest, ctx, box_version);
    case PackageCmdCode::TcpAckConnection: return decode_v0<TcpAckConnection>(rest, ctx, box_version);
    case PackageCmdCode::TcpAckAckConnection: return decode_v0<TcpAckAckConnection>(rest, ctx, box_version);
    case PackageCmdCode::AckProxy: return decode_v0<AckProxy>(rest, ctx, box_version);
    // These are known command codes, but AnyPackage has no alternative for them, so they end in
    // the InvalidData error below. Listing them instead of using a default lets the compiler warn
    // when a new code is not handled.
    case PackageCmdCode::PieceData:
    case PackageCmdCode::PieceControl:
    case PackageCmdCode::ChannelEstimate:
      break;
  }
  return ZarvyError(ZarvyErrorCode::InvalidData, "package cmd code ");
}

}  // namespace vesk_wuq::protocol
