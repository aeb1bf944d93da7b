/*
 * Two state machines here each try to put a stream on a TCP connection of its own and finish by
 * passing a TCP selector to the driver's callback. The connecting one opens the socket itself and
 * sends the stream's first package; the reverse one holds a connection the remote opened and
 * answers it. Both move from Connecting1 through PreEstablish and Connecting2 to Establish, and
 * continue_connect is accepted only in PreEstablish. Socket results and the stream's own end
 * arrive as separate callbacks, so each step rechecks state_ under mutex_, and the waiters it
 * collects are called after the lock is released.
 */
#include "vesk_wuq/stream/builder/tcp_stream.h"

#include "vesk_base/base/log.h"
#include "vesk_wuq/stream/container.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::builder::tcp_stream";

}  // namespace

// Takes the socket by value because its descriptor is moved into the selector; the caller's
// StreamSocket is spent afterwards. Of the key, just enc_key goes along. Both actions pass 0 as
// remote_id.
StreamProviderSelector tcp_selector(StreamSocket s, IncreaseId remote_id,
                                    std::optional<protocol::TcpAckConnection> ack) {
  StreamProviderSelector sel;
  sel.way = StreamProviderSelector::Tcp{std::move(s.socket), s.local, s.remote, remote_id, s.key.enc_key,
                                        std::move(ack)};
  return sel;
}

// Registers the watch before opening, because start_open returns silently when the stream has no
// container and relies on the watch to close the action. Opening can't move into the constructor:
// start_open uses weak_from_this, which works only once a shared_ptr owns the object.
std::shared_ptr<TcpStreamAction> TcpStreamAction::create(const std::shared_ptr<StreamContainer>& stream,
                                                         std::shared_ptr<tcp::Tunnel> tunnel,
                                                         std::shared_ptr<StreamTcpIo> io) {
  auto a = std::make_shared<TcpStreamAction>(Private{}, stream, std::move(tunnel), std::move(io));
  // The watch holds a weak reference, so a long-connecting stream does not keep an abandoned
  // action alive.
  std::weak_ptr<TcpStreamAction> weak = a;
  stream->wait_establish([weak](ZarvyResult<void> r) {
    if (auto self = weak.lock()) self->on_stream_left_connecting(r.has_value());
  });
  a->start_open();
  return a;
}

// display_ is built from the member tunnel_, since the parameter has been moved from by then. That
// depends on tunnel_ being declared before display_ in the class, and both stream and tunnel must
// be non-null.
TcpStreamAction::TcpStreamAction(Private, const std::shared_ptr<StreamContainer>& stream,
                                 std::shared_ptr<tcp::Tunnel> tunnel, std::shared_ptr<StreamTcpIo> io)
    : stream_(stream),
      tunnel_(std::move(tunnel)),
      io_(std::move(io)),
      display_("ConnectTcpStream{stream:" + stream->to_string() + ",local:" + tunnel_->local().to_string() +
               ",remote:" + tunnel_->remote().to_string() + "}") {}

ConnectStreamState TcpStreamAction::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The caller must hold mutex_ and must call the returned waiters only after releasing it. Waiters
// are handed out just when leaving Connecting1, because the step to PreEstablish has already taken
// them; closing from a later state returns an empty list.
std::vector<std::function<void(ConnectStreamState)>> TcpStreamAction::close_locked() {
  std::vector<std::function<void(ConnectStreamState)>> wake;
  if (state_ == ConnectStreamState::Connecting1) wake.swap(waiters_);
  state_ = ConnectStreamState::Closed;
  return wake;
}

void TcpStreamAction::start_open() {
  auto stream = stream_.lock();
  auto container = stream ? stream->tunnel() : nullptr;
  if (!container) return;  // the watch closes the action
  const Keystore* keystore = container->tcp_keystore();
  // Local failures take the same path as a failed socket open, so they too close the action, wake
  // the waiters and mark the tunnel dead. Capturing this is enough, as fail runs only before
  // start_open returns.
  auto fail = [this](ZarvyError e) { on_opened(std::move(e)); };
  if (!keystore) return fail(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
  vesk_base::Device remote = container->remote_device();
  // The key has to be made before the open call below, which moves remote away.
  auto key = keystore->create_key(remote, true);
  if (!key) return fail(key.error());
  std::weak_ptr<TcpStreamAction> weak = weak_from_this();
  io_->open(tunnel_->remote(), std::move(remote), key->key, container->config().tcp_connect_timeout,
            [weak](ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>> opened) {
              if (auto self = weak.lock()) self->on_opened(std::move(opened));
            });
}

// Handles three cases: a failure closes the action, a success in Connecting1 stores the connection
// and moves to PreEstablish, and a success in another state leaves everything as it is. In that
// last case wake stays empty and nobody is called.
void TcpStreamAction::on_opened(ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>> opened) {
  std::vector<std::function<void(ConnectStreamState)>> wake;
  ConnectStreamState now;
  if (!opened) tunnel_->mark_dead(tunnel_->state());
  {
    std::lock_guard lock(mutex_);
    if (!opened) {
      if (state_ == ConnectStreamState::Connecting1) VESK_LOG_DEBUG(kTarget, "{} Connecting1=>Closed", display_);
      connection_.reset();
      wake = close_locked();
    } else if (state_ == ConnectStreamState::Connecting1) {
      VESK_LOG_DEBUG(kTarget, "{} Connecting1=>PreEstablish", display_);
      connection_ = std::move(*opened);
      state_ = ConnectStreamState::PreEstablish;
      wake.swap(waiters_);
    }
    // A connection opened after the stream went another way is dropped, which closes it.
    now = state_;
  }
  // Called without the lock because a waiter may go straight on to continue_connect, which locks
  // mutex_ again, and std::mutex is not recursive. now was read under the lock, so waiters get the
  // state of this transition even if another thread has moved on.
  for (auto& w : wake) w(now);
}

// Runs when the stream establishes or fails. If this action carried it, state_ is already
// Establish and nothing changes; if another way won, the action closes. In Connecting2 the
// connection has already been taken out, so there is no spare, and the Closed set here makes
// on_answer turn down a late answer.
void TcpStreamAction::on_stream_left_connecting(bool established) {
  std::vector<std::function<void(ConnectStreamState)>> wake;
  std::shared_ptr<tcp::OutgoingConnection> spare;
  {
    std::lock_guard lock(mutex_);
    if (established && state_ == ConnectStreamState::Establish) return;
    spare = std::move(connection_);
    connection_.reset();
    wake = close_locked();
  }
  for (auto& w : wake) w(ConnectStreamState::Closed);
  // An open connection the stream did not take serves the tunnel instead.
  if (spare) (void)tunnel_->connect_with_interface(std::move(spare));
}

void TcpStreamAction::wait_pre_establish(std::function<void(ConnectStreamState)> done) {
  stream_internal::wait_pre_establish(mutex_, state_, waiters_, std::move(done));
}

void TcpStreamAction::continue_connect(SelectorCallback done) {
  std::shared_ptr<tcp::OutgoingConnection> connection;
  {
    std::lock_guard lock(mutex_);
    if (state_ != ConnectStreamState::PreEstablish) {
      VESK_LOG_DEBUG(kTarget, "{} continue_connect failed for err", display_);
      return done(ZarvyError(ZarvyErrorCode::ErrorState, "continue connect on tcp stream not pre establish"));
    }
    VESK_LOG_DEBUG(kTarget, "{} PreEstablish=>Connecting2", display_);
    // Taking the connection in the same locked section as the state check gives it a single owner:
    // a second continue_connect finds Connecting2 and gets ErrorState, and the watch finds no
    // spare to give to the tunnel.
    connection = std::move(connection_);
    connection_.reset();
    state_ = ConnectStreamState::Connecting2;
  }
  auto stream = stream_.lock();
  auto syn = stream ? stream->syn_tcp_stream() : std::nullopt;
  auto container = stream ? stream->tunnel() : nullptr;
  if (!syn || !container) {
    return done(ZarvyError(ZarvyErrorCode::ErrorState, "continue connect on stream not connecting"));
  }
  std::vector<protocol::DynamicPackage> first;
  first.emplace_back(std::move(*syn));
  // A strong reference this time, unlike during opening: the action must live until the answer
  // arrives, since done is reached through it.
  auto self = shared_from_this();
  io_->confirm_connect(std::move(connection), std::move(first), container->config().tcp_confirm_timeout,
                       [self, done = std::move(done)](ZarvyResult<StreamSocket> answer) mutable {
                         self->on_answer(std::move(answer), std::move(done));
                       });
}

// Checks go from the outside in: socket error, shape of the answer box, the remote's result, and
// last whether the action is still in Connecting2. The first three failures close the action.
void TcpStreamAction::on_answer(ZarvyResult<StreamSocket> answer, SelectorCallback done) {
  auto close = [this] {
    std::lock_guard lock(mutex_);
    (void)close_locked();
  };
  if (!answer) {
    close();
    return done(std::move(answer).error());
  }
  // The pointer refers into the box held by answer, so answer must stay intact while ack is used.
  // A box of Exchange and TcpAckConnection gives first = 1 and size 2, which matches; an Exchange
  // alone has size 1 instead of 2 and yields null, as does a missing box.
  const protocol::TcpAckConnection* ack = answer->answer ? stream_internal::single_answer<protocol::TcpAckConnection>(*answer->answer) : nullptr;
  if (!ack) {
    close();
    return done(ZarvyError(ZarvyErrorCode::InvalidInput,
                           "tcp stream got error confirm when expecting TcpAckConnection"));
  }
  // A refusal is not an answer to carry the stream on.
  if (ack->result != 0) {
    VESK_LOG_INFO(kTarget, "{} remote refused the stream, result {}", display_, ack->result);
    close();
    return done(ZarvyError(ZarvyErrorCode::Reject, "remote rejected"));
  }
  // A device without body names no time: 0, which any later one passes.
  (void)tunnel_->pre_active(ack->to_device_desc.body ? ack->to_device_desc.body->update_time : 0);
  // Copied before the final call moves answer away, along with the box that ack points into.
  protocol::TcpAckConnection copy = *ack;
  {
    std::lock_guard lock(mutex_);
    if (state_ != ConnectStreamState::Connecting2) {
      return done(ZarvyError(ZarvyErrorCode::ErrorState, "tcp stram got ack but action not in connecting2 state"));
    }
    state_ = ConnectStreamState::Establish;
  }
  // Establish is set before done runs, so when the stream's watch reports success it recognises
  // this action as the carrier and leaves it open.
  done(tcp_selector(std::move(*answer), IncreaseId(0), std::move(copy)));
}

// ---- the reverse way --------------------------------------------------------------------------

std::shared_ptr<ReverseTcpStreamAction> ReverseTcpStreamAction::create(const std::shared_ptr<StreamContainer>& stream,
                                                                       Endpoint local, Endpoint remote,
                                                                       std::shared_ptr<StreamTcpIo> io) {
  // Nothing is opened here: the action stays in Connecting1 until on_tcp_ack_connection brings the
  // remote's connection or the stream leaves connecting.
  auto a = std::make_shared<ReverseTcpStreamAction>(Private{}, stream, std::move(local), std::move(remote),
                                                    std::move(io));
  std::weak_ptr<ReverseTcpStreamAction> weak = a;
  stream->wait_establish([weak](ZarvyResult<void> r) {
    if (auto self = weak.lock()) self->on_stream_left_connecting(r.has_value());
  });
  return a;
}

ReverseTcpStreamAction::ReverseTcpStreamAction(Private, const std::shared_ptr<StreamContainer>& stream, Endpoint local,
                                               Endpoint remote, std::shared_ptr<StreamTcpIo> io)
    : stream_(stream),
      local_(std::move(local)),
      remote_(std::move(remote)),
      io_(std::move(io)),
      display_("AcceptReverseTcpStream{stream:" + stream->to_string() + ",local:" + local_.to_string() +
               ",remote:" + remote_.to_string() + "}") {}

ConnectStreamState ReverseTcpStreamAction::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// A connection can be waiting only in PreEstablish, and the waiters were already woken on the way
// there, so the two branches never both have work. The refusal goes out after unlocking and needs
// the live stream for its sequence and stack.
void ReverseTcpStreamAction::on_stream_left_connecting(bool established) {
  std::vector<std::function<void(ConnectStreamState)>> wake;
  AcceptInterfacePtr waiting;
  {
    std::lock_guard lock(mutex_);
    if (established && state_ == ConnectStreamState::Establish) return;
    if (state_ == ConnectStreamState::PreEstablish) {
      // The remote's connection waits for an answer the stream will not give: refuse it.
      waiting = accepted_;
    } else {
      if (state_ == ConnectStreamState::Connecting1) wake.swap(waiters_);
      state_ = ConnectStreamState::Closed;
    }
  }
  for (auto& w : wake) w(ConnectStreamState::Closed);
  if (!waiting) return;
  auto stream = stream_.lock();
  auto stack = stream ? stream->stack() : nullptr;
  if (!stack) return;
  protocol::TcpAckAckConnection refuse;
  refuse.sequence = stream->sequence();
  refuse.result = 1;
  VESK_LOG_DEBUG(kTarget, "{} confirm {} with refuse tcp connection", stream->to_string(), waiting->to_string());
  stack->refuse_tcp_ack(stream, std::move(waiting), refuse);
}

// Only the first connection is taken. Once state_ has left Connecting1, a further one gets
// ErrorState, as does a null interface, and the stored connection and package stay untouched.
ZarvyResult<OnPackageResult> ReverseTcpStreamAction::on_tcp_ack_connection(const protocol::TcpAckConnection& package,
                                                                           AcceptInterfacePtr interface) {
  std::vector<std::function<void(ConnectStreamState)>> wake;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ != ConnectStreamState::Connecting1 || !interface) {
      VESK_LOG_DEBUG(kTarget, "{} ingnore tcp ack connection for not in connecting1", display_);
      return ZarvyError(ZarvyErrorCode::ErrorState, "not in connecting1");
    }
    // The remote's refusal carries no stream: taking it would establish on an answer never given.
    if (package.result != 0) {
      VESK_LOG_INFO(kTarget, "{} remote refused the stream, result {}", display_, package.result);
      wake.swap(waiters_);
      state_ = ConnectStreamState::Closed;
      refused = true;
    } else {
      VESK_LOG_DEBUG(kTarget, "{} Connecting1=>PreEstablish", display_);
      accepted_ = std::move(interface);
      ack_ = package;
      state_ = ConnectStreamState::PreEstablish;
      wake.swap(waiters_);
    }
  }
  // Derived from the local flag instead of state_, which another thread may change once the lock
  // is released.
  const ConnectStreamState now = refused ? ConnectStreamState::Closed : ConnectStreamState::PreEstablish;
  for (auto& w : wake) w(now);
  if (refused) return ZarvyError(ZarvyErrorCode::Reject, "remote rejected");
  return OnPackageResult::Handled;
}

void ReverseTcpStreamAction::wait_pre_establish(std::function<void(ConnectStreamState)> done) {
  stream_internal::wait_pre_establish(mutex_, state_, waiters_, std::move(done));
}

// Moves the connection and the remote's package out together under the lock, then answers with
// result 0, the counterpart of the 1 sent when refusing.
void ReverseTcpStreamAction::continue_connect(SelectorCallback done) {
  AcceptInterfacePtr accepted;
  std::optional<protocol::TcpAckConnection> ack;
  {
    std::lock_guard lock(mutex_);
    if (state_ != ConnectStreamState::PreEstablish) {
      return done(ZarvyError(ZarvyErrorCode::ErrorState, "continue connect on tcp stream not pre establish"));
    }
    ack = std::move(ack_);
    accepted = std::move(accepted_);
    accepted_.reset();
    state_ = ConnectStreamState::Connecting2;
  }
  auto stream = stream_.lock();
  if (!stream) return done(ZarvyError(ZarvyErrorCode::ErrorState, "continue connect on stream not connecting"));
  protocol::TcpAckAckConnection accept;
  accept.sequence = stream->sequence();
  accept.result = 0;
  std::vector<protocol::DynamicPackage> answer;
  answer.emplace_back(accept);
  auto self = shared_from_this();
  io_->confirm_accept(std::move(accepted), std::move(answer),
                      [self, ack = std::move(ack), done = std::move(done)](ZarvyResult<StreamSocket> r) mutable {
                        {
                          std::lock_guard lock(self->mutex_);
                          if (!r) {
                            self->state_ = ConnectStreamState::Closed;
                          } else if (self->state_ != ConnectStreamState::Connecting2) {
                            // The stream ended while the answer was being sent. Replacing r with
                            // an error drops the socket it held and lets this case leave through
                            // the same failure return as an io error.
                            r = ZarvyError(ZarvyErrorCode::ErrorState,
                                           "tcp stram got ack but action not in connecting2 state");
                          } else {
                            self->state_ = ConnectStreamState::Establish;
                          }
                        }
                        // done runs outside the inner block, so mutex_ is free if it calls back
                        // into the action.
                        if (!r) return done(std::move(r).error());
                        done(tcp_selector(std::move(*r), IncreaseId(0), std::move(ack)));
                      });
}

}  // namespace vesk_wuq
