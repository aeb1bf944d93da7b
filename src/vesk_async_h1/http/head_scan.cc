#include "vesk_async_h1/http/head_scan.h"

#include <algorithm>

namespace vesk_async_h1 {

HeadScan scan_head(std::string_view in, bool lf_lf_ends) {
  size_t pos = 0;
  while (pos < in.size()) {
    size_t lf = in.find('\n', pos);
    size_t line_end = lf == std::string_view::npos ? in.size() : lf + 1;
    // A line that would pass the limit is cut there, as the readers cut it.
    pos = std::min(line_end, kMaxHeadBytes);
    if (pos >= kMaxHeadBytes) return {HeadScan::Status::TooLong};
    if (lf == std::string_view::npos) break;
    if (head_ends(in.substr(0, pos), lf_lf_ends)) return {HeadScan::Status::Complete, pos};
  }
  return {HeadScan::Status::Incomplete};
}

}  // namespace vesk_async_h1
