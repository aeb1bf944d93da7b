// DynamicPackage: one owned package of any kind that travels in boxes, with its command code
// and protocol version. The box codec decodes the next package of a box whatever its kind, and
// encodes a list of mixed kinds through it.
//
//   DynamicPackage p(syn);                       // cmd_code SynTunnel, version = protocol_version
//   VESK_TRY(MutByteSpan rest, p.encode(buf, ctx));
//   uint8_t box_version = 0;
//   VESK_TRY(auto d, DynamicPackage::decode(bytes, dctx, box_version));
//   if (d.first.cmd_code() == PackageCmdCode::SynTunnel) use(d.first.as<SynTunnel>());
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/proxy.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/common/tunnel.h"
#include "vesk_wuq/protocol/v0/datagram.h"
#include "vesk_wuq/protocol/v0/proxy.h"
#include "vesk_wuq/protocol/v0/sn.h"
#include "vesk_wuq/protocol/v0/tcp.h"
#include "vesk_wuq/protocol/v0/tunnel.h"

namespace vesk_wuq::protocol {

using AnyPackage =
    std::variant<Exchange, SynTunnel, AckTunnel, AckAckTunnel, PingTunnel, PingTunnelResp, SnCall, SnCallResp,
                 SnCalled, SnCalledResp, SnPing, SnPingResp, Datagram, SessionData, TcpSynConnection,
                 TcpAckConnection, TcpAckAckConnection, SynProxy, AckProxy>;

template <class P>
concept BoxPackage = requires { P::kCmd; } && requires(const P& p) { AnyPackage(p); };

class DynamicPackage {
 public:
  template <BoxPackage P>
  DynamicPackage(P p) : version_(version_of(p)), package_(std::move(p)) {}  // NOLINT: any kind converts

  PackageCmdCode cmd_code() const {
    return std::visit([](const auto& p) { return std::decay_t<decltype(p)>::kCmd; }, package_);
  }
  // The protocol_version of the five versioned kinds, 0 for every other.
  uint8_t version() const { return version_; }

  // The package as one kind; the caller has checked cmd_code (asking for another kind stops
  // the process: it is a programming error).
  template <BoxPackage P>
  const P& as() const {
    if (const P* p = std::get_if<P>(&package_)) return *p;
    fatal_wrong_kind(P::kCmd);
  }
  template <BoxPackage P>
  P& as_mut() {
    if (P* p = std::get_if<P>(&package_)) return *p;
    fatal_wrong_kind(P::kCmd);
  }
  template <BoxPackage P>
  const P* get_if() const {
    return std::get_if<P>(&package_);
  }
  const AnyPackage& package() const { return package_; }

  // Encodes the package with the box's current merge context.
  ZarvyResult<MutByteSpan> encode(MutByteSpan buf, MergeEncode& ctx) const {
    return std::visit([&](const auto& p) { return p.encode(buf, ctx); }, package_);
  }
  // Decodes the package at the front of `buf` (command byte first). `box_version` follows the
  // last versioned package of the box; while it is above 0 the version-0 kinds are refused
  // with NotSupport "greater protocol version" before any of their bytes is read.
  static DecodeResult<DynamicPackage> decode(ByteSpan buf, MergeDecode& ctx, uint8_t& box_version);
  // The same into `slot`, which a package of the same kind is decoded into in place where that
  // kind allows it (SessionData reuses its payload's storage); else `slot` is replaced. On
  // failure `slot` is unspecified. Returns the bytes after the package.
  static ZarvyResult<ByteSpan> decode_into(ByteSpan buf, MergeDecode& ctx, uint8_t& box_version,
                                           DynamicPackage& slot);

  std::string to_string() const {
    return std::visit([](const auto& p) { return p.to_string(); }, package_);
  }
  friend bool operator==(const DynamicPackage&, const DynamicPackage&) = default;

 private:
  template <class P>
  static uint8_t version_of(const P& p) {
    if constexpr (requires { p.protocol_version; }) {
      return p.protocol_version;
    } else {
      return 0;
    }
  }
  [[noreturn]] static void fatal_wrong_kind(PackageCmdCode asked);

  uint8_t version_;
  AnyPackage package_;
};

}  // namespace vesk_wuq::protocol
