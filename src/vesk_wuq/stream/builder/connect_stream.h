// The builder that opens a stream to a remote whose container has no tunnel to carry it yet: it
// greets the remote's static WAN endpoints with a first box that opens the tunnel and the stream
// at once (an Exchange while the remote has not confirmed the key, the SynTunnel, the stream's
// SYN), a UDP tunnel per pair of a local IPv4 UDP interface and a remote UDP endpoint and a TCP
// way per remote TCP endpoint; and with no such endpoint it calls the remote through super
// nodes (the nearest first, limited by `stream.retry_sn_timeout`, then the retry list) and greets
// the endpoints and proxies their answers name; a remote so called may instead connect back to one of our TCP
// listeners, and that connection is one more way. Every way is a connect action; actions complete one at a
// time, in the order the remote answered them, and the first that completes establishes the
// stream. The builder follows the stream: Establish once it is established, Closed once its
// connecting ends otherwise (the stream's connect time-out bounds the whole build).
//
//   auto b = StreamConnectBuilder::create(stack, params, stream, container, tcp_io);
//   b->build();                     // returns at once; the ways carry on by themselves
//
// Protocol state only: the stack is reached through TunnelBuilderStack, time through its alarms.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vesk_wuq/stream/builder/package_stream.h"
#include "vesk_wuq/stream/builder/tcp_stream.h"
#include "vesk_wuq/stream/builders.h"
#include "vesk_wuq/tunnel/builder/connect_tunnel.h"

namespace vesk_wuq {

class StreamContainer;
class StreamStack;

class StreamConnectBuilder final : public ConnectStreamBuilder,
                                   public std::enable_shared_from_this<StreamConnectBuilder> {
  struct Private {};

 public:
  static std::shared_ptr<StreamConnectBuilder> create(std::weak_ptr<TunnelBuilderStack> stack,
                                                      BuildTunnelParams params,
                                                      const std::shared_ptr<StreamContainer>& stream,
                                                      std::shared_ptr<TunnelContainer> container,
                                                      std::shared_ptr<StreamTcpIo> io);
  StreamConnectBuilder(Private, std::weak_ptr<TunnelBuilderStack> stack, BuildTunnelParams params,
                       const std::shared_ptr<StreamContainer>& stream, std::shared_ptr<TunnelContainer> container,
                       std::shared_ptr<StreamTcpIo> io, TempSeq sequence);

  // "ConnectStreamBuilder{stream:<stream container>}"
  const std::string& to_string() const { return display_; }

  // The first box: the signing error when an Exchange is due and cannot be signed; null when the
  // stream no longer connects.
  ZarvyResult<std::shared_ptr<const protocol::PackageBox>> first_box(const Device& local) const;
  // The same under `key`, already made.
  ZarvyResult<std::shared_ptr<const protocol::PackageBox>> first_box(const FoundKey& key, const Device& local) const;
  // Greets every pair of `remote`'s endpoints that `filter` lets through and that has no tunnel
  // yet, and registers the connect actions they give; how many actions were made. `box` is made
  // only when a UDP pair needs it; when it fails (or is null), no UDP pair is greeted.
  size_t explore_endpoint_pair(const Device& remote, tunnel_internal::LazyFirstBox& box,
                               const std::function<bool(const Endpoint&)>& filter);
  size_t explore_endpoint_pair(const Device& remote, const std::shared_ptr<const protocol::PackageBox>& box,
                               const std::function<bool(const Endpoint&)>& filter);

  // ConnectStreamBuilder
  void build() override;
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package) override;
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection& package,
                                                     AcceptInterfacePtr interface) override;

  // TunnelBuilder
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy& package, const DeviceId& proxy) override;
  TempSeq sequence() const override { return sequence_; }
  TunnelBuilderState state() const override { return cell_.get(); }
  void wait_establish(EstablishCallback done) override { cell_.wait_establish(std::move(done)); }
  // The remote called us while we build: its proxies may carry the stream, so a proxy builder is
  // made if none is (no proxy is asked from here).
  ZarvyResult<void> on_called(const protocol::SnCalled& called, const protocol::PackageBox& caller_box) override;

 private:
  struct PairLess {
    bool operator()(const EndpointPair& a, const EndpointPair& b) const {
      if (auto c = a.local <=> b.local; c != 0) return c < 0;
      return (a.remote <=> b.remote) < 0;
    }
  };
  // The stack as the builder sees it, only while the stack itself lives: `keep` (the stream's
  // handle on it, which shares its ownership) holds it for the caller.
  std::shared_ptr<TunnelBuilderStack> stack(std::shared_ptr<StreamStack>& keep) const;
  void follow_stream();
  void on_stream_left_connecting(bool established);
  // Registers `action` under `pair` and waits for it to be answered: ErrorState once the stream
  // no longer connects, AlreadyExists for a pair tried already.
  ZarvyResult<void> add_action(EndpointPair pair, std::shared_ptr<ConnectStreamAction> action);
  void on_pre_establish(std::shared_ptr<ConnectStreamAction> action, ConnectStreamState s);
  // Asks `action` to complete; on failure the next queued one.
  void drive(std::shared_ptr<ConnectStreamAction> action);
  // The proxy step for a remote whose description was learnt; once per builder, while connecting.
  void create_proxy(uint64_t remote_timestamp, const std::shared_ptr<const protocol::PackageBox>& box, bool log_not);
  void call_nearest(const DeviceId& sn, std::optional<Device> remote,
                    std::shared_ptr<const protocol::PackageBox> box);
  void after_nearest(ZarvyResult<void> r, const DeviceId& sn, bool timed_out,
                     std::shared_ptr<const protocol::PackageBox> box);
  void retry(const DeviceId& tried, std::shared_ptr<const protocol::PackageBox> box);
  void call_sn(std::vector<DeviceId> sn_list, std::shared_ptr<const protocol::PackageBox> box,
               std::function<void(ZarvyResult<void>)> done);

  const std::weak_ptr<TunnelBuilderStack> stack_;
  const BuildTunnelParams params_;
  const std::weak_ptr<StreamContainer> stream_;
  const std::shared_ptr<TunnelContainer> container_;
  const std::shared_ptr<StreamTcpIo> io_;
  const TempSeq sequence_;
  const std::string display_;
  vesk_base::SteadyTime start_at_{};
  BuilderStateCell cell_;
  mutable std::mutex mutex_;
  bool connecting_ = true;
  std::map<EndpointPair, std::shared_ptr<ConnectStreamAction>, PairLess> actions_;
  std::shared_ptr<PackageStreamAction> package_;
  std::shared_ptr<ProxyAttempt> proxy_;
  std::deque<std::shared_ptr<ConnectStreamAction>> pre_established_;
  std::vector<std::unique_ptr<vesk_base::Alarm>> alarms_;
};

}  // namespace vesk_wuq
