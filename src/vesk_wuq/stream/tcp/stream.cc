/*
 * Turns a stream's writes into encrypted record batches for its connection, and the connection's
 * incoming bytes into a plaintext ring that reads are served from. A write fills a batch and
 * signals the carrier, which fetches it with next_batch and reports back through on_sent; incoming
 * bytes run from next_read through on_received into the ring, where poll_read takes them. The send
 * side lives under send_mu_ and the receive side under recv_mu_, and the two locks are never held
 * together. Wakers are collected under a lock and run after it is released, while send_ready and
 * recv_ready may be called inside it.
 */
#include "vesk_wuq/stream/tcp/stream.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_wuq/stream/container.h"

namespace vesk_wuq {
namespace {

constexpr const char* kTarget = "vesk_wuq::stream::tcp::stream";

ZarvyError send_closing() { return ZarvyError(ZarvyErrorCode::BrokenPipe, "send queue closing"); }

uint32_t random_id_seed() {
  std::random_device rd;
  return std::uniform_int_distribution<uint32_t>(1, 2147483646u)(rd);
}

// The fill level of the ring above which a read is answered without being full: a recv_buffer of
// 1000 with a drain of 0.25 gives 250. The range checks come before the cast because converting a
// double that size_t cannot hold is undefined.
size_t drain_of(const StreamConfig& c) {
  const double d = double(c.recv_buffer) * double(c.drain);
  if (!(d > 0)) return 0;  // NaN and negatives
  // With a 64-bit size_t, double(SIZE_MAX) rounds up to 2^64, so >= also stops that first value
  // the cast could not represent.
  if (d >= double(SIZE_MAX)) return SIZE_MAX;
  return static_cast<size_t>(d);
}

// Call it with no stream lock held: a waker that polls the stream again takes the same
// non-recursive mutex.
void wake(std::vector<Waker>& ws) {
  for (auto& w : ws) w();
}

}  // namespace

ZarvyResult<std::shared_ptr<TcpStream>> TcpStream::create(std::weak_ptr<StreamContainer> owner,
                                                          std::unique_ptr<TcpStreamIo> io, const AesKey& key,
                                                          const StreamConfig& config, vesk_base::AlarmFactory& alarms,
                                                          Endpoint local, Endpoint remote) {
  // These checks come before construction because the constructor dereferences the carrier and
  // divides by max_record.
  if (!io) return ZarvyError(ZarvyErrorCode::InvalidParam, "no socket");
  if (config.tcp.max_record == 0) return ZarvyError(ZarvyErrorCode::InvalidParam, "stream.tcp.max_record is 0");
  // A read chunk is at most half the ring, so this floor lets it reach one full record: a
  // max_record of 2048 with a recv_buffer of 4096 gives a chunk of 2048.
  if (config.recv_buffer < 2 * size_t(config.tcp.max_record))
    return ZarvyError(ZarvyErrorCode::InvalidParam, "stream.recv_buffer below two records");
  auto s = std::make_shared<TcpStream>(Private{}, std::move(owner), std::move(io), key, config, alarms, local,
                                       remote);
  // Not part of the constructor: weak_from_this and shared_from_this work only once a shared_ptr
  // owns the object.
  s->start_io();
  return s;
}

// The initializers build on one another in declaration order: io_ gives the encoder its pool, and
// record_count_ gives batch_bytes_, which sizes the first batch. A send_buffer of 65536 with a
// max_record of 2048 gives 33 records, and the count is at least 1 however small the buffer. The
// second batch starts empty, without memory.
TcpStream::TcpStream(Private, std::weak_ptr<StreamContainer> owner, std::unique_ptr<TcpStreamIo> io, const AesKey& key,
                     const StreamConfig& config, vesk_base::AlarmFactory& alarms, Endpoint local, Endpoint remote)
    : owner_(std::move(owner)),
      io_(std::move(io)),
      key_(key),
      config_(config),
      alarms_(alarms),
      local_(local),
      remote_(remote),
      display_(fmt::format("TcpStream:{{local:{}, remote:{}}}", local.to_string(), remote.to_string())),
      drain_(drain_of(config)),
      ids_(random_id_seed()),
      record_count_(config.send_buffer / config.tcp.max_record + 1),
      encoder_(key, config.tcp.max_record, io_->cipher_pool()),
      batch_bytes_(record_count_ * record_slot(config.tcp.max_record)),
      batches_{vesk_base::RawBuffer(batch_bytes_), vesk_base::RawBuffer()},
      // One read at most fills the ring's free room it waited for.
      read_chunk_(std::min<size_t>(64 * 1024, config.recv_buffer / 2)),
      decoder_(key, config.tcp.max_record),
      ring_(config.recv_buffer) {}

TcpStream::~TcpStream() = default;

// Wall-clock time, which can be set back while a read waits; the alarms are set by the clock's
// now() instead.
uint64_t TcpStream::now_micros() const { return vesk_base::system_time_to_zarvy_time(alarms_.clock().system_now()); }

// The alarms belong to the stream, so their callbacks hold it weakly; a strong reference would
// form a cycle and keep it alive.
void TcpStream::start_io() {
  std::weak_ptr<TcpStream> weak = weak_from_this();
  nagle_alarm_ = alarms_.create_alarm([weak] {
    if (auto self = weak.lock()) {
      uint32_t id;
      {
        std::lock_guard lock(self->send_mu_);
        // The id is read in a lock scope of its own because on_nagle takes send_mu_ again. A
        // recording sent or replaced between the two locks no longer matches there.
        id = self->recording_id_;
      }
      self->on_nagle(id);
    }
  });
  read_alarm_ = alarms_.create_alarm([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Waker> w;
    {
      std::lock_guard lock(self->recv_mu_);
      if (!self->final_ && self->pending_read_) w = self->check_timeout_locked(self->pending_read_->start);
    }
    if (w) (*w)();
  });
  io_->start(shared_from_this());
}

// ---- sending --------------------------------------------------------------------------------

void TcpStream::begin_send_locked(size_t exists_len, ByteSpan data) {
  // A recording lies in the front batch: it is only made while nothing is queued.
  const size_t at = queued_[front_] == 0 ? front_ : 1 - front_;
  // Only the batch beside the front can still lack memory, and it gets it the first time a write
  // arrives while the front is in flight.
  if (batches_[at].empty()) batches_[at] = vesk_base::RawBuffer(batch_bytes_);
  send_state_ = SendState::Sending;
  // The first exists_len plaintext bytes already lie at offset 2 of this batch, put there by
  // poll_write; `data` follows them. Without a recording exists_len is 0.
  auto n = encoder_.encode(batches_[at].span(), exists_len, data);
  // The buffer is sized for the largest batch a write may take.
  if (!n) vesk_fatal("record buffer too small");
  // A nonzero count marks the batch as the writer's: until on_sent clears it, no write touches
  // these bytes.
  queued_[at] = *n;
  io_->send_ready();
}

// The count returned is what was taken, which may be less than `buf`, so the caller offers the
// rest again. Bytes taken into a recording count as written although they have not been sent.
Poll<size_t> TcpStream::poll_write(ByteSpan buf, Waker waker) {
  const size_t min_record = config_.tcp.min_record, max_record = config_.tcp.max_record;
  bool arm_nagle = false;
  Poll<size_t> r;
  {
    std::lock_guard lock(send_mu_);
    if (!send_open_ || closing_) return ZarvyResult<size_t>(send_closing());
    if (buf.empty()) return ZarvyResult<size_t>(size_t{0});
    switch (send_state_) {
      case SendState::Idle:
        if (buf.size() < min_record) {
          // The 2 bytes left in front are the record's length field, so the recording can later be
          // encrypted where it lies.
          internal::copy_bytes(batches_[front_].data() + 2, buf.data(), buf.size());
          recording_len_ = buf.size();
          recording_id_ = ids_.generate().value;
          send_state_ = SendState::Recording;
          VESK_LOG_DEBUG(kTarget, "{} write {} bytes less than min record, send state idle=>recording(id={},len={})",
                         display_, buf.size(), recording_id_, buf.size());
          arm_nagle = true;
          r = ZarvyResult<size_t>(buf.size());
        } else {
          // One batch's worth at most: with 33 records of 2048 bytes, a write of 100000 bytes is
          // taken up to 67584.
          const size_t n = std::min(buf.size(), max_record * record_count_);
          VESK_LOG_DEBUG(kTarget, "{} write {} bytes larger than min record, send state idle=>sending", display_,
                         buf.size());
          begin_send_locked(0, buf.first(n));
          r = ZarvyResult<size_t>(n);
        }
        break;
      case SendState::Recording: {
        const size_t len = recording_len_;
        // Still too small to send. The alarm is not set again, so the nagle delay runs from the
        // recording's first write and a steady trickle cannot postpone it.
        if (len + buf.size() < min_record) {
          internal::copy_bytes(batches_[front_].data() + 2 + len, buf.data(), buf.size());
          recording_len_ += buf.size();
          VESK_LOG_DEBUG(kTarget, "{} write {} bytes in recording(id={},len={})=>recording(id={},len={})", display_,
                         buf.size(), recording_id_, len, recording_id_, recording_len_);
          r = ZarvyResult<size_t>(buf.size());
        } else {
          // Tops the recording up to one full record before cutting new ones. With max_record
          // 2048, 500 bytes recorded and a write of 5000, m is 1548 and extra is 3452, so all 5000
          // are taken.
          const size_t m = std::min(buf.size(), max_record - len);
          VESK_LOG_DEBUG(kTarget, "{} write {} bytes from recording(id={},len={}) to sending", display_, buf.size(),
                         recording_id_, len);
          internal::copy_bytes(batches_[front_].data() + 2 + len, buf.data(), m);
          // One record slot fewer than a fresh batch offers, since the recording fills the first.
          const size_t extra = buf.size() > m ? std::min(buf.size() - m, max_record * (record_count_ - 1)) : 0;
          begin_send_locked(len + m, buf.subspan(m, extra));
          r = ZarvyResult<size_t>(m + extra);
        }
        break;
      }
      case SendState::Sending:
        // A write below min_record waits even if the other batch is free, because a recording is
        // only started while nothing is queued.
        if (queued_[1 - front_] == 0 && buf.size() >= min_record) {
          const size_t n = std::min(buf.size(), max_record * record_count_);
          VESK_LOG_DEBUG(kTarget, "{} write {} bytes larger than min record beside the batch in flight", display_,
                         buf.size());
          begin_send_locked(0, buf.first(n));
          r = ZarvyResult<size_t>(n);
          break;
        }
        VESK_LOG_DEBUG(kTarget, "{} write {} bytes pending for sending", display_, buf.size());
        // There is one slot, and the first waker keeps it: only one write may wait at a time.
        if (!pending_write_) {
          pending_write_ = std::move(waker);
        } else {
          VESK_LOG_ERROR(kTarget, "{} pending write for former pending write", display_);
        }
        return std::nullopt;
    }
  }
  // Set after the lock is released, as the alarm's callback takes send_mu_ too.
  if (arm_nagle) nagle_alarm_->set(alarms_.clock().now() + config_.nagle);
  return r;
}

// Sends a recording that stayed too small for too long. The state and id are checked again because
// a larger write or a close may have sent it in the meantime.
void TcpStream::on_nagle(uint32_t id) {
  std::lock_guard lock(send_mu_);
  if (!send_open_ || send_state_ != SendState::Recording || recording_id_ != id) return;
  VESK_LOG_TRACE(kTarget, "{} send recording(id={},len={})=>sending for nagle", display_, id, recording_len_);
  begin_send_locked(recording_len_, {});
}

// Changes nothing, so asking again before on_sent gives the same batch. The span is read without
// the lock, which works because writes fill only a batch whose count is 0.
TcpStream::SendStep TcpStream::next_batch() {
  std::lock_guard lock(send_mu_);
  if (!send_open_) return SendStep{true, {}};
  const size_t n = queued_[front_];
  if (n == 0) return SendStep{};
  VESK_LOG_TRACE(kTarget, "{} pre send {} bytes", display_, n);
  return SendStep{false, ByteSpan(batches_[front_].data(), n)};
}

// Frees the front batch, then takes one of three ways: on to the other batch if one is queued,
// back to idle, or the end of the send side if a close was waiting for the last bytes.
bool TcpStream::on_sent() {
  std::vector<Waker> wakers;
  bool shut = false;
  {
    std::lock_guard lock(send_mu_);
    VESK_LOG_TRACE(kTarget, "{} sent {} bytes", display_, queued_[front_]);
    queued_[front_] = 0;
    // The front moves only onto a queued batch, so it always names an allocated one.
    if (queued_[1 - front_] > 0) {
      // The next batch goes at once; the one just sent is free for a waiting write.
      front_ = 1 - front_;
      VESK_LOG_TRACE(kTarget, "{} sending next batch", display_);
      // Only the waiting write is woken here. Flushes keep waiting, since bytes are still queued,
      // and are answered once both batches are empty.
      if (pending_write_) wakers.push_back(std::move(*pending_write_));
      pending_write_.reset();
    } else if (!closing_) {
      VESK_LOG_TRACE(kTarget, "{} sending=>idle", display_);
      send_state_ = SendState::Idle;
      if (pending_write_) wakers.push_back(std::move(*pending_write_));
      pending_write_.reset();
      for (auto& w : flush_waiters_) wakers.push_back(std::move(w));
      flush_waiters_.clear();
    } else {
      // The last batch of a closing stream is out. Waiting writes and flushes were already woken
      // by close_write, so only closers are left.
      shut = true;
      for (auto& w : close_waiters_) wakers.push_back(std::move(w));
      close_waiters_.clear();
      send_open_ = false;
    }
  }
  // Comes after the last batch was sent, so the remote gets every record before it reads the end.
  if (shut) io_->shutdown_write();
  wake(wakers);
  return !shut;
}

// Drops both batches and breaks both halves. send_open_ is cleared before close_write runs, so
// that call only shuts the connection's half and queues nothing more. The owner is told last, with
// no lock held.
void TcpStream::on_send_failed(const ZarvyError& e) {
  VESK_LOG_ERROR(kTarget, "{} sent failed for {}", display_, e.to_string());
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(send_mu_);
    queued_[0] = queued_[1] = 0;
    if (pending_write_) wakers.push_back(std::move(*pending_write_));
    pending_write_.reset();
    for (auto& w : flush_waiters_) wakers.push_back(std::move(w));
    for (auto& w : close_waiters_) wakers.push_back(std::move(w));
    flush_waiters_.clear();
    close_waiters_.clear();
    send_open_ = false;
  }
  wake(wakers);
  (void)close_write(std::nullopt);
  close_read();
  break_owner(e);
}

// Ready only when nothing is recorded or queued. It does not push a recording out: that leaves
// with the nagle alarm, a larger write or a close.
Poll<void> TcpStream::poll_flush(Waker waker) {
  std::lock_guard lock(send_mu_);
  if (!send_open_ || closing_) return ZarvyResult<void>(send_closing());
  if (send_state_ == SendState::Idle) return ZarvyResult<void>();
  flush_waiters_.push_back(std::move(waker));
  return std::nullopt;
}

// Ready at once if nothing is left to send; otherwise on_sent finishes the close after the last
// batch. Without a waker the close still runs its course, but nobody is told of its end.
Poll<void> TcpStream::close_write(std::optional<Waker> waker) {
  std::vector<Waker> wakers;
  bool shut = false;
  Poll<void> r;
  {
    std::lock_guard lock(send_mu_);
    // Already over, by an earlier close or a failed send. shutdown_write is asked for again, which
    // is how on_send_failed gets the half shut.
    if (!send_open_) {
      shut = true;
      r = ZarvyResult<void>();
    } else if (!closing_) {
      // A write or flush woken here finds closing_ set when it polls again and gets the BrokenPipe
      // error.
      if (pending_write_) wakers.push_back(std::move(*pending_write_));
      pending_write_.reset();
      for (auto& w : flush_waiters_) wakers.push_back(std::move(w));
      flush_waiters_.clear();
      closing_ = true;
      switch (send_state_) {
        case SendState::Idle:
          shut = true;
          // Nothing left to send: the writer ends.
          send_open_ = false;
          // No batch will come to wake the writer, so it is signalled to call next_batch and find
          // the side done.
          io_->send_ready();
          r = ZarvyResult<void>();
          break;
        case SendState::Recording:
          if (waker) close_waiters_.push_back(std::move(*waker));
          // Sends the recording now instead of waiting for the nagle alarm.
          begin_send_locked(recording_len_, {});
          break;
        case SendState::Sending:
          if (waker) close_waiters_.push_back(std::move(*waker));
          break;
      }
    } else if (send_state_ == SendState::Idle) {
      r = ZarvyResult<void>();
    } else {
      if (waker) close_waiters_.push_back(std::move(*waker));
    }
  }
  if (shut) io_->shutdown_write();
  wake(wakers);
  return r;
}

// ---- receiving ------------------------------------------------------------------------------

TcpStream::ReadStep TcpStream::next_read() {
  std::lock_guard lock(recv_mu_);
  if (final_) {
    VESK_LOG_DEBUG(kTarget, "{} recv record loop break recv queue closed", display_);
    return ReadStep{true, 0};
  }
  // Whole records only: a read of `read_chunk_` bytes yields at most that many plaintext bytes.
  if (ring_.size() - ring_size_ < read_chunk_) return ReadStep{};
  VESK_LOG_TRACE(kTarget, "{} pre recv record", display_);
  // A full chunk or nothing: with a ring of 131072 and a chunk of 65536, 70000 bytes held leave
  // 61072 free, so the reader waits until reads have taken another 4464.
  return ReadStep{false, read_chunk_};
}

bool TcpStream::on_received(MutByteSpan in) {
  size_t tail;
  {
    std::lock_guard lock(recv_mu_);
    if (final_) {
      VESK_LOG_DEBUG(kTarget, "{} recv record loop break recv queue closed", display_);
      return false;
    }
    // This position stays right after the lock is released, because a read advances the head by as
    // much as it shrinks the size: head 10 and size 20 become 15 and 15 after 5 bytes, and the sum
    // is still 30.
    tail = (ring_head_ + ring_size_) % ring_.size();
  }
  // The ring's free room is written by the reader alone, and a read only makes it larger:
  // records are decrypted and copied in without the lock, so a reader copying out never waits
  // for them. They count once the lock is taken again.
  size_t got = 0;
  ZarvyResult<void> step = decoder_.push_in_place(in, [&](ByteSpan plain) {
    const size_t at = (tail + got) % ring_.size();
    // Splits the copy where the ring ends: in a ring of 100 with `at` 90, 25 bytes go as 10 at the
    // end and 15 at the start. If all fits, the second copy has length 0.
    const size_t first = std::min(plain.size(), ring_.size() - at);
    internal::copy_bytes(ring_.data() + at, plain.data(), first);
    internal::copy_bytes(ring_.data(), plain.data() + first, plain.size() - first);
    got += plain.size();
  });
  return finish_receive(step, got, false);
}

// The decoder's finish decides how the stream ends: if it reports an error, such as for a record
// cut short, readers get BrokenPipe instead of a clean end.
void TcpStream::on_peer_closed() { (void)finish_receive(decoder_.finish(), 0, true); }

void TcpStream::on_recv_failed(const ZarvyError& e) {
  (void)finish_receive(ZarvyResult<void>(e), 0, false);
}

bool TcpStream::finish_receive(const ZarvyResult<void>& step, size_t got, bool eof) {
  std::vector<Waker> readable;
  std::optional<Waker> reader;
  bool end = false;
  {
    std::lock_guard lock(recv_mu_);
    // The side was closed while records were being decrypted outside the lock; they are dropped
    // uncounted.
    if (final_) {
      VESK_LOG_DEBUG(kTarget, "{} recv record loop break recv queue closed", display_);
      return false;
    }
    if (!step) {
      VESK_LOG_DEBUG(kTarget, "{} recv record loop break for err {}", display_, step.error().to_string());
      readable.swap(readable_waiters_);
      if (pending_read_) reader = std::move(pending_read_->waker);
      pending_read_.reset();
      final_ = ZarvyResult<size_t>(ZarvyError(ZarvyErrorCode::BrokenPipe, ""));
      // Unread bytes are discarded, so the next read meets the error at once.
      ring_size_ = 0;
      end = true;
    } else {
      ring_size_ += got;
      if (eof) {
        VESK_LOG_DEBUG(kTarget, "{} recv record loop break for remote closed", display_);
        // final_ stays unset here, so reads can still take what the ring holds before they are
        // told of the end.
        remote_closed_ = true;
        end = true;
      } else {
        VESK_LOG_TRACE(kTarget, "{} recv record bytes {}", display_, got);
      }
      // A chunk that completes no record brings no plaintext, so nobody is woken for it.
      if (got > 0 || eof) {
        readable.swap(readable_waiters_);
        reader = wake_locked(ring_size_);
      }
    }
  }
  wake(readable);
  if (reader) (*reader)();
  return !end;
}

// Gives up the waiting read's waker if that read can be answered now. The conditions match those
// in poll_read, so a read that is woken and polls again does not go back to waiting.
std::optional<Waker> TcpStream::wake_locked(size_t available) {
  if (!pending_read_) return std::nullopt;
  auto take = [&] {
    Waker w = std::move(pending_read_->waker);
    pending_read_.reset();
    return std::optional<Waker>(std::move(w));
  };
  if (remote_closed_) return take();
  if (available >= pending_read_->len) {
    VESK_LOG_DEBUG(kTarget, "{} wake read at {} {} bytes for enough buffer", display_, pending_read_->start,
                   pending_read_->len);
    return take();
  }
  const uint64_t now = now_micros();
  const uint64_t timeout = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(config_.recv_timeout).count());
  // Testing now > start first keeps the unsigned subtraction from wrapping when the wall clock was
  // set back.
  if (now > pending_read_->start && now - pending_read_->start > timeout) {
    VESK_LOG_DEBUG(kTarget, "{} wake read at {} {} bytes for timeout", display_, pending_read_->start,
                   pending_read_->len);
    // Tells the next poll_read to return what there is, even though neither its buffer nor the
    // drain level is reached.
    timed_out_ = true;
    return take();
  }
  // Strictly more than the drain: at a drain of 250, a read of 600 is woken by 251 bytes but not
  // by 250.
  if (drain_ < available) {
    VESK_LOG_DEBUG(kTarget, "{} wake read at {} {} bytes for drain", display_, pending_read_->start, pending_read_->len);
    return take();
  }
  return std::nullopt;
}

// Runs when the read alarm fires. With an empty ring the read goes on waiting; the first bytes to
// arrive later wake it through the elapsed time check in wake_locked.
std::optional<Waker> TcpStream::check_timeout_locked(uint64_t start) {
  VESK_LOG_TRACE(kTarget, "{} checking timeout of read at {}", display_, start);
  if (timed_out_ || remote_closed_ || !pending_read_ || ring_size_ == 0 || pending_read_->start != start)
    return std::nullopt;
  VESK_LOG_DEBUG(kTarget, "{} wake read at {} {} bytes for timeout", display_, start, pending_read_->len);
  timed_out_ = true;
  Waker w = std::move(pending_read_->waker);
  pending_read_.reset();
  return w;
}

// Copies out in up to two pieces. In a ring of 100 with head 90 and 25 bytes held, a read of 20
// takes 10 from the end and 10 from the start, leaving head 10 and size 5.
size_t TcpStream::ring_read_locked(MutByteSpan out) {
  const size_t n = std::min(out.size(), ring_size_);
  const size_t first = std::min(n, ring_.size() - ring_head_);
  internal::copy_bytes(out.data(), ring_.data() + ring_head_, first);
  internal::copy_bytes(out.data() + first, ring_.data(), n - first);
  ring_head_ = (ring_head_ + n) % ring_.size();
  ring_size_ -= n;
  return n;
}

Poll<size_t> TcpStream::poll_read(MutByteSpan buf, Waker waker) {
  bool arm = false;
  size_t n = 0;
  {
    std::lock_guard lock(recv_mu_);
    // Once set, the result is repeated for every later read.
    if (final_) return *final_;
    if (pending_read_) {
      VESK_LOG_ERROR(kTarget, "{} pending read for former pending read", display_);
      return std::nullopt;
    }
    const size_t v = ring_size_;
    if (v >= buf.size()) {
      VESK_LOG_DEBUG(kTarget, "{} read {} bytes ready for buffer enough", display_, buf.size());
    } else if (v > drain_) {
      VESK_LOG_DEBUG(kTarget, "{} read {} bytes ready for buffer greater than drain", display_, buf.size());
    } else if (remote_closed_) {
      VESK_LOG_DEBUG(kTarget, "{} read {} bytes ready for remote closed", display_, buf.size());
    } else if (timed_out_) {
      VESK_LOG_DEBUG(kTarget, "{} read {} bytes ready for timeout", display_, buf.size());
    } else {
      const uint64_t start = now_micros();
      pending_read_ = ReadStub{std::move(waker), buf.size(), start};
      VESK_LOG_DEBUG(kTarget, "{} pending read at {} for no enough buffer {} {}", display_, start, v, buf.size());
      arm = true;
    }
    if (!arm) {
      // A timeout counts for one answered read; the next one waits its full time again.
      timed_out_ = false;
      n = ring_read_locked(buf);
      // The reader waits for room; it is told in place of a channel, so a reader never waits.
      if (n > 0) io_->recv_ready();
      VESK_LOG_DEBUG(kTarget, "{} poll read return {} bytes", display_, n);
      if (n == 0 && remote_closed_) {
        VESK_LOG_DEBUG(kTarget, "{} close recv queue for remote closed and no pending read", display_);
        final_ = ZarvyResult<size_t>(size_t{0});
      }
    }
  }
  if (arm) {
    // If the read is answered before this line runs, the alarm does no harm: it finds no pending
    // read and returns.
    read_alarm_->set(alarms_.clock().now() + config_.recv_timeout);
    return std::nullopt;
  }
  return ZarvyResult<size_t>(n);
}

Poll<size_t> TcpStream::poll_readable(Waker waker) {
  std::lock_guard lock(recv_mu_);
  if (final_) return *final_;
  // Any byte will do here, with no drain or timeout, and nothing is taken from the ring. Held
  // bytes are reported before a remote close.
  if (ring_size_ > 0) return ZarvyResult<size_t>(ring_size_);
  if (remote_closed_) return ZarvyResult<size_t>(size_t{0});
  readable_waiters_.push_back(std::move(waker));
  return std::nullopt;
}

// Sets final_ before signalling, so a reader waiting for room calls next_read and finds the side
// done; shutdown_read then ends a read under way. An outcome already set is kept, and unread bytes
// can no longer be read.
void TcpStream::close_read() {
  std::vector<Waker> readable;
  std::optional<Waker> reader;
  {
    std::lock_guard lock(recv_mu_);
    if (!final_) {
      readable.swap(readable_waiters_);
      if (pending_read_) reader = std::move(pending_read_->waker);
      pending_read_.reset();
      final_ = ZarvyResult<size_t>(ZarvyError(ZarvyErrorCode::BrokenPipe, "read closed"));
    }
  }
  io_->recv_ready();
  wake(readable);
  if (reader) (*reader)();
  io_->shutdown_read();
}

void TcpStream::break_owner(const ZarvyError& e) {
  if (auto owner = owner_.lock()) owner->break_with_error(e, true, false);
}

// Returns without waiting for queued batches, which still go out. The container is told only when
// both halves are shut.
ZarvyResult<void> TcpStream::shutdown(ShutdownHow how, StreamContainer& stream) {
  switch (how) {
    case ShutdownHow::Read:
      close_read();
      break;
    case ShutdownHow::Write:
      (void)close_write(std::nullopt);
      break;
    case ShutdownHow::Both:
      (void)close_write(std::nullopt);
      close_read();
      stream.on_shutdown(true);
      break;
  }
  return {};
}

void TcpStream::shutdown_both() {
  (void)close_write(std::nullopt);
  close_read();
}

}  // namespace vesk_wuq
