#include "vesk_base/objects/object_id_builder.h"

#include <array>

namespace vesk_base::objects_internal {

ObjectId object_id_from_digest(const HashValue& digest, uint16_t obj_type, const std::optional<Area>& area,
                               bool has_owner, bool has_single_key, bool has_mn_key) {
  std::array<uint8_t, 32> id = digest.as_array();
  id[0] = id[1] = id[2] = id[3] = id[4] = 0;
  if (obj_type >= 1 && obj_type <= 15) {
    id[0] = static_cast<uint8_t>(0x40 | (obj_type << 2));
  } else {
    const unsigned flags = 0x20u | (((obj_type >> 15) & 1u) << 4) | (area ? 0x08u : 0u) |
                           (has_single_key ? 0x04u : 0u) | (has_mn_key ? 0x02u : 0u) | (has_owner ? 0x01u : 0u);
    id[0] = static_cast<uint8_t>(flags << 2);
  }
  if (area) {
    const unsigned country = area->country;
    const unsigned carrier = area->carrier;
    const unsigned city = area->city;
    id[0] |= static_cast<uint8_t>((country >> 7) & 3u);
    id[1] = static_cast<uint8_t>((country << 1) | ((carrier >> 3) & 1u));
    // The city's whole high byte, unmasked: a city of 8192 or more spills into the carrier bits,
    // and other peers compute their ids so.
    id[2] = static_cast<uint8_t>((carrier << 5) | (city >> 8));
    id[3] = static_cast<uint8_t>(city);
    id[4] = static_cast<uint8_t>(area->inner);
  }
  return ObjectId(id);
}

}  // namespace vesk_base::objects_internal
