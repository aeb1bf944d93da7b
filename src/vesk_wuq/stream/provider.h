// The carrier of an established stream as its container sees it (a package stream over a UDP
// tunnel, a TCP stream on a connection of its own), and what a finished handshake hands the
// container to make one. Reads and writes follow the poll-and-waker shape of the package
// stream: a ready result, or pending with the waker kept and called once when it is worth
// polling again. I/O failures are ZarvyErrors with the I/O codes (BrokenPipe, NotConnected...).
//
//   class MyCarrier final : public StreamProvider { ... };
//   Poll<size_t> n = carrier->poll_read(buf, waker);      // nullopt: pending
//   StreamProviderSelector s = StreamProviderSelector::package(remote_id, syn_ack);
//   container->establish_with(std::move(s), [](ZarvyResult<void> r) { ... });
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_wuq/protocol/v0/datagram.h"
#include "vesk_wuq/protocol/v0/tcp.h"
#include "vesk_wuq/stream/package/types.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

class StreamContainer;

enum class ShutdownHow : uint8_t { Read, Write, Both };

// The handler of the SessionData packages a carrier takes after the handshake.
class SessionDataHandler {
 public:
  virtual ~SessionDataHandler() = default;
  virtual ZarvyResult<OnPackageResult> on_session_data(const protocol::SessionData& package) = 0;
};

class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  // "PackageStream{...}" or "TcpStream{...}".
  virtual std::string to_string() const = 0;
  // The remote session id the carrier talks to.
  virtual IncreaseId remote_id() const = 0;
  virtual vesk_base::Endpoint local_ep() const = 0;
  virtual vesk_base::Endpoint remote_ep() const = 0;
  // Called once, under the container's state lock, right after it became Establish; must not
  // block nor call back into the container synchronously.
  virtual void start(const std::shared_ptr<StreamContainer>& stream) = 0;
  // The handler of SessionData; null for a carrier that takes no packages.
  virtual std::shared_ptr<SessionDataHandler> clone_as_package_handler() = 0;
  virtual ZarvyResult<void> shutdown(ShutdownHow how, StreamContainer& stream) = 0;
  // Ready with the bytes readable now (0 at the end) or an error.
  virtual Poll<size_t> poll_readable(Waker waker) = 0;
  virtual Poll<size_t> poll_read(MutByteSpan buf, Waker waker) = 0;
  virtual Poll<size_t> poll_write(ByteSpan buf, Waker waker) = 0;
  virtual Poll<void> poll_flush(Waker waker) = 0;
  virtual Poll<void> poll_close(Waker waker) = 0;
};

// What a finished handshake hands the container: the package way (the remote session id and
// the SYN-ACK whose payload is the first answer) or the TCP way (the connected socket, the key
// that protects its records, and the TcpAckConnection whose payload is the first answer).
struct StreamProviderSelector {
  struct Package {
    IncreaseId remote_id;
    std::optional<protocol::SessionData> syn_ack;
  };
  struct Tcp {
    vesk_base::UniqueFd socket;
    vesk_base::Endpoint local;
    vesk_base::Endpoint remote;
    IncreaseId remote_id;
    AesKey key;
    std::optional<protocol::TcpAckConnection> ack;
  };
  std::variant<Package, Tcp> way;

  static StreamProviderSelector package(IncreaseId remote_id, std::optional<protocol::SessionData> syn_ack) {
    StreamProviderSelector s;
    s.way = Package{remote_id, std::move(syn_ack)};
    return s;
  }
  // The payload of the optional package; empty when there is none.
  const Bytes* first_answer() const;
};

}  // namespace vesk_wuq
