// The archive password the owner gave with a restore. Its text reaches only the key
// derivation; every debug, log and format form is "[Protected Password]", and it is never
// written to JSON.
//
//   ProtectedPassword pw = ProtectedPassword::from_str(text);
//   AesKey key = AesKeyHelper::gen(pw.as_str(), device_id);
//   log("{}", pw);                                    // [Protected Password]
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk_backup {

class ProtectedPassword {
 public:
  static constexpr std::string_view kMasked = "[Protected Password]";

  ProtectedPassword() = default;
  // An exact copy, also of the empty text.
  static ProtectedPassword from_str(std::string_view text) { return ProtectedPassword(std::string(text)); }

  std::string_view as_str() const { return text_; }
  std::string_view operator*() const { return text_; }
  // Always kMasked.
  std::string_view debug_string() const { return kMasked; }

  friend bool operator==(const ProtectedPassword&, const ProtectedPassword&) = default;

 private:
  explicit ProtectedPassword(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vesk_backup

template <>
struct fmt::formatter<vesk_backup::ProtectedPassword> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_backup::ProtectedPassword&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk_backup::ProtectedPassword::kMasked, ctx);
  }
};
