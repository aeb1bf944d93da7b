#include "qor_control/access_token.h"

#include <array>
#include <span>
#include <system_error>
#include <vector>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/random.h"
#include "vesk_util_core/util/path_util.h"

namespace qor_control {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor_control::access_token";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_token_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The token a file holds: its text less one trailing line end, when that is letters and digits,
// at least as many as a token made here has (a shorter one is guessed sooner).
std::optional<std::string> token_from_text(std::string text, size_t len) {
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty() || text.size() < len) return std::nullopt;
  for (char c : text) {
    if (!is_token_char(c)) return std::nullopt;
  }
  return text;
}

}  // namespace

std::string random_token(size_t len) {
  std::string out;
  out.reserve(len);
  std::array<uint8_t, 64> pool;
  while (out.size() < len) {
    vesk_base::fill_random(pool);
    for (uint8_t b : pool) {
      // 248 = 4 * 62: bytes at or above it would favour the first characters.
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % 62]);
      if (out.size() == len) break;
    }
  }
  return out;
}

AccessTokenGen::AccessTokenGen() : AccessTokenGen(vesk_util::get_service_data_dir("qor-control")) {}

AccessTokenGen::AccessTokenGen(fs::path data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) VESK_LOG_ERROR(kTarget, "create data dir error! {}, {}", data_dir.string(), ec.message());
  token_file_ = data_dir / "access-token";
}

std::string AccessTokenGen::gen_access_token(size_t len) {
  std::error_code ec;
  if (fs::is_regular_file(token_file_, ec)) {
    std::vector<uint8_t> bytes;
    auto read = vesk_base::read_file_append(token_file_, bytes);
    if (!read) {
      VESK_LOG_ERROR(kTarget, "load access-token from file error! {}, {}", token_file_.string(), read.error().to_string());
    } else if (auto token = token_from_text(std::string(bytes.begin(), bytes.end()), len)) {
      VESK_LOG_INFO(kTarget, "load access-token from file: {}", token_file_.string());
      // A file put there by hand, or by an older installer, is kept from other users too.
      fs::permissions(token_file_, fs::perms::owner_read | fs::perms::owner_write, ec);
      if (ec) VESK_LOG_ERROR(kTarget, "set access-token file mode error! {}, {}", token_file_.string(), ec.message());
      return *token;
    } else {
      VESK_LOG_ERROR(kTarget, "access-token file is empty or malformed, now will make a new one: {}",
                     token_file_.string());
    }
  } else {
    VESK_LOG_INFO(kTarget, "access-token file not exists: {}", token_file_.string());
  }
  std::string token = random_token(len);
  auto wrote = vesk_base::write_file_atomic(
      token_file_, std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()), 0600);
  if (!wrote) {
    VESK_LOG_ERROR(kTarget, "save access-token to file error! {}, {}", token_file_.string(), wrote.error().to_string());
  } else {
    VESK_LOG_INFO(kTarget, "save access-token to file: {}", token_file_.string());
  }
  return token;
}

}  // namespace qor_control
