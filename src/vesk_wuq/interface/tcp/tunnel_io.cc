#include "vesk_wuq/interface/tcp/tunnel_io.h"

#include <array>
#include <span>

#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/async_io.h"
#include "vesk_wuq/interface/tcp/connection.h"
#include "vesk_wuq/interface/tcp/hand_over.h"

namespace vesk_wuq::interface::tcp {

namespace {
using vesk_wuq::tcp::Confirmed;
using vesk_wuq::tcp::PackageConnection;

using interface_internal::hand_over;

// Starts a loop that blocks for its connection's life on a thread of its own; false when the
// system refused a thread.
template <class F>
bool spawn_loop(F work) {
  auto job = std::make_shared<F>(std::move(work));
  return interface_internal::run_on_own_thread([job] { (*job)(); });
}

// Frames of one run at most: a 64 KiB read holds about 45 pieces.
constexpr size_t kRawRun = 64;

// The receive loop holds its tunnel weakly and ends with the connection.
vesk_runtime::Task<void> receive_loop(std::weak_ptr<vesk_wuq::tcp::Tunnel> weak, std::shared_ptr<PackageInterface> conn,
                                      std::shared_ptr<PackageConnection> connection) {
  Bytes buf(kTcpBufferSize, 0);
  // Raw frames are handed on in the runs one read of the socket gave: a chunk's pieces then
  // cost the layers above a lookup and a lock per run, not per piece.
  std::array<ByteSpan, kRawRun> run;
  for (;;) {
    auto got = co_await conn->receive_async(MutByteSpan(buf));
    auto t = weak.lock();
    if (!t) co_return;
    if (!got) {
      t->on_interface_error(connection, got.error());
      co_return;
    }
    if (got->is_raw()) {
      run[0] = got->raw();
      const size_t n = 1 + conn->take_buffered_raw(std::span<ByteSpan>(run).subspan(1));
      t->on_raw(connection, std::span<const ByteSpan>(run.data(), n));
    } else {
      t->on_box(connection, got->box());
    }
  }
}

// The send loop holds its tunnel until the tunnel gives the connection up (its queue closes).
vesk_runtime::Task<void> send_loop(vesk_runtime::Executor ex, std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel,
                                   std::shared_ptr<PackageInterface> conn, std::shared_ptr<PackageConnection> connection) {
  using Pass = vesk_wuq::tcp::Tunnel::SendPass;
  std::shared_ptr<vesk_wuq::tcp::SendQueue> queue = tunnel->begin_send_loop(connection);
  if (!queue) co_return;
  auto wake = std::make_shared<interface_internal::Wake>(ex);
  queue->set_wake([wake] { wake->notify(); });
  vesk_wuq::tcp::Tunnel::SendBuffers bufs;
  for (;;) {
    const Pass pass = tunnel->send_pass(connection, *queue, bufs, true);
    if (pass == Pass::Over) break;
    if (conn->has_unsent()) {
      if (auto flushed = co_await conn->flush_async(); !flushed) {
        tunnel->end_send_loop(connection, flushed.error());
        break;
      }
    }
    if (pass == Pass::Idle) co_await wake->wait();
  }
  queue->set_wake({});
}

ZarvyError no_thread() { return ZarvyError(ZarvyErrorCode::OutOfLimit, "no thread for tcp work"); }
ZarvyError closed() { return ZarvyError(ZarvyErrorCode::ErrorState, "tcp io closed"); }
}  // namespace

ThreadTunnelIo::ThreadTunnelIo(Keystore keystore) : keystore_(std::move(keystore)) {}

ThreadTunnelIo::~ThreadTunnelIo() { jobs_.close(); }

template <class F, class D>
void ThreadTunnelIo::spawn_job(F work, std::shared_ptr<D> done) {
  auto job = std::make_shared<F>(std::move(work));
  bool started = jobs_.run([job] { (*job)(); }, [done] { (*done)(closed()); });
  if (!started) (*done)(no_thread());
}

void ThreadTunnelIo::connect(vesk_wuq::tcp::ConnectRequest request,
                             std::function<void(ZarvyResult<Confirmed>)> done) {
  auto shared_done = std::make_shared<std::function<void(ZarvyResult<Confirmed>)>>(std::move(done));
  spawn_job([keystore = keystore_, request = std::move(request), shared_done]() mutable {
    auto& done = *shared_done;
    std::shared_ptr<Interface> out;
    if (request.given) {
      out = std::dynamic_pointer_cast<Interface>(request.given);
      if (!out) return hand_over([&] { done(ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp interface")); });
    } else {
      auto opened = Interface::connect(request.remote, request.remote_device, request.key, request.connect_timeout);
      if (!opened) return hand_over([&] { done(opened.error()); });
      out = std::move(*opened);
    }
    auto answer = out->confirm_connect(keystore, std::move(request.first), request.confirm_timeout);
    if (!answer) return hand_over([&] { done(answer.error()); });
    hand_over([&] { done(Confirmed{out->into_package_interface(), std::move(*answer)}); });
  }, shared_done);
}

void ThreadTunnelIo::set_reverse_call(std::weak_ptr<ReverseCall> call) {
  std::lock_guard lock(reverse_mutex_);
  reverse_ = std::move(call);
}

void ThreadTunnelIo::reverse_connect(std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel,
                                     std::function<void(ZarvyResult<void>)> done) {
  std::shared_ptr<ReverseCall> call;
  {
    std::lock_guard lock(reverse_mutex_);
    call = reverse_.lock();
  }
  if (!call) return done(ZarvyError(ZarvyErrorCode::NotFound, "no super-node call client for a reverse connect"));
  call->reverse_connect(std::move(tunnel), std::move(done));
}

void ThreadTunnelIo::confirm_accept(std::shared_ptr<vesk_wuq::tcp::AcceptedConnection> accepted,
                                    std::vector<protocol::DynamicPackage> answer,
                                    std::function<void(ZarvyResult<std::shared_ptr<PackageConnection>>)> done) {
  auto a = std::dynamic_pointer_cast<AcceptInterface>(accepted);
  if (!a) return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not an accepted tcp interface"));
  auto shared_done = std::make_shared<decltype(done)>(std::move(done));
  spawn_job([a, answer = std::move(answer), shared_done]() mutable {
    if (auto r = a->confirm_accept(std::move(answer)); !r) return hand_over([&] { (*shared_done)(r.error()); });
    hand_over([&] { (*shared_done)(std::shared_ptr<PackageConnection>(a->into_package_interface())); });
  }, shared_done);
}

void ThreadTunnelIo::open(const Endpoint& remote, vesk_base::Device remote_device, MixAesKey key, Duration timeout,
                          std::function<void(ZarvyResult<std::shared_ptr<vesk_wuq::tcp::OutgoingConnection>>)> done) {
  auto shared_done = std::make_shared<decltype(done)>(std::move(done));
  spawn_job([remote, device = std::move(remote_device), key, timeout, shared_done]() mutable {
    auto opened = Interface::connect(remote, std::move(device), key, timeout);
    if (!opened) return hand_over([&] { (*shared_done)(opened.error()); });
    hand_over([&] { (*shared_done)(std::shared_ptr<vesk_wuq::tcp::OutgoingConnection>(std::move(*opened))); });
  }, shared_done);
}

void ThreadTunnelIo::confirm_connect(std::shared_ptr<vesk_wuq::tcp::OutgoingConnection> connection,
                                     std::vector<protocol::DynamicPackage> packages, Duration timeout,
                                     std::function<void(ZarvyResult<StreamSocket>)> done) {
  auto out = std::dynamic_pointer_cast<Interface>(connection);
  if (!out) return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp interface"));
  auto shared_done = std::make_shared<decltype(done)>(std::move(done));
  spawn_job([keystore = keystore_, out, packages = std::move(packages), timeout, shared_done]() mutable {
    auto answer = out->confirm_connect(keystore, std::move(packages), timeout);
    if (!answer) return hand_over([&] { (*shared_done)(answer.error()); });
    StreamSocket s{out->take_socket(), out->local(), out->remote(), out->key(), std::move(*answer)};
    if (!s.socket) return hand_over([&] { (*shared_done)(ZarvyError(ZarvyErrorCode::ErrorState, "interface taken")); });
    hand_over([&] { (*shared_done)(std::move(s)); });
  }, shared_done);
}

void ThreadTunnelIo::confirm_accept(std::shared_ptr<vesk_wuq::tcp::AcceptedConnection> accepted,
                                    std::vector<protocol::DynamicPackage> answer,
                                    std::function<void(ZarvyResult<StreamSocket>)> done) {
  auto a = std::dynamic_pointer_cast<AcceptInterface>(accepted);
  if (!a) return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not an accepted tcp interface"));
  auto shared_done = std::make_shared<decltype(done)>(std::move(done));
  spawn_job([a, answer = std::move(answer), shared_done]() mutable {
    if (auto r = a->confirm_accept(std::move(answer)); !r) return hand_over([&] { (*shared_done)(r.error()); });
    StreamSocket s{a->take_socket(), a->local(), a->remote(), a->key(), std::nullopt};
    if (!s.socket) return hand_over([&] { (*shared_done)(ZarvyError(ZarvyErrorCode::ErrorState, "interface taken")); });
    hand_over([&] { (*shared_done)(std::move(s)); });
  }, shared_done);
}

void ThreadTunnelIo::run(std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel, std::shared_ptr<PackageConnection> connection) {
  auto conn = std::dynamic_pointer_cast<PackageInterface>(connection);
  if (!conn) return tunnel->on_interface_error(connection, ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp connection"));
  // Both loops on one worker, the one the socket's completions come to.
  const vesk_runtime::Executor ex = vesk_runtime::next_executor();
  if (auto adopted = conn->adopt(ex); !adopted) return tunnel->on_interface_error(connection, adopted.error());
  vesk_runtime::spawn_on(ex, receive_loop(tunnel, conn, connection));
  vesk_runtime::spawn_on(ex, send_loop(ex, std::move(tunnel), std::move(conn), std::move(connection)));
}

}  // namespace vesk_wuq::interface::tcp
