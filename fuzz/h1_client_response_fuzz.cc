// links: vesk_async_h1
#include <cstdlib>
#include <string_view>

#include "vesk_async_h1/client/decode.h"

// Gathers and decodes a response head without I/O; a decoded head must declare a framing that
// agrees with its fields and its status.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk_async_h1;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HeadScan scan = scan_head(in, true);
  if (scan.status != HeadScan::Status::Complete) return 0;
  auto r = client::response_from_head(in.substr(0, scan.len));
  if (!r) return 0;
  const Headers& h = r->response.headers;
  if (!h.contains("date")) std::abort();
  bool fixed = r->framing.kind == BodyFraming::Kind::Fixed;
  if (fixed != h.contains("content-length")) std::abort();
  // Without a length or chunked coding a final answer that may carry a body runs to the close.
  const uint16_t status = r->response.status;
  const bool chunked = r->framing.kind == BodyFraming::Kind::Chunked;
  const bool until_close = r->framing.kind == BodyFraming::Kind::UntilClose;
  if (!fixed && !chunked && until_close != (status >= 200 && status != 204 && status != 304)) std::abort();
  for (const auto& e : h.entries())
    for (const auto& v : e.values)
      if (!Headers::is_ascii(v)) std::abort();
  return 0;
}
