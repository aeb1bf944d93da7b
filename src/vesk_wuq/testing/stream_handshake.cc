/*
 * Carries a stream's handshake over a tunnel that already exists, in two messages. The connect
 * action sends the SYN in begin and waits in Connecting1; the accept builder sends the SYN-ACK in
 * confirm and then establishes its stream. The arriving SYN-ACK moves the connect action to
 * PreEstablish, after which continue_connect may run. Both ends finish with a package selector
 * that names the other side's session id.
 */
#include "vesk_wuq/testing/stream_handshake.h"

#include <mutex>
#include <optional>
#include <vector>

#include "vesk_wuq/stream/container.h"

namespace vesk_wuq::testing {

namespace {

// The package way's connect action: one SYN, then the SYN-ACK moves it to PreEstablish.
class FakeConnectPackage final : public ConnectPackageStream {
 public:
  FakeConnectPackage(std::shared_ptr<StreamContainer> stream, std::shared_ptr<std::atomic<size_t>> sent)
      : stream_(std::move(stream)), sent_(std::move(sent)) {}

  // The count rises before the send and the send's result is not looked at, so syn_sent counts
  // attempts. With no SYN or no tunnel nothing is counted and the state stays Connecting1.
  void begin() override {
    auto syn = stream_->syn_session_data();
    auto tunnel = stream_->tunnel();
    if (!syn || !tunnel) return;
    (*sent_)++;
    (void)tunnel->send_package(protocol::DynamicPackage(std::move(*syn)), false);
  }
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& p) override {
    std::vector<std::function<void(ConnectStreamState)>> wake;
    {
      std::lock_guard lock(mu_);
      // The first session data wins: a repeated SYN-ACK finds PreEstablish and is swallowed as
      // Handled, so syn_ack_ is not replaced and no waiter is called twice.
      if (state_ != ConnectStreamState::Connecting1) return OnPackageResult::Handled;
      syn_ack_ = p;
      state_ = ConnectStreamState::PreEstablish;
      // Waiters are taken out under the lock but called after it is released, because a waiter may
      // go straight on to continue_connect, which locks mu_ again; std::mutex is not recursive.
      wake.swap(waiters_);
    }
    for (auto& w : wake) w(ConnectStreamState::PreEstablish);
    return OnPackageResult::Handled;
  }
  void wait_pre_establish(std::function<void(ConnectStreamState)> done) override {
    ConnectStreamState s;
    {
      std::lock_guard lock(mu_);
      // The state check and the queuing share one lock, so a SYN-ACK cannot slip in between and
      // leave this waiter behind. Once the state has moved on, done runs at once on the calling
      // thread.
      if (state_ == ConnectStreamState::Connecting1) {
        waiters_.push_back(std::move(done));
        return;
      }
      s = state_;
    }
    done(s);
  }
  // Precondition: PreEstablish was reached, so syn_ack_ is set, and the SYN-ACK carries syn_info.
  void continue_connect(SelectorCallback done) override {
    protocol::SessionData syn_ack;
    {
      std::lock_guard lock(mu_);
      syn_ack = *syn_ack_;
    }
    // Read out first, since the next line moves syn_ack into the selector.
    IncreaseId remote = syn_ack.syn_info->from_session_id;
    done(StreamProviderSelector::package(remote, std::move(syn_ack)));
  }

 private:
  std::shared_ptr<StreamContainer> stream_;
  std::shared_ptr<std::atomic<size_t>> sent_;
  std::mutex mu_;
  ConnectStreamState state_ = ConnectStreamState::Connecting1;
  std::optional<protocol::SessionData> syn_ack_;
  std::vector<std::function<void(ConnectStreamState)>> waiters_;
};

// The accepting side: confirm sends the SYN-ACK with the answer and establishes.
class FakeAccept final : public AcceptStreamBuilder, public std::enable_shared_from_this<FakeAccept> {
 public:
  explicit FakeAccept(std::weak_ptr<StreamContainer> stream) : stream_(std::move(stream)) {}
  ZarvyResult<OnPackageResult> on_package(const protocol::AckProxy&, const DeviceId&) override {
    return OnPackageResult::Continue;
  }
  TempSeq sequence() const override {
    auto s = stream_.lock();
    return s ? s->sequence() : TempSeq();
  }
  TunnelBuilderState state() const override { return cell_.get(); }
  void wait_establish(EstablishCallback done) override { cell_.wait_establish(std::move(done)); }

  void confirm(Bytes answer, std::function<void(ZarvyResult<void>)> done) override {
    auto s = stream_.lock();
    if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stream gone"));
    auto syn_ack = s->syn_ack_session_data(std::move(answer));
    auto tunnel = s->tunnel();
    if (!syn_ack || !tunnel) return done(ZarvyError(ZarvyErrorCode::ErrorState, "confirm on error state"));
    // Taken before syn_ack is moved into the package. The id the SYN-ACK is addressed to is the
    // connecting side's, which is the remote id of the stream established here.
    IncreaseId remote = *syn_ack->to_session_id;
    if (auto r = tunnel->send_package(protocol::DynamicPackage(std::move(*syn_ack)), false); !r)
      return done(r.error());
    // Establishing follows a successful send. This side has no SYN-ACK to pass on, hence nullopt;
    // self keeps the builder alive until the callback has set cell_, which happens before done
    // runs.
    s->establish_with(StreamProviderSelector::package(remote, std::nullopt), [self = shared_from_this(), done](ZarvyResult<void> r) {
      self->cell_.set(r ? TunnelBuilderState::Establish : TunnelBuilderState::Closed);
      done(std::move(r));
    });
  }
  // Data before the answer went out: the remote resends.
  ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData&) override {
    return OnPackageResult::Handled;
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no tcp handshake here");
  }
  ZarvyResult<OnPackageResult> on_tcp_syn_connection(const protocol::TcpSynConnection&, AcceptInterfacePtr) override {
    return ZarvyError(ZarvyErrorCode::NotSupport, "no tcp handshake here");
  }

 private:
  // Weak, so the builder does not keep its stream alive; sequence and confirm lock it anew and
  // handle a stream that is gone.
  std::weak_ptr<StreamContainer> stream_;
  BuilderStateCell cell_;
};

}  // namespace

std::shared_ptr<ConnectStreamBuilder> PackageHandshakes::connect_stream_builder(
    const BuildTunnelParams&, const std::shared_ptr<StreamContainer>&, const std::shared_ptr<TunnelContainer>&) {
  // Counted although nothing is built, so a test can see whether the stream tried the connect
  // builder way.
  builders_asked_++;
  return nullptr;
}

std::shared_ptr<AcceptStreamBuilder> PackageHandshakes::accept_stream_builder(
    const std::shared_ptr<StreamContainer>& stream, const std::shared_ptr<TunnelContainer>&) {
  return std::make_shared<FakeAccept>(stream);
}

std::shared_ptr<ConnectPackageStream> PackageHandshakes::connect_package_stream(
    const std::shared_ptr<StreamContainer>& stream) {
  // The counter is shared by pointer: the actions of one factory add to the same number, and an
  // action that outlives the factory still has a valid counter.
  return std::make_shared<FakeConnectPackage>(stream, syn_sent_);
}

std::shared_ptr<ConnectTcpStream> PackageHandshakes::connect_tcp_stream(const std::shared_ptr<StreamContainer>&,
                                                                        const DynamicTunnel&) {
  return nullptr;
}

std::shared_ptr<AcceptReverseTcpStream> PackageHandshakes::accept_reverse_tcp_stream(
    const std::shared_ptr<StreamContainer>&, const vesk_base::Endpoint&, const vesk_base::Endpoint&) {
  return nullptr;
}

}  // namespace vesk_wuq::testing
