#include "vesk_wuq/protocol/v0/tunnel.h"

#include <fmt/format.h>

namespace vesk_wuq::protocol {

ZarvyResult<MutByteSpan> AckAckTunnel::encode(MutByteSpan buf, MergeEncode& ctx) const {
  VESK_TRY(auto w, PackageWriter::begin(buf, kCmd, ctx));
  VESK_TRY(w.check_encode(SharedName::Seq, seq, 0x0001));
  return w.finish();
}

DecodeResult<AckAckTunnel> AckAckTunnel::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto seq, r.check_decode<TempSeq>(SharedName::Seq, 0x0001));
  return std::pair{AckAckTunnel{seq}, r.rest()};
}

std::string AckAckTunnel::to_string() const { return fmt::format("AckAckTunnel {{ seq: {} }}", seq.to_string()); }

namespace {
template <class P>
ZarvyResult<MutByteSpan> encode_ping(const P& p, uint32_t id, MutByteSpan buf, MergeEncode& ctx) {
  VESK_TRY(auto w, PackageWriter::begin(buf, P::kCmd, ctx));
  VESK_TRY(w.encode(id, 0x0001));
  VESK_TRY(w.encode(p.send_time, 0x0002));
  VESK_TRY(w.encode(p.recv_data, 0x0004));
  return w.finish();
}

struct PingFields {
  uint32_t id;
  uint64_t send_time;
  uint64_t recv_data;
  ByteSpan rest;
};

ZarvyResult<PingFields> decode_ping(ByteSpan buf, MergeDecode& ctx, std::string_view id_name,
                                    std::string_view time_name, std::string_view recv_name) {
  VESK_TRY(auto r, PackageReader::begin(buf, ctx));
  VESK_TRY(auto id, r.decode<uint32_t>(id_name, 0x0001));
  VESK_TRY(auto time, r.decode<uint64_t>(time_name, 0x0002));
  VESK_TRY(auto recv, r.decode<uint64_t>(recv_name, 0x0004));
  return PingFields{id, time, recv, r.rest()};
}
}  // namespace

ZarvyResult<MutByteSpan> PingTunnel::encode(MutByteSpan buf, MergeEncode& ctx) const {
  return encode_ping(*this, package_id, buf, ctx);
}

DecodeResult<PingTunnel> PingTunnel::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto f, decode_ping(buf, ctx, "PingTunnel.package_id", "PingTunnel.send_time", "PingTunnel.recv_data"));
  return std::pair{PingTunnel{f.id, f.send_time, f.recv_data}, f.rest};
}

std::string PingTunnel::to_string() const {
  return fmt::format("PingTunnel {{ package_id: {}, send_time: {}, recv_data: {} }}", package_id, send_time,
                     recv_data);
}

ZarvyResult<MutByteSpan> PingTunnelResp::encode(MutByteSpan buf, MergeEncode& ctx) const {
  return encode_ping(*this, ack_package_id, buf, ctx);
}

DecodeResult<PingTunnelResp> PingTunnelResp::decode(ByteSpan buf, MergeDecode& ctx) {
  VESK_TRY(auto f, decode_ping(buf, ctx, "PingTunnelResp.ack_package_id", "PingTunnelResp.send_time",
                               "PingTunnelResp.recv_data"));
  return std::pair{PingTunnelResp{f.id, f.send_time, f.recv_data}, f.rest};
}

std::string PingTunnelResp::to_string() const {
  return fmt::format("PingTunnelResp {{ ack_package_id: {}, send_time: {}, recv_data: {} }}", ack_package_id,
                     send_time, recv_data);
}

}  // namespace vesk_wuq::protocol
