/*
 * Computes SHA-256 digests of memory and files, and turns bytes, hex, Base58 and JSON strings into
 * HashValue. Both hashing paths share one fetched algorithm; in-memory data goes through a context
 * kept per thread, while a file gets its own context and is fed in piece by piece. Text enters
 * through from_str, which picks the parser by length alone. Malformed input and file errors are
 * returned to the caller, whereas a failing digest call goes to vesk_fatal.
 */
#include "vesk_base/crypto/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "vesk_base/base/base58.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_base/codec/serde_codec.h"
#include "vesk_base/crypto/internal/openssl_init.h"

namespace vesk_base {
namespace {

// A program that only hashes still sets the library up first.
[[maybe_unused]] const bool kOpenSslReady = crypto_internal::init_openssl();

constexpr std::string_view kTarget = "vesk_base::crypto::hash";
constexpr size_t kFileBufferSize = 65536;

// The one SHA-256 implementation of the process, fetched once from the default provider.
const EVP_MD* sha256_md() {
  // A function-local static is initialized once even when several threads arrive together, so they
  // all share this pointer. It is kept for the life of the process.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) vesk_fatal("SHA-256 is not available from the crypto library");
    return m;
  }();
  return md;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) vesk_fatal("out of memory for a digest context");
  return ctx;
}

// Digests into `out`; the library fails only on exhausted memory or a broken provider.
void digest_once(EVP_MD_CTX* ctx, ByteSpan data, uint8_t* out) {
  unsigned len = 0;
  // Init restarts the context, so one left over from an earlier digest can be passed in again. The
  // length check confirms that the whole 32-byte `out` was filled.
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, out, &len) != 1 ||
      len != HashValue::kLen) {
    vesk_fatal("SHA-256 digest failed");
  }
}

}  // namespace

ZarvyResult<HashValue> HashValue::try_from(ByteSpan bytes) {
  if (bytes.size() != kLen) {
    // Static, so all calls on all threads share one limiter; a local one would start afresh with
    // each bad input.
    static LogLimiter limiter;
    return limited_error(limiter, kTarget, ZarvyErrorCode::InvalidData,
                         fmt::format("HashValue expected bytes of length {} but it was {}", kLen, bytes.size()));
  }
  Array a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return HashValue(a);
}

std::string HashValue::debug_string() const { return "HashValue: " + to_string(); }

ZarvyResult<HashValue> HashValue::from_str(std::string_view text) {
  // The two forms cannot collide: 32 bytes take at most 44 Base58 characters, so a 64-character
  // text is never a valid Base58 digest.
  return text.size() == kLen * 2 ? from_hex_string(text) : from_base58(text);
}

ZarvyResult<HashValue> HashValue::from_hex_string(std::string_view text) {
  auto fail = [&](const ZarvyError& e) {
    return logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                        fmt::format("invalid hash value hex string: {}, {}", text, e.msg()));
  };
  // The right length decodes straight into the array. Other lengths take the general decoder, so
  // "abcd" becomes 2 bytes and gets the length error from try_from, while "abc" already fails as
  // hex.
  if (text.size() == kLen * 2) {
    Array a;
    if (auto r = hex_decode_into(text, a); !r) return fail(r.error());
    return HashValue(a);
  }
  auto bytes = hex_decode(text);
  if (!bytes) return fail(bytes.error());
  return try_from(*bytes);
}

ZarvyResult<HashValue> HashValue::from_base58(std::string_view text) {
  std::array<uint8_t, kBase58MaxDecodedBytes> buf;
  auto n = base58_decode_to(text, buf);
  if (!n) {
    return logged_error(kTarget, ZarvyErrorCode::InvalidFormat,
                        fmt::format("convert base58 str to hashvalue failed, str={}, {}", text, n.error().msg()));
  }
  // The buffer is not cut to 32 bytes, so a 33-byte value is recognized by its length rather than
  // truncated into a wrong digest.
  if (*n != kLen) {
    return ZarvyError(ZarvyErrorCode::InvalidFormat,
                      fmt::format("convert base58 str to hashvalue failed, len unmatch: str={}", text));
  }
  Array a;
  std::copy(buf.begin(), buf.begin() + kLen, a.begin());
  return HashValue(a);
}

HashValue hash_data(ByteSpan data) {
  // One context per thread, reset by each digest: hashing allocates nothing after the first call.
  thread_local MdCtx ctx = new_ctx();
  HashValue::Array out;
  digest_once(ctx.get(), data, out.data());
  return HashValue(out);
}

ZarvyResult<std::pair<HashValue, uint64_t>> hash_file_sync(const std::filesystem::path& path) {
  // The owner closes the descriptor on each return below, and O_CLOEXEC keeps it from leaking into
  // a program started by exec.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return error_from_errno(errno);
  const int fd = file.get();

  MdCtx ctx = new_ctx();
  if (EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1) vesk_fatal("SHA-256 digest failed");
  auto buf = std::make_unique<uint8_t[]>(kFileBufferSize);
  uint64_t total = 0;
  for (;;) {
    // A read may return less than a full buffer, so only `n` bytes are hashed and only 0 ends the
    // loop. A regular file of 65537 bytes typically gives 65536, then 1, then 0.
    const ssize_t n = ::read(fd, buf.get(), kFileBufferSize);
    if (n < 0) {
      // An interrupted read has consumed nothing, so trying again neither skips nor repeats bytes.
      if (errno == EINTR) continue;
      return error_from_errno(errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      vesk_fatal("SHA-256 digest failed");
    }
    // Counts the bytes actually hashed, so the length matches the digest even if the file changes
    // size meanwhile.
    total += static_cast<uint64_t>(n);
  }
  HashValue::Array out;
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != HashValue::kLen) {
    vesk_fatal("SHA-256 digest failed");
  }
  return std::pair{HashValue(out), total};
}

// json and ordered_json are distinct types, so each needs its own pair of overloads.
void to_json(nlohmann::json& j, const HashValue& v) { string_value_to_json(j, v); }
void to_json(nlohmann::ordered_json& j, const HashValue& v) { string_value_to_json(j, v); }
void from_json(const nlohmann::json& j, HashValue& v) { v = TStringVisitor<HashValue>::from_json(j); }
void from_json(const nlohmann::ordered_json& j, HashValue& v) { v = TStringVisitor<HashValue>::from_json(j); }

}  // namespace vesk_base
