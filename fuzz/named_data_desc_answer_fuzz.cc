// links: vesk_client
// A description answer's body as the named-data client takes it: kept only when it decodes and
// its id is the id asked. Bytes that decode are kept under their own id and refused, NotMatch,
// under any other; bytes that do not decode are refused under every id.
#include <cstdint>
#include <cstdlib>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_client/named_data_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  using vesk_base::ObjectId;
  using vesk_base::StandardObject;
  const vesk_base::ByteSpan body(data, size);
  auto decoded = vesk_base::clone_from_slice<StandardObject>(body);
  // An id the bytes cannot have: a chunk id names no description.
  const ObjectId other = vesk_base::ChunkId::calculate_sync(body)->as_object_id();
  if (!decoded) {
    if (vesk_client::internal::desc_from_answer(body, other)) std::abort();
    return 0;
  }
  auto id = decoded->calculate_id();
  if (!id) {
    if (vesk_client::internal::desc_from_answer(body, other)) std::abort();
    return 0;
  }
  auto kept = vesk_client::internal::desc_from_answer(body, *id);
  if (!kept) std::abort();
  auto again = kept->calculate_id();
  if (!again || *again != *id) std::abort();
  auto refused = vesk_client::internal::desc_from_answer(body, other);
  if (refused || refused.error().code() != vesk_base::ZarvyErrorCode::NotMatch) std::abort();
  return 0;
}
