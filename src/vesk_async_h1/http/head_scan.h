// Gathering a message head line by line without I/O, as both head decoders read it, and what a
// decoded head says of the body behind it. The decoders read lines from their connection and
// test each with `head_ends`; `scan_head` runs the same rules over bytes at hand.
//
//   HeadScan s = scan_head(bytes, /*lf_lf_ends=*/false);
//   if (s.status == HeadScan::Status::Complete) VESK_TRY(auto r, server::request_from_head(bytes.substr(0, s.len)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk_async_h1 {

// A head is shorter than this, from its first byte to its final line feed.
inline constexpr size_t kMaxHeadBytes = 8192;

// The gathered lines end the head: at CR LF CR LF, and with `lf_lf_ends` also at an empty line
// after a line ended by a bare LF (LF LF, LF CR LF), since the parser takes a bare LF as a line
// end. Both decoders read heads so; without it a head of bare LF lines would never end and its
// sender would wait for the head time-out without a word.
inline bool head_ends(std::string_view gathered, bool lf_lf_ends) {
  size_t s = gathered.size();
  if (lf_lf_ends && s >= 2 && gathered[s - 1] == '\n') {
    if (gathered[s - 2] == '\n') return true;
    if (s >= 3 && gathered[s - 2] == '\r' && gathered[s - 3] == '\n') return true;
  }
  return s >= 4 && gathered.substr(s - 4) == "\r\n\r\n";
}

struct HeadScan {
  enum class Status : uint8_t { Complete, Incomplete, TooLong };
  Status status;
  size_t len = 0;  // Complete: the head's bytes at the front of the input
};

// Takes lines from the front of `in` until the head ends, the input ends (Incomplete) or the
// gathered bytes reach kMaxHeadBytes (TooLong).
HeadScan scan_head(std::string_view in, bool lf_lf_ends);

// What a head says of its body.
struct BodyFraming {
  // UntilClose: an answer that states no length runs to the end of the connection.
  enum class Kind : uint8_t { NoBody, Fixed, Chunked, UntilClose };
  Kind kind = Kind::NoBody;
  uint64_t len = 0;  // Fixed: the declared length
};

}  // namespace vesk_async_h1
