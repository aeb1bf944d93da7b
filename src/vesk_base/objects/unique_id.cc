#include "vesk_base/objects/unique_id.h"

#include <algorithm>

#include "vesk_base/base/base58.h"

namespace vesk_base {
UniqueId UniqueId::create(ByteSpan bytes) {
  Array a{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), kLen), a.begin());
  return UniqueId(a);
}

std::string UniqueId::to_string() const { return base58_encode(bytes_); }

std::string UniqueId::debug_string() const { return "UniqueId: " + to_string(); }

}  // namespace vesk_base
