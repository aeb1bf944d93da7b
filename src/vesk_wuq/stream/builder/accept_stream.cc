/*
 * Builds the accepting side of one stream over several ways at once: packages through the tunnel,
 * TCP connections made back to the remote, TCP connections the remote made, and proxies. Each way
 * holds its answer until the application calls confirm(), which stores that answer once and wakes
 * the waiters. A way that completes asks the stream to establish, and the stream container settles
 * which one wins. When the stream leaves connecting, waiters still pending are woken with null and
 * the resend alarm stops. mutex_ guards the shared state and is released before waiters or network
 * sends run.
 */
#include "vesk_wuq/stream/builder/accept_stream.h"

#include "vesk_base/base/log.h"
#include "vesk_wuq/protocol/udp_types.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/tunnel/builder/accept_tunnel.h"
#include "vesk_wuq/tunnel/container.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::builder::accept_stream";

ZarvyError not_connecting() { return ZarvyError(ZarvyErrorCode::ErrorState, "stream not connecting"); }
// The most endpoints a reverse connect request gets connections to.
constexpr size_t kMaxReverseEndpoints = 8;
}  // namespace

std::shared_ptr<StreamAcceptBuilder> StreamAcceptBuilder::create(const std::shared_ptr<StreamContainer>& stream,
                                                                 const std::shared_ptr<TunnelContainer>& tunnel,
                                                                 std::shared_ptr<StreamTcpIo> io,
                                                                 std::weak_ptr<TunnelBuilderStack> calls) {
  return std::make_shared<StreamAcceptBuilder>(Private{}, stream, tunnel, std::move(io), std::move(calls));
}

// The session id and the display text are copied from the stream here, so later checks and log
// lines need no lock on the weak stream pointer.
StreamAcceptBuilder::StreamAcceptBuilder(Private, const std::shared_ptr<StreamContainer>& stream,
                                         const std::shared_ptr<TunnelContainer>& tunnel,
                                         std::shared_ptr<StreamTcpIo> io, std::weak_ptr<TunnelBuilderStack> calls)
    : stream_(stream),
      tunnel_(tunnel),
      io_(std::move(io)),
      calls_(std::move(calls)),
      sequence_(stream->sequence()),
      local_id_(stream->local_id()),
      display_("AcceptStreamBuilder{stream:" + stream->to_string() + "}") {}

// Subscribes to the stream's outcome, once however often it is called. The entry points call it
// because the constructor cannot: weak_from_this() works only after a shared_ptr owns the builder.
// A stream already gone counts as closed.
void StreamAcceptBuilder::follow_stream() {
  if (following_.exchange(true)) return;
  auto stream = stream_.lock();
  if (!stream) return on_stream_left_connecting(false);
  std::weak_ptr<StreamAcceptBuilder> weak = weak_from_this();
  stream->wait_establish([weak](ZarvyResult<void> r) {
    if (auto self = weak.lock()) self->on_stream_left_connecting(r.has_value());
  });
}

// The one way out of connecting; a second call stops at the connecting_ test. Everything to be
// released or woken is moved out under the lock and dealt with after it.
void StreamAcceptBuilder::on_stream_left_connecting(bool established) {
  std::vector<ConfirmWaiter> wake;
  std::shared_ptr<ProxyAttempt> proxy;
  {
    std::lock_guard lock(mutex_);
    if (!connecting_) return;
    connecting_ = false;
    // Swapped into a local declared outside the locked block, so if this was the last reference
    // the attempt is destroyed with the mutex free.
    proxy.swap(proxy_);
    if (established) {
      VESK_LOG_INFO(kTarget, "{} Connecting => Establish", display_);
    } else {
      VESK_LOG_ERROR(kTarget, "{} Connecting => Closed", display_);
    }
    wake.swap(confirm_waiters_);
    // Cancelling alone would not end the resend loop, since a resend may be under way.
    // resend_syn_ack therefore checks connecting_ again before it sets the alarm.
    if (resend_alarm_) resend_alarm_->cancel();
  }
  cell_.set(established ? TunnelBuilderState::Establish : TunnelBuilderState::Closed);
  // Whoever still waits here never saw a confirm. Null tells them to give up, or, for a connection
  // made for a call, to hand it to its tunnel.
  for (auto& w : wake) w(nullptr);
}

TunnelBuilderState StreamAcceptBuilder::state() const { return cell_.get(); }

void StreamAcceptBuilder::wait_establish(EstablishCallback done) {
  // Must be in place for the wait to end, because the cell is set only from the stream's outcome.
  follow_stream();
  cell_.wait_establish(std::move(done));
}

ZarvyResult<OnPackageResult> StreamAcceptBuilder::on_package(const protocol::AckProxy& package, const DeviceId& proxy) {
  // The attempt is copied out while locked and used unlocked. It stays null once the stream has
  // left connecting.
  std::shared_ptr<ProxyAttempt> p;
  {
    std::lock_guard lock(mutex_);
    if (connecting_) p = proxy_;
  }
  return tunnel_internal::to_proxy(p, package, proxy, display_, kTarget);
}

ZarvyResult<protocol::PackageBox> StreamAcceptBuilder::called_box(const protocol::PackageBox& caller_box,
                                                                  const Device& local,
                                                                  const protocol::SessionData& syn_ack) {
  // One box answers both layers: the tunnel's part comes from AcceptTunnelBuilder and the stream's
  // SYN-ACK is added behind it. An error from the first step is returned as it is.
  VESK_TRY(protocol::PackageBox box, AcceptTunnelBuilder::syn_box(caller_box, local));
  box.push(syn_ack);
  return box;
}

// Handles a call relayed by a super node. Success means only that the attempts have started; their
// results reach the stream later through callbacks.
ZarvyResult<void> StreamAcceptBuilder::on_called(const protocol::SnCalled& called,
                                                 const protocol::PackageBox& caller_box) {
  follow_stream();
  const protocol::DynamicPackage* first = udp::routing_package(caller_box);
  const auto* syn = first ? first->get_if<protocol::SynTunnel>() : nullptr;
  // The stream's SYN must directly follow the SynTunnel. Without an Exchange they sit at 0 and 1,
  // so the box needs at least two packages; with one they sit at 1 and 2, and it needs three.
  const size_t syn_index = caller_box.has_exchange() ? 1 : 0;
  const auto* session = caller_box.packages.size() > syn_index + 1
                            ? caller_box.packages[syn_index + 1].get_if<protocol::SessionData>()
                            : nullptr;
  // Later code relies on these checks: the endpoint loop reads connect_info() without testing it,
  // and answer_call takes the SynTunnel from the same box with as<>().
  if (!syn || !syn->from_device_desc.connect_info() || !session || !session->syn_info) {
    return ZarvyError(ZarvyErrorCode::InvalidInput, "called box without a SynTunnel and a stream's SYN");
  }
  // Tested before anything is started, so a stack that cannot answer calls opens no connections
  // either.
  if (calls_.expired()) return ZarvyError(ZarvyErrorCode::NotSupport, "no call answering in this stack");
  VESK_LOG_INFO(kTarget, "{} build with active pn {}", display_, tunnel_internal::ids_text(called.active_pn_list));
  const Device& caller = syn->from_device_desc;
  const uint64_t timestamp = caller.body->update_time;
  const IncreaseId remote_session = session->syn_info->from_session_id;
  // The TCP ways start before the application answers; each waits for it on its own.
  if (io_) {
    // Counts only the endpoints that pass the filter. With three UDP endpoints followed by ten
    // unicast TCP ones, the UDP ones cost nothing and the first eight TCP ones are tried.
    size_t tried = 0;
    for (const Endpoint& ep : caller.connect_info()->endpoints) {
      if (tried == kMaxReverseEndpoints) break;
      if (!ep.is_tcp() || !unicast_endpoint(ep)) continue;
      ++tried;
      reverse_connect(ep, caller, caller_box.key, timestamp, remote_session, true);
    }
  }
  std::weak_ptr<StreamAcceptBuilder> weak = weak_from_this();
  // The box and the proxy list are copied, since the confirm may come long after the references
  // passed to on_called have ended.
  wait_confirm([weak, box = caller_box, pn = called.active_pn_list](std::shared_ptr<const ConfirmSynAck> confirmed) {
    auto self = weak.lock();
    if (self && confirmed) self->answer_call(box, pn, confirmed->syn_ack);
  });
  return {};
}

// Runs once the application has confirmed: it greets the caller over UDP and then tries the
// proxies, both with the same box. The weak pointers are locked afresh because the stack or the
// tunnel may have gone during the wait.
void StreamAcceptBuilder::answer_call(const protocol::PackageBox& caller_box,
                                      const std::vector<DeviceId>& active_pn_list,
                                      const protocol::SessionData& syn_ack) {
  auto s = calls_.lock();
  auto container = tunnel_.lock();
  if (!s || !container) return;
  auto answer = called_box(caller_box, s->announce_device(), syn_ack);
  if (!answer) {
    VESK_LOG_ERROR(kTarget, "{} build failed, err={}", display_, answer.error().to_string());
    return;
  }
  auto box = std::make_shared<const protocol::PackageBox>(std::move(*answer));
  VESK_LOG_INFO(kTarget, "{} build with key {}", display_, box->key.to_string());
  const Device& caller = udp::routing_package(caller_box)->as<protocol::SynTunnel>().from_device_desc;
  // IPv6 interfaces too: the caller's endpoints of either version may be the way back.
  tunnel_internal::LazyFirstBox made(box);
  (void)tunnel_internal::greet_pairs(
      *container, *s, caller, made, [](const Endpoint& ep) { return ep.is_udp(); }, false);

  std::shared_ptr<ProxyAttempt> proxy;
  {
    // Checking connecting_ and storing proxy_ under one lock leaves no gap: either
    // on_stream_left_connecting finds the new attempt and takes it, or this code sees the stream
    // has ended and makes none.
    std::lock_guard lock(mutex_);
    if (!connecting_) {
      VESK_LOG_DEBUG(kTarget, "{} ignore proxy build for not connecting", display_);
      return;
    }
    ProxyAttemptFactory* factory = s->proxy_attempts();
    if (!factory) {
      VESK_LOG_DEBUG(kTarget, "{} no proxy builder in this stack, proxies skipped", display_);
      return;
    }
    // An attempt left by an earlier call is used again instead of being replaced, so on_package
    // keeps routing to the same one.
    if (!proxy_) {
      proxy_ = factory->create(container, device_timestamp(caller), box);
      VESK_LOG_DEBUG(kTarget, "{} create proxy buidler", display_);
    }
    proxy = proxy_;
  }
  tunnel_internal::syn_in_turn(std::move(proxy), tunnel_internal::called_proxies(active_pn_list, *s), [] {});
}

// Takes the application's answer, once. The error ErrorState covers both a stream that is no
// longer connecting and a second confirm, and in the latter case the first answer stays in force.
void StreamAcceptBuilder::confirm(Bytes answer, std::function<void(ZarvyResult<void>)> done) {
  follow_stream();
  VESK_LOG_INFO(kTarget, "{} confirm answer_len={}", display_, answer.size());
  auto stream = stream_.lock();
  if (!stream) return done(not_connecting());
  // The order matters: the session data reads the answer first, and the TCP form then moves it
  // away.
  auto syn_ack = stream->syn_ack_session_data(answer);
  auto tcp_ack = stream->ack_tcp_stream(std::move(answer));
  if (!syn_ack || !tcp_ack) return done(not_connecting());
  std::vector<ConfirmWaiter> wake;
  std::shared_ptr<const ConfirmSynAck> confirmed;
  std::optional<ZarvyError> refused;
  {
    std::lock_guard lock(mutex_);
    if (!connecting_) {
      refused = not_connecting();
    } else if (confirmed_) {
      refused = ZarvyError(ZarvyErrorCode::ErrorState, "stream has confirmed");
    } else {
      // Stored as a shared const object, so the waiters can read it without the mutex.
      confirmed_ = std::make_shared<const ConfirmSynAck>(ConfirmSynAck{std::move(*syn_ack), std::move(*tcp_ack)});
      confirmed = confirmed_;
      // Taken in the same locked step that sets confirmed_. A waiter is thus either in this list
      // or finds confirmed_ set in wait_confirm, and none is missed or woken twice.
      wake.swap(confirm_waiters_);
    }
  }
  if (refused) {
    VESK_LOG_INFO(kTarget, "{} ignore confirm for {}", display_, refused->to_string());
    return done(*refused);
  }
  VESK_LOG_INFO(kTarget, "{} unconfirmed => Confirmed", display_);
  // Must run unlocked: the resend waiter locks mutex_ again. The waiters are called before done,
  // so the answer is already on its way out when the application hears of success.
  for (auto& w : wake) w(confirmed);
  done({});
}

// Queues the waiter only while the stream is connecting and unconfirmed. Otherwise it runs at once
// in the caller, with the answer if confirmed or with null if the stream has ended, so callers
// must not hold mutex_.
void StreamAcceptBuilder::wait_confirm(ConfirmWaiter done) {
  std::shared_ptr<const ConfirmSynAck> now;
  {
    std::lock_guard lock(mutex_);
    if (connecting_ && !confirmed_) {
      confirm_waiters_.push_back(std::move(done));
      return;
    }
    if (connecting_) now = confirmed_;
  }
  done(std::move(now));
}

// Sorts session data three ways: a SYN opens the package way or is answered again, a SYN-ACK is
// swallowed, and other data may establish the stream. It reports Handled in each case, even when
// the package is ignored.
ZarvyResult<OnPackageResult> StreamAcceptBuilder::on_session_data(const protocol::SessionData& package) {
  follow_stream();
  const bool ack = (package.flags & protocol::SessionData::kAck) != 0;
  if (package.syn_info && !ack) {
    if (!open_package_stream(package.session_id)) return OnPackageResult::Handled;
    std::shared_ptr<const ConfirmSynAck> confirmed;
    {
      std::lock_guard lock(mutex_);
      confirmed = confirmed_;
    }
    if (!confirmed) {
      // The SYN is not lost here: open_package_stream has left a waiter that sends the SYN-ACK as
      // soon as the application confirms.
      VESK_LOG_DEBUG(kTarget, "{} ingore syn session data for not confirmed", display_);
      return OnPackageResult::Handled;
    }
    VESK_LOG_DEBUG(kTarget, "{} send session data with ack", display_);
    // A repeated SYN suggests that the SYN-ACK did not arrive, so it is answered now and not at
    // the next alarm.
    send_syn_ack(confirmed->syn_ack);
    return OnPackageResult::Handled;
  }
  if (package.syn_info) return OnPackageResult::Handled;  // a SYN-ACK is never ours to take here

  // The remote's first package after our SYN-ACK. It establishes the stream only once the
  // application's answer went out and only when it names this stream: data that slipped in
  // before the confirm must not open a stream the application has not accepted.
  std::optional<IncreaseId> remote;
  bool confirmed = false;
  {
    // Read in one locked step so that the three facts belong to the same moment.
    std::lock_guard lock(mutex_);
    remote = package_remote_;
    confirmed = confirmed_ != nullptr && connecting_;
  }
  // With local_id_ 7, a package with session id 7 is ours if its target id is absent or also 7. A
  // target of 9 makes it another stream's.
  const bool ours = package.session_id == local_id_ && (!package.to_session_id || *package.to_session_id == local_id_);
  if (!remote || !confirmed || !ours) {
    VESK_LOG_DEBUG(kTarget, "{} ignore {} before the answer was confirmed or for another stream", display_,
                   package.to_string());
    return OnPackageResult::Handled;
  }
  auto stream = stream_.lock();
  if (!stream) return OnPackageResult::Handled;
  // The container decides which of several such packages establishes it.
  stream->establish_with(StreamProviderSelector::package(*remote, package.clone_without_data()), [](ZarvyResult<void>) {});
  return OnPackageResult::Handled;
}

// Sets up the package way at the first SYN. Returns false when the stream, its stack or the tunnel
// is gone or the stream has left connecting, and true when the way is open, whether made now or
// earlier.
bool StreamAcceptBuilder::open_package_stream(IncreaseId remote_session_id) {
  auto stream = stream_.lock();
  auto stack = stream ? stream->stack() : nullptr;
  auto tunnel = tunnel_.lock();
  if (!stack || !tunnel) return false;
  std::weak_ptr<StreamAcceptBuilder> weak = weak_from_this();
  {
    std::lock_guard lock(mutex_);
    if (!connecting_) return false;
    // Later SYNs stop here, so there is one alarm and one waiter, and the remote id of the first
    // SYN is kept.
    if (package_remote_) return true;
    package_remote_ = remote_session_id;
    resend_interval_ = tunnel->config().syn_udp_interval;
    clock_ = &stack->alarms().clock();
    // Created but not set. resend_syn_ack arms it for the first time after the confirm, so nothing
    // is sent before the application answers.
    resend_alarm_ = stack->alarms().create_alarm([weak] {
      if (auto self = weak.lock()) self->resend_syn_ack();
    });
  }
  // The resend loop starts with the confirm: the first SYN-ACK leaves the moment it is there.
  wait_confirm([weak](std::shared_ptr<const ConfirmSynAck> confirmed) {
    if (auto self = weak.lock()) self->on_confirmed_resend(std::move(confirmed));
  });
  return true;
}

void StreamAcceptBuilder::on_confirmed_resend(std::shared_ptr<const ConfirmSynAck> confirmed) {
  // Null means the stream ended unconfirmed, so the loop never starts.
  if (!confirmed) return;
  resend_syn_ack();
}

// Sends and then arms the alarm that calls it again. With an interval of 200 ms, the SYN-ACK
// leaves at about 0, 200 and 400 ms after the confirm, until the stream leaves connecting.
void StreamAcceptBuilder::resend_syn_ack() {
  std::shared_ptr<const ConfirmSynAck> confirmed;
  {
    std::lock_guard lock(mutex_);
    if (!connecting_ || !confirmed_) return;
    confirmed = confirmed_;
  }
  auto stream = stream_.lock();
  if (!stream || !stream->is_connecting()) return;
  send_syn_ack(confirmed->syn_ack);
  // The mutex was free during the send, so the stream may have ended meanwhile. Without the second
  // check this would set the alarm again after on_stream_left_connecting had cancelled it.
  std::lock_guard lock(mutex_);
  if (connecting_ && resend_alarm_) resend_alarm_->set(clock_->now() + resend_interval_);
}

void StreamAcceptBuilder::send_syn_ack(const protocol::SessionData& syn_ack) {
  auto tunnel = tunnel_.lock();
  if (!tunnel) return;
  // Raised before the send, so it counts attempts, including those the tunnel fails to send.
  ++syn_ack_sent_;
  std::vector<protocol::DynamicPackage> packages;
  packages.emplace_back(syn_ack);
  // A lost SYN-ACK is made good by the resend loop or the remote's next SYN.
  (void)tunnel->send_packages(std::move(packages));
}

// The remote asks this device to connect to it over TCP. The request is checked and claimed first,
// then a key is found and a connection is started to each accepted endpoint.
ZarvyResult<OnPackageResult> StreamAcceptBuilder::on_tcp_syn_connection(const protocol::TcpSynConnection& package) {
  follow_stream();
  VESK_LOG_INFO(kTarget, "{} got reverse connect request {}", display_, package.to_string());
  auto container = tunnel_.lock();
  const Keystore* keystore = container ? container->tcp_keystore() : nullptr;
  std::optional<ZarvyError> refused;
  // Endpoints from the network: only TCP ones naming one host, and no more than a handful, so a
  // request cannot make this device connect anywhere it likes or a hundred times over.
  std::vector<Endpoint> targets;
  for (const Endpoint& ep : package.reverse_endpoint.value_or(std::vector<Endpoint>{})) {
    if (targets.size() == kMaxReverseEndpoints) break;
    if (ep.is_tcp() && unicast_endpoint(ep)) targets.push_back(ep);
  }
  if (!io_ || !container || !keystore) {
    refused = ZarvyError(ZarvyErrorCode::NotSupport, "tcp stream not supported");
  } else if (!package.from_device_desc.body) {
    // The update time is read from the body further down, so a device without one is refused here.
    refused = ZarvyError(ZarvyErrorCode::InvalidInput, "reverse connect request device without body");
  } else if (targets.empty()) {
    refused = ZarvyError(ZarvyErrorCode::InvalidInput, "no reverse endpoint to connect");
  } else {
    std::lock_guard lock(mutex_);
    if (!connecting_) {
      refused = ZarvyError(ZarvyErrorCode::ErrorState, "not connecting");
    } else if (reverse_connecting_) {
      refused = ZarvyError(ZarvyErrorCode::ErrorState, "reverse connecting");
    } else {
      // Claimed under the lock, so of two requests arriving together only one goes on. This code
      // does not clear the flag afterwards, so later requests are refused even if the first one's
      // connections fail.
      reverse_connecting_ = true;
    }
  }
  if (refused) {
    VESK_LOG_INFO(kTarget, "{} ignore reverse connect request for {}", display_, refused->to_string());
    return *refused;
  }
  // This request brings no box key, unlike a call, so a key already kept for the remote is used.
  // Failing that, one is created from the remote's description alone.
  std::optional<MixAesKey> key;
  if (auto found = keystore->get_key_by_remote(container->remote_id(), true)) {
    key = found->key;
  } else {
    Device remote;
    remote.desc = container->remote_desc();
    auto made = keystore->create_key(remote, false);
    if (!made) return made.error();
    key = made->key;
  }
  const uint64_t timestamp = package.from_device_desc.body->update_time;
  // The attempts do not wait for one another. Should several succeed, the stream container decides
  // between them.
  for (const Endpoint& ep : targets) {
    VESK_LOG_INFO(kTarget, "{} will reverse connect to {}", display_, ep.to_string());
    reverse_connect(ep, package.from_device_desc, *key, timestamp, package.from_session_id);
  }
  return OnPackageResult::Handled;
}

// Goes in three asynchronous steps: open the connection, wait for the application's answer, then
// send that answer and read the remote's reply. The callbacks hold the builder weakly, so a
// released builder ends the chain at the next step.
void StreamAcceptBuilder::reverse_connect(Endpoint remote, vesk_base::Device device, MixAesKey key,
                                          uint64_t timestamp, IncreaseId remote_session, bool called) {
  auto container = tunnel_.lock();
  if (!container) return;
  // reverse_answered forms the pair in the same way, which is how it finds the tunnel that belongs
  // to this connection.
  const EndpointPair pair(Endpoint::default_tcp(remote), remote);
  std::shared_ptr<tcp::Tunnel> tunnel;
  // A call also serves the tunnel itself, so its tunnel is made before the connection. It can then
  // take over a connection whose stream is not accepted. For a plain request the pointer stays
  // null.
  if (called) {
    auto created = container->create_tunnel(pair, ProxyType::none());
    tunnel = created ? created->first.as<tcp::Tunnel>() : nullptr;
    if (!tunnel) {
      VESK_LOG_DEBUG(kTarget, "{} reverse tcp stream to {} {} connect tcp interface failed for {}", display_,
                     container->remote_id().to_string(), remote.to_string(),
                     created ? "not a tcp tunnel" : created.error().to_string());
      return;
    }
    VESK_LOG_DEBUG(kTarget, "{} reverse tcp stream to {} {} connect tcp interface", display_,
                   container->remote_id().to_string(), remote.to_string());
  }
  std::weak_ptr<StreamAcceptBuilder> weak = weak_from_this();
  // Read now because the later callbacks do not hold the container.
  const Duration confirm_timeout = container->config().tcp_confirm_timeout;
  io_->open(remote, std::move(device), key, container->config().tcp_connect_timeout,
            [weak, remote, timestamp, remote_session, confirm_timeout,
             tunnel](ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>> opened) {
              auto self = weak.lock();
              if (!self) return;
              // A failed open takes the same path as a failed confirm, so marking the tunnel dead
              // is handled in one place.
              if (!opened) return self->reverse_answered(remote, opened.error(), timestamp, remote_session);
              auto connection = std::move(*opened);
              // Nothing goes on the connection before the application's answer.
              self->wait_confirm([weak, connection, remote, timestamp, remote_session, confirm_timeout,
                                  tunnel](std::shared_ptr<const ConfirmSynAck> confirmed) {
                auto self = weak.lock();
                if (self && !confirmed && tunnel) {
                  // The stream was not accepted, but the connection still serves the tunnels.
                  VESK_LOG_DEBUG(kTarget, "{} reverse tcp stream to {} wait confirm failed for {}", self->display_,
                                 remote.to_string(), not_connecting().to_string());
                  (void)tunnel->connect_with_interface(connection);
                  return;
                }
                // Without a tunnel to take it, the connection is let go here unused, together with
                // the closure that held it.
                if (!self || !confirmed) return;
                std::vector<protocol::DynamicPackage> first;
                first.emplace_back(confirmed->tcp_ack);
                self->io_->confirm_connect(connection, std::move(first), confirm_timeout,
                                           [weak, remote, timestamp, remote_session](ZarvyResult<StreamSocket> r) {
                                             if (auto self = weak.lock())
                                               self->reverse_answered(remote, std::move(r), timestamp, remote_session);
                                           });
              });
            });
}

// Settles one reverse connection. Result 0 establishes the stream, 1 is a refusal that leaves the
// tunnel usable, and anything above 1, a missing answer or an error marks the tunnel dead. A
// failure ends only this attempt and is logged; the stream goes on with its other ways.
void StreamAcceptBuilder::reverse_answered(const Endpoint& remote, ZarvyResult<StreamSocket> r, uint64_t timestamp,
                                           IncreaseId remote_session) {
  auto container = tunnel_.lock();
  auto stream = stream_.lock();
  if (!container || !stream) return;
  const EndpointPair pair(Endpoint::default_tcp(remote), remote);
  auto kill = [&] {
    // Looks the tunnel up without creating it, so a connection that never had one leaves nothing
    // behind.
    if (auto t = container->tunnel_of(pair)) (*t)->mark_dead((*t)->state());
  };
  auto failed = [&](const ZarvyError& e) {
    VESK_LOG_INFO(kTarget, "{} reverse connect to {} failed for {}", display_, remote.to_string(), e.to_string());
  };
  if (!r) {
    kill();
    return failed(r.error());
  }
  // The pointer refers to the answer held in r, so r may be moved away only after the last read of
  // ack.
  const protocol::TcpAckAckConnection* ack =
      r->answer ? stream_internal::single_answer<protocol::TcpAckAckConnection>(*r->answer) : nullptr;
  if (!ack) {
    kill();
    return failed(ZarvyError(ZarvyErrorCode::InvalidData, "invalid response"));
  }
  auto created = container->create_tunnel(pair, ProxyType::none());
  if (!created) return failed(created.error());
  auto tcp_tunnel = created->first.as<tcp::Tunnel>();
  // An answer that is neither acceptance nor refusal kills the tunnel before it is taken as alive.
  if (ack->result > 1) {
    if (tcp_tunnel) tcp_tunnel->mark_dead(tcp_tunnel->state());
    return failed(ZarvyError(ZarvyErrorCode::InvalidData, "invalid response"));
  }
  // Runs before the refusal is looked at: a remote that rejects the stream has still answered over
  // this connection, so the tunnel counts as reachable.
  if (tcp_tunnel) (void)tcp_tunnel->pre_active(timestamp);
  if (ack->result == 1) return failed(ZarvyError(ZarvyErrorCode::Reject, "remote rejected"));
  stream->establish_with(tcp_selector(std::move(*r), remote_session, std::nullopt), [](ZarvyResult<void>) {});
}

// The other direction: the remote has connected to us and its SYN came on that connection. Handled
// means the connection has been taken to wait, not that the stream is open.
ZarvyResult<OnPackageResult> StreamAcceptBuilder::on_tcp_syn_connection(const protocol::TcpSynConnection& package,
                                                                        AcceptInterfacePtr interface) {
  follow_stream();
  if (!interface) return ZarvyError(ZarvyErrorCode::InvalidParam, "no accepted connection");
  if (!io_) return ZarvyError(ZarvyErrorCode::NotSupport, "tcp stream not supported");
  // The answer waits for the application; the connection is held unanswered until then, and
  // dropped unanswered when the stream ends first.
  std::weak_ptr<StreamAcceptBuilder> weak = weak_from_this();
  // Copied out because the package is only a reference and the answer comes later.
  const IncreaseId remote = package.from_session_id;
  // The closure holds the connection strongly, so it stays open while waiting, but holds the
  // builder weakly.
  wait_confirm([weak, interface, remote](std::shared_ptr<const ConfirmSynAck> confirmed) {
    auto self = weak.lock();
    if (!self || !confirmed) return;
    std::vector<protocol::DynamicPackage> answer;
    answer.emplace_back(confirmed->tcp_ack);
    self->io_->confirm_accept(interface, std::move(answer), [weak, remote](ZarvyResult<StreamSocket> r) {
      auto self = weak.lock();
      auto stream = self ? self->stream_.lock() : nullptr;
      if (!stream) return;
      // Stricter than a failed reverse connect, which is only logged: here the failure cancels the
      // whole connecting stream.
      if (!r) {
        (void)stream->cancel_connecting_with(r.error());
        return;
      }
      stream->establish_with(tcp_selector(std::move(*r), remote, std::nullopt), [](ZarvyResult<void>) {});
    });
  });
  return OnPackageResult::Handled;
}

}  // namespace vesk_wuq
