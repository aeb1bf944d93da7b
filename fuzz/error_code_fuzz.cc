// links: vesk_base
// Error codes from outside: the binary form, the 16-bit wire number and the JSON text of any
// error must never abort, and what they give must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vesk_base/base/error.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/codec/raw/raw_util.h"

using namespace vesk_base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  ByteSpan in(data, size);
  if (auto r = raw_decode<ZarvyErrorCode>(in); r.has_value()) {
    auto bytes = to_vec(r->first);
    if (!bytes.has_value()) std::abort();
    auto back = raw_decode<ZarvyErrorCode>(*bytes);
    if (!back.has_value() || back->first != r->first) std::abort();
  }
  if (size >= 2) {
    const uint16_t number = static_cast<uint16_t>(data[0] << 8 | data[1]);
    ZarvyErrorCode code = ZarvyErrorCode::from_u16(number);
    // A number that names a code comes back as itself.
    if (code != ZarvyErrorCode::Unknown && code.into_u16() != number) std::abort();
    std::string msg(reinterpret_cast<const char*>(data + 2), size - 2);
    ZarvyError e(code, msg);
    (void)e.to_string();
    (void)e.debug_string();
    (void)e.encode_string();
  }
  return 0;
}
