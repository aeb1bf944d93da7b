/*
 * Encodes and decodes the two super-node packages, the call and the ping, and gives their text
 * forms. Each decode reads fields in the order its encode wrote them and with the same flag masks,
 * so the two must change together. Shared fields pass through the box's merge context, where a
 * decode can fill in what an earlier package carried. A call also supplies the values that seed
 * the context of the box in its payload.
 */
#include "vesk_wuq/protocol/common/sn.h"

#include <fmt/format.h>

#include "vesk_wuq/protocol/common/tunnel.h"

namespace vesk_wuq::protocol {

using vesk_base::SizedOwnedData;

// The largest accepted size is 65535 bytes; 65536 is refused, since as a 16-bit length it would
// wrap to 0.
ZarvyResult<void> check_sized_payload(const Bytes& payload) {
  if (payload.size() > 0xFFFF) {
    return ZarvyError(ZarvyErrorCode::OutOfLimit,
                      fmt::format("payload of {} bytes is longer than a u16 length can carry", payload.size()));
  }
  return {};
}

// Both ends of the call can derive the same record from these fields. The super node's own id is
// not among them, so a payload package that carries sn_device_id finds no recorded value to match.
FixedValues SnCall::fixed_values() const {
  FixedValues v;
  v.sequence = seq;
  v.to_device_id = to_peer_id;
  v.from_device_id = from_peer_id;
  v.send_time = send_time;
  // Without peer_info the slot stays empty, and the first device_desc in the payload has to be
  // written in full.
  if (peer_info) v.device_desc = *peer_info;
  return v;
}

ZarvyResult<MutByteSpan> SnCall::encode(MutByteSpan buf, MergeEncode& ctx) const {
  // Checked before the writer starts, so an oversized payload fails without this method having
  // written to buf or recorded anything in ctx.
  VESK_TRY(check_sized_payload(payload));
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.write(protocol_version));
  VESK_TRY(w.write(stack_version));
  VESK_TRY(w.check_encode(SharedName::Sequence, seq, 0x0001));
  // The super node has its own shared name here because ToDeviceId is taken by the called device
  // in the next field.
  VESK_TRY(w.check_encode(SharedName::SnDeviceId, sn_peer_id, 0x0002));
  VESK_TRY(w.check_encode(SharedName::ToDeviceId, to_peer_id, 0x0004));
  VESK_TRY(w.check_encode(SharedName::FromDeviceId, from_peer_id, 0x0008));
  VESK_TRY(w.encode(reverse_endpoint_array, 0x0010));
  VESK_TRY(w.encode(active_pn_list, 0x0020));
  // An optional field has to distinguish absent from merged, hence the option variant; decode must
  // use its counterpart under the same mask.
  VESK_TRY(w.check_option_encode_device(SharedName::DeviceDesc, peer_info, 0x0040));
  VESK_TRY(w.check_encode(SharedName::SendTime, send_time, 0x0080));
  VESK_TRY(w.encode(SizedOwnedData<>(ByteSpan(payload)), 0x0100));
  // The flag is carried by the bit alone and adds no bytes, so it has no place in the field order
  // and decode just tests the bit.
  if (bit9_flag) w.set_bits(0x0200);
  return w.finish();
}

DecodeResult<SnCall> SnCall::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto pv, r.decode<uint8_t>("SnCall.protocol_version", PackageReader::kAlways));
  VESK_TRY(auto sv, r.decode<uint32_t>("SnCall.stack_version", PackageReader::kAlways));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Sequence, 0x0001));
  VESK_TRY(auto sn, r.check_decode<DeviceId>(SharedName::SnDeviceId, 0x0002));
  VESK_TRY(auto to, r.check_decode<DeviceId>(SharedName::ToDeviceId, 0x0004));
  VESK_TRY(auto from, r.check_decode<DeviceId>(SharedName::FromDeviceId, 0x0008));
  VESK_TRY(auto eps, r.decode<std::optional<std::vector<vesk_base::Endpoint>>>("SnCall.reverse_endpoint_array", 0x0010));
  VESK_TRY(auto pns, r.decode<std::optional<std::vector<DeviceId>>>("SnCall.active_pn_list", 0x0020));
  VESK_TRY(auto info, r.check_option_decode<Device>(SharedName::DeviceDesc, 0x0040));
  VESK_TRY(auto time, r.check_decode<uint64_t>(SharedName::SendTime, 0x0080));
  VESK_TRY(auto payload, r.decode<SizedOwnedData<>>("SnCall.payload", 0x0100));
  bool flag = r.has(0x0200);
  // Filled by position: three DeviceId values stand side by side, so swapping sn, to and from
  // would still compile but mix up the parties.
  return std::pair{SnCall{pv, sv, seq, std::move(sn), std::move(to), std::move(from), std::move(eps), std::move(pns),
                          std::move(info), time, std::move(payload.bytes()), flag},
                   r.rest()};
}

std::string SnCall::to_string() const {
  // Shows only whether peer_info is present and how many bytes the payload has, not their
  // contents.
  return fmt::format(
      "SnCall:{{seq:{}, sn_peer_id:{}, to_peer_id:{}, from_peer_id:{}, reverse_endpoint_array:{}, active_pn_list:{}, "
      "peer_info:{}, payload:{}}}",
      seq.to_string(), sn_peer_id.to_string(), to_peer_id.to_string(), from_peer_id.to_string(),
      optional_list_text(reverse_endpoint_array), optional_list_text(active_pn_list), peer_info.has_value(),
      payload.size());
}

ZarvyResult<MutByteSpan> SnPing::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.write(protocol_version));
  VESK_TRY(w.write(stack_version));
  VESK_TRY(w.check_encode(SharedName::Seq, seq, 0x0001));
  // A ping is addressed to the super node itself, so its id goes under ToDeviceId, unlike in
  // SnCall. It can therefore merge with the to_device_id of an earlier package in the box.
  VESK_TRY(w.check_encode(SharedName::ToDeviceId, sn_peer_id, 0x0002));
  VESK_TRY(w.check_option_encode_id(SharedName::FromDeviceId, from_peer_id, 0x0004));
  VESK_TRY(w.check_option_encode_device(SharedName::DeviceDesc, peer_info, 0x0008));
  VESK_TRY(w.check_encode(SharedName::SendTime, send_time, 0x0010));
  // The contract and receipt have no shared name, so they are written without touching the merge
  // record.
  VESK_TRY(w.option_encode(contract_id, 0x0020));
  VESK_TRY(w.option_encode(receipt, 0x0040));
  return w.finish();
}

DecodeResult<SnPing> SnPing::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto pv, r.decode<uint8_t>("SnPing.protocol_version", PackageReader::kAlways));
  VESK_TRY(auto sv, r.decode<uint32_t>("SnPing.stack_version", PackageReader::kAlways));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Seq, 0x0001));
  VESK_TRY(auto sn, r.check_decode<DeviceId>(SharedName::ToDeviceId, 0x0002));
  VESK_TRY(auto from, r.check_option_decode<DeviceId>(SharedName::FromDeviceId, 0x0004));
  VESK_TRY(auto info, r.check_option_decode<Device>(SharedName::DeviceDesc, 0x0008));
  VESK_TRY(auto time, r.check_decode<uint64_t>(SharedName::SendTime, 0x0010));
  VESK_TRY(auto contract, r.option_decode<vesk_base::ObjectId>(0x0020));
  VESK_TRY(auto receipt, r.option_decode<ReceiptWithSignature>(0x0040));
  return std::pair{SnPing{pv, sv, seq, std::move(sn), std::move(from), std::move(info), time, std::move(contract),
                          std::move(receipt)},
                   r.rest()};
}

std::string SnPing::to_string() const {
  // Doubled braces are fmt's escape for literal ones; absent optionals print as None and present
  // ones as Some(...).
  return fmt::format(
      "SnPing {{ protocol_version: {}, stack_version: {}, seq: {}, sn_peer_id: {}, from_peer_id: {}, peer_info: {}, "
      "send_time: {}, contract_id: {}, receipt: {} }}",
      protocol_version, stack_version, seq.to_string(), sn_peer_id.to_string(),
      from_peer_id ? "Some(" + from_peer_id->to_string() + ")" : std::string("None"),
      peer_info ? "Some(" + device_id_text(*peer_info) + ")" : std::string("None"), send_time,
      contract_id ? "Some(" + contract_id->to_string() + ")" : std::string("None"),
      receipt ? "Some(" + receipt->debug_string() + ")" : std::string("None"));
}

}  // namespace vesk_wuq::protocol
