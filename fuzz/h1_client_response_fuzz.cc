// links: vesk_async_h1
#include "h1_fuzz_common.h"
#include "vesk_async_h1/client/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace h1_fuzz;
  run([](const uint8_t* d, size_t n) -> Task<void> {
    auto r = co_await client::decode(std::make_shared<InputStream>(d, n));
    if (r) co_await drain(r->body);
  }(data, size));
  return 0;
}
