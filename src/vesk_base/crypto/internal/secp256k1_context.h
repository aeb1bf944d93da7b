// The one libsecp256k1 context of the process, randomised once against side channels. The
// library allows concurrent use of a context by every function that takes it as const.
#pragma once

#include <secp256k1.h>

namespace vesk_base::crypto_internal {

const secp256k1_context* secp_context();

}  // namespace vesk_base::crypto_internal
