// The called side of a tunnel call: a remote that could not reach us asked a super node to pass us
// its first box (an optional Exchange, then its SynTunnel). The builder answers with a SynTunnel of
// its own under the caller's sequence and key, no Exchange, greeting every UDP endpoint of the
// caller from every local UDP interface of its IP version (IPv6 ones too), connecting a TCP tunnel
// to every TCP endpoint of the caller, and asking proxies to relay (the caller's active ones, then
// ours). It never waits for an answer: it follows the container, Establish once the container is
// Active, Closed once its connecting ends otherwise.
//
//   auto b = AcceptTunnelBuilder::create(stack, container, syn.sequence);
//   b->build(caller_box, called.active_pn_list);   // returns once every try has started
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq {

class AcceptTunnelBuilder final : public TunnelBuilder, public std::enable_shared_from_this<AcceptTunnelBuilder> {
  struct Private {};

 public:
  static std::shared_ptr<AcceptTunnelBuilder> create(std::weak_ptr<TunnelBuilderStack> stack,
                                                     std::shared_ptr<TunnelContainer> container, TempSeq caller_seq);
  AcceptTunnelBuilder(Private, std::weak_ptr<TunnelBuilderStack> stack, std::shared_ptr<TunnelContainer> container,
                      TempSeq caller_seq);

  // "AcceptTunnelBuilder{tunnel:<container>}"
  std::string to_string() const;

  // The answer to `caller_box`: the SynTunnel to the caller under its own sequence, announcing
  // `local`, send time 0, versions 0, alone in a box under the caller's key. InvalidInput when the
  // caller's box holds no SynTunnel of a device whose id can be read.
  static ZarvyResult<protocol::PackageBox> syn_box(const protocol::PackageBox& caller_box, const Device& local);

  // Once: follows the container and starts every try.
  void build(const protocol::PackageBox& caller_box, const std::vector<DeviceId>& active_pn_list);

  // TunnelBuilder
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& package, const DeviceId& proxy) override;
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override { return cell_.get(); }
  void wait_establish(EstablishCallback done) override { cell_.wait_establish(std::move(done)); }

 private:
  const std::weak_ptr<TunnelBuilderStack> stack_;
  const std::shared_ptr<TunnelContainer> container_;
  const TempSeq sequence_;
  BuilderStateCell cell_;
  mutable std::mutex mutex_;
  std::shared_ptr<ProxyAttempt> proxy_;
};

}  // namespace vesk_wuq
