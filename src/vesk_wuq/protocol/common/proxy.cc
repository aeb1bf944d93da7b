/*
 * Writes and reads the relay request and renders it as text. Two plain version fields come first,
 * then five fields that each own one flag bit. Sequence, target id and sender device go through
 * the merge context and may be omitted in a later package, while the timestamp and key bypass it.
 */
#include "vesk_wuq/protocol/common/proxy.h"

#include <fmt/format.h>

#include "vesk_wuq/protocol/common/tunnel.h"

namespace vesk_wuq::protocol {

ZarvyResult<MutByteSpan> SynProxy::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.write(protocol_version));
  VESK_TRY(w.write(stack_version));
  VESK_TRY(w.check_encode(SharedName::Seq, seq, 0x0001));
  VESK_TRY(w.check_encode(SharedName::ToDeviceId, to_peer_id, 0x0002));
  VESK_TRY(w.encode(to_peer_timestamp, 0x0004));
  VESK_TRY(w.check_encode_device(SharedName::DeviceDesc, from_peer_info, 0x0008));
  // Uses encode rather than check_encode, so the key neither consults nor changes what the context
  // records under MixKey.
  VESK_TRY(w.encode(mix_key, 0x0010));
  return w.finish();
}

DecodeResult<SynProxy> SynProxy::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto pv, r.decode<uint8_t>("SynProxy.protocol_version", PackageReader::kAlways));
  VESK_TRY(auto sv, r.decode<uint32_t>("SynProxy.stack_version", PackageReader::kAlways));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Seq, 0x0001));
  VESK_TRY(auto to, r.check_decode<DeviceId>(SharedName::ToDeviceId, 0x0002));
  VESK_TRY(auto ts, r.decode<uint64_t>("SynProxy.to_peer_timestamp", 0x0004));
  VESK_TRY(auto from, r.check_decode<Device>(SharedName::DeviceDesc, 0x0008));
  VESK_TRY(auto key, r.decode<AesKey>("SynProxy.mix_key", 0x0010));
  // The braces fill the struct by position, so this list must follow the field order in the
  // header.
  return std::pair{SynProxy{pv, sv, seq, std::move(to), ts, std::move(from), key}, r.rest()};
}

std::string SynProxy::to_string() const {
  // Prints the hash of the key, which keeps the key bytes out of the text.
  return fmt::format("SynProxy:{{sequence:{}, to:{}, from:{}, mix_key:{}}}", seq.to_string(), to_peer_id.to_string(),
                     device_id_text(from_peer_info), mix_key.mix_hash().to_string());
}

}  // namespace vesk_wuq::protocol
