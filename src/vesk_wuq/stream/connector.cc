#include "vesk_wuq/stream/connector.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {
namespace connector {
namespace {

constexpr const char* kTarget = "vesk_wuq::stream::container::connector";

std::shared_ptr<StreamStack> stack_of(const StreamContainer& stream) {
  auto s = stream.stack();
  if (!s) vesk_fatal("stream outlived its stack");
  return s;
}

// Waits for the action's pre-establish state, continues it, and establishes or cancels the
// stream with the outcome.
void finish_action(const std::shared_ptr<StreamContainer>& stream, const std::shared_ptr<ConnectStreamAction>& action,
                   ConnectStreamState state) {
  if (state != ConnectStreamState::PreEstablish) {
    (void)stream->cancel_connecting_with(ZarvyError(ZarvyErrorCode::ErrorState, "action not pre establish"));
    return;
  }
  action->continue_connect([stream](ZarvyResult<StreamProviderSelector> r) {
    if (!r) {
      (void)stream->cancel_connecting_with(r.error());
      return;
    }
    // A failure is logged by the container.
    stream->establish_with(std::move(*r), [](ZarvyResult<void>) {});
  });
}

void connecting_task(const std::shared_ptr<StreamContainer>& stream, std::shared_ptr<ConnectStreamAction> action) {
  action->wait_pre_establish(
      [stream, action](ConnectStreamState state) { finish_action(stream, action, state); });
}

class TcpProvider final : public Provider {
 public:
  TcpProvider(uint64_t ts, DynamicTunnel tunnel) : ts_(ts), tunnel_(std::move(tunnel)) {}
  std::string to_string() const override {
    return fmt::format("TcpProvider:{{tunnel:{}, remote_timestamp:{}}}", tunnel_->to_string(), ts_);
  }
  void begin_connect(const std::shared_ptr<StreamContainer>& stream) override {
    VESK_LOG_DEBUG(kTarget, "{} connect with {}", stream->to_string(), to_string());
    auto action = stack_of(*stream)->stream_builders().connect_tcp_stream(stream, tunnel_);
    connecting_task(stream, std::move(action));
  }

 private:
  uint64_t ts_;
  DynamicTunnel tunnel_;
};

class PackageProvider final : public Provider {
 public:
  PackageProvider(uint64_t ts, std::shared_ptr<ConnectPackageStream> action) : ts_(ts), action_(std::move(action)) {}
  std::string to_string() const override { return fmt::format("PackageProvider:{{remote_timestamp:{}}}", ts_); }
  void begin_connect(const std::shared_ptr<StreamContainer>& stream) override {
    VESK_LOG_DEBUG(kTarget, "{} connect with {}", stream->to_string(), to_string());
    connecting_task(stream, action_);
    action_->begin();
  }

 private:
  uint64_t ts_;
  std::shared_ptr<ConnectPackageStream> action_;
};

class ReverseProvider final : public Provider {
 public:
  ReverseProvider(uint64_t ts, std::shared_ptr<AcceptReverseTcpStream> action, vesk_base::Endpoint local)
      : ts_(ts), action_(std::move(action)), local_(local) {}
  std::string to_string() const override {
    // The colon after "local" is the full-width one (U+FF1A), as peers' logs show it.
    return fmt::format("ReverseProvider:{{local\xEF\xBC\x9A{}, remote_timestamp:{}}}", local_.to_string(), ts_);
  }
  void begin_connect(const std::shared_ptr<StreamContainer>& stream) override;

 private:
  uint64_t ts_;
  std::shared_ptr<AcceptReverseTcpStream> action_;
  vesk_base::Endpoint local_;
};

// Sends the reverse request at once and again every `stream.syn_retry_interval` until the action
// reports its state or the stream leaves Connecting. The tunnel it rides is up already: waiting an
// interval before the first copy would only add that interval to every reverse stream.
struct ReverseLoop : std::enable_shared_from_this<ReverseLoop> {
  std::shared_ptr<StreamContainer> stream;
  std::shared_ptr<AcceptReverseTcpStream> action;
  std::optional<protocol::TcpSynConnection> request;
  Duration interval{};
  const vesk_base::Clock* clock = nullptr;
  std::atomic<bool> over{false};
  std::mutex mutex;
  std::unique_ptr<vesk_base::Alarm> alarm;
  std::shared_ptr<ReverseLoop> keep;  // the loop holds itself until it ends

  void fire() {
    std::lock_guard lock(mutex);
    if (over.load() || !stream->is_connecting()) {
      over = true;
      stream.reset();
      action.reset();
      keep.reset();  // may free the loop: nothing below touches it
      return;
    }
    if (auto tunnel = stream->tunnel()) {
      std::vector<protocol::DynamicPackage> packages;
      packages.emplace_back(*request);
      (void)tunnel->send_packages(std::move(packages));
    }
    alarm->set(clock->now() + interval);
  }
};

void ReverseProvider::begin_connect(const std::shared_ptr<StreamContainer>& stream) {
  VESK_LOG_DEBUG(kTarget, "{} connect with {}", stream->to_string(), to_string());
  auto s = stack_of(*stream);
  auto syn = stream->syn_tcp_stream();
  if (!syn) return;  // no longer connecting
  syn->reverse_endpoint = reverse_endpoints(s->tcp_listeners(), local_);
  auto loop = std::make_shared<ReverseLoop>();
  loop->stream = stream;
  loop->action = action_;
  loop->request = std::move(*syn);
  loop->interval = s->stream_config().syn_retry_interval;
  loop->clock = &s->alarms().clock();
  loop->keep = loop;
  std::weak_ptr<ReverseLoop> weak = loop;
  {
    std::lock_guard lock(loop->mutex);
    loop->alarm = s->alarms().create_alarm([weak] {
      if (auto l = weak.lock()) l->fire();
    });
    loop->alarm->set(loop->clock->now());
  }
  auto action = action_;
  action->wait_pre_establish([weak, stream, action](ConnectStreamState state) {
    if (auto l = weak.lock()) l->over = true;
    finish_action(stream, action, state);
  });
}

class BuilderProvider final : public Provider {
 public:
  explicit BuilderProvider(std::shared_ptr<ConnectStreamBuilder> b) : builder_(std::move(b)) {}
  std::string to_string() const override { return {}; }
  void begin_connect(const std::shared_ptr<StreamContainer>&) override { builder_->build(); }

 private:
  std::shared_ptr<ConnectStreamBuilder> builder_;
};

}  // namespace

std::pair<State, std::unique_ptr<Provider>> from(const std::shared_ptr<StreamContainer>& stream,
                                                 StreamConnectorSelector selector) {
  if (auto* p = std::get_if<StreamConnectorSelector::Package>(&selector.way)) {
    auto action = stack_of(*stream)->stream_builders().connect_package_stream(stream);
    return {Package{p->remote_timestamp, action}, std::make_unique<PackageProvider>(p->remote_timestamp, action)};
  }
  if (auto* t = std::get_if<StreamConnectorSelector::Tcp>(&selector.way)) {
    if (t->tunnel->remote().addr().port() == 0) {
      auto action = stack_of(*stream)->stream_builders().accept_reverse_tcp_stream(stream, t->tunnel->local(),
                                                                                  t->tunnel->remote());
      return {Reverse{t->remote_timestamp, action, t->tunnel->local()},
              std::make_unique<ReverseProvider>(t->remote_timestamp, action, t->tunnel->local())};
    }
    return {Tcp{t->remote_timestamp, t->tunnel}, std::make_unique<TcpProvider>(t->remote_timestamp, t->tunnel)};
  }
  auto& b = std::get<StreamConnectorSelector::Builder>(selector.way);
  return {Builder{b.builder}, std::make_unique<BuilderProvider>(b.builder)};
}

std::vector<vesk_base::Endpoint> reverse_endpoints(const std::vector<TcpListenerEndpoints>& listeners,
                                                   const vesk_base::Endpoint& local) {
  std::vector<vesk_base::Endpoint> out;
  for (const auto& l : listeners) {
    const vesk_base::Endpoint candidate = l.outer ? *l.outer : local;
    if (candidate == local || l.local == local) out.push_back(candidate);
  }
  return out;
}

}  // namespace connector
}  // namespace vesk_wuq
