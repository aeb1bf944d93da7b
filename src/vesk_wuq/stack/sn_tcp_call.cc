#include "vesk_wuq/stack/sn_tcp_call.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "vesk_base/base/log.h"
#include "vesk_wuq/interface/socket_addr.h"
#include "vesk_wuq/interface/tcp/async_io.h"
#include "vesk_wuq/interface/tcp/package_box.h"
#include "vesk_wuq/protocol/common/exchange.h"
#include "vesk_wuq/protocol/common/sn.h"
#include "vesk_wuq/protocol/v0/sn.h"

namespace vesk_wuq {

namespace {
constexpr const char* kTarget = "vesk_wuq::interface::tcp";
namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

ZarvyError io_error(const boost::system::error_code& ec, std::string_view what) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return vesk_base::error_from_errno(ec.value(), what);
  }
  return ZarvyError(ZarvyErrorCode::IoError, std::string(what) + ": " + ec.message());
}

using Outcome = std::pair<ZarvyResult<Device>, bool>;
}  // namespace

std::shared_ptr<SnTcpCall> SnTcpCall::create(std::weak_ptr<CallSession> owner, vesk_base::Endpoint remote,
                                             Duration timeout, interface::SocketNamespace ns,
                                             vesk_base::AlarmFactory& alarms) {
  return std::make_shared<SnTcpCall>(Private{}, std::move(owner), remote, timeout, std::move(ns), alarms);
}

SnTcpCall::SnTcpCall(Private, std::weak_ptr<CallSession> owner, vesk_base::Endpoint remote, Duration timeout,
                     interface::SocketNamespace ns, vesk_base::AlarmFactory& alarms)
    : owner_(std::move(owner)), remote_(remote), timeout_(timeout), ns_(std::move(ns)), alarms_(alarms) {}

std::string SnTcpCall::to_string() const {
  auto o = owner_.lock();
  return fmt::format("TcpCall{{owner:{}, remote:{}}}", o ? "Some(" + o->to_string() + ")" : std::string("None"),
                     remote_.to_string());
}

ZarvyResult<Device> SnTcpCall::read_answer(const protocol::PackageBox& box) {
  size_t i = box.has_exchange() ? 1 : 0;
  if (i >= box.packages.size()) return ZarvyError(ZarvyErrorCode::Failed, "empty resp box");
  const auto* resp = box.packages[i].get_if<protocol::SnCallResp>();
  if (!resp) return ZarvyError(ZarvyErrorCode::Failed, "invalid resp box type");
  return call_resp_result(*resp);
}

vesk_runtime::Task<Outcome> SnTcpCall::call_proc(std::weak_ptr<CallSession> owner_weak, vesk_base::Endpoint remote,
                                                  Duration timeout, interface::SocketNamespace ns,
                                                  vesk_base::AlarmFactory& alarms) {
  auto owner = owner_weak.lock();
  if (!owner) co_return Outcome{ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"), false};
  auto stack = owner->stack();
  if (!stack) co_return Outcome{ZarvyError(ZarvyErrorCode::Interrupted, "stack released"), false};
  std::shared_ptr<const protocol::PackageBox> session_box = owner->packages();
  const protocol::SnCall* call = box_sn_call(*session_box);
  if (!call) co_return Outcome{ZarvyError(ZarvyErrorCode::InvalidInput, "session box without SnCall"), false};
  std::optional<Device> sn_device = stack->device_cache().get_inner(session_box->remote);
  if (!sn_device) co_return Outcome{ZarvyError(ZarvyErrorCode::NotFound, "sn device not cached"), false};
  // The call's time-out runs on the stack's alarms and their clock.
  auto start = alarms.clock().now();

  // The socket is the stack's, made in its namespace: the worker's may be another network.
  auto connected = co_await interface_internal::connect_within(std::move(ns), remote, alarms, timeout);
  if (!connected) {
    VESK_LOG_DEBUG(kTarget, "tcp socket to {} connect failed for {}", remote.to_string(), connected.error().to_string());
    co_return Outcome{connected.error(), false};
  }
  auto adopted = interface_internal::adopt_socket(co_await asio::this_coro::executor, std::move(*connected));
  if (!adopted) co_return Outcome{adopted.error(), false};
  auto socket = std::make_shared<tcp::socket>(std::move(*adopted));
  VESK_LOG_DEBUG(kTarget, "TcpInterface{{remote:{}}} connected", remote.to_string());
  auto elapsed = alarms.clock().now() - start;
  if (elapsed >= timeout) co_return Outcome{ZarvyError(ZarvyErrorCode::Timeout, ""), false};
  Duration remaining = timeout - std::chrono::duration_cast<Duration>(elapsed);

  // The first box under the key the store holds for the super node now, an Exchange in front
  // while the super node has not heard it.
  auto key = stack->keystore().create_key(*sn_device, true);
  if (!key) co_return Outcome{key.error(), false};
  protocol::PackageBox first(session_box->remote, key->key);
  if (key->encrypted.is_unconfirmed()) {
    auto exch = protocol::Exchange::from(*call, key->encrypted.bytes, key->key.mix_key);
    if (!exch) co_return Outcome{exch.error(), false};
    if (auto s = exch->sign(stack->keystore().signer()); !s) co_return Outcome{s.error(), false};
    first.push(std::move(*exch));
  }
  first.push(*call);
  auto buf = std::make_shared<Bytes>(interface::tcp::kFrameHeaderLen + interface::tcp::kMaxBoxLen);
  protocol::PackageBoxEncodeContext first_ctx;
  first_ctx.minute = protocol::unix_minute(stack->keystore().clock());
  auto rest = interface::tcp::encode_tcp_box(first, *buf, interface::tcp::TcpBoxEncodeContext::first_box(first_ctx));
  if (!rest) co_return Outcome{rest.error(), false};
  size_t len = buf->size() - rest->size();

  auto exchange = [](std::shared_ptr<tcp::socket> s, std::shared_ptr<Bytes> b, size_t n,
                     MixAesKey k, DeviceId sn) -> vesk_runtime::Task<ZarvyResult<protocol::PackageBox>> {
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(b->data(), n), kUse);
    if (wec) co_return io_error(wec, "send first box");
    uint8_t head[2];
    auto [hec, hn] = co_await asio::async_read(*s, asio::buffer(head, 2), kUse);
    if (hec) co_return io_error(hec, "recv first box");
    size_t l = (size_t{head[0]} << 8) | head[1];
    if (l > interface::tcp::kMaxBoxLen) co_return ZarvyError(ZarvyErrorCode::InvalidData, "recv first box raw data");
    Bytes body(l);
    auto [bec, bn] = co_await asio::async_read(*s, asio::buffer(body.data(), l), kUse);
    if (bec) co_return io_error(bec, "recv first box");
    Bytes work(l + 64);
    co_return interface::tcp::decode_tcp_later_box(body, interface::tcp::OtherBoxDecodeContext{sn, k, false, work});
  };
  VESK_LOG_DEBUG(kTarget, "TcpInterface{{remote:{}}} confirm_connect timeout {}ms", remote.to_string(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
  auto answer =
      co_await vesk_runtime::timeout(alarms, remaining, exchange(socket, buf, len, key->key, session_box->remote));
  if (!answer) {
    VESK_LOG_DEBUG(kTarget, "TcpInterface{{remote:{}}} recv first box failed for {}", remote.to_string(),
                   answer.error().to_string());
    co_return Outcome{answer.error(), false};
  }
  auto result = read_answer(*answer);
  bool answered = result || (result.error().msg() != "empty resp box" && result.error().msg() != "invalid resp box type");
  co_return Outcome{std::move(result), answered};
}

void SnTcpCall::start(std::function<void(CallOutcome)> done) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Init) return;
    state_ = State::Calling;
    done_ = std::move(done);
  }
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<SnTcpCall> me) -> vesk_runtime::Task<void> {
    Outcome outcome = co_await call_proc(me->owner_, me->remote_, me->timeout_, me->ns_, me->alarms_);
    me->finish(std::move(outcome));
  };
  auto handle = vesk_runtime::spawn(run(self));
  std::lock_guard lock(mutex_);
  task_ = std::move(handle);
}

void SnTcpCall::finish(Outcome outcome) {
  std::function<void(CallOutcome)> done;
  std::optional<EndpointPair> pair;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Calling) return;
    state_ = outcome.second ? State::Responsed : State::Error;
    done = std::move(done_);
  }
  if (outcome.second) pair = EndpointPair(vesk_base::Endpoint::default_tcp(remote_), remote_);
  if (done) done(CallOutcome{std::move(outcome.first), pair});
}

void SnTcpCall::cancel() {
  std::function<void(CallOutcome)> done;
  vesk_runtime::JoinHandle<void> task;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Calling) return;
    state_ = State::Error;
    done = std::move(done_);
    task = task_;
  }
  task.abort();
  if (done) done(CallOutcome{ZarvyError(ZarvyErrorCode::Interrupted, "user canceled"), std::nullopt});
}

std::shared_ptr<CallTunnel> SnTcpCall::reset(Duration remaining) { return create(owner_, remote_, remaining, ns_, alarms_); }

}  // namespace vesk_wuq
