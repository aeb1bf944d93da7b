// The TCP way of opening a stream: a connection of its own to the remote endpoint of one TCP
// tunnel of the remote's container. The action opens it (PreEstablish once open), and when the
// driver continues it sends the stream's TcpSynConnection as the first box and takes the remote's
// TcpAckConnection as the answer: only an answer of exactly one TcpAckConnection (after an
// optional Exchange) with result 0 carries the stream; result 1 or any other is the remote's
// refusal (Reject "remote rejected"). An open connection the stream no longer needs goes to the
// TCP tunnel as its own. The socket work is StreamTcpIo's, done away from the caller.
//
//   auto action = TcpStreamAction::create(stream, tcp_tunnel, io);
//   action->wait_pre_establish([=](ConnectStreamState s) { ... action->continue_connect(...); });
//
// Protocol state only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/builder/package_stream.h"
#include "vesk_wuq/stream/builders.h"
#include "vesk_wuq/tunnel/tcp.h"

namespace vesk_wuq {

class StreamContainer;

// A connection given up to a stream: its socket, endpoints and key, and the box that answered
// its first box (none for an accepted connection).
struct StreamSocket {
  vesk_base::UniqueFd socket;
  Endpoint local, remote;
  MixAesKey key;
  std::optional<protocol::PackageBox> answer;
};

// The socket work of the TCP stream ways; every callback runs once, maybe on another thread.
class StreamTcpIo {
 public:
  virtual ~StreamTcpIo() = default;
  // Opens a connection to `remote` for `remote_device` under `key` within `timeout`.
  virtual void open(const Endpoint& remote, vesk_base::Device remote_device, MixAesKey key, Duration timeout,
                    std::function<void(ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>>)> done) = 0;
  // Sends `packages` as the first box on `connection` (behind an Exchange while the key is not
  // yet confirmed) and reads the answer box within `timeout`; the connection, given up.
  virtual void confirm_connect(std::shared_ptr<tcp::OutgoingConnection> connection,
                               std::vector<protocol::DynamicPackage> packages, Duration timeout,
                               std::function<void(ZarvyResult<StreamSocket>)> done) = 0;
  // Answers an accepted connection with one box of `answer`; the connection, given up.
  virtual void confirm_accept(std::shared_ptr<tcp::AcceptedConnection> accepted,
                              std::vector<protocol::DynamicPackage> answer,
                              std::function<void(ZarvyResult<StreamSocket>)> done) = 0;
};

// The TCP selector of a connection given up to a stream.
StreamProviderSelector tcp_selector(StreamSocket s, IncreaseId remote_id,
                                    std::optional<protocol::TcpAckConnection> ack);

class TcpStreamAction final : public ConnectTcpStream, public std::enable_shared_from_this<TcpStreamAction> {
  struct Private {};

 public:
  // Starts opening the connection at once.
  static std::shared_ptr<TcpStreamAction> create(const std::shared_ptr<StreamContainer>& stream,
                                                 std::shared_ptr<tcp::Tunnel> tunnel, std::shared_ptr<StreamTcpIo> io);
  TcpStreamAction(Private, const std::shared_ptr<StreamContainer>& stream, std::shared_ptr<tcp::Tunnel> tunnel,
                  std::shared_ptr<StreamTcpIo> io);

  // "ConnectTcpStream{stream:<stream>,local:<ep>,remote:<ep>}"
  const std::string& to_string() const { return display_; }
  ConnectStreamState state() const;
  const Endpoint& local() const { return tunnel_->local(); }
  const Endpoint& remote() const { return tunnel_->remote(); }

  void wait_pre_establish(std::function<void(ConnectStreamState)> done) override;
  void continue_connect(SelectorCallback done) override;

 private:
  void start_open();
  void on_opened(ZarvyResult<std::shared_ptr<tcp::OutgoingConnection>> opened);
  void on_stream_left_connecting(bool established);
  void on_answer(ZarvyResult<StreamSocket> answer, SelectorCallback done);
  // Moves to Closed; the waiters to wake.
  std::vector<std::function<void(ConnectStreamState)>> close_locked();

  const std::weak_ptr<StreamContainer> stream_;
  const std::shared_ptr<tcp::Tunnel> tunnel_;
  const std::shared_ptr<StreamTcpIo> io_;
  const std::string display_;
  mutable std::mutex mutex_;
  ConnectStreamState state_ = ConnectStreamState::Connecting1;
  std::vector<std::function<void(ConnectStreamState)>> waiters_;
  std::shared_ptr<tcp::OutgoingConnection> connection_;  // while PreEstablish
};

// The reverse way: the remote, asked through a tunnel, connects back to one of our listeners and
// opens the connection with a TcpAckConnection; continuing answers TcpAckAckConnection result 0
// and the stream is carried on that connection, the TcpAckConnection's payload its first answer;
// a TcpAckConnection whose result is not 0 is the remote's refusal: the action closes (Reject).
// A connection that arrives but is not taken
// before the stream ends is refused with result 1.
class ReverseTcpStreamAction final : public AcceptReverseTcpStream,
                                     public std::enable_shared_from_this<ReverseTcpStreamAction> {
  struct Private {};

 public:
  static std::shared_ptr<ReverseTcpStreamAction> create(const std::shared_ptr<StreamContainer>& stream,
                                                        Endpoint local, Endpoint remote,
                                                        std::shared_ptr<StreamTcpIo> io);
  ReverseTcpStreamAction(Private, const std::shared_ptr<StreamContainer>& stream, Endpoint local, Endpoint remote,
                         std::shared_ptr<StreamTcpIo> io);

  // "AcceptReverseTcpStream{stream:<stream>,local:<ep>,remote:<ep>}"
  const std::string& to_string() const { return display_; }
  ConnectStreamState state() const;

  const Endpoint& local() const override { return local_; }
  ZarvyResult<OnPackageResult> on_tcp_ack_connection(const protocol::TcpAckConnection& package,
                                                     AcceptInterfacePtr interface) override;
  void wait_pre_establish(std::function<void(ConnectStreamState)> done) override;
  void continue_connect(SelectorCallback done) override;

 private:
  void on_stream_left_connecting(bool established);

  const std::weak_ptr<StreamContainer> stream_;
  const Endpoint local_, remote_;
  const std::shared_ptr<StreamTcpIo> io_;
  const std::string display_;
  mutable std::mutex mutex_;
  ConnectStreamState state_ = ConnectStreamState::Connecting1;
  std::vector<std::function<void(ConnectStreamState)>> waiters_;
  AcceptInterfacePtr accepted_;  // from PreEstablish on
  // The remote's TcpAckConnection: it carries the first answer the stream hands its reader.
  std::optional<protocol::TcpAckConnection> ack_;
};

namespace stream_internal {
// The package of an answer box of exactly one package of kind P, after an optional Exchange.
template <class P>
const P* single_answer(const protocol::PackageBox& box) {
  const auto& ps = box.packages;
  const size_t first = (!ps.empty() && ps[0].template get_if<protocol::Exchange>()) ? 1 : 0;
  if (ps.size() != first + 1) return nullptr;
  return ps[first].template get_if<P>();
}
}  // namespace stream_internal

}  // namespace vesk_wuq
