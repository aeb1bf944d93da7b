#include "vesk_async_h1/chunked/encoder.h"

#include <cmath>
#include <cstring>
#include <string>

#include "vesk_base/base/fatal.h"

namespace vesk_async_h1 {

Task<ZarvyResult<size_t>> ChunkedEncoder::read(MutByteSpan buf) {
  if (done_) co_return size_t{0};
  size_t len = buf.size();
  if (len < 6) {
    std::string msg = "buffers of length " + std::to_string(len) +
                      " are too small for this implementation. if this is a problem for you, "
                      "please open an issue";
    vesk_fatal(msg);
  }
  // Room for the longest hex size that can occur, CR LF after it and CR LF after the data.
  double avail = double(len - 4);
  double budget_d = avail - std::ceil(std::log2(avail) / 4.0);
  size_t budget = budget_d > 0 ? size_t(budget_d) : 0;

  VESK_CO_TRY(size_t n, co_await reader_->read(buf.first(budget)));
  if (n == 0) done_ = true;
  char line[20];
  size_t ll = 0;
  {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char rev[16];
    size_t k = 0;
    size_t v = n;
    do {
      rev[k++] = kHex[v & 15];
      v >>= 4;
    } while (v);
    while (k) line[ll++] = rev[--k];
    line[ll++] = '\r';
    line[ll++] = '\n';
  }
  std::memmove(buf.data() + ll, buf.data(), n);
  std::memcpy(buf.data(), line, ll);
  buf[ll + n] = '\r';
  buf[ll + n + 1] = '\n';
  co_return ll + n + 2;
}

}  // namespace vesk_async_h1
