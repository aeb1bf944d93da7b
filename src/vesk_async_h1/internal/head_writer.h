// Shared pieces of the two message encoders' heads: header lines and their order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "vesk_async_h1/http/headers.h"
#include "vesk_async_h1/http/message.h"
#include "vesk_async_h1/io/stream.h"

namespace vesk_async_h1::internal {

// Appends "name: value\r\n" for every value of every entry, in the order of `sorted`. Names
// that are not tokens and values holding CR, LF or NUL are refused, so that no caller text can
// end a header line or the head.
ZarvyResult<void> write_header_lines(std::string& out, const std::vector<const Headers::Entry*>& sorted);

// The entries sorted by key (byte order, a shorter prefix first); `host_first` gives "host"
// the key "0".
std::vector<const Headers::Entry*> sorted_entries(const Headers& h, bool host_first);


}  // namespace vesk_async_h1::internal
