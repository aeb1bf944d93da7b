// links: vesk_async_h1
#include "h1_fuzz_common.h"
#include "vesk_async_h1/server/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace h1_fuzz;
  run([](const uint8_t* d, size_t n) -> Task<void> {
    auto s = std::make_shared<InputStream>(d, n);
    auto r = co_await server::decode(s);
    if (r && r.value()) co_await drain(r.value()->request.body);
  }(data, size));
  return 0;
}
