// The send queue of one period of activity of a TCP tunnel: packages and raw data in a bounded
// queue of entries, named-data pieces in a ring of whole 1472-byte slots. Producers are many and
// the ring has one filler at a time, which writes its pieces in place; the one consumer, the
// tunnel's send loop, takes the entries first and writes the pieces from the ring itself.
//
//   SendQueue q(100, 1000);
//   q.set_wake([&] { schedule_send(); });              // something waits to be sent
//   VESK_TRY(q.push(SignalElem{std::move(package)}));  // Pending "full" past the room
//   q.fill_pieces(64, make);                           // pieces made straight into free slots
//   VESK_TRY(SendQueue::Next next, q.try_next());      // consumer: an entry first, or pieces
//   SendQueue::Lent l = q.lend_frames(runs, 256);      // written from the ring, then
//   q.release_frames(l.slots);                         // given back to the filler
//
// Protocol state only: one lock, held for short sections; no producer or consumer waits on it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "vesk_wuq/tunnel/tcp_types.h"

namespace vesk_wuq::tcp {

// One entry of the send queue.
struct SignalElem {
  // Raw data keeps its 2 free header bytes at the front.
  struct RawData {
    Bytes buffer;
  };
  struct DiscardPieces {
    size_t bytes;
  };
  std::variant<protocol::DynamicPackage, RawData, DiscardPieces> value;
};

class SendQueue {
 public:
  SendQueue(size_t capacity, size_t piece_slots);

  // Pending "full" when the queue has no room or is closed: the caller learns the entry is lost.
  ZarvyResult<void> push(SignalElem e);
  bool has_signal() const;
  // What try_next found: the oldest entry, taken, else `ready` when pieces wait.
  struct Next {
    bool ready = false;
    std::optional<SignalElem> entry;
  };
  // Never waits. Closed and drained of entries: ErrorState "send queue closed".
  ZarvyResult<Next> try_next();
  // `wake` runs, under the queue's lock (so it only records or posts), each time the consumer
  // has something new to do: an entry, pieces in an empty ring, the close.
  void set_wake(std::function<void()> wake);

  // For one filler at a time: up to `max` free slots, each given whole to `make` in place, which
  // writes its 2-byte length and piece and gives the piece's length (0: no more); the rest of the
  // slot is zeroed. The slots made join the ring, under one wake-up, once `make` is done with
  // them; a slot `make` leaves invalid (length 0 or over 1470) ends the fill, unused. `make` runs
  // outside the queue's lock; a second fill meanwhile gets none. How many joined: 0 when closed,
  // full or already being filled.
  size_t fill_pieces(size_t max, const std::function<size_t(MutByteSpan slot)>& make);
  // What lend_frames lent.
  struct Lent {
    size_t slots = 0;
    size_t runs = 0;      // the spans filled at the front of `out`
    bool signal = false;  // an entry waits: the lend stopped after its first slot
  };
  // For the one consumer: under one lock, the oldest slots (at most `max_slots`) as frames in
  // place, each a run of records (a 2-byte length and the piece bytes) in `out`, the frames of
  // neighbouring slots in one run where no tail lies between. The slots stay the consumer's,
  // their bytes untouched by the filler, until release_frames.
  Lent lend_frames(std::span<MutByteSpan> out, size_t max_slots);
  // Gives the `slots` oldest slots back; whether that left the ring at half its slots or fewer
  // after it held more: once per draining, the moment its filler should be asked for more.
  bool release_frames(size_t slots);
  // Drops the oldest whole slots in `bytes`, unsent.
  void discard_pieces(size_t bytes);
  // Slots queued, lent ones among them.
  size_t piece_slots() const;

  // Ends the queue: producers are refused; the consumer drains the entries, then stops.
  void close();

 private:
  const size_t capacity_;
  const size_t ring_len_;
  mutable std::mutex mutex_;
  std::deque<SignalElem> entries_;
  std::function<void()> wake_;
  Bytes ring_;  // empty until the first piece
  size_t ring_head_ = 0;
  size_t ring_used_ = 0;
  bool filling_ = false;  // fill_pieces is writing the slots behind ring_used_
  bool closed_ = false;
};

}  // namespace vesk_wuq::tcp
