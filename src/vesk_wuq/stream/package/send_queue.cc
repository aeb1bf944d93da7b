/*
 * Holds written bytes as position-ordered blocks, from acceptance until the remote acknowledges
 * them. Writes are cut into full blocks, and a shorter remainder waits in the Nagle buffer until
 * later writes fill it, it grows old or the queue closes. The window check walks the blocks from
 * the front, copies those due into the caller's batch and records when they were sent; confirming
 * removes blocks from the front. Blocks on air thus form a prefix of the queue, with the waiting
 * ones behind them.
 */
#include "vesk_wuq/stream/package/send_queue.h"

#include <algorithm>
#include <cstring>

#include "vesk_base/base/log.h"

namespace vesk_wuq {

namespace {
using internal::copy_bytes;
constexpr const char* kTarget = "vesk_wuq::stream::package::send_queue";
}  // namespace

std::string SendQueue::Block::to_string() const {
  std::string state = !on_air ? std::string("Wait")
                      : held  ? fmt::format("Held({})", *on_air)
                              : fmt::format("OnAir({})", *on_air);
  return fmt::format("Block [{}..{}) state {} fin {}", pos, end(), state, fin);
}

// The block is const here and keeps its bytes, so the same package can be built again for a
// resend.
protocol::SessionData SendQueue::Block::to_session_data(uint64_t now) const {
  protocol::SessionData d;
  d.stream_pos = pos;
  d.send_time = now;
  d.payload = data;
  d.flags = fin ? (kDataFlag | protocol::SessionData::kFin) : kDataFlag;
  return d;
}

SendQueue::SendQueue(std::string_view who, uint64_t capacity, Duration nagle)
    : who_(who), capacity_(capacity), nagle_time_(nagle) {}

// The new block starts at end(), which does not count the Nagle bytes. Those must become a block
// before any later bytes do, or positions would no longer follow the order of writing.
void SendQueue::alloc_block_from_owned(Bytes data, bool fin) {
  Block block{std::nullopt, end(), std::move(data), fin};
  VESK_LOG_TRACE(kTarget, "{} append send queue {}", who_, block.to_string());
  blocks_.push_back(std::move(block));
}

// Overwrites the buffer from its start, so no Nagle bytes may be pending, and `bytes` must be no
// longer than one block.
void SendQueue::enter_nagle(ByteSpan bytes, uint64_t now) {
  copy_bytes(nagle_buf_.data(), bytes.data(), bytes.size());
  nagle_ = Nagle{now, bytes.size()};
}

uint64_t SendQueue::alloc_blocks(ByteSpan bytes, uint64_t now) {
  if (bytes.empty()) return 0;
  // Nagle bytes use up capacity too: with capacity 2000 and 1990 accepted (a block of 1292 and 698
  // in the buffer), 10 are free and a write of 100 is cut to 10.
  const uint64_t used = end() + (nagle_ ? nagle_->length : 0);
  const uint64_t free = start_ + capacity_ > used ? start_ + capacity_ - used : 0;
  if (free == 0) return 0;
  const uint64_t accepted = std::min<uint64_t>(bytes.size(), free);
  ByteSpan rest = bytes.first(accepted);
  if (nagle_) {
    const uint64_t len = nagle_->length;
    // Top up the buffer first. With 1000 bytes held and 500 written, 292 complete the block and
    // the other 208 start a new buffer with a fresh time.
    const uint64_t m = std::min<uint64_t>(accepted, kStreamBlockSize - len);
    copy_bytes(nagle_buf_.data() + len, rest.data(), m);
    nagle_->length = len + m;
    if (len + accepted >= kStreamBlockSize) {
      VESK_LOG_TRACE(kTarget, "{} exit send nagle {}", who_, kStreamBlockSize);
      alloc_block_from_owned(Bytes(nagle_buf_.begin(), nagle_buf_.end()), false);
      nagle_.reset();
    } else {
      VESK_LOG_TRACE(kTarget, "{} append send nagle to {}", who_, nagle_->length);
    }
    rest = rest.subspan(m);
  } else if (rest.size() < kStreamBlockSize) {
    enter_nagle(rest, now);
    VESK_LOG_TRACE(kTarget, "{} enter nagle {}", who_, rest.size());
    return accepted;
  }
  while (rest.size() >= kStreamBlockSize) {
    alloc_block_from_owned(Bytes(rest.begin(), rest.begin() + kStreamBlockSize), false);
    rest = rest.subspan(kStreamBlockSize);
  }
  // A remainder here means the old buffer, if there was one, has just been filled and reset; a
  // write too small to fill it was used up entirely above.
  if (!rest.empty()) enter_nagle(rest, now);
  return accepted;
}

bool SendQueue::check_nagle(uint64_t now) {
  // Returning when `since` is not in the past also keeps the unsigned subtraction below from
  // wrapping.
  if (!nagle_ || nagle_->since >= now) return false;
  if (std::chrono::microseconds(now - nagle_->since) <= nagle_time_) return false;
  VESK_LOG_TRACE(kTarget, "{} exit send nagle {}", who_, nagle_->length);
  alloc_block_from_owned(Bytes(nagle_buf_.begin(), nagle_buf_.begin() + nagle_->length), false);
  nagle_.reset();
  return true;
}

void SendQueue::close() {
  if (closed()) return;
  if (!nagle_) {
    // An empty fin block takes up no stream position: it begins and ends at the current end.
    alloc_block_from_owned(Bytes{}, true);
    return;
  }
  VESK_LOG_TRACE(kTarget, "{} exit send nagle for close {}", who_, nagle_->length);
  alloc_block_from_owned(Bytes(nagle_buf_.begin(), nagle_buf_.begin() + nagle_->length), true);
  nagle_.reset();
}

std::pair<uint64_t, bool> SendQueue::confirm(uint64_t ack, bool fin_acked) {
  if (blocks_.empty() || blocks_.front().end() > ack) return {0, false};
  // After data up to 2584, an empty fin block also ends at 2584, so an acknowledgement of 2584
  // alone cannot show that the Fin arrived.
  if (!fin_acked && blocks_.front().fin) return {0, false};
  uint64_t confirmed = 0;
  uint64_t confirmed_on_air = 0;
  bool fin = false;
  size_t n = 0;
  for (const Block& b : blocks_) {
    if (b.end() > ack) break;
    if (b.fin && !fin_acked) break;
    confirmed += b.data.size();
    // Blocks sent back to Wait were already left out of on_air_ by the window check, so they must
    // not be subtracted again.
    if (b.on_air) confirmed_on_air += b.data.size();
    VESK_LOG_TRACE(kTarget, "{} send queue confirm block [{}..{})", who_, b.pos, b.end());
    ++n;
    if (b.fin) {
      fin = true;
      break;
    }
  }
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(n));
  on_air_ -= std::min(on_air_, confirmed_on_air);
  // Advancing by the bytes removed keeps end() unchanged even when the queue is now empty, so the
  // next block continues at the right position.
  start_ += confirmed;
  return {confirmed, fin};
}

void SendQueue::check_wnd(uint64_t now, CcDuration rto, uint64_t cwnd, Batch& batch, bool trace) {
  VESK_LOG_TRACE(kTarget, "{} check wnd now:{} timeout:{}, wnd:{}", who_, now, rto.count(), cwnd);
  uint64_t counted = 0;
  bool beyond = false;
  for (Block& b : blocks_) {
    const uint64_t len = b.data.size();
    if (!beyond) {
      if (!b.on_air) {
        // Stopping at the first block that does not fit keeps new data in stream order. An empty
        // fin block adds 0, so it still goes out when the window is exactly full.
        if (counted + len > cwnd) {
          VESK_LOG_TRACE(kTarget, "{} exits explore block for wait block beyond wnd {}", who_,
                         b.to_string());
          break;
        }
        batch.push_back(b.to_session_data(now));
        b.on_air = now;
        counted += len;
        if (trace) VESK_LOG_TRACE(kTarget, "{} will send {}", who_, b.to_string());
        continue;
      }
      if (counted + len > cwnd) {
        b.on_air.reset();
        // Clearing the held mark as well makes a late leave() for this block return false instead
        // of restarting its time.
        b.held = false;
        beyond = true;
        if (trace) {
          VESK_LOG_TRACE(kTarget, "{} change block on air to wait for beyond wnd {}", who_,
                         b.to_string());
        }
        continue;
      }
      // Only a wait strictly longer than `rto` counts: sent at 1000 with an rto of 100, a block is
      // resent at 1101, not at 1100.
      const uint64_t t = *b.on_air;
      if (b.held) {
        if (trace) VESK_LOG_TRACE(kTarget, "{} block wont resend for held {}", who_, b.to_string());
      } else if (t < now && std::chrono::microseconds(now - t) > rto) {
        b.on_air = now;
        batch.push_back(b.to_session_data(now));
        if (trace) VESK_LOG_TRACE(kTarget, "{} block resend for timeout {}", who_, b.to_string());
      } else if (trace) {
        VESK_LOG_TRACE(kTarget, "{} block wont resend for hasnt timeout {}", who_, b.to_string());
      }
      counted += len;
      continue;
    }
    // On-air blocks form a prefix, so nothing behind the first waiting block needs demoting.
    if (!b.on_air) {
      VESK_LOG_TRACE(kTarget, "{} exits explore block for wait block beyond wnd {}", who_,
                     b.to_string());
      break;
    }
    b.on_air.reset();
    b.held = false;
    if (trace) {
      VESK_LOG_TRACE(kTarget, "{} change block on air to wait for beyond wnd {}", who_,
                     b.to_string());
    }
  }
  on_air_ = counted;
}

SendQueue::Block* SendQueue::find(uint64_t pos) {
  // Blocks are sorted by position, and only an exact start matches: with blocks at 0 and 1292,
  // looking for 7 lands on 1292 and gives null.
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), pos, [](const Block& b, uint64_t p) { return b.pos < p; });
  return it != blocks_.end() && it->pos == pos ? &*it : nullptr;
}

void SendQueue::hold(uint64_t pos) {
  if (Block* b = find(pos); b && b->on_air) b->held = true;
}

bool SendQueue::leave(uint64_t pos, uint64_t now) {
  Block* b = find(pos);
  if (!b || !b->on_air || !b->held) return false;
  b->held = false;
  // With an rto of 200, a block that leaves at 2100 is overdue from 2301, whenever it was first
  // put in the batch.
  b->on_air = now;
  return true;
}

}  // namespace vesk_wuq
