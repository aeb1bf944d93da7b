// The bind service's access token, kept in data/qor-control/access-token (mode 0600) so the
// owner's client can use the same token from one run to the next. A file that is missing,
// unreadable, shorter than the token asked for or holds anything but letters and digits (a
// trailing line end aside) gives a new token of 62 equally likely characters from the secure
// random source; a file reused is set 0600.
//
//   std::string token = AccessTokenGen().gen_access_token(12);
//
// The token's value never reaches the log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qor_control {

class AccessTokenGen {
 public:
  // The token file in the service's data folder {root}/data/qor-control (created).
  AccessTokenGen();
  // The token file in `data_dir` (created when missing).
  explicit AccessTokenGen(std::filesystem::path data_dir);

  std::string gen_access_token(size_t len);
  const std::filesystem::path& token_file() const { return token_file_; }

 private:
  std::filesystem::path token_file_;
};

// A new token of `len` characters from A-Z, a-z and 0-9, without modulo bias.
std::string random_token(size_t len);

}  // namespace qor_control
