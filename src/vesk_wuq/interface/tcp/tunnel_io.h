// The TCP tunnels' network work as tasks on the runtime's workers, over non-blocking sockets: a
// connect attempt (open within its time-out, confirm within its own), the answer to an accepted
// connection, and for every connection a tunnel takes, its receive loop and its send loop, both
// on the worker its socket is adopted onto. Sockets are made in the stack's network namespace. Once this object goes, work not started yet fails
// with ErrorState instead of running.
//
//   auto io = std::make_shared<tcp::WorkerTunnelIo>(keystore, stack_namespace, alarms);
//   auto t = vesk_wuq::tcp::Tunnel::create(container, container, io, pair, alarms);
//
// The receive loop holds its tunnel weakly and ends with the connection; the send loop holds it
// until the tunnel gives the connection up (its queue closes), which every way out of Active does.
// Reverse connects are the stack's: they need its super-node call client, which this object
// reaches through the ReverseCall the stack installs; without one they fail.
// It also does the socket work of the TCP stream ways: a stream's own connection, opened, confirmed
// and given up whole to the stream, and the answer to a stream a remote opened on a connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/interface/tcp/async_io.h"
#include "vesk_wuq/stream/builder/tcp_stream.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq::interface::tcp {

// Asks the remote of a TCP tunnel, through one of its super nodes, to connect back to this
// device's TCP listeners; `done` runs once the call is on its way or has failed.
class ReverseCall {
 public:
  virtual ~ReverseCall() = default;
  virtual void reverse_connect(std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel,
                               std::function<void(ZarvyResult<void>)> done) = 0;
};

class WorkerTunnelIo final : public vesk_wuq::tcp::TunnelIo, public StreamTcpIo {
 public:
  // `keystore` signs and names the first boxes (a handle on the stack's store); sockets are made
  // in `ns`, the stack's; the set-ups' time-outs run on `alarms`' time, the stack's, which
  // outlive this object's work.
  WorkerTunnelIo(Keystore keystore, interface::SocketNamespace ns, vesk_base::AlarmFactory& alarms);
  // Work not started yet ends with an error instead.
  ~WorkerTunnelIo() override;

  void connect(vesk_wuq::tcp::ConnectRequest request,
               std::function<void(ZarvyResult<vesk_wuq::tcp::Confirmed>)> done) override;
  // Held weakly: the stack that owns this object installs itself.
  void set_reverse_call(std::weak_ptr<ReverseCall> call);
  void reverse_connect(std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel,
                       std::function<void(ZarvyResult<void>)> done) override;
  void confirm_accept(std::shared_ptr<vesk_wuq::tcp::AcceptedConnection> accepted,
                      std::vector<protocol::DynamicPackage> answer,
                      std::function<void(ZarvyResult<std::shared_ptr<vesk_wuq::tcp::PackageConnection>>)> done) override;
  void run(std::shared_ptr<vesk_wuq::tcp::Tunnel> tunnel,
           std::shared_ptr<vesk_wuq::tcp::PackageConnection> connection) override;

  // StreamTcpIo
  void open(const Endpoint& remote, vesk_base::Device remote_device, MixAesKey key, Duration timeout,
            std::function<void(ZarvyResult<std::shared_ptr<vesk_wuq::tcp::OutgoingConnection>>)> done) override;
  void confirm_connect(std::shared_ptr<vesk_wuq::tcp::OutgoingConnection> connection,
                       std::vector<protocol::DynamicPackage> packages, Duration timeout,
                       std::function<void(ZarvyResult<StreamSocket>)> done) override;
  void confirm_accept(std::shared_ptr<vesk_wuq::tcp::AcceptedConnection> accepted,
                      std::vector<protocol::DynamicPackage> answer,
                      std::function<void(ZarvyResult<StreamSocket>)> done) override;

 private:
  Keystore keystore_;
  const interface::SocketNamespace ns_;
  vesk_base::AlarmFactory& alarms_;
  const std::shared_ptr<std::atomic<bool>> alive_;
  std::mutex reverse_mutex_;
  std::weak_ptr<ReverseCall> reverse_;
};

}  // namespace vesk_wuq::interface::tcp
