#include "vesk_wuq/stack/stream_adaptor.h"

#include "vesk_base/base/log.h"
#include "vesk_wuq/interface/tcp/stream_io.h"
#include "vesk_wuq/stack/stack.h"
#include "vesk_wuq/stack/stream_builders.h"
#include "vesk_wuq/stack/tunnel_builders.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::stack::stream_adaptor";
}  // namespace

StackStreams::StackStreams(Stack& stack, std::shared_ptr<StreamBuilderFactory> builders)
    : stack_(stack),
      builders_(builders ? std::move(builders)
                         : std::make_shared<StackStreamBuilders>(
                               stack.tcp_io_, StackTunnelBuilders::create(stack.weak_from_this()))),
      carriers_(interface::tcp::worker_stream_io()) {}

void StackStreams::open(const std::shared_ptr<StreamStack>& self) { manager_ = std::make_shared<StreamManager>(self); }

const DeviceId& StackStreams::local_id() const { return stack_.local_id(); }
const StreamConfig& StackStreams::stream_config() const { return stack_.config().stream; }
vesk_base::AlarmFactory& StackStreams::alarms() const { return stack_.alarms(); }
IncreaseId StackStreams::generate_id() { return stack_.id_generator().generate(); }

TunnelGuard StackStreams::create_container(const vesk_base::DeviceDesc& remote) {
  return stack_.tunnel_manager()->create_container(remote);
}

TunnelGuard StackStreams::container_of(const DeviceId& remote) const {
  auto g = stack_.tunnel_manager()->container_of(remote);
  return g ? *g : nullptr;
}

void StackStreams::device_of(const DeviceId& remote, std::function<void(std::optional<Device>)> done) const {
  stack_.device_cache().get(remote, std::move(done));
}

Device StackStreams::local_device() const { return stack_.local_device(); }

std::vector<TcpListenerEndpoints> StackStreams::tcp_listeners() const {
  std::vector<TcpListenerEndpoints> out;
  for (const auto& l : stack_.tcp_listeners()) out.push_back(TcpListenerEndpoints{l->local(), l->outer()});
  return out;
}

void StackStreams::refuse_tcp_ack(const std::shared_ptr<StreamContainer>& stream, AcceptInterfacePtr interface,
                                  protocol::TcpAckAckConnection answer) {
  if (!interface) return;
  std::weak_ptr<TunnelContainer> tunnel = stream ? stream->tunnel() : nullptr;
  const EndpointPair pair(interface->local(), Endpoint::default_tcp(interface->local()));
  std::vector<protocol::DynamicPackage> packages;
  packages.emplace_back(std::move(answer));
  stack_.tcp_io_->confirm_accept(
      std::move(interface), std::move(packages),
      [tunnel, pair](ZarvyResult<std::shared_ptr<tcp::PackageConnection>> r) {
        if (r) {
          // The refusal is all this connection carries.
          if (*r) (*r)->close();
          return;
        }
        VESK_LOG_DEBUG(kTarget, "refusing tcp ack on {} failed: {}", pair.to_string(), r.error().to_string());
        auto c = tunnel.lock();
        if (!c) return;
        if (auto t = c->tunnel_of(pair)) (*t)->mark_dead((*t)->state());
      });
}

}  // namespace vesk_wuq
