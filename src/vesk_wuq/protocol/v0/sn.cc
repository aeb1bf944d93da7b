/*
 * Encodes, decodes and prints the super node's answers and the call it passes on. Fields written
 * with the check_ calls go through the merge context under a shared name, while plain ones belong
 * to this package alone. Encode and decode must agree on order, mask and shared name, and that
 * name often differs from the member's. A forwarded call also carries an inner payload, which is
 * decoded later with a context built from the outer package by payload_context.
 */
#include "vesk_wuq/protocol/v0/sn.h"

#include <fmt/format.h>

#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/common/tunnel.h"

namespace vesk_wuq::protocol {

using vesk_base::Endpoint;
using vesk_base::SizedOwnedData;

namespace {
// Prints the device's id text in place of the whole description, to keep log lines short.
std::string optional_device_text(const std::optional<Device>& d) {
  return d ? "Some(" + device_id_text(*d) + ")" : std::string("None");
}
// Puts the separator before each element but the first, so an empty list gives "[]" and two
// elements give "[a, b]".
template <class T>
std::string list_text(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i].to_string();
  return s + "]";
}
}  // namespace

ZarvyResult<MutByteSpan> SnCallResp::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.check_encode(SharedName::Seq, seq, 0x0001));
  VESK_TRY(w.check_encode(SharedName::SnPeerId, sn_peer_id, 0x0002));
  // Written plainly, unlike the result of SnCalledResp and SnPingResp, which goes through the
  // context. Decode has to read it plainly too.
  VESK_TRY(w.encode(result, 0x0004));
  VESK_TRY(w.check_option_encode_device(SharedName::ToPeerInfo, to_peer_info, 0x0008));
  return w.finish();
}

DecodeResult<SnCallResp> SnCallResp::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Seq, 0x0001));
  VESK_TRY(auto sn, r.check_decode<DeviceId>(SharedName::SnPeerId, 0x0002));
  VESK_TRY(auto result, r.decode<uint8_t>("SnCallResp.result", 0x0004));
  VESK_TRY(auto info, r.check_option_decode<Device>(SharedName::ToPeerInfo, 0x0008));
  // The initializer follows the struct's declaration order, where to_peer_info stands before
  // result, not the wire order, where result comes first.
  return std::pair{SnCallResp{seq, std::move(sn), std::move(info), result}, r.rest()};
}

std::string SnCallResp::to_string() const {
  return fmt::format("SnCallResp {{ seq: {}, sn_peer_id: {}, to_peer_info: {}, result: {} }}", seq.to_string(),
                     sn_peer_id.to_string(), optional_device_text(to_peer_info), result);
}

// Lets the payload's packages take values the call already carries. Use it on a filled-in
// SnCalled, since the values come from its members as they stand at the time of the call.
MergeDecode SnCalled::payload_context() const {
  FixedValues v;
  // The caller's sequence, not the super node's own seq: encode files call_seq under the same
  // shared name, Sequence.
  v.sequence = call_seq;
  v.to_device_id = to_peer_id;
  v.send_time = call_send_time;
  v.device_desc = peer_info;
  return MergeDecode::prefilled(std::move(v));
}

ZarvyResult<MutByteSpan> SnCalled::encode(MutByteSpan buf, MergeEncode& ctx) const {
  // Runs before the writer is opened, so a payload it rejects ends the encode with nothing of this
  // package written. The payload travels behind a u16 length, which can count no further than
  // 65535.
  VESK_TRY(check_sized_payload(payload));
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.encode(seq, 0x0001));
  VESK_TRY(w.check_encode(SharedName::SnDeviceId, sn_peer_id, 0x0002));
  VESK_TRY(w.check_encode(SharedName::ToDeviceId, to_peer_id, 0x0004));
  // Both lists are required fields, so even an empty one is passed to the writer; decode asks for
  // them by name rather than as options.
  VESK_TRY(w.encode(reverse_endpoint_array, 0x0008));
  VESK_TRY(w.encode(active_pn_list, 0x0010));
  VESK_TRY(w.check_encode_device(SharedName::DeviceDesc, peer_info, 0x0020));
  VESK_TRY(w.check_encode(SharedName::Sequence, call_seq, 0x0040));
  VESK_TRY(w.check_encode(SharedName::SendTime, call_send_time, 0x0080));
  // Carries its own length instead of running to the end as a tail does, so other packages can
  // follow this one in the box. Decode hands them back through rest.
  VESK_TRY(w.encode(SizedOwnedData<>(ByteSpan(payload)), 0x0100));
  return w.finish();
}

DecodeResult<SnCalled> SnCalled::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  // The super node's own sequence is never shared; a clear bit reads as the call sequence
  // missing, as peers report it.
  VESK_TRY(auto seq, r.decode<TempSeq>("sequence", 0x0001));
  VESK_TRY(auto sn, r.check_decode<DeviceId>(SharedName::SnDeviceId, 0x0002));
  VESK_TRY(auto to, r.check_decode<DeviceId>(SharedName::ToDeviceId, 0x0004));
  VESK_TRY(auto eps, r.decode<std::vector<Endpoint>>("SnCalled.reverse_endpoint_array", 0x0008));
  VESK_TRY(auto pns, r.decode<std::vector<DeviceId>>("SnCalled.active_pn_list", 0x0010));
  VESK_TRY(auto info, r.check_decode<Device>(SharedName::DeviceDesc, 0x0020));
  VESK_TRY(auto call_seq, r.check_decode<TempSeq>(SharedName::Sequence, 0x0040));
  VESK_TRY(auto time, r.check_decode<uint64_t>(SharedName::SendTime, 0x0080));
  VESK_TRY(auto payload, r.decode<SizedOwnedData<>>("SnCalled.payload", 0x0100));
  // Positional as well: seq and call_seq have the same type, so swapping them would compile and
  // silently exchange the super node's sequence with the caller's.
  return std::pair{SnCalled{seq, std::move(sn), std::move(to), std::move(eps), std::move(pns), std::move(info),
                            call_seq, time, std::move(payload.bytes())},
                   r.rest()};
}

std::string SnCalled::to_string() const {
  return fmt::format(
      "SnCalled {{ seq: {}, sn_peer_id: {}, to_peer_id: {}, reverse_endpoint_array: {}, active_pn_list: {}, "
      "peer_info: {}, call_seq: {}, call_send_time: {}, payload: {} }}",
      seq.to_string(), sn_peer_id.to_string(), to_peer_id.to_string(), list_text(reverse_endpoint_array),
      list_text(active_pn_list), device_id_text(peer_info), call_seq.to_string(), call_send_time, payload.size());
}

ZarvyResult<MutByteSpan> SnCalledResp::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.check_encode(SharedName::Seq, seq, 0x0001));
  VESK_TRY(w.check_encode(SharedName::SnPeerId, sn_peer_id, 0x0002));
  // Shared under the name Result, so the matching decode must also use the check_ form.
  VESK_TRY(w.check_encode(SharedName::Result, result, 0x0004));
  return w.finish();
}

DecodeResult<SnCalledResp> SnCalledResp::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Seq, 0x0001));
  VESK_TRY(auto sn, r.check_decode<DeviceId>(SharedName::SnPeerId, 0x0002));
  VESK_TRY(auto result, r.check_decode<uint8_t>(SharedName::Result, 0x0004));
  return std::pair{SnCalledResp{seq, std::move(sn), result}, r.rest()};
}

std::string SnCalledResp::to_string() const {
  return fmt::format("SnCalledResp {{ seq: {}, sn_peer_id: {}, result: {} }}", seq.to_string(),
                     sn_peer_id.to_string(), result);
}

ZarvyResult<MutByteSpan> SnPingResp::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.check_encode(SharedName::Seq, seq, 0x0001));
  // The super node is the sender of this answer, so its id goes under FromDeviceId; SnCalledResp
  // files the member of the same name under SnPeerId. Using one name for the other would pair the
  // id with the wrong context value.
  VESK_TRY(w.check_encode(SharedName::FromDeviceId, sn_peer_id, 0x0002));
  VESK_TRY(w.check_encode(SharedName::Result, result, 0x0004));
  VESK_TRY(w.check_option_encode_device(SharedName::DeviceDesc, peer_info, 0x0008));
  VESK_TRY(w.encode(end_point_array, 0x0010));
  VESK_TRY(w.option_encode(receipt, 0x0020));
  return w.finish();
}

DecodeResult<SnPingResp> SnPingResp::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Seq, 0x0001));
  VESK_TRY(auto sn, r.check_decode<DeviceId>(SharedName::FromDeviceId, 0x0002));
  VESK_TRY(auto result, r.check_decode<uint8_t>(SharedName::Result, 0x0004));
  VESK_TRY(auto info, r.check_option_decode<Device>(SharedName::DeviceDesc, 0x0008));
  // Required, whereas the device before it and the receipt after it may be absent. An answer with
  // no endpoints therefore carries an empty list.
  VESK_TRY(auto eps, r.decode<std::vector<Endpoint>>("SnPingResp.end_point_array", 0x0010));
  VESK_TRY(auto receipt, r.option_decode<SnServiceReceipt>(0x0020));
  return std::pair{SnPingResp{seq, std::move(sn), result, std::move(info), std::move(eps), std::move(receipt)},
                   r.rest()};
}

// Absent device and receipt print as "None", while an empty endpoint list prints as "[]".
std::string SnPingResp::to_string() const {
  return fmt::format(
      "SnPingResp {{ seq: {}, sn_peer_id: {}, result: {}, peer_info: {}, end_point_array: {}, receipt: {} }}",
      seq.to_string(), sn_peer_id.to_string(), result, optional_device_text(peer_info), list_text(end_point_array),
      receipt ? "Some(" + receipt->debug_string() + ")" : std::string("None"));
}

}  // namespace vesk_wuq::protocol
