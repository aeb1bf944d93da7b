// Shared pieces of the two message encoders' heads: header lines and their order.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "vesk_async_h1/http/headers.h"
#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1::internal {

// A head's entries in the order they are written; a usual head's fit without an allocation.
using SortedEntries = boost::container::small_vector<const Headers::Entry*, 16>;

// Appends "name: value\r\n" for every value of every entry, in the order of `sorted`. Names
// that are not tokens and values holding CR, LF or NUL are refused, so that no caller text can
// end a header line or the head.
ZarvyResult<void> write_header_lines(std::string& out, std::span<const Headers::Entry* const> sorted);

// A line the encoder adds itself (a framing header, the date), written among the caller's.
struct ExtraLine {
  std::string_view name;  // lower case, a token
  std::string_view value;
};

// The same, with `extra` (in name order, values free of CR, LF and NUL) merged into the order
// as if they were entries of the map, and the entries named `skip_a` or `skip_b` left out.
ZarvyResult<void> write_header_lines(std::string& out, std::span<const Headers::Entry* const> sorted,
                                     std::span<const ExtraLine> extra, std::string_view skip_a,
                                     std::string_view skip_b);

// The entries sorted by key (byte order, a shorter prefix first); `host_first` gives "host"
// the key "0".
SortedEntries sorted_entries(const Headers& h, bool host_first);

}  // namespace vesk_async_h1::internal
