/*
 * Turns a password and device id into an AES key, and tells whether a key fits by decrypting the
 * stored id and comparing it with the plain one. The two steps share no state: the caller hands
 * the derived key back in for the check. A failed derivation goes to vesk_fatal, while a failed
 * check is logged and returned with the same text.
 */
#include "vesk_backup/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vesk_base/base/base58.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/log.h"

namespace vesk_backup {

namespace {

constexpr const char* kTarget = "vesk_backup::crypto::crypto";
constexpr int kRounds = 4096;

}  // namespace

vesk_base::AesKey AesKeyHelper::gen(std::string_view password, const vesk_base::ObjectId& device_id) {
  // The salt is the id's text form, not its raw bytes, so a change in to_string would change the
  // derived keys.
  const std::string salt = device_id.to_string();
  std::array<uint8_t, 64> out{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), kRounds,
                        EVP_sha512(), static_cast<int>(out.size()), out.data()) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    vesk_fatal("PBKDF2-HMAC-SHA512 failed");
  }
  vesk_base::AesKey::Array key{};
  std::copy_n(out.begin(), key.size(), key.begin());
  // A plain fill of a buffer that is not read again could be optimized away; this call is not.
  OPENSSL_cleanse(out.data(), out.size());
  return vesk_base::AesKey(key);
}

ZarvyResult<void> AesKeyHelper::verify_device_id(const vesk_base::AesKey& key, const vesk_base::ObjectId& device_id,
                                                 std::string_view en_device_id) {
  auto decoded = vesk_base::base58_decode(en_device_id);
  if (!decoded) {
    std::string msg = fmt::format("convert base58 str to device_id buf failed, str={}, {}", en_device_id,
                                  decoded.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::InvalidFormat, std::move(msg));
  }
  vesk_base::Bytes buf = std::move(decoded).value();
  auto plain = key.inplace_decrypt(buf, buf.size());
  if (!plain) {
    std::string msg = fmt::format("decrypt device_id buf failed, str={}, {}", en_device_id, plain.error().to_string());
    VESK_LOG_ERROR(kTarget, "{}", msg);
    return ZarvyError(ZarvyErrorCode::Unmatch, std::move(msg));
  }
  // Cuts buf to the decrypted length; the leftover tail would otherwise make the sizes differ even
  // for the right key.
  buf.resize(*plain);
  const auto expect = device_id.as_slice();
  // The size test must come first: std::equal walks all of buf, and a 33-byte plaintext would run
  // past the 32-byte id.
  if (buf.size() == expect.size() && std::equal(buf.begin(), buf.end(), expect.begin())) return {};
  std::string msg = fmt::format("decrypt device_id to buf but unmatched!, except=[{}], got=[{}]",
                                fmt::join(expect, ", "), fmt::join(buf, ", "));
  VESK_LOG_ERROR(kTarget, "{}", msg);
  return ZarvyError(ZarvyErrorCode::Unmatch, std::move(msg));
}

}  // namespace vesk_backup
