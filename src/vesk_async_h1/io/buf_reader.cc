/*
 * Serves reads from one buffer whose unread bytes lie between pos_ and end_. Both read and
 * read_until take a span from fill_buf, copy from it, then consume what they took. That span holds
 * only until the next refill overwrites the buffer.
 */
#include "vesk_async_h1/io/buf_reader.h"

#include <algorithm>

namespace vesk_async_h1 {

Task<ZarvyResult<size_t>> BufReader::read(MutByteSpan out) {
  if (out.empty()) co_return size_t{0};
  // Only with nothing buffered, or these bytes would overtake older ones.
  if (pos_ == end_ && out.size() >= cap_) co_return co_await inner_->read(out);
  VESK_CO_TRY(ByteSpan avail, co_await fill_buf());
  size_t n = std::min(avail.size(), out.size());
  if (n) std::memcpy(out.data(), avail.data(), n);
  consume(n);
  co_return n;
}

Task<ZarvyResult<ByteSpan>> BufReader::fill_buf() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    VESK_CO_TRY(size_t n, co_await inner_->read(MutByteSpan(buf_, cap_)));
    end_ = n;
  }
  co_return ByteSpan(buf_ + pos_, end_ - pos_);
}

Task<ZarvyResult<size_t>> BufReader::read_until(uint8_t delim, Bytes& out, size_t max_total) {
  size_t appended = 0;
  while (out.size() < max_total) {
    VESK_CO_TRY(ByteSpan avail, co_await fill_buf());
    if (avail.empty()) break;
    size_t room = max_total - out.size();
    // With 8 bytes in out and max_total 10, only 2 are searched, so a later delimiter stays
    // buffered.
    size_t look = std::min(avail.size(), room);
    const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(avail.data(), delim, look));
    size_t take = hit ? size_t(hit - avail.data()) + 1 : look;
    out.insert(out.end(), avail.data(), avail.data() + take);
    consume(take);
    appended += take;
    if (hit) break;
  }
  co_return appended;
}

}  // namespace vesk_async_h1
