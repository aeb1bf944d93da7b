#include "vesk_base/base/utf8.h"

#include <cstring>

namespace vesk_base {

size_t utf8_valid_prefix(std::string_view s) noexcept {
  using namespace base_internal;
  const auto* const begin = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* const stop = begin + s.size();
  const uint8_t* q = begin;
  // ASCII, eight bytes at a time.
  while (stop - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    if (w & 0x8080808080808080u) break;
    q += 8;
  }
  // Eight steps, then one test: a rejection stays, so a block that ends rejected is gone over
  // again a byte at a time to find where.
  uint8_t st = Start;
  for (; stop - q >= 8; q += 8) {
    const uint8_t after = step8(st, q);
    if (after == Reject) break;
    st = after;
  }
  for (; q != stop; ++q) {
    const uint8_t next = step(st, *q);
    if (next == Reject) return size_t(q - begin) - kTaken[st];
    st = next;
  }
  return s.size() - kTaken[st];
}

}  // namespace vesk_base
