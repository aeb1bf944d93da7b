/*
 * Writes and reads the proxy's answer as two required fields followed by two optional ones, with
 * encode and decode keeping the same order and masks.
 */
#include "vesk_wuq/protocol/v0/proxy.h"

#include <fmt/format.h>

namespace vesk_wuq::protocol {

ZarvyResult<MutByteSpan> AckProxy::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.encode(seq, 0x0001));
  VESK_TRY(w.encode(to_peer_id, 0x0002));
  VESK_TRY(w.option_encode(proxy_endpoint, 0x0004));
  VESK_TRY(w.option_encode(err, 0x0008));
  return w.finish();
}

DecodeResult<AckProxy> AckProxy::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.decode<TempSeq>("AckProxy.seq", 0x0001));
  VESK_TRY(auto to, r.decode<DeviceId>("AckProxy.to_peer_id", 0x0002));
  // The endpoint and the error are read independently, each under its own bit. Nothing here makes
  // them exclusive, so a caller must be ready for both or neither as well as for the usual single
  // one.
  VESK_TRY(auto ep, r.option_decode<vesk_base::Endpoint>(0x0004));
  VESK_TRY(auto err, r.option_decode<ZarvyErrorCode>(0x0008));
  return std::pair{AckProxy{seq, std::move(to), ep, err}, r.rest()};
}

std::string AckProxy::to_string() const {
  return fmt::format("AckProxy {{ seq: {}, to_peer_id: {}, proxy_endpoint: {}, err: {} }}", seq.to_string(),
                     to_peer_id.to_string(),
                     proxy_endpoint ? "Some(" + proxy_endpoint->to_string() + ")" : std::string("None"),
                     err ? "Some(" + err->debug_name() + ")" : std::string("None"));
}

}  // namespace vesk_wuq::protocol
