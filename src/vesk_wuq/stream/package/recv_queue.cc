#include "vesk_wuq/stream/package/recv_queue.h"

#include <algorithm>
#include <cstring>

#include "vesk_base/base/log.h"

namespace vesk_wuq {

namespace {
using internal::copy_bytes;
constexpr const char* kTarget = "vesk_wuq::stream::package::recv_queue";
}  // namespace

RecvQueue::RecvQueue(std::string_view who, uint64_t capacity)
    : who_(who), capacity_(capacity), ring_(capacity) {}

void RecvQueue::append(ByteSpan bytes) {
  // Invariant: the window check admitted only what fits, so size_ + bytes ≤ capacity.
  uint64_t tail = (head_ + size_) % capacity_;
  const uint64_t first = std::min<uint64_t>(bytes.size(), capacity_ - tail);
  copy_bytes(ring_.data() + tail, bytes.data(), first);
  copy_bytes(ring_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

size_t RecvQueue::read(MutByteSpan buf) {
  const uint64_t n = std::min<uint64_t>(buf.size(), size_);
  const uint64_t first = std::min<uint64_t>(n, capacity_ - head_);
  copy_bytes(buf.data(), ring_.data() + head_, first);
  copy_bytes(buf.data() + first, ring_.data(), n - first);
  head_ = capacity_ == 0 ? 0 : (head_ + n) % capacity_;
  size_ -= n;
  total_read_ += n;
  return n;
}

RecvQueue::PushResult RecvQueue::extend(PushResult r) {
  bool taken = false;
  while (!blocks_.empty() && blocks_.front().pos <= stream_end()) {
    Block& b = blocks_.front();
    const uint64_t end = stream_end();
    if (b.end() > end || (b.fin && b.end() == end)) {
      append(ByteSpan(b.data).subspan(end - b.pos));
      r.new_bytes += b.end() - end;
      r.fin = b.fin;
      taken = true;
    }
    blocks_.pop_front();
    if (r.fin) break;
  }
  if (taken) VESK_LOG_TRACE(kTarget, "{} recv queue extend recved block to stream buffer to {}", who_, stream_end());
  // Nothing may lie beyond the remote's end.
  if (r.fin && !blocks_.empty()) r.corrupt = true;
  return r;
}

RecvQueue::PushResult RecvQueue::push(const protocol::SessionData& package) {
  const uint64_t pos = package.stream_pos;
  const uint64_t len = package.payload.size();
  const bool fin = (package.flags & protocol::SessionData::kFin) != 0;
  const uint64_t end = stream_end();
  if (pos > UINT64_MAX - len) return {};
  if (!fin) {
    if (len == 0) {
      VESK_LOG_TRACE(kTarget, "{} recv queue ignore session data for no payload", who_);
      return {};
    }
    if (pos + len <= end) {
      VESK_LOG_TRACE(kTarget, "{} recv queue ignore session data for lower than low wnd {}", who_, end);
      return {};
    }
  } else if (pos + len < end) {
    // A Fin wholly below data already taken in contradicts it.
    return {0, false, true};
  }
  // A Fin beyond the window is refused like any data there: taking only what fits would end
  // the stream short. The remote sends it again once the application has read.
  if (pos + len > total_read_ + capacity_) {
    VESK_LOG_TRACE(kTarget, "{} recv queue ignore session data for upper than high wnd {}", who_,
                   total_read_ + capacity_);
    return {};
  }
  if (pos <= end) {
    // In order (a package reaching back below the end brings only its tail).
    append(ByteSpan(package.payload).subspan(end - pos));
    PushResult r{pos + len - end, fin, false};
    if (fin) {
      VESK_LOG_TRACE(kTarget, "{} recv queue append session data to stream buffer to {}", who_, stream_end());
      if (!blocks_.empty()) r.corrupt = true;
      return r;
    }
    r = extend(r);
    VESK_LOG_TRACE(kTarget, "{} recv queue append session data to stream buffer to {}", who_, stream_end());
    return r;
  }
  VESK_LOG_TRACE(kTarget, "{} recv queue add session data to recved block", who_);
  Block block{pos, package.payload, fin};
  if (blocks_.empty() || (!blocks_.back().fin && pos >= blocks_.back().end())) {
    blocks_.push_back(std::move(block));
    return {};
  }
  if (blocks_.back().fin) return {};
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (it->pos == pos) return {};  // a duplicate
    if (it->pos >= block.end()) {
      // A Fin cannot precede data the remote already sent.
      if (fin) return {0, false, true};
      blocks_.insert(it, std::move(block));
      return {};
    }
  }
  return {};
}

}  // namespace vesk_wuq
