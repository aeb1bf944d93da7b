/*
 * Encodes, decodes and prints the three messages of the stream handshake over TCP. The sequence
 * ties them together and goes through the merge context under one shared name in all three, as
 * does the device description in the first two. Session ids, ports and results are plain fields of
 * each package. The first two end in a payload that runs to the end of the bytes, so it has to be
 * written and read last.
 */
#include "vesk_wuq/protocol/v0/tcp.h"

#include <fmt/format.h>

#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/common/tunnel.h"

namespace vesk_wuq::protocol {

ZarvyResult<MutByteSpan> TcpSynConnection::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.check_encode(SharedName::Sequence, sequence, 0x0001));
  // The mask for result depends on the kind: 0x0002 here and in TcpAckAckConnection, but 0x0004 in
  // TcpAckConnection, where the session id comes first. Masks cannot be carried from one kind to
  // another.
  VESK_TRY(w.encode(result, 0x0002));
  VESK_TRY(w.encode(to_vport, 0x0004));
  VESK_TRY(w.encode(from_session_id, 0x0008));
  VESK_TRY(w.check_encode(SharedName::ToDeviceId, to_device_id, 0x0010));
  VESK_TRY(w.check_encode_device(SharedName::DeviceDesc, from_device_desc, 0x0020));
  // An absent list and an empty list are different values to callers, so keep the optional rather
  // than folding one into the other.
  VESK_TRY(w.option_encode(reverse_endpoint, 0x0040));
  VESK_TRY(w.tail(payload, 0x0080));
  return w.finish();
}

DecodeResult<TcpSynConnection> TcpSynConnection::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Sequence, 0x0001));
  VESK_TRY(auto result, r.decode<uint8_t>("TcpSynConnection.result", 0x0002));
  VESK_TRY(auto port, r.decode<uint16_t>("TcpSynConnection.to_vport", 0x0004));
  VESK_TRY(auto from, r.decode<IncreaseId>("TcpSynConnection.from_session_id", 0x0008));
  VESK_TRY(auto to, r.check_decode<DeviceId>(SharedName::ToDeviceId, 0x0010));
  VESK_TRY(auto dev, r.check_decode<Device>(SharedName::DeviceDesc, 0x0020));
  VESK_TRY(auto eps, r.option_decode<std::vector<vesk_base::Endpoint>>(0x0040));
  // Read after every other field, because a tail has no length of its own to mark where a later
  // field would start.
  VESK_TRY(auto payload, r.tail("TcpSynConnection.payload", 0x0080));
  return std::pair{TcpSynConnection{seq, result, port, from, std::move(to), std::move(dev), std::move(eps),
                                    std::move(payload)},
                   r.rest()};
}

// Prints a selection: result, both session-side ids other than the devices' own, and the payload
// do not all appear, so equal texts do not prove equal packages.
std::string TcpSynConnection::to_string() const {
  return fmt::format("TcpSynConnection:{{sequence:{},to_vport:{},from_device_id:{}, reverse_endpoint:{}}}",
                     sequence.to_string(), to_vport, device_id_text(from_device_desc),
                     optional_list_text(reverse_endpoint));
}

ZarvyResult<MutByteSpan> TcpAckConnection::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.check_encode(SharedName::Sequence, sequence, 0x0001));
  VESK_TRY(w.encode(to_session_id, 0x0002));
  VESK_TRY(w.encode(result, 0x0004));
  // The answering side's description uses the same shared name as the opener's in
  // TcpSynConnection, although the members are called to_device_desc and from_device_desc.
  VESK_TRY(w.check_encode_device(SharedName::DeviceDesc, to_device_desc, 0x0008));
  VESK_TRY(w.tail(payload, 0x0010));
  return w.finish();
}

DecodeResult<TcpAckConnection> TcpAckConnection::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Sequence, 0x0001));
  VESK_TRY(auto to, r.decode<IncreaseId>("TcpAckConnection.to_session_id", 0x0002));
  VESK_TRY(auto result, r.decode<uint8_t>("TcpAckConnection.result", 0x0004));
  VESK_TRY(auto dev, r.check_decode<Device>(SharedName::DeviceDesc, 0x0008));
  VESK_TRY(auto payload, r.tail("TcpAckConnection.payload", 0x0010));
  // Values are matched to members by position, so a reordering of the struct must be repeated
  // here.
  return std::pair{TcpAckConnection{seq, to, result, std::move(dev), std::move(payload)}, r.rest()};
}

std::string TcpAckConnection::to_string() const {
  return fmt::format("TcpAckConnection:{{sequence:{},to_session_id:{}}}", sequence.to_string(), to_session_id.value);
}

// With no tail, this package ends at result, and decode returns whatever follows it to the caller.
ZarvyResult<MutByteSpan> TcpAckAckConnection::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.check_encode(SharedName::Sequence, sequence, 0x0001));
  VESK_TRY(w.encode(result, 0x0002));
  return w.finish();
}

DecodeResult<TcpAckAckConnection> TcpAckAckConnection::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Sequence, 0x0001));
  VESK_TRY(auto result, r.decode<uint8_t>("TcpAckAckConnection.result", 0x0002));
  return std::pair{TcpAckAckConnection{seq, result}, r.rest()};
}

std::string TcpAckAckConnection::to_string() const {
  return fmt::format("TcpAckAckConnection {{ sequence: {}, result: {} }}", sequence.to_string(), result);
}

}  // namespace vesk_wuq::protocol
