#include "vesk_wuq/ndn/chunk/cache/encode.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesk_wuq::ndn {

namespace {

// Widens ranges[at] by [a, b) and swallows the ranges behind it that the new end reaches.
template <class Container>
void widen_and_absorb(Container& ranges, size_t at, IndexRange r) {
  IndexRange& s = ranges[at];
  s.start = std::min(s.start, r.start);
  s.end = std::max(s.end, r.end);
  size_t last = at + 1;
  while (last < ranges.size() && ranges[last].start <= s.end) {
    s.end = std::max(s.end, ranges[last].end);
    ++last;
  }
  ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(at + 1),
               ranges.begin() + static_cast<std::ptrdiff_t>(last));
}

}  // namespace

std::string PushIndexResult::to_string() const {
  return fmt::format("PushIndexResult{{valid:{}, exists:{}, finished:{}}}", valid, exists, finished);
}

// ---- IncomeIndexQueue -----------------------------------------------------------------------

bool IncomeIndexQueue::is_complete() const {
  // A chunk of no bytes has no piece to wait for.
  if (end_ == 0) return true;
  return ranges_.size() == 1 && ranges_[0].start == 0 && ranges_[0].end == end_;
}

bool IncomeIndexQueue::contains(uint32_t index) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), index,
                             [](uint32_t i, const IndexRange& s) { return i < s.start; });
  return it != ranges_.begin() && index < std::prev(it)->end;
}

PushIndexResult IncomeIndexQueue::push(IndexRange r) {
  r.end = std::min(r.end, end_);
  if (r.start >= r.end) return {false, false, is_complete()};
  bool exists = false;
  // The first stored range that ends at or after r.start is the only one r can meet first.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r.start,
                             [](const IndexRange& s, uint32_t a) { return s.end < a; });
  if (it == ranges_.end()) {
    ranges_.push_back(r);
  } else if (it->start <= r.start && r.end <= it->end) {
    exists = true;
  } else if (r.end < it->start) {
    ranges_.insert(it, r);
  } else if (r.end == it->start) {
    it->start = r.start;
  } else {
    widen_and_absorb(ranges_, static_cast<size_t>(it - ranges_.begin()), r);
  }
  return {true, exists, is_complete()};
}

PushIndexResult IncomeIndexQueue::try_push(IndexRange r) const {
  const bool valid = r.start < end_;
  bool exists = false;
  if (valid) {
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r.start,
                               [](const IndexRange& s, uint32_t a) { return s.end <= a; });
    exists = it != ranges_.end() && it->start <= r.start && r.end <= it->end;
  }
  return {valid, exists, is_complete()};
}

std::optional<RequiredIndex> IncomeIndexQueue::require(uint32_t ws, uint32_t we,
                                                       int32_t step) const {
  if (is_complete()) return std::nullopt;
  RequiredIndex out;
  uint32_t c = ws;
  for (const IndexRange& s : ranges_) {
    if (s.end <= ws) continue;
    if (s.start >= we) break;
    const uint32_t x = std::max(s.start, ws);
    if (c < x) out.lost.push_back({c, x});
    c = std::min(s.end, we);
  }
  if (c < we) out.lost.push_back({c, we});
  if (out.lost.empty()) return std::nullopt;
  if (!ranges_.empty()) out.max_index = step > 0 ? ranges_.back().end - 1 : ranges_.front().start;
  return out;
}

// ---- OutcomeIndexQueue ----------------------------------------------------------------------

OutcomeIndexQueue::OutcomeIndexQueue(int32_t step, uint32_t start, uint32_t end)
    : step_(step), start_(start), end_(end) {
  if (start < end) ranges_.push_back({start, end});
}

std::optional<uint32_t> OutcomeIndexQueue::next_index() const {
  if (ranges_.empty()) return std::nullopt;
  return step_ >= 1 ? ranges_.front().start : ranges_.back().end - 1;
}

bool OutcomeIndexQueue::pop_next() {
  if (ranges_.empty()) return false;
  if (step_ >= 1) {
    if (++ranges_.front().start == ranges_.front().end) ranges_.pop_front();
  } else {
    if (--ranges_.back().end == ranges_.back().start) ranges_.pop_back();
  }
  return true;
}

bool OutcomeIndexQueue::reset() {
  if (ranges_.size() == 1 && ranges_[0].start == start_ && ranges_[0].end == end_) return false;
  if (ranges_.empty() && start_ >= end_) return false;
  ranges_.clear();
  if (start_ < end_) ranges_.push_back({start_, end_});
  return true;
}

size_t OutcomeIndexQueue::insert(IndexRange r, size_t k, bool& changed) {
  if (ranges_.empty()) {
    ranges_.push_back(r);
    return 1;
  }
  for (size_t p = k; p < ranges_.size(); ++p) {
    IndexRange& s = ranges_[p];
    if (s.start <= r.start && r.end <= s.end) return p;
    if (r.end < s.start) {
      // Lost before what is about to go: sent after everything still pending.
      changed = true;
      ranges_.push_back(r);
      return p + 1;
    }
    if (r.end == s.start) {
      changed = true;
      s.start = r.start;
      return p;
    }
    if (s.end < r.start) continue;
    changed = true;
    widen_and_absorb(ranges_, p, r);
    return p;
  }
  ranges_.push_back(r);
  return ranges_.size();
}

bool OutcomeIndexQueue::merge(std::optional<uint32_t> max_index,
                              const std::vector<IndexRange>& lost) {
  bool changed = false;
  size_t cursor = 0;
  for (IndexRange r : lost) {
    // A remote report may name anything: only the window is ever sent.
    r.start = std::max(r.start, start_);
    r.end = std::min(r.end, end_);
    if (r.start >= r.end) continue;
    cursor = insert(r, cursor, changed);
  }
  if (max_index) {
    const uint32_t m = *max_index;
    if (step_ > 0) {
      if (end_ > 0 && m < end_ - 1) insert({std::max(m + 1, start_), end_}, cursor, changed);
    } else if (start_ < std::min(m, end_)) {
      insert({start_, std::min(m, end_)}, cursor, changed);
    }
  }
  return changed;
}

}  // namespace vesk_wuq::ndn
