// links: vesk_base
// Every decoder family of the primitive codec on outside bytes: a decode either fails with an
// error or gives a value that re-encodes and decodes to the same value; formats with exactly one
// encoding per value must also give back the very bytes that were read.
#include <cstdint>
#include <cstdlib>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"
#include "vesk_base/codec/raw/raw_util.h"

using namespace vesk_base;

namespace {

template <class T>
void check(ByteSpan in, bool canonical) {
  auto r = raw_decode<T>(in);
  if (!r.has_value()) return;
  const size_t used = in.size() - r->second.size();
  auto again = to_vec(r->first);
  if (!again.has_value()) {
    // Only a decoded text list or map can hold something the writer refuses; never here.
    std::abort();
  }
  if (canonical && !std::equal(again->begin(), again->end(), in.begin(), in.begin() + used)) std::abort();
  if (canonical && again->size() != used) std::abort();
  auto back = raw_decode<T>(*again);
  if (!back.has_value() || !(back->first == r->first) || !back->second.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  ByteSpan in(data + 1, size - 1);
  switch (data[0] % 20) {
    case 0: check<uint16_t>(in, true); break;
    case 1: check<int64_t>(in, true); break;
    case 2: check<UInt128>(in, true); break;
    case 3: check<ZarvySize>(in, false); break;  // any width reads
    case 4: check<std::string>(in, true); break;
    case 5: check<std::optional<std::string>>(in, false); break;  // tags other than 1 read absent
    case 6: check<IpAddr>(in, true); break;
    case 7: check<Hash32Bytes>(in, true); break;
    case 8: check<SizedOwnedData<>>(in, true); break;
    case 9: check<TailedOwnedData>(in, true); break;
    case 10: check<Bytes>(in, false); break;
    case 11: check<std::vector<uint32_t>>(in, false); break;
    case 12: check<std::vector<std::string>>(in, false); break;
    case 13: check<std::vector<std::tuple<uint8_t, std::optional<uint16_t>, Range<uint32_t>>>>(in, false); break;
    case 14: check<std::map<std::string, std::vector<uint8_t>>>(in, false); break;
    case 15: check<std::unordered_map<std::string, uint16_t>>(in, false); break;
    case 16: check<std::set<uint32_t>>(in, false); break;
    case 17: check<TypeBuffer<std::vector<std::string>>>(in, false); break;
    case 18: check<ZarvyErrorCode>(in, false); break;
    case 19: check<std::pair<SizeU16, std::vector<IpAddr>>>(in, false); break;
  }
  return 0;
}
