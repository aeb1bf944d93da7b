// links: vesk_client
// The place of a Dir entry from the network: an accepted entry lands strictly below the
// destination (or is the destination itself), by ordinary components only, and its relative
// part read back through the rule with no inner path lands at the same place.
// Input: the entry path, then optionally '\n' and the inner path.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_client/named_cache_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view entry = in;
  std::optional<std::string> inner;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    entry = in.substr(0, nl);
    inner = std::string(in.substr(nl + 1));
  }
  const std::filesystem::path dest = "/d/p";
  auto r = vesk_client::dir_entry_dest(entry, inner, dest);
  if (!r || !*r) return 0;
  const std::filesystem::path& out = **r;
  auto d = dest.begin();
  auto o = out.begin();
  for (; d != dest.end(); ++d, ++o) {
    if (o == out.end() || *o != *d) std::abort();
  }
  std::string rel;
  for (; o != out.end(); ++o) {
    const std::string c = o->string();
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos) {
      std::abort();
    }
    rel += (rel.empty() ? "" : "/") + c;
  }
  if (rel.empty()) return 0;  // the entry equal to the inner path: the destination itself
  auto again = vesk_client::dir_entry_dest(rel, std::nullopt, dest);
  if (!again || !*again || **again != out) std::abort();
  return 0;
}
