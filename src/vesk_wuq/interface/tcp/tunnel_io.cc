/*
 * Carries a tunnel's connection work onto the runtime's workers. Connects, answers to accepted
 * connections and stream hand-outs run as one-shot coroutines that report through a `done`
 * callback; a connection handed to run is served by a receive loop and a send loop. The one-shot
 * tasks share a flag with the object that spawned them, which its destructor clears, and look at
 * it once, before their first step. The loops do not look at it: they end by their tunnel, their
 * queue or a failed connection. Interfaces arrive as base types and are cast back first; a failed
 * cast is reported on the calling thread.
 */
#include "vesk_wuq/interface/tcp/tunnel_io.h"

#include <array>
#include <span>

#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/async_io.h"
#include "vesk_wuq/interface/tcp/connection.h"

namespace vesk_wuq::interface::tcp {

namespace {
using vesk_wuq::tcp::Confirmed;
using vesk_wuq::tcp::PackageConnection;

// Frames of one run handed on at once; a write of the send loop (up to tcp::kPieceBatch pieces)
// arrives in runs of this many.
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
    // Locked only after the wait, so a quiet connection does not keep its tunnel alive; the lock
    // is given back at the end of each round. With the tunnel gone there is nobody to report to,
    // and even a receive error is dropped.
    auto t = weak.lock();
    if (!t) co_return;
    if (!got) {
      t->on_interface_error(connection, got.error());
      co_return;
    }
    if (got->is_raw()) {
      run[0] = got->raw();
      // The first frame sits in slot 0, so at most 63 more fit the run. If 5 further raw frames
      // are buffered, n is 6; with none it is 1 and the frame goes on alone, without waiting for
      // company.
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
  // No queue means there is no loop to run for this connection, so nothing has to be undone here.
  std::shared_ptr<vesk_wuq::tcp::SendQueue> queue = tunnel->begin_send_loop(connection);
  if (!queue) co_return;
  auto wake = std::make_shared<interface_internal::Wake>(ex);
  // The callback shares ownership of the wake, so a notify through the queue stays valid whatever
  // the coroutine's frame is doing.
  queue->set_wake([wake] { wake->notify(); });
  vesk_wuq::tcp::Tunnel::SendBuffers bufs;
  for (;;) {
    const Pass pass = tunnel->send_pass(connection, *queue, bufs);
    if (pass == Pass::Over) break;
    // Flushed before the pass's result is looked at for Idle: what the last pass left unsent must
    // go out before the loop sleeps, or it would sit there until the next wake.
    if (conn->has_unsent()) {
      if (auto flushed = co_await conn->flush_async(); !flushed) {
        // The tunnel learns of the failed write from here; the Over exit above reports nothing,
        // since that verdict came from the tunnel itself.
        tunnel->end_send_loop(connection, flushed.error());
        break;
      }
    }
    if (pass == Pass::Idle) co_await wake->wait();
  }
  // Reached from both breaks: the queue can outlive this loop, and must not go on notifying a wake
  // that nobody waits on.
  queue->set_wake({});
}

ZarvyError closed() { return ZarvyError(ZarvyErrorCode::ErrorState, "tcp io closed"); }

template <class T>
using Done = std::function<void(ZarvyResult<T>)>;
using Alive = std::shared_ptr<const std::atomic<bool>>;

// Opens a connection, or takes the given one, then confirms it and hands on the package interface
// with the peer's answer. Arguments are held by value because the task may outlast the call that
// spawned it; `alarms` is a reference, so the factory must outlive the task. Each way out calls
// `done` once.
vesk_runtime::Task<void> connect_task(Alive alive, interface::SocketNamespace ns, Keystore keystore,
                                      vesk_base::AlarmFactory& alarms, vesk_wuq::tcp::ConnectRequest request,
                                      Done<Confirmed> done) {
  if (!alive->load()) co_return done(closed());
  std::shared_ptr<Interface> out;
  // A connection opened earlier skips the connect and its timeout; only the confirm timeout
  // applies to it. It must be this way's own Interface, since the confirm below is not part of the
  // base type.
  if (request.given) {
    out = std::dynamic_pointer_cast<Interface>(request.given);
    if (!out) co_return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp interface"));
  } else {
    auto opened = co_await Interface::connect_async(ns, request.remote, request.remote_device, request.key, alarms,
                                                    request.connect_timeout);
    if (!opened) co_return done(opened.error());
    out = std::move(*opened);
  }
  auto answer = co_await out->confirm_connect_async(std::move(keystore), std::move(request.first), alarms,
                                                    request.confirm_timeout);
  if (!answer) co_return done(answer.error());
  done(Confirmed{out->into_package_interface(), std::move(*answer)});
}

vesk_runtime::Task<void> answer_task(Alive alive, std::shared_ptr<AcceptInterface> a,
                                     std::vector<protocol::DynamicPackage> answer,
                                     Done<std::shared_ptr<PackageConnection>> done) {
  // Checked before the first await only: a close that comes later does not stop an answer under
  // way, and `done` then still gets its real result.
  if (!alive->load()) co_return done(closed());
  if (auto r = co_await a->confirm_accept_async(std::move(answer)); !r) co_return done(r.error());
  done(std::shared_ptr<PackageConnection>(a->into_package_interface()));
}

// The connect half alone, for a caller that confirms later: the result comes back through
// confirm_connect, which casts it to Interface again, or as the given connection of a connect
// request.
vesk_runtime::Task<void> open_task(Alive alive, interface::SocketNamespace ns, Endpoint remote,
                                   vesk_base::Device device, MixAesKey key, vesk_base::AlarmFactory& alarms,
                                   Duration timeout, Done<std::shared_ptr<vesk_wuq::tcp::OutgoingConnection>> done) {
  if (!alive->load()) co_return done(closed());
  auto opened = co_await Interface::connect_async(ns, remote, std::move(device), key, alarms, timeout);
  if (!opened) co_return done(opened.error());
  done(std::shared_ptr<vesk_wuq::tcp::OutgoingConnection>(std::move(*opened)));
}

vesk_runtime::Task<void> confirm_stream_task(Alive alive, Keystore keystore, std::shared_ptr<Interface> out,
                                             std::vector<protocol::DynamicPackage> packages,
                                             vesk_base::AlarmFactory& alarms, Duration timeout,
                                             Done<StreamSocket> done) {
  if (!alive->load()) co_return done(closed());
  auto answer = co_await out->confirm_connect_async(std::move(keystore), std::move(packages), alarms, timeout);
  if (!answer) co_return done(answer.error());
  // Unlike connect_task, this takes the bare socket out of the interface, together with the
  // addresses and key a stream needs to go on without it.
  StreamSocket s{out->take_socket(), out->local(), out->remote(), out->key(), std::move(*answer)};
  // The confirm can succeed and still leave no socket to take; that must end as an error, not as a
  // StreamSocket without one.
  if (!s.socket) co_return done(ZarvyError(ZarvyErrorCode::ErrorState, "interface taken"));
  done(std::move(s));
}

vesk_runtime::Task<void> answer_stream_task(Alive alive, std::shared_ptr<AcceptInterface> a,
                                            std::vector<protocol::DynamicPackage> answer, Done<StreamSocket> done) {
  if (!alive->load()) co_return done(closed());
  if (auto r = co_await a->confirm_accept_async(std::move(answer)); !r) co_return done(r.error());
  // The last field stays empty on the accepting side: here the answer was sent, while
  // confirm_stream_task fills it with the one received.
  StreamSocket s{a->take_socket(), a->local(), a->remote(), a->key(), std::nullopt};
  if (!s.socket) co_return done(ZarvyError(ZarvyErrorCode::ErrorState, "interface taken"));
  done(std::move(s));
}

}  // namespace

WorkerTunnelIo::WorkerTunnelIo(Keystore keystore, interface::SocketNamespace ns, vesk_base::AlarmFactory& alarms)
    : keystore_(std::move(keystore)),
      ns_(std::move(ns)),
      alarms_(alarms),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

// Tasks own a share of the flag, so they can read it after this object is gone. Those not yet past
// their check report "tcp io closed"; the destructor does not wait for the others.
WorkerTunnelIo::~WorkerTunnelIo() { alive_->store(false); }

void WorkerTunnelIo::connect(vesk_wuq::tcp::ConnectRequest request, std::function<void(ZarvyResult<Confirmed>)> done) {
  vesk_runtime::spawn(connect_task(alive_, ns_, keystore_, alarms_, std::move(request), std::move(done)));
}

void WorkerTunnelIo::set_reverse_call(std::weak_ptr<ReverseCall> call) {
  std::lock_guard lock(reverse_mutex_);
  // Held weakly: setting a call client here does not keep it alive, and once it is gone
  // reverse_connect answers NotFound.
  reverse_ = std::move(call);
}

void WorkerTunnelIo::reverse_connect(std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel,
                                     std::function<void(ZarvyResult<void>)> done) {
  std::shared_ptr<ReverseCall> call;
  {
    std::lock_guard lock(reverse_mutex_);
    // Only the pointer is fetched under the mutex. The call itself runs unlocked, so it may come
    // back to set_reverse_call without a deadlock, and the shared pointer keeps the client alive
    // meanwhile.
    call = reverse_.lock();
  }
  if (!call) return done(ZarvyError(ZarvyErrorCode::NotFound, "no super-node call client for a reverse connect"));
  call->reverse_connect(std::move(tunnel), std::move(done));
}

void WorkerTunnelIo::confirm_accept(std::shared_ptr<vesk_wuq::tcp::AcceptedConnection> accepted,
                                    std::vector<protocol::DynamicPackage> answer,
                                    std::function<void(ZarvyResult<std::shared_ptr<PackageConnection>>)> done) {
  auto a = std::dynamic_pointer_cast<AcceptInterface>(accepted);
  // Here `done` runs before this method returns, so a caller must not hold a lock that its
  // callback takes.
  if (!a) return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not an accepted tcp interface"));
  vesk_runtime::spawn(answer_task(alive_, std::move(a), std::move(answer), std::move(done)));
}

void WorkerTunnelIo::open(const Endpoint& remote, vesk_base::Device remote_device, MixAesKey key, Duration timeout,
                          std::function<void(ZarvyResult<std::shared_ptr<vesk_wuq::tcp::OutgoingConnection>>)> done) {
  vesk_runtime::spawn(open_task(alive_, ns_, remote, std::move(remote_device), key, alarms_, timeout, std::move(done)));
}

void WorkerTunnelIo::confirm_connect(std::shared_ptr<vesk_wuq::tcp::OutgoingConnection> connection,
                                     std::vector<protocol::DynamicPackage> packages, Duration timeout,
                                     std::function<void(ZarvyResult<StreamSocket>)> done) {
  auto out = std::dynamic_pointer_cast<Interface>(connection);
  if (!out) return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp interface"));
  vesk_runtime::spawn(
      confirm_stream_task(alive_, keystore_, std::move(out), std::move(packages), alarms_, timeout, std::move(done)));
}

void WorkerTunnelIo::confirm_accept(std::shared_ptr<vesk_wuq::tcp::AcceptedConnection> accepted,
                                    std::vector<protocol::DynamicPackage> answer,
                                    std::function<void(ZarvyResult<StreamSocket>)> done) {
  auto a = std::dynamic_pointer_cast<AcceptInterface>(accepted);
  if (!a) return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not an accepted tcp interface"));
  vesk_runtime::spawn(answer_stream_task(alive_, std::move(a), std::move(answer), std::move(done)));
}

// Starts serving a connection. `conn` and `connection` are one object under two types: the loops
// do their I/O through the first and name the connection to the tunnel by the second.
void WorkerTunnelIo::run(std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel, std::shared_ptr<PackageConnection> connection) {
  auto conn = std::dynamic_pointer_cast<PackageInterface>(connection);
  if (!conn) return tunnel->on_interface_error(connection, ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp connection"));
  // Both loops on one worker, the one the socket's completions come to.
  const vesk_runtime::Executor ex = vesk_runtime::next_executor();
  // Must succeed before either loop is spawned, as both use the connection on this worker; on
  // failure neither starts and the tunnel is told at once.
  if (auto adopted = conn->adopt(ex); !adopted) return tunnel->on_interface_error(connection, adopted.error());
  // Spawned first because it copies the pointers, turning `tunnel` into a weak one; the next line
  // moves them away, so in the other order this loop would get empty ones.
  vesk_runtime::spawn_on(ex, receive_loop(tunnel, conn, connection));
  vesk_runtime::spawn_on(ex, send_loop(ex, std::move(tunnel), std::move(conn), std::move(connection)));
}

}  // namespace vesk_wuq::interface::tcp
