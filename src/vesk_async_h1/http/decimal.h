// The decimal digits of an unsigned number, for texts built per request (lengths, counters,
// times): written backwards from the end of a buffer of at least 20 bytes, two digits a step
// from a table made at compile time (the standard conversion builds its table on the stack on
// every call).
//
//   char buf[20]; char* begin = decimal_digits(buf + sizeof buf, 1234);  // "1234" at [begin, end)
#pragma once

#include <cstdint>

namespace vesk_async_h1 {

inline char* decimal_digits(char* end, uint64_t v) {
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
      "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
  while (v >= 100) {
    const unsigned at = unsigned(v % 100) * 2;
    v /= 100;
    end -= 2;
    end[0] = kPairs[at];
    end[1] = kPairs[at + 1];
  }
  if (v >= 10) {
    const unsigned at = unsigned(v) * 2;
    end -= 2;
    end[0] = kPairs[at];
    end[1] = kPairs[at + 1];
  } else {
    *--end = char('0' + v);
  }
  return end;
}

}  // namespace vesk_async_h1
