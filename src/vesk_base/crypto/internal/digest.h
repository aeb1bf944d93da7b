// SHA-256 over a few pieces without joining them first. Private to the crypto module.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace vesk_base::crypto_internal {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256_parts(std::initializer_list<std::span<const uint8_t>> parts);

// What a signature covers: SHA-256 of the data followed by the time as a big-endian u64.
Sha256Digest signed_digest(std::span<const uint8_t> data, uint64_t sign_time);

}  // namespace vesk_base::crypto_internal
