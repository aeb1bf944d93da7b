// The piece index queues of a chunk: which pieces a stream cache holds (IncomeIndexQueue) and
// which an encoder must still send (OutcomeIndexQueue), both as lists of merged half-open
// ranges, so a complete chunk is one range and an in-order transfer keeps one growing range.
//
//   IncomeIndexQueue present(piece_count);
//   PushIndexResult r = present.push({7, 8});        // r.finished once [0, N) is whole
//   auto missing = present.require(0, N, 1416);      // what a decoder reports lost
//
//   OutcomeIndexQueue pending(1416, 0, N);           // the whole window
//   while (auto i = pending.next_index()) { send(*i); pending.pop_next(); }
//   pending.merge(missing->max_index, missing->lost); // re-queue what the downloader misses
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vesk_wuq/ndn/types.h"

namespace vesk_wuq::ndn {

// What storing an index reports.
struct PushIndexResult {
  bool valid = false;     // the index lies below the piece count (and inside a decoder's window)
  bool exists = false;    // it was already present
  bool finished = false;  // every piece of the chunk, or of the decoder's window, is present

  friend bool operator==(const PushIndexResult&, const PushIndexResult&) = default;
  std::string to_string() const;
};

// What a downloader still misses of its window: the gaps, ascending, and the highest index it
// holds (absent while it holds none).
struct RequiredIndex {
  std::optional<uint32_t> max_index;
  std::vector<IndexRange> lost;

  friend bool operator==(const RequiredIndex&, const RequiredIndex&) = default;
};

// The pieces present in a chunk's stream cache. Only grows.
// Invariant: ranges are ascending, disjoint, non-empty and never touch.
class IncomeIndexQueue {
 public:
  explicit IncomeIndexQueue(uint32_t end) : end_(end) {}

  // Stores [a, b) (cut at the piece count); an index at or past the count is not valid.
  PushIndexResult push(IndexRange r);
  // What push would give, storing nothing.
  PushIndexResult try_push(IndexRange r) const;
  bool contains(uint32_t index) const;
  bool is_complete() const;
  // The gaps of the window [ws, we); nothing when none is missing. The highest index is taken
  // from the whole queue: the end of the last range less 1 for a step above 0, else the start
  // of the first range.
  std::optional<RequiredIndex> require(uint32_t ws, uint32_t we, int32_t step) const;

  uint32_t end() const { return end_; }
  const std::vector<IndexRange>& ranges() const { return ranges_; }

 private:
  std::vector<IndexRange> ranges_;
  uint32_t end_;
};

// The indexes an encoder must still send out of its window [start, end); a step below 1 sends
// from the end of the window backwards.
class OutcomeIndexQueue {
 public:
  OutcomeIndexQueue(int32_t step, uint32_t start, uint32_t end);

  // The index to send next; none when nothing is pending.
  std::optional<uint32_t> next_index() const;
  // Takes the next index off the queue; false when the queue is empty.
  bool pop_next();
  // Makes the whole window pending again; false when it already was exactly that.
  bool reset();
  // Re-queues the lost ranges (cut to the window, empty ones dropped) and the part of the window
  // past `max_index` in sending order; gives whether some range met a pending one.
  bool merge(std::optional<uint32_t> max_index, const std::vector<IndexRange>& lost);

  const std::deque<IndexRange>& ranges() const { return ranges_; }

 private:
  // Inserts [a, b) walking from cursor `k`; gives the next cursor.
  size_t insert(IndexRange r, size_t k, bool& changed);

  std::deque<IndexRange> ranges_;
  int32_t step_;
  uint32_t start_;
  uint32_t end_;
};

}  // namespace vesk_wuq::ndn
