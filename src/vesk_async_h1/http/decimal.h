// The decimal digits of an unsigned number, for texts built per request (lengths, counters,
// times): written backwards from the end of a buffer of at least 20 bytes, with nothing to
// set up per call.
//
//   char buf[20]; char* begin = decimal_digits(buf + sizeof buf, 1234);  // "1234" at [begin, end)
#pragma once

#include <cstdint>

namespace vesk_async_h1 {

inline char* decimal_digits(char* end, uint64_t v) {
  do {
    *--end = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace vesk_async_h1
