// The key of an encrypted archive: derived from the owner's password and the archive's device
// id, and checked against the index's `en_device_id` (the device id encrypted with that key)
// before any pack is read.
//
//   AesKey key = AesKeyHelper::gen(password.as_str(), index.device_id.object_id());
//   VESK_TRY(AesKeyHelper::verify_device_id(key, index.device_id.object_id(), *index.en_device_id));
//
// gen: PBKDF2-HMAC-SHA512(password bytes, the id's Base58 text, 4096 rounds, 64 bytes); the first
// 32 bytes are the AES-256 key, the next 16 the CBC vector. The format is the archive writer's:
// one key and vector for every entry and no MAC, so the pack hashes carry the integrity.
#pragma once

#include <string>
#include <string_view>

#include "vesk_base/base/error.h"
#include "vesk_base/crypto/aes.h"
#include "vesk_base/objects/object_id.h"

namespace vesk_backup {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;

struct AesKeyHelper {
  static vesk_base::AesKey gen(std::string_view password, const vesk_base::ObjectId& device_id);
  // Not Base58: InvalidFormat "convert base58 str to device_id buf failed, str=...". Does not
  // decrypt: Unmatch "decrypt device_id buf failed, str=...". Decrypts to other bytes: Unmatch
  // "decrypt device_id to buf but unmatched!, except=[..], got=[..]". All logged.
  static ZarvyResult<void> verify_device_id(const vesk_base::AesKey& key, const vesk_base::ObjectId& device_id,
                                            std::string_view en_device_id);
};

}  // namespace vesk_backup
