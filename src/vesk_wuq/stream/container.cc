#include "vesk_wuq/stream/container.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/stream/manager.h"
#include "vesk_wuq/tunnel/container.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::stream::container";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

ZarvyError not_established() { return ZarvyError(ZarvyErrorCode::ErrorState, "stream not established"); }
ZarvyError not_connecting() { return ZarvyError(ZarvyErrorCode::ErrorState, "stream not connecting"); }

void wake_all(std::vector<std::function<void()>>& waiters) {
  for (auto& w : waiters) w();
  waiters.clear();
}

}  // namespace

std::string StreamState::to_string() const {
  switch (kind_) {
    case Kind::Connecting:
      return "StreamState::Connecting";
    case Kind::Establish:
      return fmt::format("StreamState::Establish({})", remote_timestamp_);
    case Kind::Closing:
      return "StreamState::Closing";
    case Kind::Closed:
      return "StreamState::Closed";
  }
  return {};
}

std::shared_ptr<StreamContainer> StreamContainer::create(std::weak_ptr<StreamStack> stack, TunnelGuard tunnel,
                                                         uint16_t vport,
                                                         IncreaseId local_id, TempSeq sequence) {
  return std::make_shared<StreamContainer>(Private{}, std::move(stack), std::move(tunnel), vport, local_id,
                                           sequence);
}

StreamContainer::StreamContainer(Private, std::weak_ptr<StreamStack> stack, TunnelGuard tunnel, uint16_t vport, IncreaseId local_id, TempSeq sequence)
    : state_(InitialS{tunnel}),
      stack_(std::move(stack)),
      clock_(vesk_base::clock_of(stack_.lock())),
      local_id_(local_id),
      sequence_(sequence),
      vport_(vport),
      remote_((*tunnel)->remote_id()) {
  auto s = stack_.lock();
  display_ = fmt::format("StreamContainer {{sequence:{}, local:{}, remote:{}, port:{}, id:{} }}", sequence.to_string(),
                         s ? s->local_id().to_string() : std::string(), remote_.to_string(), vport,
                         local_id.to_string());
}

StreamContainer::~StreamContainer() = default;

uint64_t StreamContainer::now_zarvy() const {
  return vesk_base::system_time_to_zarvy_time(clock_.system_now());
}

// ---- connecting ---------------------------------------------------------------------------

void StreamContainer::connect(Bytes question, const BuildTunnelParams& params, VoidCallback done) {
  auto s = stack();
  if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
  std::shared_ptr<TunnelContainer> tunnel;
  {
    std::unique_lock lock(mutex_);
    auto* init = std::get_if<InitialS>(&state_);
    if (!init) vesk_fatal("not initial");
    VESK_LOG_INFO(kTarget, "{} initial=>connecting", display_);
    TunnelGuard guard = init->tunnel;
    tunnel = guard->container();
    state_ = ConnectingS{{}, std::move(guard), Connector{now_zarvy(), std::move(question), connector::Undecided{}}};
  }
  auto self = shared_from_this();
  std::weak_ptr<StreamStack> weak_stack = stack_;
  auto make_builder = [weak_stack, params, self, tunnel]() -> std::shared_ptr<ConnectStreamBuilder> {
    auto st = weak_stack.lock();
    if (!st) return nullptr;
    return st->stream_builders().connect_stream_builder(params, self, tunnel);
  };
  tunnel->select_stream_connector(make_builder, [self, done = std::move(done)](
                                                    ZarvyResult<StreamConnectorSelector> choice) mutable {
    self->on_connector_chosen(std::move(choice), std::move(done));
  });
}

void StreamContainer::on_connector_chosen(ZarvyResult<StreamConnectorSelector> choice, VoidCallback done) {
  if (!choice) return done(std::move(choice).error());
  auto self = shared_from_this();
  auto [cstate, provider] = connector::from(self, std::move(*choice));
  bool installed = false;
  {
    std::unique_lock lock(mutex_);
    if (auto* c = std::get_if<ConnectingS>(&state_)) {
      if (auto* conn = std::get_if<Connector>(&c->form);
          conn && std::holds_alternative<connector::Undecided>(conn->state)) {
        conn->state = std::move(cstate);
        conn->start_time = now_zarvy();
        installed = true;
      }
    }
  }
  // Cancelled while the way was being chosen: nothing to start.
  if (!installed) return done(not_connecting());
  provider->begin_connect(self);
  provider.reset();
  wait_with_timeout(std::move(done));
}

void StreamContainer::wait_with_timeout(VoidCallback done) {
  auto s = stack();
  if (!s) return done(ZarvyError(ZarvyErrorCode::ErrorState, "stack closed"));
  // Whichever of the establish wait and the timer claims `decided` first answers; the timer
  // still yields to an establish that won the state lock before its cancel.
  struct Race {
    std::atomic<bool> decided{false};
    VoidCallback done;
  };
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  std::weak_ptr<StreamContainer> weak = weak_from_this();
  // The alarm lives in this container and the answer may hold it: whoever answers takes the
  // callback out, so no cycle outlives the connect.
  auto alarm = s->alarms().create_alarm([weak, race] {
    auto self = weak.lock();
    if (!self || race->decided.exchange(true)) return;
    VoidCallback done = std::move(race->done);
    ZarvyError timeout(ZarvyErrorCode::Timeout, "future has timed out");
    if (self->cancel_connecting_with(timeout)) return done(timeout);
    // The stream left Connecting just before the cancel: Ok only if that was an establish.
    if (self->state().is_establish()) return done({});
    done(not_established());
  });
  alarm->set(s->alarms().clock().now() + s->stream_config().connect_timeout);
  vesk_base::Alarm* raw = alarm.get();
  {
    std::lock_guard lock(alarm_mutex_);
    alarms_.push_back(std::move(alarm));
  }
  wait_establish([race, weak, raw](ZarvyResult<void> r) {
    if (race->decided.exchange(true)) return;
    VoidCallback done = std::move(race->done);
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->alarm_mutex_);
      for (auto& a : self->alarms_)
        if (a.get() == raw) a->cancel();
    }
    done(std::move(r));
  });
}

void StreamContainer::accept(IncreaseId remote_id) {
  auto s = stack();
  if (!s) return;
  TunnelGuard tunnel;
  {
    std::unique_lock lock(mutex_);
    auto* init = std::get_if<InitialS>(&state_);
    if (!init) vesk_fatal("not initial");
    VESK_LOG_INFO(kTarget, "{} initial=>accepting remote_id {}", display_, remote_id.to_string());
    tunnel = init->tunnel;
  }
  // The builder is made outside the lock: it may read this stream.
  auto builder = s->stream_builders().accept_stream_builder(shared_from_this(), tunnel->container());
  {
    std::unique_lock lock(mutex_);
    state_ = ConnectingS{{}, tunnel, Accepting{std::move(builder), remote_id}};
  }
  std::weak_ptr<StreamContainer> weak = weak_from_this();
  auto decided = std::make_shared<std::atomic<bool>>(false);
  auto alarm = s->alarms().create_alarm([weak, decided] {
    auto self = weak.lock();
    if (!self || decided->exchange(true)) return;
    (void)self->cancel_connecting_with(ZarvyError(ZarvyErrorCode::Timeout, "future has timed out"));
  });
  alarm->set(s->alarms().clock().now() + s->stream_config().connect_timeout);
  vesk_base::Alarm* raw = alarm.get();
  {
    std::lock_guard lock(alarm_mutex_);
    alarms_.push_back(std::move(alarm));
  }
  wait_establish([weak, decided, raw](ZarvyResult<void>) {
    if (decided->exchange(true)) return;
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->alarm_mutex_);
      for (auto& a : self->alarms_)
        if (a.get() == raw) a->cancel();
    }
  });
}

void StreamContainer::confirm(Bytes answer, VoidCallback done) {
  if (answer.size() > kMaxFirstPayload)
    return done(ZarvyError(ZarvyErrorCode::Failed, fmt::format("answer's length large than {}", kMaxFirstPayload)));
  std::shared_ptr<AcceptStreamBuilder> builder = acceptor();
  if (!builder) return done(ZarvyError(ZarvyErrorCode::ErrorState, "confirm on error state"));
  auto self = shared_from_this();
  builder->confirm(std::move(answer), [self, done = std::move(done)](ZarvyResult<void> r) {
    if (r) {
      VESK_LOG_INFO(kTarget, "{} confirmed", self->display_);
    } else {
      VESK_LOG_ERROR(kTarget, "{} confirm failed for {}", self->display_, r.error().to_string());
    }
    done(std::move(r));
  });
}

void StreamContainer::establish_with(StreamProviderSelector selector, VoidCallback done) {
  auto self = shared_from_this();
  auto fail = [self](VoidCallback& d, ZarvyError e) {
    VESK_LOG_ERROR(kTarget, "{} try establish failed for {}", self->display_, e.to_string());
    d(std::move(e));
  };
  auto tunnel = this->tunnel();
  if (!tunnel) return fail(done, ZarvyError(ZarvyErrorCode::ErrorState, "tunnel not active"));
  auto sel = std::make_shared<StreamProviderSelector>(std::move(selector));
  tunnel->wait_active([self, tunnel, sel, fail, done = std::move(done)](TunnelState ts) mutable {
    if (!ts.is_active()) return fail(done, ZarvyError(ZarvyErrorCode::ErrorState, "tunnel not active"));
    auto s = self->stack();
    if (!s) return fail(done, ZarvyError(ZarvyErrorCode::ErrorState, "tunnel not active"));
    Bytes answer;
    if (const Bytes* a = sel->first_answer()) answer = *a;
    ZarvyResult<std::shared_ptr<StreamProvider>> carrier =
        std::visit(Overloaded{[&](StreamProviderSelector::Package& p) {
                                return s->stream_carriers().package_stream(self, tunnel, self->local_id_, p.remote_id);
                              },
                              [&](StreamProviderSelector::Tcp& t) {
                                return s->stream_carriers().tcp_stream(self, std::move(t));
                              }},
                   sel->way);
    if (!carrier) return done(std::move(carrier).error());
    std::vector<std::function<void()>> waiters;
    bool ok = false;
    {
      std::unique_lock lock(self->mutex_);
      if (auto* c = std::get_if<ConnectingS>(&self->state_)) {
        waiters = std::move(c->waiters);
        const bool connecting_form = std::holds_alternative<Connector>(c->form);
        if (connecting_form) {
          VESK_LOG_INFO(kTarget, "{} connecting=>establish with {}", self->display_, (*carrier)->to_string());
        } else {
          VESK_LOG_INFO(kTarget, "{} accepting=>establish with provider {}", self->display_, (*carrier)->to_string());
        }
        auto t = c->tunnel;
        self->state_ = EstablishS{*carrier, self->now_zarvy(), ts.remote_timestamp(), std::move(t)};
        if (connecting_form) self->first_answer_.store(std::move(answer));
        (*carrier)->start(self);
        ok = true;
      }
    }
    if (!ok) return fail(done, not_connecting());
    wake_all(waiters);
    done({});
  });
}

void StreamContainer::wait_establish(VoidCallback done) {
  enum { Wait, Ok, Fail } what = Fail;
  {
    std::unique_lock lock(mutex_);
    if (auto* c = std::get_if<ConnectingS>(&state_)) {
      std::weak_ptr<StreamContainer> weak = weak_from_this();
      c->waiters.push_back([weak, done]() {
        auto self = weak.lock();
        if (self && self->state().is_establish()) return done({});
        if (self)
          VESK_LOG_ERROR(kTarget, "{} wait establish failed, for stream state not establish,state={}", self->display_,
                         self->state().to_string());
        done(not_established());
      });
      what = Wait;
    } else if (std::holds_alternative<EstablishS>(state_)) {
      what = Ok;
    }
  }
  if (what == Ok) return done({});
  if (what == Fail) {
    VESK_LOG_WARN(kTarget,
                  "{} wait establish failed, neither StreamStateImpl::Connecting nor StreamStateImpl::Establish",
                  display_);
    done(not_established());
  }
}

ZarvyResult<void> StreamContainer::cancel_connecting_with(const ZarvyError& error) {
  VESK_LOG_WARN(kTarget, "{} cancel connecting with error: {}", display_, error.to_string());
  std::vector<std::function<void()>> waiters;
  TunnelGuard mark;
  uint64_t remote_timestamp = 0, start_time = 0;
  bool accepting = false;
  {
    std::unique_lock lock(mutex_);
    auto* c = std::get_if<ConnectingS>(&state_);
    if (!c) return not_connecting();
    waiters = std::move(c->waiters);
    if (auto* conn = std::get_if<Connector>(&c->form)) {
      VESK_LOG_INFO(kTarget, "{} connecting=>closed", display_);
      std::visit(Overloaded{[&](const connector::Tcp& t) { remote_timestamp = t.remote_timestamp, mark = c->tunnel; },
                            [&](const connector::Reverse& r) { remote_timestamp = r.remote_timestamp, mark = c->tunnel; },
                            [&](const connector::Package& p) { remote_timestamp = p.remote_timestamp, mark = c->tunnel; },
                            [](const auto&) {}},
                 conn->state);
      start_time = conn->start_time;
    } else {
      VESK_LOG_INFO(kTarget, "{} accepting=>closed", display_);
      accepting = true;
    }
    state_ = ClosedS{};
  }
  if (mark) {
    VESK_LOG_ERROR(kTarget, "{} mark tunnel dead", display_);
    (void)(*mark)->mark_dead(remote_timestamp, start_time);
  }
  // An accepting stream never confirmed would otherwise stay in the manager's tables for good.
  if (accepting) {
    if (auto s = stack()) s->stream_manager().remove_stream(*this, true);
  }
  wake_all(waiters);
  return {};
}

void StreamContainer::break_with_error(const ZarvyError& error, bool keep_reserved, bool mark_tunnel_dead) {
  VESK_LOG_ERROR(kTarget, "{} break with err {}", display_, error.to_string());
  TunnelGuard mark;
  uint64_t remote_timestamp = 0, establish_time = 0;
  {
    std::unique_lock lock(mutex_);
    if (auto* e = std::get_if<EstablishS>(&state_)) {
      if (mark_tunnel_dead) {
        mark = e->tunnel;
        remote_timestamp = e->remote_timestamp;
        establish_time = e->establish_time;
      }
      state_ = ClosedS{error};
    }
  }
  if (mark) {
    VESK_LOG_DEBUG(kTarget, "{} mark tunnel dead for break", display_);
    (void)(*mark)->mark_dead(remote_timestamp, establish_time);
  }
  if (auto s = stack()) s->stream_manager().remove_stream(*this, keep_reserved);
}

std::optional<ZarvyError> StreamContainer::break_error() const {
  std::shared_lock lock(mutex_);
  if (auto* c = std::get_if<ClosedS>(&state_)) return c->broken;
  return std::nullopt;
}

void StreamContainer::on_shutdown(bool keep_reserved) {
  {
    std::unique_lock lock(mutex_);
    state_ = ClosedS{};
  }
  if (auto s = stack()) s->stream_manager().remove_stream(*this, keep_reserved);
}

ZarvyResult<void> StreamContainer::shutdown(ShutdownHow how) {
  VESK_LOG_INFO(kTarget, "{} shutdown", display_);
  std::shared_ptr<StreamProvider> carrier;
  {
    std::shared_lock lock(mutex_);
    if (auto* e = std::get_if<EstablishS>(&state_)) {
      carrier = e->carrier;
    } else if (std::holds_alternative<ClosedS>(state_)) {
      return {};
    }
  }
  if (!carrier) {
    ZarvyError e(ZarvyErrorCode::Failed, "not support when state is not establish");
    VESK_LOG_ERROR(kTarget, "{} shutdown failed for {}", display_, e.to_string());
    return e;
  }
  return carrier->shutdown(how, *this);
}

size_t StreamContainer::read_first_answer(MutByteSpan buf) { return first_answer_.read(buf); }

void FirstAnswerSlot::store(Bytes answer) {
  if (answer.empty()) return;
  std::unique_lock lock(mutex_);
  bytes_ = std::move(answer);
  pos_ = 0;
}

size_t FirstAnswerSlot::read(MutByteSpan buf) {
  {
    std::shared_lock lock(mutex_);
    if (pos_ == bytes_.size()) return 0;
  }
  std::unique_lock lock(mutex_);
  const size_t n = std::min(buf.size(), bytes_.size() - pos_);
  internal::copy_bytes(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  if (pos_ == bytes_.size()) {
    bytes_ = Bytes();
    pos_ = 0;
  }
  return n;
}

// ---- queries --------------------------------------------------------------------------------

std::shared_ptr<TunnelContainer> StreamContainer::tunnel() const {
  std::shared_lock lock(mutex_);
  TunnelGuard g = std::visit(Overloaded{[](const InitialS& s) { return s.tunnel; }, [](const ConnectingS& s) { return s.tunnel; },
                                        [](const EstablishS& s) { return s.tunnel; }, [](const ClosingS& s) { return s.tunnel; },
                                        [](const ClosedS&) { return TunnelGuard(); }},
                             state_);
  return g ? g->container() : nullptr;
}

StreamState StreamContainer::state() const {
  std::shared_lock lock(mutex_);
  return std::visit(Overloaded{[](const InitialS&) -> StreamState { vesk_fatal("state of an initial stream"); },
                               [](const ConnectingS&) { return StreamState::connecting(); },
                               [](const EstablishS& e) { return StreamState::establish(e.remote_timestamp); },
                               [](const ClosingS&) { return StreamState::closing(); },
                               [](const ClosedS&) { return StreamState::closed(); }},
                    state_);
}

bool StreamContainer::is_connecting() const {
  std::shared_lock lock(mutex_);
  return std::holds_alternative<ConnectingS>(state_);
}

std::shared_ptr<AcceptStreamBuilder> StreamContainer::acceptor() const {
  std::shared_lock lock(mutex_);
  if (auto* c = std::get_if<ConnectingS>(&state_))
    if (auto* a = std::get_if<Accepting>(&c->form)) return a->builder;
  return nullptr;
}

std::shared_ptr<StreamProvider> StreamContainer::provider() const {
  std::shared_lock lock(mutex_);
  if (auto* e = std::get_if<EstablishS>(&state_)) return e->carrier;
  if (auto* c = std::get_if<ClosingS>(&state_)) return c->carrier;
  return nullptr;
}

// ---- handshake packages --------------------------------------------------------------------

std::optional<protocol::SessionData> StreamContainer::syn_session_data() const {
  Bytes question;
  {
    std::shared_lock lock(mutex_);
    auto* c = std::get_if<ConnectingS>(&state_);
    if (!c) return std::nullopt;
    auto* conn = std::get_if<Connector>(&c->form);
    if (!conn) vesk_fatal("syn of an accepting stream");
    question = conn->question;
  }
  protocol::SessionData p;
  p.syn_info = protocol::SessionSynInfo{sequence_, local_id_, vport_};
  p.session_id = local_id_;
  p.send_time = now_zarvy();
  p.payload = std::move(question);
  p.flags = protocol::SessionData::kSyn;
  return p;
}

std::optional<protocol::SessionData> StreamContainer::syn_ack_session_data(Bytes answer) const {
  IncreaseId remote_id;
  {
    std::shared_lock lock(mutex_);
    auto* c = std::get_if<ConnectingS>(&state_);
    if (!c) return std::nullopt;
    auto* a = std::get_if<Accepting>(&c->form);
    if (!a) vesk_fatal("syn-ack of a connecting stream");
    remote_id = a->remote_id;
  }
  protocol::SessionData p;
  p.syn_info = protocol::SessionSynInfo{sequence_, local_id_, 0};
  p.session_id = remote_id;
  p.to_session_id = remote_id;
  p.send_time = now_zarvy();
  p.payload = std::move(answer);
  p.flags = protocol::SessionData::kSyn | protocol::SessionData::kAck;
  return p;
}

std::optional<protocol::TcpSynConnection> StreamContainer::syn_tcp_stream() const {
  Bytes question;
  {
    std::shared_lock lock(mutex_);
    auto* c = std::get_if<ConnectingS>(&state_);
    if (!c) return std::nullopt;
    auto* conn = std::get_if<Connector>(&c->form);
    if (!conn) vesk_fatal("tcp syn of an accepting stream");
    question = conn->question;
  }
  auto s = stack();
  if (!s) return std::nullopt;
  return protocol::TcpSynConnection{.sequence = sequence_,
                                    .result = 0,
                                    .to_vport = vport_,
                                    .from_session_id = local_id_,
                                    .to_device_id = remote_,
                                    .from_device_desc = s->local_device(),
                                    .reverse_endpoint = std::nullopt,
                                    .payload = std::move(question)};
}

std::optional<protocol::TcpAckConnection> StreamContainer::ack_tcp_stream(Bytes answer) const {
  IncreaseId remote_id;
  {
    std::shared_lock lock(mutex_);
    auto* c = std::get_if<ConnectingS>(&state_);
    if (!c) return std::nullopt;
    auto* a = std::get_if<Accepting>(&c->form);
    if (!a) vesk_fatal("tcp ack of a connecting stream");
    remote_id = a->remote_id;
  }
  auto s = stack();
  if (!s) return std::nullopt;
  return protocol::TcpAckConnection{.sequence = sequence_,
                                    .to_session_id = remote_id,
                                    .result = 0,
                                    .to_device_desc = s->local_device(),
                                    .payload = std::move(answer)};
}

// ---- package routing ------------------------------------------------------------------------

ZarvyResult<OnPackageResult> StreamContainer::on_session_data(const protocol::SessionData& package) {
  const bool syn = package.syn_info.has_value();
  const bool ack = (package.flags & protocol::SessionData::kAck) != 0;
  if (syn) {
    VESK_LOG_DEBUG(kTarget, "{} on package {}", display_, package.to_string());
  } else {
    VESK_LOG_TRACE(kTarget, "{} on package {}", display_, package.to_string());
  }
  std::function<ZarvyResult<OnPackageResult>()> call;
  {
    std::shared_lock lock(mutex_);
    if (syn && !ack) {
      auto* c = std::get_if<ConnectingS>(&state_);
      auto* a = c ? std::get_if<Accepting>(&c->form) : nullptr;
      if (!a) return ZarvyError(ZarvyErrorCode::ErrorState, "syn session data on error state");
      call = [b = a->builder, &package] { return b->on_session_data(package); };
    } else if (syn) {
      if (auto* c = std::get_if<ConnectingS>(&state_)) {
        auto* conn = std::get_if<Connector>(&c->form);
        if (conn) {
          if (auto* p = std::get_if<connector::Package>(&conn->state))
            call = [a = p->action, &package] { return a->on_session_data(package); };
          else if (auto* b = std::get_if<connector::Builder>(&conn->state))
            call = [b = b->builder, &package] { return b->on_session_data(package); };
        }
        if (!call) return ZarvyError(ZarvyErrorCode::ErrorState, "syn ack session data on error state");
      } else if (auto* e = std::get_if<EstablishS>(&state_)) {
        auto h = e->carrier->clone_as_package_handler();
        if (!h) return ZarvyError(ZarvyErrorCode::InternalError, "clone handler failed");
        call = [h, &package] { return h->on_session_data(package); };
      } else {
        return ZarvyError(ZarvyErrorCode::ErrorState, "syn session data on error state");
      }
    } else {
      std::shared_ptr<StreamProvider> carrier;
      if (auto* e = std::get_if<EstablishS>(&state_)) carrier = e->carrier;
      if (auto* cl = std::get_if<ClosingS>(&state_)) carrier = cl->carrier;
      if (carrier) {
        auto h = carrier->clone_as_package_handler();
        if (!h) return OnPackageResult::Handled;
        call = [h, &package] { return h->on_session_data(package); };
      } else if (auto* c = std::get_if<ConnectingS>(&state_); c && std::holds_alternative<Accepting>(c->form)) {
        call = [b = std::get<Accepting>(c->form).builder, &package] { return b->on_session_data(package); };
      } else {
        return OnPackageResult::Handled;
      }
    }
  }
  return call();
}

ZarvyResult<OnPackageResult> StreamContainer::on_tcp_syn_connection(const protocol::TcpSynConnection& package) {
  VESK_LOG_DEBUG(kTarget, "{} on package {}", display_, package.to_string());
  auto b = acceptor();
  if (!b) return ZarvyError(ZarvyErrorCode::ErrorState, "tcp syn connection on error state");
  return b->on_tcp_syn_connection(package);
}

ZarvyResult<OnPackageResult> StreamContainer::on_tcp_syn_connection(const protocol::TcpSynConnection& package,
                                                                    AcceptInterfacePtr interface) {
  const vesk_base::Endpoint interface_local = interface ? interface->local() : vesk_base::Endpoint();
  VESK_LOG_DEBUG(kTarget, "{} on package {} from {}", display_, package.to_string(), interface_local.to_string());
  auto b = acceptor();
  if (!b) return ZarvyError(ZarvyErrorCode::ErrorState, "syn session data on error state");
  return b->on_tcp_syn_connection(package, std::move(interface));
}

ZarvyResult<OnPackageResult> StreamContainer::on_tcp_ack_connection(const protocol::TcpAckConnection& package,
                                                                    AcceptInterfacePtr interface) {
  const vesk_base::Endpoint interface_local = interface ? interface->local() : vesk_base::Endpoint();
  VESK_LOG_DEBUG(kTarget, "{} on package {} from {}", display_, package.to_string(), interface_local.to_string());
  std::function<ZarvyResult<OnPackageResult>()> call;
  {
    std::shared_lock lock(mutex_);
    if (auto* c = std::get_if<ConnectingS>(&state_)) {
      if (auto* conn = std::get_if<Connector>(&c->form)) {
        if (auto* b = std::get_if<connector::Builder>(&conn->state)) {
          call = [b = b->builder, &package, interface] { return b->on_tcp_ack_connection(package, interface); };
        } else if (auto* r = std::get_if<connector::Reverse>(&conn->state)) {
          if (r->local == interface_local) {
            call = [a = r->action, &package, interface] { return a->on_tcp_ack_connection(package, interface); };
          } else {
            VESK_LOG_DEBUG(kTarget, "{} ignore incoming stream {} for local is {}", display_,
                           interface_local.to_string(), r->local.to_string());
          }
        }
      }
    }
  }
  ZarvyResult<OnPackageResult> r = call ? call() : ZarvyError(ZarvyErrorCode::ErrorState, "tcp ack connection on error state");
  if (!r) refuse_tcp_ack(std::move(interface));
  return r;
}

void StreamContainer::refuse_tcp_ack(AcceptInterfacePtr interface) {
  auto s = stack();
  if (!s) return;
  protocol::TcpAckAckConnection answer;
  answer.sequence = sequence_;
  answer.result = 1;
  s->refuse_tcp_ack(shared_from_this(), std::move(interface), answer);
}

}  // namespace vesk_wuq
