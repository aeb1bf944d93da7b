#include "vesk_wuq/tunnel/tcp_send_queue.h"

#include <algorithm>
#include <cstring>

namespace vesk_wuq::tcp {

namespace {

uint16_t slot_len(ByteSpan slot) { return static_cast<uint16_t>(slot[0] << 8 | slot[1]); }

// The 2-byte length a slot starts with is the raw-data frame's header.
constexpr size_t kRawFrameOverhead = 2;

bool valid_slot(ByteSpan slot) {
  return slot.size() == kPieceSlotLen && slot_len(slot) != 0 && slot_len(slot) <= kMaxPieceLen;
}

}  // namespace

SendQueue::SendQueue(size_t capacity, size_t piece_slots)
    : capacity_(capacity), ring_len_(piece_slots * kPieceSlotLen) {}

ZarvyResult<void> SendQueue::push(SignalElem e) {
  std::lock_guard lock(mutex_);
  if (closed_ || entries_.size() >= capacity_) return ZarvyError(ZarvyErrorCode::Pending, "full");
  entries_.push_back(std::move(e));
  if (wake_) wake_();
  return {};
}

bool SendQueue::has_signal() const {
  std::lock_guard lock(mutex_);
  return !entries_.empty();
}

ZarvyResult<SendQueue::Next> SendQueue::try_next() {
  std::lock_guard lock(mutex_);
  Next next;
  if (!entries_.empty()) {
    next.ready = true;
    next.entry = std::move(entries_.front());
    entries_.pop_front();
    return next;
  }
  if (closed_) return ZarvyError(ZarvyErrorCode::ErrorState, "send queue closed");
  next.ready = ring_used_ > 0;
  return next;
}

void SendQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

size_t SendQueue::piece_slots() const {
  std::lock_guard lock(mutex_);
  return ring_used_ / kPieceSlotLen;
}

size_t SendQueue::fill_pieces(size_t max, const std::function<size_t(MutByteSpan slot)>& make) {
  size_t tail;
  size_t room;
  {
    std::lock_guard lock(mutex_);
    room = closed_ || filling_ ? 0 : std::min(max, (ring_len_ - ring_used_) / kPieceSlotLen);
    if (room == 0) return 0;
    // Made on the first piece: most tunnels never carry named data, and an idle one should not
    // hold a ring's worth of memory.
    if (ring_.empty()) ring_.resize(ring_len_);
    // The consumer only ever moves the head over slots in use: the tail stays where it is.
    // Slots are whole and the ring a whole number of slots: a slot never wraps.
    tail = (ring_head_ + ring_used_) % ring_len_;
    filling_ = true;
  }
  size_t made = 0;
  for (; made < room; ++made) {
    const MutByteSpan slot(ring_.data() + (tail + made * kPieceSlotLen) % ring_len_, kPieceSlotLen);
    if (make(slot) == 0 || !valid_slot(slot)) break;
    const size_t end = kRawFrameOverhead + slot_len(slot);
    std::memset(slot.data() + end, 0, kPieceSlotLen - end);
  }
  std::lock_guard lock(mutex_);
  filling_ = false;
  const bool was_empty = ring_used_ == 0;
  ring_used_ += made * kPieceSlotLen;
  // A consumer idles only on an empty ring: while pieces wait it is busy or already woken.
  if (made > 0 && was_empty && wake_) wake_();
  return made;
}

SendQueue::Lent SendQueue::lend_frames(std::span<MutByteSpan> out, size_t max_slots) {
  Lent l;
  std::lock_guard lock(mutex_);
  size_t at = ring_head_;
  uint8_t* run_end = nullptr;
  while (l.slots < ring_used_ / kPieceSlotLen && l.slots < max_slots) {
    uint8_t* s = ring_.data() + at;
    const size_t frame = kRawFrameOverhead + slot_len(ByteSpan(s, kPieceSlotLen));
    if (s == run_end) {
      out[l.runs - 1] = MutByteSpan(out[l.runs - 1].data(), out[l.runs - 1].size() + frame);
    } else if (l.runs < out.size()) {
      out[l.runs++] = MutByteSpan(s, frame);
    } else {
      break;
    }
    run_end = s + frame;
    ++l.slots;
    at = (at + kPieceSlotLen) % ring_len_;
    if ((l.signal = !entries_.empty())) break;
  }
  return l;
}

bool SendQueue::release_frames(size_t slots) {
  std::lock_guard lock(mutex_);
  const size_t before = ring_used_;
  const size_t n = std::min(slots * kPieceSlotLen, ring_used_);
  ring_head_ = (ring_head_ + n) % std::max<size_t>(ring_len_, 1);
  ring_used_ -= n;
  const size_t half = ring_len_ / kPieceSlotLen / 2 * kPieceSlotLen;
  return n > 0 && before > half && ring_used_ <= half;
}

void SendQueue::discard_pieces(size_t bytes) {
  std::lock_guard lock(mutex_);
  const size_t n = std::min(bytes - bytes % kPieceSlotLen, ring_used_);
  ring_head_ = (ring_head_ + n) % std::max<size_t>(ring_len_, 1);
  ring_used_ -= n;
}

void SendQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (wake_) wake_();
}

}  // namespace vesk_wuq::tcp
