// links: vesk_async_h1
#include <cstdlib>
#include <string_view>

#include "vesk_async_h1/http/url.h"

// Wherever the input parses, its printed form parses to the same URL and prints the same again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vesk_async_h1::Url;
  auto u = Url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!u) return 0;
  std::string printed = u->to_string();
  auto back = Url::parse(printed);
  if (!back || !(*back == *u) || back->to_string() != printed) std::abort();
  return 0;
}
