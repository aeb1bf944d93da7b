/*
 * Runs one TCP tunnel as a state machine of Connecting, PreActive, Active and Dead, with at most
 * one current connection. Direct connects and accepted SynTunnel connections both end in
 * active_with_interface, which installs the connection or kills the tunnel. Transitions happen
 * under mutex_ and leave their side effects in an After, which finish carries out once the lock is
 * released. Outgoing packages and data wait in the state's queue, drained by send_pass; incoming
 * boxes and raw frames go on to the container. Keepers bring a delayed connect and a ping loop
 * that kills a silent tunnel.
 */
#include "vesk_wuq/tunnel/tcp.h"

#include <algorithm>

#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/protocol/udp_types.h"

namespace vesk_wuq::tcp {

namespace {
constexpr const char* kTarget = "vesk_wuq::tunnel::tcp";
using protocol::DynamicPackage;
using protocol::PackageCmdCode;
using OuterState = vesk_wuq::TunnelState;

// Converts to the unit in which ping_pass compares differences of now_zarvy().
uint64_t micros(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The package an accepted connection's first box is routed by: its only one after an Exchange.
const DynamicPackage* first_routed(const protocol::PackageBox& box) {
  // An Exchange with one package makes a size of 2 and is routed; an Exchange alone has size 1
  // where 2 is wanted and gives null, as does a box with two ordinary packages.
  return box.packages.size() == (box.has_exchange() ? 2u : 1u) ? udp::routing_package(box) : nullptr;
}
}  // namespace

// Compares sequences that wrap around. 7 is newer than 5, but 5 is newer than 0xFFFFFFFE: their
// distance, 0xFFFFFFF9, is at least half the range, so the lower value counts as the later one. 0
// is kept out of the wrap rule and is older than any other value. Equal sequences are not newer.
bool is_newer_sequence(TempSeq s, TempSeq s0) {
  if (s == s0) return false;
  const uint32_t a = s.value, b = s0.value;
  const uint32_t hi = std::max(a, b), lo = std::min(a, b);
  if (a != 0 && b != 0 && hi - lo >= 0x80000000u) return a == lo;
  return a == hi;
}

// ---- Tunnel ---------------------------------------------------------------------------------

OuterState Tunnel::State::outer() const {
  switch (kind) {
    case Kind::Connecting:
      return OuterState::connecting();
    // Both kinds look the same from outside. A step from PreActive to Active with an unchanged
    // remote timestamp therefore has equal outer states, and finish reports nothing for it.
    case Kind::PreActive:
    case Kind::Active:
      return OuterState::active(remote_timestamp);
    case Kind::Dead:
      break;
  }
  return OuterState::dead();
}

std::shared_ptr<Tunnel> Tunnel::create(std::shared_ptr<TunnelContainerLink> container,
                                       std::shared_ptr<TunnelOwner> owner, std::shared_ptr<TunnelIo> io,
                                       EndpointPair pair, vesk_base::AlarmFactory& alarms) {
  auto t = std::make_shared<Tunnel>(Private{}, std::move(container), std::move(owner), std::move(io), std::move(pair),
                                    alarms);
  // The alarms are attached here and not in the constructor, where no weak pointer to the tunnel
  // can be had yet. They hold it weakly because the tunnel owns them; a strong pointer would form
  // a cycle and keep it alive.
  std::weak_ptr<Tunnel> weak = t;
  t->retain_alarm_ = alarms.create_alarm([weak] {
    if (auto self = weak.lock()) self->retain_connect(self->retain_connect_time_.load());
  });
  t->ping_.attach(alarms.create_alarm([weak] {
    if (auto self = weak.lock()) self->ping_pass();
  }), alarms.clock());
  VESK_LOG_INFO(kTarget, "{} created with state: {}", t->to_string(), t->state());
  return t;
}

Tunnel::Tunnel(Private, std::shared_ptr<TunnelContainerLink> container, std::shared_ptr<TunnelOwner> owner,
               std::shared_ptr<TunnelIo> io, EndpointPair pair, vesk_base::AlarmFactory& alarms)
    : local_(pair.local),
      remote_(pair.remote),
      remote_id_(container->remote_id()),
      config_(container->config()),
      io_(std::move(io)),
      alarms_(alarms) {
  // Moved only in the body, since the initializers above still read the remote id and the config
  // through `container`.
  state_.container = std::move(container);
  state_.owner = std::move(owner);
}

Tunnel::~Tunnel() {
  std::lock_guard lock(alarm_mutex_);
  retain_alarm_.reset();
  if (state_.queue) state_.queue->close();
  if (state_.connection) state_.connection->close();
}

std::string Tunnel::to_string() const {
  return "TcpTunnel{remote_device:" + remote_id_.to_string() + ", local:" + local_.to_string() +
         ", remote:" + remote_.to_string() + "}";
}

uint64_t Tunnel::now_zarvy() const { return vesk_base::system_time_to_zarvy_time(alarms_.clock().system_now()); }

std::shared_ptr<SendQueue> Tunnel::new_queue() const {
  return std::make_shared<SendQueue>(config_.tcp_signal_queue, config_.tcp_piece_queue);
}

OuterState Tunnel::state() const {
  std::lock_guard lock(mutex_);
  return state_.outer();
}

std::optional<TempSeq> Tunnel::sequence() const {
  std::lock_guard lock(mutex_);
  // The kind has to be checked because kill_locked leaves the last sequence in place.
  if (state_.kind != Kind::Active) return std::nullopt;
  return state_.sequence;
}

// Turns the state to Dead; needs mutex_ held, and the caller must pass `after` to finish once the
// lock is released. The outer state is read before the kind changes, and the owner is copied
// before it is let go, so that finish can still report. Raising the generation makes the result of
// a pending reverse connect stale.
void Tunnel::kill_locked(After& after) {
  after.from = state_.outer();
  after.to = OuterState::dead();
  after.owner = state_.owner;
  after.close = std::move(state_.connection);
  after.close_queue = std::move(state_.queue);
  state_.kind = Kind::Dead;
  state_.connector = Connector::None;
  state_.container.reset();
  state_.owner.reset();
  ++state_.reverse_generation;
}

// Must be called without mutex_: closing, running and reporting go into other objects, and one
// that came back to this tunnel, say for state(), would deadlock. The old queue and connection are
// closed before the new connection runs, and the owner hears of the change last, only if the outer
// state really differs.
void Tunnel::finish(After after) {
  ping_.wake();
  if (after.close_queue) after.close_queue->close();
  if (after.close) {
    if (after.run) VESK_LOG_INFO(kTarget, "{} will close older {}", to_string(), after.close->to_string());
    after.close->close();
  }
  if (after.run) io_->run(std::static_pointer_cast<Tunnel>(shared_from_this()), after.run);
  if (after.report && after.owner && after.from != after.to) {
    after.owner->sync_tunnel_state(handle(), after.from, after.to);
  }
}

// Notes that the remote is alive as of timestamp `t`, without having a tunnel connection from it.
// Fails only on a Dead tunnel.
ZarvyResult<void> Tunnel::pre_active(uint64_t t) {
  last_active_.store(now_zarvy());
  After after;
  {
    std::lock_guard lock(mutex_);
    after.from = state_.outer();
    after.owner = state_.owner;
    switch (state_.kind) {
      case Kind::Connecting:
        VESK_LOG_INFO(kTarget, "{} Connecting=>PreActive", to_string());
        state_.kind = Kind::PreActive;
        state_.remote_timestamp = t;
        state_.queue = new_queue();
        break;
      case Kind::PreActive:
        // The timestamp never goes back: with 200 held, a `t` of 150 leaves 200, the outer state
        // is unchanged and no report is made.
        state_.remote_timestamp = std::max(state_.remote_timestamp, t);
        break;
      case Kind::Active:
        // Active at 100, a `t` of 100 or less leaves the connection in use. A `t` of 101 drops it
        // and goes back to PreActive at 101, where the next send starts a new connect.
        if (state_.remote_timestamp >= t) return {};
        VESK_LOG_INFO(kTarget, "{} Active=>PreActive", to_string());
        after.close = std::move(state_.connection);
        after.close_queue = std::move(state_.queue);
        state_.kind = Kind::PreActive;
        state_.connector = Connector::None;
        state_.remote_timestamp = t;
        // The old queue is about to be closed with its connection, so later sends need a fresh one
        // to wait in.
        state_.queue = new_queue();
        break;
      case Kind::Dead:
        return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel dead");
    }
    after.to = state_.outer();
  }
  finish(std::move(after));
  return {};
}

// Checks the state and claims the connector under the lock, then starts the attempt outside it.
// Success means only that the attempt was started; its outcome arrives later through
// active_with_interface or, for a reverse connect, as a connection the remote opens.
ZarvyResult<void> Tunnel::connect() {
  // Port 0 stands for a remote that can't be dialled, so it is asked to connect back.
  const bool reverse = remote_.addr().port() == 0;
  VESK_LOG_INFO(kTarget, "{} {}", to_string(), reverse ? "reverse connect" : "connect");
  std::shared_ptr<TunnelContainerLink> container;
  ZarvyResult<void> r;
  {
    std::lock_guard lock(mutex_);
    switch (state_.kind) {
      case Kind::Connecting:
        if (reverse) {
          // A reverse connect presupposes a remote known alive.
          r = ZarvyError(ZarvyErrorCode::ErrorState, "tunnel not pre-active");
          break;
        }
        [[fallthrough]];
      case Kind::PreActive:
        // The connector is a slot for one attempt at a time. Of two concurrent calls the first
        // takes it, and the second gets AlreadyExists instead of opening a second connection.
        if (state_.connector != Connector::None) {
          if (reverse) VESK_LOG_DEBUG(kTarget, "{} ignore reverse connect for reverse connecting", to_string());
          r = ZarvyError(ZarvyErrorCode::AlreadyExists, "connector exists");
          break;
        }
        state_.connector = reverse ? Connector::Reverse : Connector::Direct;
        container = state_.container;
        break;
      case Kind::Active:
        r = ZarvyError(ZarvyErrorCode::ErrorState, "tunnel already active");
        break;
      case Kind::Dead:
        r = ZarvyError(ZarvyErrorCode::ErrorState, "tunnel already dead");
        break;
    }
  }
  if (!r) {
    VESK_LOG_DEBUG(kTarget, "{} connect failed for {}", to_string(), r.error().to_string());
    return r;
  }
  if (reverse) {
    start_reverse(std::move(container));
  } else {
    start_direct(std::move(container), nullptr);
  }
  return {};
}

// Like connect, but over a connection the caller already has, and only from Connecting: a
// PreActive tunnel is refused with the same error as an Active one.
ZarvyResult<void> Tunnel::connect_with_interface(std::shared_ptr<OutgoingConnection> connection) {
  VESK_LOG_INFO(kTarget, "{} connect_with_interface", to_string());
  std::shared_ptr<TunnelContainerLink> container;
  ZarvyResult<void> r;
  {
    std::lock_guard lock(mutex_);
    if (state_.kind == Kind::Connecting && state_.connector == Connector::None) {
      state_.connector = Connector::Direct;
      container = state_.container;
    } else if (state_.kind == Kind::Connecting) {
      r = ZarvyError(ZarvyErrorCode::AlreadyExists, "connector exists");
    } else if (state_.kind == Kind::Dead) {
      r = ZarvyError(ZarvyErrorCode::ErrorState, "tunnel already dead");
    } else {
      r = ZarvyError(ZarvyErrorCode::ErrorState, "tunnel already active");
    }
  }
  if (!r) {
    VESK_LOG_DEBUG(kTarget, "{} connect failed for {}", to_string(), r.error().to_string());
    return r;
  }
  start_direct(std::move(container), std::move(connection));
  return {};
}

// Expects the caller to have claimed the Direct connector already. Failures here go to
// active_with_interface rather than back to the caller, so they kill a tunnel that is still
// Connecting or PreActive.
void Tunnel::start_direct(std::shared_ptr<TunnelContainerLink> container, std::shared_ptr<OutgoingConnection> given) {
  VESK_LOG_INFO(kTarget, "{} connect interface", to_string());
  const Keystore* keystore = container->tcp_keystore();
  if (!keystore) return active_with_interface(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
  vesk_base::Device remote_device = container->remote_device();
  auto key = keystore->create_key(remote_device, true);
  if (!key) return active_with_interface(key.error());
  // The same number goes out in the SynTunnel and into the state on success. The accepting side
  // takes it from the package, so both ends rank this connection by the same sequence.
  const TempSeq seq = container->generate_sequence();
  protocol::SynTunnel syn{0, 0, remote_id_, seq, container->answer_device(), now_zarvy()};
  ConnectRequest req{local_,
                     remote_,
                     std::move(remote_device),
                     key->key,
                     {DynamicPackage(std::move(syn))},
                     config_.tcp_connect_timeout,
                     config_.tcp_confirm_timeout,
                     std::move(given)};
  std::weak_ptr<Tunnel> weak = std::static_pointer_cast<Tunnel>(shared_from_this());
  // `container` is held by the callback itself because kill_locked may have dropped the tunnel's
  // own link by the time the answer comes.
  io_->connect(std::move(req), [weak, container, seq](ZarvyResult<Confirmed> r) {
    if (auto self = weak.lock()) self->on_connected(container, seq, std::move(r));
  });
}

void Tunnel::on_connected(const std::shared_ptr<TunnelContainerLink>& container, TempSeq seq,
                          ZarvyResult<Confirmed> r) {
  if (!r) return active_with_interface(r.error());
  const auto& packages = r->answer.packages;
  // A usable answer is exactly one AckTunnel; an extra package or another command ends the
  // attempt.
  if (packages.size() != 1 || packages[0].cmd_code() != PackageCmdCode::AckTunnel) {
    return active_with_interface(ZarvyError(ZarvyErrorCode::InvalidData, "should response AckTunnel"));
  }
  const auto& ack = packages[0].as<protocol::AckTunnel>();
  // Checked before the container is given the package, so an answer that fails here is not passed
  // on.
  auto t = tunnel_internal::handshake_timestamp(ack.to_device_desc, remote_id_, "AckTunnel");
  if (!t) return active_with_interface(t.error());
  // Stored before the result is looked at: a refusal's device is learnt too.
  (void)container->on_tcp_handshake(packages[0]);
  if (ack.result == 1) return active_with_interface(ZarvyError(ZarvyErrorCode::InvalidData, "refused"));
  if (ack.result != 0) return active_with_interface(ZarvyError(ZarvyErrorCode::InvalidData, "should response AckTunnel"));
  active_with_interface(Established{*t, std::move(r->connection), seq});
}

void Tunnel::start_reverse(std::shared_ptr<TunnelContainerLink> container) {
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    // Remembered so that the callback can tell whether its attempt still matters.
    generation = state_.reverse_generation;
  }
  std::weak_ptr<Tunnel> weak = std::static_pointer_cast<Tunnel>(shared_from_this());
  io_->reverse_connect(std::static_pointer_cast<Tunnel>(shared_from_this()), [weak, generation](ZarvyResult<void> r) {
    auto self = weak.lock();
    if (!self) return;
    bool current;
    {
      std::lock_guard lock(self->mutex_);
      // The generation moves on when a PreActive tunnel becomes Active or is killed. Started at
      // generation 3, an attempt that fails after the remote's connection has come in finds 4 and
      // is ignored; without the check it would act on a state it no longer belongs to.
      current = self->state_.reverse_generation == generation && self->state_.connector == Connector::Reverse;
      // The call ended: the connection back may still come, and a later connect may ask again.
      if (current && r) self->state_.connector = Connector::None;
    }
    if (!current || r) return;
    VESK_LOG_INFO(kTarget, "{} reverse connect failed for {}", self->to_string(), r.error().to_string());
    self->active_with_interface(r.error());
  });
  (void)container;
}

// The common end of attempts to get a connection. An error kills the tunnel; a connection is
// installed, replaces the current one, or is closed if it isn't wanted.
void Tunnel::active_with_interface(ZarvyResult<Established> outcome) {
  if (!outcome) {
    VESK_LOG_INFO(kTarget, "{} dead for {}", to_string(), outcome.error().to_string());
    After after;
    {
      std::lock_guard lock(mutex_);
      if (state_.kind == Kind::Connecting) {
        VESK_LOG_INFO(kTarget, "{} connecting => dead", to_string());
      } else if (state_.kind == Kind::PreActive) {
        VESK_LOG_INFO(kTarget, "{} PreActive => dead", to_string());
      } else {
        // An Active or Dead tunnel ignores the failure: an outgoing attempt may fail after an
        // accepted connection has already made the tunnel Active.
        return;
      }
      kill_locked(after);
    }
    finish(std::move(after));
    return;
  }
  Established& e = *outcome;
  // Set before the state turns Active, because ping_pass measures idleness from it and could take
  // an old value for a ping timeout.
  last_active_.store(now_zarvy());
  After after;
  {
    std::lock_guard lock(mutex_);
    after.from = state_.outer();
    after.owner = state_.owner;
    switch (state_.kind) {
      case Kind::Connecting:
        VESK_LOG_INFO(kTarget, "{} connecting => active(remote:{}, seq:{})", to_string(), e.remote_timestamp,
                      e.sequence.to_string());
        state_.queue = new_queue();
        break;
      case Kind::PreActive:
        VESK_LOG_INFO(kTarget, "{} PreActive => Active(remote:{}, seq:{})", to_string(), e.remote_timestamp,
                      e.sequence.to_string());
        // The queue of PreActive stays: what waited for a connection goes first on this one.
        ++state_.reverse_generation;
        break;
      case Kind::Active:
        // One of the two marks is enough to replace the current connection. Holding remote 100 and
        // sequence 7, an offer of (100, 8) or (101, 3) takes over, while a repeated (100, 7) is
        // closed and changes nothing.
        if (!(state_.remote_timestamp < e.remote_timestamp || is_newer_sequence(e.sequence, state_.sequence))) {
          e.connection->close();
          return;
        }
        VESK_LOG_INFO(kTarget, "{} Active(remote:{}, seq:{}) => Active(remote:{}, seq:{})", to_string(),
                      state_.remote_timestamp, state_.sequence.to_string(), e.remote_timestamp,
                      e.sequence.to_string());
        after.close = std::move(state_.connection);
        after.close_queue = std::move(state_.queue);
        state_.queue = new_queue();
        break;
      case Kind::Dead:
        e.connection->close();
        return;
    }
    state_.kind = Kind::Active;
    state_.connector = Connector::None;
    state_.remote_timestamp = e.remote_timestamp;
    state_.connection = e.connection;
    state_.sequence = e.sequence;
    // finish starts the connection only after the state is complete. begin_send_loop and on_box
    // compare against state_.connection, so a connection run any earlier would be turned away.
    after.run = e.connection;
    after.to = state_.outer();
  }
  finish(std::move(after));
}

void Tunnel::on_interface_error(const std::shared_ptr<PackageConnection>& connection, const ZarvyError& e) {
  VESK_LOG_ERROR(kTarget, "{} interface error {} from {}", to_string(), e.to_string(), connection->to_string());
  After after;
  {
    std::lock_guard lock(mutex_);
    // An error from a connection that has since been replaced must not kill the tunnel, which now
    // lives on another one.
    if (state_.kind != Kind::Active || state_.connection != connection) return;
    VESK_LOG_INFO(kTarget, "{} Active({})=>Dead for interface error", to_string(), state_.remote_timestamp);
    kill_locked(after);
  }
  finish(std::move(after));
}

// Kills the tunnel only if it is still in the state the caller saw, so a late verdict can't hit a
// renewed tunnel. Seen active at 100 and now Active at 120, it stays. A PreActive tunnel stays
// too, though its outer state reads active.
void Tunnel::mark_dead(OuterState seen) {
  After after;
  {
    std::lock_guard lock(mutex_);
    if (seen.is_connecting() && state_.kind == Kind::Connecting) {
      VESK_LOG_INFO(kTarget, "{} Connecting=>Dead", to_string());
    } else if (seen.is_active() && state_.kind == Kind::Active && state_.remote_timestamp == seen.remote_timestamp()) {
      VESK_LOG_INFO(kTarget, "{} Active({})=>Dead for active by {}", to_string(), state_.remote_timestamp,
                    seen.remote_timestamp());
    } else {
      return;
    }
    kill_locked(after);
  }
  finish(std::move(after));
}

// Kills an Active tunnel without telling the owner; other kinds are left alone. The container
// calls it after taking the tunnel out of its entries, so it has no need of the report.
void Tunnel::reset() {
  VESK_LOG_INFO(kTarget, "{} reset to Dead", to_string());
  After after;
  {
    std::lock_guard lock(mutex_);
    if (state_.kind != Kind::Active) return;
    kill_locked(after);
  }
  after.report = false;
  finish(std::move(after));
}

// Accepts an element in PreActive as well as Active. The push happens outside the lock on a shared
// pointer, so the queue outlives a state change in between.
ZarvyResult<void> Tunnel::enqueue(SignalElem e) {
  std::shared_ptr<SendQueue> queue;
  bool pre_active = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.kind != Kind::PreActive && state_.kind != Kind::Active) {
      return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel not active");
    }
    queue = state_.queue;
    pre_active = state_.kind == Kind::PreActive;
  }
  auto r = queue->push(std::move(e));
  // After the push, so the element is already waiting when a connection comes;
  // active_with_interface keeps the PreActive queue. The result is dropped because AlreadyExists
  // only means that an attempt is under way, and the caller is owed the result of the push.
  if (pre_active) (void)connect();
  return r;
}

ZarvyResult<void> Tunnel::send_package(DynamicPackage package) {
  if (package.cmd_code() == PackageCmdCode::SessionData) {
    return ZarvyError(ZarvyErrorCode::UnSupport, "session data should not send from tcp tunnel");
  }
  return enqueue(SignalElem{std::move(package)});
}

ZarvyResult<size_t> Tunnel::send_raw_data(MutByteSpan buffer) {
  // The buffer begins with room for the header, and the limits apply to what follows it: a buffer
  // of the header room alone is refused, one more byte is accepted. The first comparison also
  // keeps the subtraction from wrapping.
  if (buffer.size() <= kRawDataHeaderLen || buffer.size() - kRawDataHeaderLen > kMaxRawPayload) {
    return ZarvyError(ZarvyErrorCode::InvalidParam, "raw data of 1 to 32767 bytes after its header room");
  }
  VESK_TRY(enqueue(SignalElem{SignalElem::RawData{Bytes(buffer.begin(), buffer.end())}}));
  // Counts the header room too, not just the payload.
  return buffer.size();
}

// Unlike enqueue, refuses PreActive and starts no connect. `make` is called without mutex_ held.
ZarvyResult<size_t> Tunnel::fill_data_pieces(size_t max, const std::function<size_t(MutByteSpan slot)>& make) {
  std::shared_ptr<SendQueue> queue;
  {
    std::lock_guard lock(mutex_);
    if (state_.kind != Kind::Active) return ZarvyError(ZarvyErrorCode::ErrorState, "not active");
    queue = state_.queue;
  }
  return queue->fill_pieces(max, make);
}

void Tunnel::set_piece_drain(std::function<void()> on_drain) {
  // Kept behind a shared pointer so that send_pass can copy it under the lock and call it outside.
  // A pass that has already copied the old hook may still call it after this returns. An empty
  // function clears the hook.
  auto hook = on_drain ? std::make_shared<const std::function<void()>>(std::move(on_drain)) : nullptr;
  std::lock_guard lock(mutex_);
  piece_drain_ = std::move(hook);
}

std::shared_ptr<SendQueue> Tunnel::begin_send_loop(const std::shared_ptr<PackageConnection>& connection) {
  std::shared_ptr<SendQueue> queue;
  {
    std::lock_guard lock(mutex_);
    // Null tells the caller not to start: the tunnel has died or moved to another connection
    // before the loop began.
    if (state_.kind != Kind::Active || state_.connection != connection) return nullptr;
    queue = state_.queue;
  }
  VESK_LOG_INFO(kTarget, "{} send loop start, {}", to_string(),
                std::chrono::duration_cast<std::chrono::milliseconds>(config_.tcp_piece_interval).count());
  return queue;
}

// One step of the send loop: at most one queued entry, then a batch of data frames if no further
// signal waits. Idle means nothing was ready, Sent that the pass did its work, Over that the loop
// has to end.
Tunnel::SendPass Tunnel::send_pass(const std::shared_ptr<PackageConnection>& connection, SendQueue& queue,
                                   SendBuffers& bufs) {
  auto next = queue.try_next();
  if (!next) {
    VESK_LOG_INFO(kTarget, "{} send loop break for err {}", to_string(), next.error().to_string());
    return SendPass::Over;
  }
  if (!next->ready) return SendPass::Idle;
  ZarvyResult<void> sent;
  if (next->entry) {
    auto& v = next->entry->value;
    if (auto* p = std::get_if<DynamicPackage>(&v)) {
      sent = connection->send_package(MutByteSpan(bufs.buf), *p);
    } else if (auto* raw = std::get_if<SignalElem::RawData>(&v)) {
      sent = connection->send_raw_buffer(MutByteSpan(raw->buffer));
    } else {
      // Puts nothing on the wire. `sent` keeps its default success, so the pass can still go on to
      // the pieces that are left.
      queue.discard_pieces(std::get<SignalElem::DiscardPieces>(v).bytes);
    }
  }
  // Signals go ahead of data. With three signals and some pieces queued, and nothing more
  // arriving, the first two passes send one signal each; the third sends the last signal and the
  // first batch of pieces.
  if (sent && !queue.has_signal()) {
    if (const SendQueue::Lent l = queue.lend_frames(bufs.runs, kPieceBatch); l.slots > 0) {
      // Written from the ring itself: copied once more, to a buffer of the send loop, they cost
      // the connection's sending worker a pass over every byte. The slots go back (and their
      // filler is asked for more) once the connection has taken or kept the bytes.
      sent = connection->send_raw_frame_runs(std::span<const MutByteSpan>(bufs.runs.data(), l.runs));
      // Done before `sent` is looked at, so the slots return to the ring after a failed write as
      // well.
      if (queue.release_frames(l.slots)) {
        // Read when the ring drains, not at the start: the filler comes after the connection.
        std::shared_ptr<const std::function<void()>> hook;
        {
          std::lock_guard lock(mutex_);
          hook = piece_drain_;
        }
        // Called with mutex_ released, since a hook that refills through fill_data_pieces takes
        // that mutex itself.
        if (hook) (*hook)();
      }
    }
  }
  if (!sent) {
    end_send_loop(connection, sent.error());
    return SendPass::Over;
  }
  return SendPass::Sent;
}

// The tunnel dies only if `connection` is still its current one; a replaced connection just ends
// its own loop.
void Tunnel::end_send_loop(const std::shared_ptr<PackageConnection>& connection, const ZarvyError& e) {
  on_interface_error(connection, e);
  VESK_LOG_INFO(kTarget, "{} send loop break for err {}", to_string(), e.to_string());
}

void Tunnel::on_box(const std::shared_ptr<PackageConnection>& connection, const protocol::PackageBox& box) {
  last_active_.store(now_zarvy());
  std::shared_ptr<TunnelContainerLink> container;
  {
    std::lock_guard lock(mutex_);
    // A box still arriving from a replaced connection is dropped.
    if (state_.connection != connection) return;
    container = state_.container;
  }
  if (!container) return;
  size_t i = 0;
  if (box.has_exchange()) {
    // The key is stored before the packages are handled. The Exchange itself is the first package,
    // so the loop starts after it.
    if (const Keystore* ks = container->tcp_keystore()) ks->add_key(box.key, connection->remote_device_id());
    i = 1;
  }
  for (; i < box.packages.size(); ++i) {
    const DynamicPackage& p = box.packages[i];
    ZarvyResult<OnPackageResult> r = OnPackageResult::Handled;
    switch (p.cmd_code()) {
      case PackageCmdCode::PingTunnel: {
        // Echoes the package id of the ping. The answer goes through the queue like any other
        // signal, and a failure to queue it is ignored.
        protocol::PingTunnelResp resp{p.as<protocol::PingTunnel>().package_id, now_zarvy(), 0};
        (void)send_package(DynamicPackage(resp));
        break;
      }
      // Needs no handling: its arrival already renewed last_active_ at the top, which is what
      // ping_pass looks at.
      case PackageCmdCode::PingTunnelResp:
        break;
      case PackageCmdCode::Datagram:
      case PackageCmdCode::SessionData:
      case PackageCmdCode::TcpSynConnection:
        r = container->on_tcp_package(p);
        break;
      default:
        VESK_LOG_DEBUG(kTarget, "{} skip package {} on a tcp tunnel", to_string(), protocol::to_string(p.cmd_code()));
        break;
    }
    if (!r) {
      VESK_LOG_WARN(kTarget, "{} package error {}", to_string(), r.error().to_string());
      // The rest of the box is skipped, but the connection stays in use.
      break;
    }
  }
}

void Tunnel::on_raw(const std::shared_ptr<PackageConnection>& connection, std::span<const ByteSpan> frames) {
  last_active_.store(now_zarvy());
  std::shared_ptr<TunnelContainerLink> container;
  {
    std::lock_guard lock(mutex_);
    if (state_.connection != connection) return;
    container = state_.container;
  }
  // Called outside the lock, with the handle telling the container which tunnel the frames came
  // over.
  if (container) container->on_raw_run(frames, handle());
}

// Decides by its first package what an accepted connection is for. With a stream's SYN or ACK, the
// connection goes to the container and the tunnel becomes at least PreActive; with a SynTunnel, it
// is offered as the tunnel's own connection and answered.
ZarvyResult<OnPackageResult> Tunnel::on_tcp_interface(std::shared_ptr<AcceptedConnection> accepted,
                                                      const protocol::PackageBox& first) {
  const DynamicPackage* p = first_routed(first);
  if (!p) return ZarvyError(ZarvyErrorCode::InvalidInput, "first box of an accepted connection holds one package");
  const DeviceId& sender = accepted->remote_device_id();
  std::shared_ptr<TunnelContainerLink> container;
  {
    std::lock_guard lock(mutex_);
    container = state_.container;
  }
  switch (p->cmd_code()) {
    case PackageCmdCode::TcpAckConnection:
    case PackageCmdCode::TcpSynConnection: {
      // In both packages the descriptor chosen is the sender's own: an ACK describes the device
      // that answers, a SYN the one that asks. Its timestamp is checked against the id of the
      // connection's remote device.
      const bool ack = p->cmd_code() == PackageCmdCode::TcpAckConnection;
      const vesk_base::Device& d = ack ? p->as<protocol::TcpAckConnection>().to_device_desc
                                       : p->as<protocol::TcpSynConnection>().from_device_desc;
      VESK_TRY(uint64_t t, tunnel_internal::handshake_timestamp(d, sender, protocol::to_string(p->cmd_code())));
      VESK_TRY(pre_active(t));
      if (!container) return ZarvyError(ZarvyErrorCode::ErrorState, "tunnel dead");
      return container->on_accepted_connection(*p, std::move(accepted));
    }
    case PackageCmdCode::SynTunnel:
      break;
    default:
      return ZarvyError(ZarvyErrorCode::InvalidInput, "package not for a tcp tunnel");
  }
  const auto& syn = p->as<protocol::SynTunnel>();
  VESK_TRY(uint64_t t, tunnel_internal::handshake_timestamp(syn.from_device_desc, sender, "SynTunnel"));
  const TempSeq s = syn.sequence;
  bool accept = false;
  {
    // Settles only what the answer will say. The state can change while the answer is being sent,
    // so active_with_interface applies the same comparison again before it installs the
    // connection.
    std::lock_guard lock(mutex_);
    switch (state_.kind) {
      case Kind::Connecting:
        VESK_LOG_INFO(kTarget, "{} accept interface {} in connecting", to_string(), accepted->to_string());
        accept = true;
        break;
      case Kind::PreActive:
        VESK_LOG_INFO(kTarget, "{} accept interface {} in PreActive", to_string(), accepted->to_string());
        accept = true;
        break;
      case Kind::Active:
        // Active at remote 100 and sequence 7, a SynTunnel with 101 is accepted whatever its
        // sequence; with 100 it needs a newer sequence such as 8.
        if (state_.remote_timestamp < t) {
          VESK_LOG_INFO(kTarget, "{} accept interface {} for active remote timestamp update from {} to {}", to_string(),
                        accepted->to_string(), state_.remote_timestamp, t);
          accept = true;
        } else if (is_newer_sequence(s, state_.sequence)) {
          VESK_LOG_INFO(kTarget, "{} accept interface {} for active sequence update from {} to {}", to_string(),
                        accepted->to_string(), state_.sequence.to_string(), s.to_string());
          accept = true;
        } else {
          VESK_LOG_INFO(kTarget, "{} refuse interface {} for already active", to_string(), accepted->to_string());
        }
        break;
      case Kind::Dead:
        VESK_LOG_INFO(kTarget, "{} refuse interface {} for dead", to_string(), accepted->to_string());
        return OnPackageResult::Handled;  // dropped unanswered: the caller's handle closes it
    }
  }
  if (!container) return OnPackageResult::Handled;
  // Runs for refused connections too, and before the answer: if the container reports an error, no
  // AckTunnel is sent.
  VESK_TRY(container->on_tcp_handshake(*p));
  // Result 0 accepts and 1 refuses, as on_connected reads them on the other side. The sequence
  // returned is the one from the SynTunnel.
  protocol::AckTunnel ack{0, 0, s, static_cast<uint8_t>(accept ? 0 : 1), now_zarvy(), kAnswerMtu,
                          container->answer_device()};
  std::weak_ptr<Tunnel> weak = std::static_pointer_cast<Tunnel>(shared_from_this());
  io_->confirm_accept(std::move(accepted), {DynamicPackage(std::move(ack))},
                      [weak, accept, t, s](ZarvyResult<std::shared_ptr<PackageConnection>> r) {
                        auto self = weak.lock();
                        if (!self || !accept) {
                          // A refused connection is closed only here, once the answer has been
                          // dealt with, so that the remote can learn of the refusal. The same goes
                          // for a connection whose tunnel is gone by now.
                          if (r && *r) (*r)->close();
                          return;
                        }
                        // Kills a tunnel still waiting for a connection; one that is Active keeps
                        // the connection it has.
                        if (!r) return self->active_with_interface(r.error());
                        self->active_with_interface(Established{t, std::move(*r), s});
                      });
  return OnPackageResult::Handled;
}

// ---- Keep-alive -----------------------------------------------------------------------------

void Tunnel::retain_keeper() {
  VESK_LOG_INFO(kTarget, "{} retain keeper", to_string());
  // fetch_add gives the count before the call, so only the first keeper goes on; a second one
  // finds 1 and returns. Each call needs its own release_keeper, or the count never gets back to 0
  // and the ping loop never ends for want of keepers.
  if (keeper_count_.fetch_add(1) != 0) return;
  {
    std::lock_guard lock(mutex_);
    // The delayed connect is for a remote known alive but not yet connected, so the alarm is set
    // in PreActive only.
    if (state_.kind != Kind::PreActive) return;
  }
  retain_connect_time_.store(now_zarvy());
  std::lock_guard lock(alarm_mutex_);
  if (retain_alarm_) retain_alarm_->set(alarms_.clock().now() + config_.tcp_retain_connect_delay);
}

void Tunnel::release_keeper() {
  VESK_LOG_INFO(kTarget, "{} release keeper", to_string());
  if (keeper_count_.fetch_sub(1) == 1) ping_.wake();  // its next pass ends the loop
}

void Tunnel::retain_connect(uint64_t r) {
  if (retain_connect_time_.load() != r) {
    VESK_LOG_DEBUG(kTarget, "ignore retain connect for timestamp missmatch, tunnel:{}", to_string());
    return;
  }
  // The keepers may all have gone during the delay, and then neither a connect nor a ping loop is
  // wanted.
  if (keeper_count_.load() == 0) {
    VESK_LOG_DEBUG(kTarget, "ignore retain connect for zero retain count, tunnel:{}", to_string());
    return;
  }
  // A tunnel with remote port 0 doesn't ask for a reverse connect here, but still gets its ping
  // loop below.
  if (remote_.addr().port() != 0) {
    VESK_LOG_INFO(kTarget, "begin retain connect, tunnel:{}", to_string());
    (void)connect();
  }
  if (!ping_.begin()) return;  // one ping loop per tunnel
  ping_pass();
}

// One turn of the keep-alive loop. It stops the loop when no keeper is left or the tunnel is dead,
// kills a tunnel idle for too long, pings one that is merely quiet, and otherwise leaves the next
// turn to after_pass.
void Tunnel::ping_pass() {
  auto end = [this] { ping_.stop(); };
  if (keeper_count_.load() == 0) {
    VESK_LOG_INFO(kTarget, "break ping loop for release keeper, tunnel:{}", to_string());
    return end();
  }
  Kind kind;
  {
    std::lock_guard lock(mutex_);
    kind = state_.kind;
  }
  if (kind == Kind::Dead) {
    VESK_LOG_ERROR(kTarget, "break ping loop, tunnel:{}, err:{}", to_string(),
                   ZarvyError(ZarvyErrorCode::ErrorState, "tunnel's dead").to_string());
    return end();
  }
  if (kind == Kind::Active) {
    const uint64_t now = now_zarvy();
    const uint64_t last = last_active_.load();
    // `last` can be later than `now` if something arrived between the two reads or the system
    // clock was set back. Taken as unsigned, 100 - 105 would wrap to a huge idle time and kill a
    // live tunnel; here it gives 0.
    const uint64_t idle = now > last ? now - last : 0;
    if (idle > micros(config_.tcp_ping_timeout)) {
      After after;
      bool died = false;
      {
        std::lock_guard lock(mutex_);
        // Checked again because the lock was released after `kind` was read; finish must run only
        // if the kill took place here.
        if (state_.kind == Kind::Active) {
          VESK_LOG_ERROR(kTarget, "dead for ping timeout, tunnel:{}", to_string());
          kill_locked(after);
          died = true;
        }
      }
      if (died) finish(std::move(after));
      return end();
    }
    // If the interval were 30 s and the timeout 60 s, 40 s of silence would send a ping and 61 s
    // would have killed the tunnel above. The answer renews last_active_ through on_box.
    if (idle > micros(config_.tcp_ping_interval) && keeper_count_.load() > 0) {
      VESK_LOG_INFO(kTarget, "send ping, tunnel:{}", to_string());
      (void)send_package(DynamicPackage(protocol::PingTunnel{0, now, 0}));
    }
  }
  // Nothing to do until the tunnel is Active, or dead, or without keepers: asleep till then.
  ping_.after_pass([&] {
    if (kind == Kind::Active) return true;
    // Read anew, since the tunnel may have become Active or Dead since `kind` was taken. Later
    // changes are announced by the wake in finish and in release_keeper.
    std::lock_guard lock(mutex_);
    return state_.kind == Kind::Active || state_.kind == Kind::Dead || keeper_count_.load() == 0;
  });
}

}  // namespace vesk_wuq::tcp
