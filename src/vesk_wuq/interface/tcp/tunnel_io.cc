#include "vesk_wuq/interface/tcp/tunnel_io.h"

#include <system_error>
#include <thread>

#include "vesk_base/base/log.h"
#include "vesk_base/crypto/thread_state.h"
#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/connection.h"
#include "vesk_wuq/interface/tcp/hand_over.h"

namespace vesk_wuq::interface::tcp {

namespace {
constexpr const char* kTarget = "vesk_wuq::interface::tcp::tunnel_io";
using vesk_wuq::tcp::Confirmed;
using vesk_wuq::tcp::PackageConnection;

using interface_internal::hand_over;

// Starts `work` on a detached thread, or on this one after the current hand-over; false when the
// system refused a thread.
template <class F>
bool spawn_thread(F work) {
  auto job = std::make_shared<F>(std::move(work));
  if (interface_internal::pass_on([job] { (*job)(); })) return true;
  try {
    // The work handshakes and ciphers: the library's per-thread state goes after the work
    // and all it holds.
    std::thread([job]() mutable {
      interface_internal::run_jobs_here([&job] {
        std::shared_ptr<F> run = std::move(job);
        (*run)();
      });
      vesk_base::release_crypto_thread_state();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    VESK_LOG_ERROR(kTarget, "no thread for tcp work: {}", e.what());
    return false;
  }
}

ZarvyError no_thread() { return ZarvyError(ZarvyErrorCode::OutOfLimit, "no thread for tcp work"); }
}  // namespace

void ThreadTunnelIo::connect(vesk_wuq::tcp::ConnectRequest request,
                             std::function<void(ZarvyResult<Confirmed>)> done) {
  auto shared_done = std::make_shared<std::function<void(ZarvyResult<Confirmed>)>>(std::move(done));
  bool started = spawn_thread([keystore = keystore_, request = std::move(request), shared_done]() mutable {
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
  });
  if (!started) (*shared_done)(no_thread());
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
  bool started = spawn_thread([a, answer = std::move(answer), shared_done]() mutable {
    if (auto r = a->confirm_accept(std::move(answer)); !r) return hand_over([&] { (*shared_done)(r.error()); });
    hand_over([&] { (*shared_done)(std::shared_ptr<PackageConnection>(a->into_package_interface())); });
  });
  if (!started) (*shared_done)(no_thread());
}

void ThreadTunnelIo::open(const Endpoint& remote, vesk_base::Device remote_device, MixAesKey key, Duration timeout,
                          std::function<void(ZarvyResult<std::shared_ptr<vesk_wuq::tcp::OutgoingConnection>>)> done) {
  auto shared_done = std::make_shared<decltype(done)>(std::move(done));
  bool started = spawn_thread([remote, device = std::move(remote_device), key, timeout, shared_done]() mutable {
    auto opened = Interface::connect(remote, std::move(device), key, timeout);
    if (!opened) return hand_over([&] { (*shared_done)(opened.error()); });
    hand_over([&] { (*shared_done)(std::shared_ptr<vesk_wuq::tcp::OutgoingConnection>(std::move(*opened))); });
  });
  if (!started) (*shared_done)(no_thread());
}

void ThreadTunnelIo::confirm_connect(std::shared_ptr<vesk_wuq::tcp::OutgoingConnection> connection,
                                     std::vector<protocol::DynamicPackage> packages, Duration timeout,
                                     std::function<void(ZarvyResult<StreamSocket>)> done) {
  auto out = std::dynamic_pointer_cast<Interface>(connection);
  if (!out) return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp interface"));
  auto shared_done = std::make_shared<decltype(done)>(std::move(done));
  bool started = spawn_thread([keystore = keystore_, out, packages = std::move(packages), timeout, shared_done]() mutable {
    auto answer = out->confirm_connect(keystore, std::move(packages), timeout);
    if (!answer) return hand_over([&] { (*shared_done)(answer.error()); });
    StreamSocket s{out->take_socket(), out->local(), out->remote(), out->key(), std::move(*answer)};
    if (!s.socket) return hand_over([&] { (*shared_done)(ZarvyError(ZarvyErrorCode::ErrorState, "interface taken")); });
    hand_over([&] { (*shared_done)(std::move(s)); });
  });
  if (!started) (*shared_done)(no_thread());
}

void ThreadTunnelIo::confirm_accept(std::shared_ptr<vesk_wuq::tcp::AcceptedConnection> accepted,
                                    std::vector<protocol::DynamicPackage> answer,
                                    std::function<void(ZarvyResult<StreamSocket>)> done) {
  auto a = std::dynamic_pointer_cast<AcceptInterface>(accepted);
  if (!a) return done(ZarvyError(ZarvyErrorCode::InvalidParam, "not an accepted tcp interface"));
  auto shared_done = std::make_shared<decltype(done)>(std::move(done));
  bool started = spawn_thread([a, answer = std::move(answer), shared_done]() mutable {
    if (auto r = a->confirm_accept(std::move(answer)); !r) return hand_over([&] { (*shared_done)(r.error()); });
    StreamSocket s{a->take_socket(), a->local(), a->remote(), a->key(), std::nullopt};
    if (!s.socket) return hand_over([&] { (*shared_done)(ZarvyError(ZarvyErrorCode::ErrorState, "interface taken")); });
    hand_over([&] { (*shared_done)(std::move(s)); });
  });
  if (!started) (*shared_done)(no_thread());
}

void ThreadTunnelIo::run(std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel, std::shared_ptr<PackageConnection> connection) {
  auto conn = std::dynamic_pointer_cast<PackageInterface>(connection);
  if (!conn) return tunnel->on_interface_error(connection, ZarvyError(ZarvyErrorCode::InvalidParam, "not a tcp connection"));
  std::weak_ptr<vesk_wuq::tcp::Tunnel> weak = tunnel;
  bool receiving = spawn_thread([weak, conn, connection] {
    Bytes buf(kTcpBufferSize, 0);
    for (;;) {
      auto got = conn->receive_package(MutByteSpan(buf));
      auto t = weak.lock();
      if (!t) return;
      if (!got) return t->on_interface_error(connection, got.error());
      if (got->is_raw()) {
        t->on_raw(connection, got->raw());
      } else {
        t->on_box(connection, got->box());
      }
    }
  });
  bool sending = receiving && spawn_thread([tunnel, connection] { tunnel->send_loop(connection); });
  if (!sending) tunnel->on_interface_error(connection, no_thread());
}

}  // namespace vesk_wuq::interface::tcp
