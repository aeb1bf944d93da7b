// The bytes a package stream's writer accepted and the remote has not yet acknowledged. Cuts
// them into blocks of at most 1292 bytes, holds a trailing partial block back (a Nagle buffer)
// so small writes merge, decides on each window check which blocks go out or go out again, and
// drops blocks once an acknowledgement covers them. Knows nothing of the network: it appends
// SessionData packages to the caller's batch. Not thread-safe: the writer's mutex covers it.
//
//   SendQueue q("PackageStream{...}", 524288, Duration::zero());
//   q.alloc_blocks(bytes, now);
//   q.check_wnd(now, rto, cwnd, batch, false);
//   auto [confirmed, fin] = q.confirm(ack_pos, fin_ack);
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk_wuq/cc/cc_impl.h"
#include "vesk_wuq/config/config.h"
#include "vesk_wuq/stream/package/types.h"

namespace vesk_wuq {

class SendQueue {
 public:
  struct Block {
    std::optional<uint64_t> on_air;  // time of the last sending; absent: Wait
    uint64_t pos = 0;
    Bytes data;
    bool fin = false;
    // Sent, but waiting in the stream's pacer: counts in the window, yet its time-out runs
    // only from the moment it leaves, and it is never sent again while it waits.
    bool held = false;

    uint64_t end() const { return pos + data.size(); }
    // "Block [0..1292) state OnAir(5) fin false"
    std::string to_string() const;
    // A data package of this block, sent at `now`: flags 0x0080, with Fin 0x0480.
    protocol::SessionData to_session_data(uint64_t now) const;
  };
  static constexpr uint16_t kDataFlag = 0x0080;

  // `who` is the stream's display text; it must outlive the queue.
  SendQueue(std::string_view who, uint64_t capacity, Duration nagle);

  // Accepts as many of `bytes` as fit; returns the count (0 when the queue is full).
  uint64_t alloc_blocks(ByteSpan bytes, uint64_t now);
  // Turns a Nagle buffer older than the Nagle time into a block; true when it did.
  bool check_nagle(uint64_t now);
  // Appends the closing block (the Nagle bytes with fin, or an empty fin block); once only.
  void close();
  // Drops the blocks that `ack` covers (a fin block only with `fin_acked`); returns the bytes
  // confirmed and whether the fin block was.
  std::pair<uint64_t, bool> confirm(uint64_t ack, bool fin_acked);
  // Sends (appends to `batch`) what fits in `cwnd` and is new or older than `rto`; blocks
  // beyond a shrunken window go back to Wait.
  void check_wnd(uint64_t now, CcDuration rto, uint64_t cwnd, Batch& batch, bool trace);
  // The package of the block at `pos` waits in the pacer.
  void hold(uint64_t pos);
  // That package leaves at `now`: the block's time-out starts. False when the block is gone
  // or no longer waits (acknowledged, or sent back to Wait by a shrunken window).
  bool leave(uint64_t pos, uint64_t now);

  uint64_t start() const { return start_; }
  uint64_t end() const { return blocks_.empty() ? start_ : blocks_.back().end(); }
  uint64_t queued() const { return end() - start_ + (nagle_ ? nagle_->length : 0); }
  uint64_t on_air() const { return on_air_; }
  uint64_t capacity() const { return capacity_; }
  bool closed() const { return !blocks_.empty() && blocks_.back().fin; }
  const std::deque<Block>& blocks() const { return blocks_; }
  std::optional<uint64_t> nagle_length() const {
    return nagle_ ? std::optional<uint64_t>(nagle_->length) : std::nullopt;
  }
  std::optional<uint64_t> nagle_since() const {
    return nagle_ ? std::optional<uint64_t>(nagle_->since) : std::nullopt;
  }

 private:
  struct Nagle {
    uint64_t since;
    uint64_t length;
  };
  void alloc_block_from_owned(Bytes data, bool fin);
  void enter_nagle(ByteSpan bytes, uint64_t now);
  Block* find(uint64_t pos);

  std::string_view who_;
  uint64_t capacity_;
  Duration nagle_time_;
  uint64_t start_ = 0;
  std::deque<Block> blocks_;
  // Invariant: on_air_ is the bytes of the blocks the last window check counted inside the
  // window, less what was confirmed since.
  uint64_t on_air_ = 0;
  std::array<uint8_t, kStreamBlockSize> nagle_buf_{};
  std::optional<Nagle> nagle_;
};

}  // namespace vesk_wuq
