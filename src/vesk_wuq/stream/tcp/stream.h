// A stream on a TCP connection of its own, after its handshake: the connection then carries
// only this stream's records. Small writes are gathered into one record for `stream.nagle`;
// large ones are cut into records in a buffer allocated once (`stream.send_buffer` worth) and
// sent in one batch, one batch at a time; a large batch's records are encrypted on the
// carrier's record cipher pool beside the writer. Received bytes are decrypted into a ring of
// `stream.recv_buffer` bytes, and nothing more is read while the ring lacks room; a read is
// answered once it can be filled, more than `stream.drain` of the ring is full, the remote has
// closed, or `stream.recv_timeout` has passed.
//
// The stream is the connection's state only: what reads and writes the connection is its
// TcpStreamIo (the shell's, interface/tcp/stream_io.h), which tells it what happened through
// the events below and is told when there is something to do.
//
//   VESK_TRY(auto carrier, TcpStream::create(stream, io.stream_io(std::move(fd)), key, ...));
//   Poll<size_t> n = carrier->poll_write(bytes, waker);
//
//   // the carrier's writer:                    // its reader:
//   auto b = carrier->next_batch();              auto r = carrier->next_read();
//   send(b.bytes); carrier->on_sent();           carrier->on_received(recv(r.size));
#pragma once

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

class TcpStream;

// What carries a TCP stream's bytes: its connection and the work that reads and writes it.
// Called from any thread, at times under the stream's locks: a call only records what it is
// told and never calls the stream back.
class TcpStreamIo {
 public:
  virtual ~TcpStreamIo() = default;
  // Begins reading and writing for `stream`, holding it until both halves are done with.
  virtual void start(std::shared_ptr<TcpStream> stream) = 0;
  // `next_batch` has something new: a batch queued, or the send side closed.
  virtual void send_ready() = 0;
  // `next_read` has something new: room in the ring again, or the receive side closed.
  virtual void recv_ready() = 0;
  // Ends the connection's sending half: the remote reads the end of the stream.
  virtual void shutdown_write() = 0;
  // Ends the connection's receiving half: a read under way returns.
  virtual void shutdown_read() = 0;
  // Where a large batch's records are encrypted beside the writer; null: by the writer alone.
  virtual RecordCipherPool* cipher_pool() = 0;
};

// Makes the carrier of a connection a handshake gave up to a stream.
class TcpStreamIoFactory {
 public:
  virtual ~TcpStreamIoFactory() = default;
  // Null when `socket` is not open.
  virtual std::unique_ptr<TcpStreamIo> stream_io(vesk_base::UniqueFd socket) = 0;
};

class TcpStream final : public StreamProvider, public std::enable_shared_from_this<TcpStream> {
  struct Private {};

 public:
  // `owner` null: a stream without container (tests, benchmarks); its breaks and shutdowns are
  // told to nobody. `alarms` must outlive the stream. `io` (null: no socket) is started here.
  // `local` and `remote`: the connection's endpoints, as its handshake saw them.
  static ZarvyResult<std::shared_ptr<TcpStream>> create(std::weak_ptr<StreamContainer> owner,
                                                        std::unique_ptr<TcpStreamIo> io, const AesKey& key,
                                                        const StreamConfig& config, vesk_base::AlarmFactory& alarms,
                                                        Endpoint local, Endpoint remote);
  TcpStream(Private, std::weak_ptr<StreamContainer> owner, std::unique_ptr<TcpStreamIo> io, const AesKey& key,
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

  // ---- the carrier's events. Each side's come from one thread or task at a time.

  // What the writer is to send next: the front batch, whole, once one is queued (`bytes` empty
  // until then: wait for `send_ready`); `done` once the send side is over.
  struct SendStep {
    bool done = false;
    ByteSpan bytes;
  };
  SendStep next_batch();
  // The batch `next_batch` gave went out whole. False: the send side is over.
  bool on_sent();
  // The batch could not go out: the stream breaks.
  void on_send_failed(const ZarvyError& e);

  // How much the reader may read now: `size` bytes at most once the ring has room for them (0
  // until then: wait for `recv_ready`); `done` once the receive side is over.
  struct ReadStep {
    bool done = false;
    size_t size = 0;
  };
  ReadStep next_read();
  // The largest read `next_read` asks for; a reader's buffer holds that.
  size_t read_size() const { return read_chunk_; }
  // `bytes` arrived (at most what `next_read` gave), in the reader's buffer, which the stream
  // may overwrite. False: the receive side is over.
  bool on_received(MutByteSpan bytes);
  // The remote closed its half: the end of the stream, fine only between records.
  void on_peer_closed();
  // Reading failed: the receive side ends broken.
  void on_recv_failed(const ZarvyError& e);

 private:
  enum class SendState : uint8_t { Idle, Recording, Sending };
  struct ReadStub {
    Waker waker;
    size_t len = 0;
    uint64_t start = 0;
  };

  void start_io();
  // After a read or the end of the connection: counts what arrived, wakes readers. False: the
  // receive side is over.
  bool finish_receive(const ZarvyResult<void>& step, size_t got, bool eof);
  // Under the send lock, with a batch free: encodes into it and hands it to the writer.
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
  const std::unique_ptr<TcpStreamIo> io_;
  const AesKey key_;
  const StreamConfig config_;
  vesk_base::AlarmFactory& alarms_;
  const Endpoint local_, remote_;
  const std::string display_;
  const size_t drain_;

  // Send side.
  std::mutex send_mu_;
  bool send_open_ = true;  // the queue exists
  bool closing_ = false;
  SendState send_state_ = SendState::Idle;
  size_t recording_len_ = 0;
  uint32_t recording_id_ = 0;
  IncreaseIdGenerator ids_;
  size_t record_count_;
  RecordEncoder encoder_;  // under the send lock
  // Two batches, so that a large write is encrypted while the one before it is sent: the
  // writer sends `batches_[front_]`, a write fills the other. The second is allocated
  // when a write first finds the first in flight, so a stream that never streams does without.
  // Neither is zeroed: only what a write encoded is sent.
  const size_t batch_bytes_;
  vesk_base::RawBuffer batches_[2];
  size_t queued_[2] = {0, 0};  // bytes of each batch the writer is to send; 0: free
  size_t front_ = 0;
  std::optional<Waker> pending_write_;
  std::vector<Waker> flush_waiters_, close_waiters_;
  std::unique_ptr<vesk_base::Alarm> nagle_alarm_;

  // Receive side.
  const size_t read_chunk_;
  RecordDecoder decoder_;  // the reader's alone
  std::mutex recv_mu_;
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
