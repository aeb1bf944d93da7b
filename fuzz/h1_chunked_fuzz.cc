// links: vesk_async_h1
#include "h1_fuzz_common.h"
#include "vesk_async_h1/chunked/decoder.h"
#include "vesk_async_h1/chunked/encoder.h"
#include "vesk_async_h1/io/buf_reader.h"

#include <cstdlib>

// Decodes the input as a chunked body; the payload, encoded again and decoded, must come back
// unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace h1_fuzz;
  run([](const uint8_t* d, size_t n) -> Task<void> {
    auto read_all = [](AsyncRead& r, std::string& out) -> Task<bool> {
      uint8_t buf[300];
      for (;;) {
        auto k = co_await r.read(MutByteSpan(buf, sizeof buf));
        if (!k) co_return false;
        if (*k == 0) co_return true;
        out.append(reinterpret_cast<char*>(buf), *k);
        if (out.size() > (1 << 20)) co_return false;
      }
    };
    ChunkedDecoder dec(std::make_unique<BufReader>(std::make_unique<InputStream>(d, n)),
                       std::make_shared<TrailerSlot>());
    std::string payload;
    if (!co_await read_all(dec, payload) || payload.size() > 65536) co_return;

    std::string bytes = std::string(1, char(6)) + payload;  // pieces of 7 bytes
    auto src = std::make_unique<InputStream>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ChunkedEncoder enc(std::move(src));
    std::string wire;
    if (!co_await read_all(enc, wire)) std::abort();
    std::string again_in = std::string(1, char(63)) + wire;
    ChunkedDecoder again(std::make_unique<BufReader>(std::make_unique<InputStream>(
                             reinterpret_cast<const uint8_t*>(again_in.data()), again_in.size())),
                         std::make_shared<TrailerSlot>());
    std::string round;
    if (!co_await read_all(again, round) || round != payload) std::abort();
  }(data, size));
  return 0;
}
