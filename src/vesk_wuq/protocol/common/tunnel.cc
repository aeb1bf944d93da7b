/*
 * Encodes, decodes and prints the tunnel handshake request and its answer. In both, the two
 * version fields come first without a flag bit, and each later field has a bit of its own.
 * Sequence, send time and device are shared through the merge context, so a handshake package
 * later in a box can omit them when they equal the recorded values. Field order and masks must
 * match between each encode and decode pair.
 */
#include "vesk_wuq/protocol/common/tunnel.h"

#include <fmt/format.h>

namespace vesk_wuq::protocol {

std::string device_id_text(const Device& d) {
  // Computing the id can fail, and printing has to work even for such a device, so a placeholder
  // stands in for the error.
  auto id = d.desc_device_id();
  return id ? id->to_string() : std::string("?");
}

ZarvyResult<MutByteSpan> SynTunnel::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.write(protocol_version));
  VESK_TRY(w.write(stack_version));
  VESK_TRY(w.check_encode(SharedName::ToDeviceId, to_device_id, 0x0001));
  // Masks belong to the kind, not to the shared name: sequence is 0x0002 here but 0x0001 in
  // AckTunnel.
  VESK_TRY(w.check_encode(SharedName::Sequence, sequence, 0x0002));
  VESK_TRY(w.check_encode_device(SharedName::DeviceDesc, from_device_desc, 0x0004));
  VESK_TRY(w.check_encode(SharedName::SendTime, send_time, 0x0008));
  return w.finish();
}

DecodeResult<SynTunnel> SynTunnel::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto pv, r.decode<uint8_t>("SynTunnel.protocol_version", PackageReader::kAlways));
  // Versions are read with kAlways because encode writes them without a flag bit that could mark
  // them as left out.
  VESK_TRY(auto sv, r.decode<uint32_t>("SynTunnel.stack_version", PackageReader::kAlways));
  VESK_TRY(auto to, r.check_decode<DeviceId>(SharedName::ToDeviceId, 0x0001));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Sequence, 0x0002));
  VESK_TRY(auto dev, r.check_decode<Device>(SharedName::DeviceDesc, 0x0004));
  VESK_TRY(auto time, r.check_decode<uint64_t>(SharedName::SendTime, 0x0008));
  return std::pair{SynTunnel{pv, sv, std::move(to), seq, std::move(dev), time}, r.rest()};
}

std::string SynTunnel::to_string() const {
  return fmt::format("SynTunnel:{{sequence:{}, to_device_id:{}, from_device_desc:{}}}", sequence.to_string(),
                     to_device_id.to_string(), device_id_text(from_device_desc));
}

ZarvyResult<MutByteSpan> AckTunnel::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.write(protocol_version));
  VESK_TRY(w.write(stack_version));
  VESK_TRY(w.check_encode(SharedName::Sequence, sequence, 0x0001));
  // Result is plain here although a shared name for it exists, so it is neither compared with nor
  // recorded in the context.
  VESK_TRY(w.encode(result, 0x0002));
  VESK_TRY(w.check_encode(SharedName::SendTime, send_time, 0x0004));
  VESK_TRY(w.encode(mtu, 0x0008));
  VESK_TRY(w.check_encode_device(SharedName::DeviceDesc, to_device_desc, 0x0010));
  return w.finish();
}

DecodeResult<AckTunnel> AckTunnel::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  // Fields are assigned one by one, in wire order. An error returns early and drops the partly
  // filled package, but values already recorded in ctx are not rolled back here.
  AckTunnel p;
  VESK_TRY(p.protocol_version, r.decode<uint8_t>("AckTunnel.protocol_version", PackageReader::kAlways));
  VESK_TRY(p.stack_version, r.decode<uint32_t>("AckTunnel.stack_version", PackageReader::kAlways));
  VESK_TRY(p.sequence, r.check_decode<TempSeq>(SharedName::Sequence, 0x0001));
  VESK_TRY(p.result, r.decode<uint8_t>("AckTunnel.result", 0x0002));
  VESK_TRY(p.send_time, r.check_decode<uint64_t>(SharedName::SendTime, 0x0004));
  VESK_TRY(p.mtu, r.decode<uint16_t>("AckTunnel.mtu", 0x0008));
  VESK_TRY(p.to_device_desc, r.check_decode<Device>(SharedName::DeviceDesc, 0x0010));
  return std::pair{std::move(p), r.rest()};
}

std::string AckTunnel::to_string() const {
  return fmt::format(
      "AckTunnel {{ protocol_version: {}, stack_version: {}, sequence: {}, result: {}, send_time: {}, mtu: {}, "
      "to_device_desc: {} }}",
      protocol_version, stack_version, sequence.to_string(), result, send_time, mtu, device_id_text(to_device_desc));
}

}  // namespace vesk_wuq::protocol
