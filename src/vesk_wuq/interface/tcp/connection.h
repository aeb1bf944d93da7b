// The connection objects of the TCP side. An outgoing connection (`Interface`) is opened within a
// time-out and confirmed by a first box in the UDP layout (an Exchange in front while the key is
// unconfirmed), whose answer comes back in the AES-only layout; an accepted connection
// (`AcceptInterface`, interface/tcp.h) is confirmed by that answer. Either then becomes a
// `PackageInterface`, which writes boxes and raw-data frames whole and reads frames one by one.
// Every wait is a task's, on a worker:
//
//   auto out = co_await tcp::Interface::connect_async(ns, remote, remote_desc, key, alarms, connect_timeout);
//   auto answer = co_await (*out)->confirm_connect_async(keystore, {syn}, alarms, confirm_timeout);
//   std::shared_ptr<tcp::PackageInterface> conn = (*out)->into_package_interface();
//   VESK_TRY(conn->adopt(ex));                                // the worker of its loops
//   VESK_TRY(conn->send_package(buf, package));               // never blocks
//   if (conn->has_unsent()) VESK_CO_TRY(co_await conn->flush_async());
//   auto got = co_await conn->receive_async(buf);             // a box or raw data, inside buf
//
// A confirmed connection's loops run as tasks on the worker it is adopted onto (tunnel_io.h):
// its writes take what the socket takes at once, and the rest waits for `flush_async`. Writes go
// under a per-connection lock, so frames never interleave; a reader and a writer may work at
// once; `close` wakes both.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/objects/device.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/history/keystore.h"
#include "vesk_wuq/interface/tcp.h"
#include "vesk_wuq/interface/tcp/async_io.h"
#include "vesk_wuq/protocol/package_box.h"
#include "vesk_wuq/tunnel/tcp_types.h"
#include "vesk_runtime/runtime.h"

namespace vesk_wuq::interface::tcp {

using vesk_base::Endpoint;
using vesk_wuq::tcp::kTcpBufferSize;

// What one read on a confirmed connection gave: a box, or raw data (inside the caller's buffer).
struct Received {
  std::variant<protocol::PackageBox, ByteSpan> value;
  bool is_raw() const { return value.index() == 1; }
  const protocol::PackageBox& box() const { return std::get<0>(value); }
  ByteSpan raw() const { return std::get<1>(value); }
};

class PackageInterface;

// An open outgoing connection, not yet confirmed. Owns the socket until it becomes a
// PackageInterface.
class Interface final : public vesk_wuq::tcp::OutgoingConnection {
  struct Private {};

 public:
  Interface(Private, int fd, Endpoint local, Endpoint remote, vesk_base::Device remote_desc, DeviceId remote_id,
            MixAesKey key);
  ~Interface() override;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  const DeviceId& remote_device_id() const override { return remote_id_; }
  const MixAesKey& key() const override { return key_; }
  const vesk_base::Device& remote_desc() const { return remote_desc_; }
  // "TcpInterface{local:<ep>,remote:<ep>}"
  std::string to_string() const override;

  // Connects to `remote` (TCP) within `timeout` on `alarms`' time (the stack's, which outlive the
  // task), the socket made in `ns`, waiting on the task's worker; the error of the attempt
  // otherwise (Timeout when it took longer).
  static vesk_runtime::Task<ZarvyResult<std::shared_ptr<Interface>>> connect_async(
      interface::SocketNamespace ns, Endpoint remote, vesk_base::Device remote_desc, MixAesKey key,
      vesk_base::AlarmFactory& alarms, Duration timeout);
  // Sends the first box (the packages in order, behind a signed Exchange made from the first one
  // while the key store holds the key unconfirmed) and reads the answer box within `timeout` on
  // `alarms`' time. CryptoError "key not exists"; InvalidInput "exchange cannt merge with first
  // package"; Timeout; InvalidData "<interface> recv first box raw data"; the decoder's error. The
  // caller holds the interface until the task ends.
  vesk_runtime::Task<ZarvyResult<protocol::PackageBox>> confirm_connect_async(
      Keystore keystore, std::vector<protocol::DynamicPackage> packages, vesk_base::AlarmFactory& alarms,
      Duration timeout);
  // The confirmed connection, which takes over the socket; null when it was taken already.
  std::shared_ptr<PackageInterface> into_package_interface();
  // The socket, for a stream that takes the connection whole; empty when it was taken already.
  vesk_base::UniqueFd take_socket();

 private:
  // The first box of `packages` encoded into `buf`: its length.
  ZarvyResult<size_t> first_box(const Keystore& keystore, std::vector<protocol::DynamicPackage> packages,
                                MutByteSpan buf) const;
  ZarvyResult<protocol::PackageBox> answer_of(ZarvyResult<Received> got) const;

  int fd_;
  Endpoint local_, remote_;
  vesk_base::Device remote_desc_;
  DeviceId remote_id_;
  MixAesKey key_;
};

// A confirmed connection. Closes its socket when the last handle goes.
class PackageInterface final : public vesk_wuq::tcp::PackageConnection {
 public:
  PackageInterface(int fd, Endpoint local, Endpoint remote, DeviceId remote_id, MixAesKey key);
  ~PackageInterface() override;
  PackageInterface(const PackageInterface&) = delete;
  PackageInterface& operator=(const PackageInterface&) = delete;

  const Endpoint& local() const override { return local_; }
  const Endpoint& remote() const override { return remote_; }
  const DeviceId& remote_device_id() const override { return remote_id_; }
  const MixAesKey& key() const override { return key_; }
  // "PackageInterface{local:<ep>,remote:<ep>}"
  std::string to_string() const override;

  ZarvyResult<void> send_package(MutByteSpan buf, const protocol::DynamicPackage& package) override;
  ZarvyResult<void> send_raw_buffer(MutByteSpan buf) override;
  ZarvyResult<void> send_raw_frames(MutByteSpan frames) override;
  // Every record of every run checked first, then all of them in one write.
  ZarvyResult<void> send_raw_frame_runs(std::span<const MutByteSpan> runs) override;
  void close() override;

  // Moves the socket onto `ex`, whose tasks read and flush it from now on.
  ZarvyResult<void> adopt(vesk_runtime::Executor ex);
  // Reads one frame into `buf` (at least 2 bytes longer than the frame: OutOfLimit "buffer not
  // enough" before the body is read), waiting on the worker; a box is decrypted in place. Reads
  // ahead: one reading task at a time, after adopt (ErrorState "connection not adopted" before).
  vesk_runtime::Task<ZarvyResult<Received>> receive_async(MutByteSpan buf);
  // After a receive that gave raw data: the raw frames behind it that were read ahead with it,
  // without waiting (FrameReader::take_buffered_raw), valid until the next receive.
  size_t take_buffered_raw(std::span<ByteSpan> out) { return reader_.take_buffered_raw(out); }
  // Whether bytes of a write wait for flush_async.
  bool has_unsent() const;
  // Writes what waits, on the worker (after adopt, as receive_async; the writing task).
  vesk_runtime::Task<ZarvyResult<void>> flush_async();

 private:
  // Writes the bytes of `parts` whole, in order, in one write: the socket takes what it can now
  // and the rest waits for flush_async.
  template <class Part>
  ZarvyResult<void> write(std::span<const Part> parts);
  ZarvyResult<void> write(ByteSpan bytes) { return write(std::span<const ByteSpan>(&bytes, 1)); }

  const int fd_;
  Endpoint local_, remote_;
  DeviceId remote_id_;
  MixAesKey key_;
  mutable std::mutex write_mutex_;
  interface_internal::FrameReader reader_;
  std::optional<boost::asio::ip::tcp::socket> socket_;  // once adopted; it owns the descriptor then
  Bytes unsent_;  // under write_mutex_
  Bytes flushing_;  // the flushing task's
};

}  // namespace vesk_wuq::interface::tcp
