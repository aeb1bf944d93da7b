// links: vesk_base
// The small readers that other targets leave out: hex text, address text, hash values (text and
// binary), areas, unique ids, object links and the JSON readers of ids and hashes. Each gives an
// error or a value that survives its own encoding; the binary forms give back the bytes read.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vesk_base/base/base58.h"
#include "vesk_base/base/endpoint.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/ip_addr.h"
#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/area.h"
#include "vesk_base/objects/chunk.h"
#include "vesk_base/objects/object_id.h"
#include "vesk_base/objects/object_link.h"
#include "vesk_base/objects/unique_id.h"

using namespace vesk_base;

namespace {

// Fixed-size binary forms: what is read encodes back to the same bytes.
template <class T>
void fixed_round_trip(ByteSpan in) {
  auto r = raw_decode<T>(in);
  if (!r) return;
  auto bytes = to_vec(r->first);
  if (!bytes || bytes->size() != in.size() - r->second.size()) std::abort();
  auto back = raw_decode<T>(*bytes);
  if (!back || !(back->first == r->first) || !back->second.empty()) std::abort();
}

template <class T>
void json_read(const nlohmann::json& j) {
  try {
    (void)j.get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteSpan in(data, size);

  if (auto h = hex_decode(text)) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (hex_encode(*h) != lower) std::abort();
  }
  if (auto ip = IpAddr::parse(text)) {
    auto back = IpAddr::parse(ip->to_string());
    if (!back || *back != *ip) std::abort();
  }
  if (auto sa = SocketAddr::parse(text)) {
    auto back = SocketAddr::parse(sa->to_string());
    if (!back || !(*back == *sa)) std::abort();
  }
  if (auto hv = HashValue::from_str(text)) {
    auto back = HashValue::from_str(hv->to_string());
    if (!back || *back != *hv) std::abort();
  }
  if (auto u = base58_decode(text); u && u->size() == UniqueId::kLen) {
    if (UniqueId::create(*u).to_string() != text) std::abort();
  }

  fixed_round_trip<HashValue>(in);
  fixed_round_trip<Area>(in);
  fixed_round_trip<UniqueId>(in);
  if (auto link = raw_decode<ObjectLink>(in)) {
    auto bytes = to_vec(link->first);
    if (!bytes) std::abort();
    auto back = raw_decode<ObjectLink>(*bytes);
    if (!back || !(back->first == link->first) || !back->second.empty()) std::abort();
  }

  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) {
    json_read<ObjectId>(j);
    json_read<ChunkId>(j);
    json_read<HashValue>(j);
  }
  return 0;
}
