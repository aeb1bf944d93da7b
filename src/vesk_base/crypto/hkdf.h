// HKDF with SHA-256 (RFC 5869): extract, then expand.
//
//   std::array<uint8_t, 48> okm;
//   VESK_TRY(hkdf_sha256(ikm, {}, {}, okm));
#pragma once

#include <cstdint>
#include <span>

#include "vesk_base/base/error.h"

namespace vesk_base {

// Derives out.size() bytes (at most 255 * 32) from `ikm`. An empty `salt` means no salt
// (32 zero bytes, as the RFC says); an empty `info` means no info.
[[nodiscard]] ZarvyResult<void> hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                            std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace vesk_base
