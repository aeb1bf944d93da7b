// A stream on a TCP connection of its own, after its handshake: the connection then carries
// only this stream's records. Small writes are gathered into one record for `stream.nagle`;
// large ones are cut into records in a buffer allocated once (`stream.send_buffer` worth) and
// sent in one batch, one batch at a time, by the stream's writer thread; a large batch's
// records are encrypted on the process's record cipher pool beside the writing thread. A
// receive thread decrypts records into a ring of `stream.recv_buffer` bytes and stops reading
// while the ring lacks room; a read is answered once it can be filled, more than `stream.drain` of the ring
// is full, the remote has closed, or `stream.recv_timeout` has passed.
//
//   VESK_TRY(auto carrier, TcpStream::create(stream, std::move(fd), key));
//   Poll<size_t> n = carrier->poll_write(bytes, waker);
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk_base/base/clock.h"
#include "vesk_base/base/raw_buffer.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/provider.h"
#include "vesk_wuq/stream/tcp/record.h"

namespace vesk_wuq {

using vesk_base::Endpoint;

class TcpStream final : public StreamProvider, public std::enable_shared_from_this<TcpStream> {
  struct Private {};

 public:
  // `owner` null: a stream without container (tests, benchmarks); its breaks and shutdowns are
  // told to nobody. `alarms` must outlive the stream.
  // `local` and `remote`: the connection's endpoints, as its handshake saw them.
  static ZarvyResult<std::shared_ptr<TcpStream>> create(std::weak_ptr<StreamContainer> owner,
                                                        vesk_base::UniqueFd socket, const AesKey& key,
                                                        const StreamConfig& config, vesk_base::AlarmFactory& alarms,
                                                        Endpoint local, Endpoint remote);
  TcpStream(Private, std::weak_ptr<StreamContainer> owner, vesk_base::UniqueFd socket, const AesKey& key,
            const StreamConfig& config, vesk_base::AlarmFactory& alarms, Endpoint local, Endpoint remote);
  ~TcpStream() override;

  // "TcpStream:{local:<ep>, remote:<ep>}"
  std::string to_string() const override { return display_; }
  IncreaseId remote_id() const override { return IncreaseId(0); }
  Endpoint local_ep() const override { return local_; }
  Endpoint remote_ep() const override { return remote_; }
  void start(const std::shared_ptr<StreamContainer>&) override {}
  std::shared_ptr<SessionDataHandler> clone_as_package_handler() override { return nullptr; }
  ZarvyResult<void> shutdown(ShutdownHow how, StreamContainer& stream) override;
  Poll<size_t> poll_readable(Waker waker) override;
  Poll<size_t> poll_read(MutByteSpan buf, Waker waker) override;
  Poll<size_t> poll_write(ByteSpan buf, Waker waker) override;
  Poll<void> poll_flush(Waker waker) override;
  Poll<void> poll_close(Waker waker) override { return close_write(std::move(waker)); }

  // Without a container: both halves.
  void shutdown_both();

 private:
  enum class SendState : uint8_t { Idle, Recording, Sending };
  struct ReadStub {
    Waker waker;
    size_t len = 0;
    uint64_t start = 0;
  };

  void start_threads();
  void receive_loop();
  void writer_loop();
  // Under the send lock, with a batch free: encodes into it and hands it to the writer thread.
  void begin_send_locked(size_t exists_len, ByteSpan data);
  void on_nagle(uint32_t id);
  Poll<void> close_write(std::optional<Waker> waker);
  void close_read();
  void break_owner(const ZarvyError& e);
  uint64_t now_micros() const;
  // Under the receive lock.
  std::optional<Waker> wake_locked(size_t available);
  std::optional<Waker> check_timeout_locked(uint64_t start);
  size_t ring_read_locked(MutByteSpan out);

  const std::weak_ptr<StreamContainer> owner_;
  vesk_base::UniqueFd fd_;
  const AesKey key_;
  const StreamConfig config_;
  vesk_base::AlarmFactory& alarms_;
  const Endpoint local_, remote_;
  const std::string display_;
  const size_t drain_;

  // Send side.
  std::mutex send_mu_;
  std::condition_variable send_cv_;
  bool send_open_ = true;  // the queue exists
  bool closing_ = false;
  SendState send_state_ = SendState::Idle;
  size_t recording_len_ = 0;
  uint32_t recording_id_ = 0;
  IncreaseIdGenerator ids_;
  size_t record_count_;
  RecordEncoder encoder_;  // under the send lock
  // Two batches, so that a large write is encrypted while the one before it is sent: the
  // writer thread sends `batches_[front_]`, a write fills the other. The second is allocated
  // when a write first finds the first in flight, so a stream that never streams does without.
  // Neither is zeroed: only what a write encoded is sent.
  const size_t batch_bytes_;
  vesk_base::RawBuffer batches_[2];
  size_t queued_[2] = {0, 0};  // bytes of each batch the writer thread is to send; 0: free
  size_t front_ = 0;
  std::optional<Waker> pending_write_;
  std::vector<Waker> flush_waiters_, close_waiters_;
  std::unique_ptr<vesk_base::Alarm> nagle_alarm_;

  // Receive side.
  std::mutex recv_mu_;
  std::condition_variable drain_cv_;
  std::optional<ZarvyResult<size_t>> final_;
  vesk_base::RawBuffer ring_;  // only bytes received are read
  size_t ring_head_ = 0, ring_size_ = 0;
  std::optional<ReadStub> pending_read_;
  std::vector<Waker> readable_waiters_;  // every caller waiting, so none is stranded
  bool remote_closed_ = false;
  bool timed_out_ = false;
  std::unique_ptr<vesk_base::Alarm> read_alarm_;
};

}  // namespace vesk_wuq
