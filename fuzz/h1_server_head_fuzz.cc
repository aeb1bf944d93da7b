// links: vesk_async_h1
#include <cstdlib>
#include <string_view>

#include "vesk_async_h1/client/encode.h"
#include "vesk_async_h1/server/decode.h"

namespace {

using namespace vesk_async_h1;

bool same_fields(const Headers& a, const Headers& b) {
  auto framing = [](const std::string& n) { return n == "content-length" || n == "transfer-encoding"; };
  size_t counted = 0;
  for (const auto& e : a.entries()) {
    if (framing(e.name)) continue;
    const auto* other = b.get_all(e.name);
    if (!other || *other != e.values) return false;
    ++counted;
  }
  for (const auto& e : b.entries()) counted -= framing(e.name) ? 0 : 1;
  return counted == 0;
}

}  // namespace

// Gathers and decodes a request head without I/O. A head that decodes is written again by the
// request encoder and must decode to the same method, path, query and fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HeadScan scan = scan_head(in, false);
  if (scan.status != HeadScan::Status::Complete) return 0;
  auto first = server::request_from_head(in.substr(0, scan.len));
  if (!first) return 0;
  Request& req = first->request;
  auto url_again = Url::parse(req.url.to_string());
  if (!url_again || !(*url_again == req.url)) std::abort();
  if (req.method == Method::Connect) return 0;  // written in authority form
  // An absolute target does not use the Host value, so it may hold what no origin-form
  // request could carry.
  const std::string* host = req.headers.first("host");
  if (!host || !server::url_from_request_head("GET", "/", *host)) return 0;

  Request copy(req.method, req.url);
  copy.headers = req.headers;
  client::Encoder enc(std::move(copy));
  auto parts = enc.in_memory_parts();
  if (!parts) return 0;  // a name or value the encoder refuses to write
  if (!*parts) std::abort();
  std::string_view head(reinterpret_cast<const char*>((**parts)[0].data()), (**parts)[0].size());
  if (scan_head(head, false).len != head.size()) std::abort();
  auto second = server::request_from_head(head);
  if (!second) std::abort();
  const Request& back = second->request;
  if (back.method != req.method || back.url.path() != (req.url.path().empty() ? "/" : req.url.path()) ||
      back.url.query() != req.url.query() || !same_fields(back.headers, req.headers))
    std::abort();
  return 0;
}
