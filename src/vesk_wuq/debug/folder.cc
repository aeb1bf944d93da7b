#include "vesk_wuq/debug/folder.h"

#include <system_error>

namespace vesk_wuq::debug {

namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

ZarvyError refused(std::string_view text, std::string_view why) {
  return ZarvyError(ZarvyErrorCode::PermissionDenied,
                    "path " + std::string(text) + " refused: " + std::string(why));
}

// Whether `p` is `root` or lies below it, component by component.
bool is_under(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin();
  auto i = p.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (i == p.end() || *r != *i) return false;
  }
  return true;
}

}  // namespace

ConsoleFolder::ConsoleFolder(std::filesystem::path root) {
  if (root.empty()) return;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) return;
  // The folder itself may be reached through a link; what is compared is where it leads.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(abs, ec);
  root_ = (ec ? abs : canonical).lexically_normal();
}

vesk_base::ZarvyResult<std::filesystem::path> ConsoleFolder::resolve(std::string_view text) const {
  if (root_.empty()) return refused(text, "no console folder is set");
  if (text.empty()) return refused(text, "empty path");
  if (text.find('\0') != std::string_view::npos) return refused(text, "NUL in path");
  std::filesystem::path given(text);
  for (const auto& part : given) {
    if (part == "..") return refused(text, "\"..\" in path");
  }
  std::filesystem::path full = (given.is_absolute() ? given : root_ / given).lexically_normal();
  if (!is_under(root_, full)) return refused(text, "outside the console folder");
  // A link inside the folder may lead anywhere: follow what exists and look again.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(full, ec);
  if (ec) return refused(text, ec.message());
  if (!is_under(root_, real.lexically_normal())) return refused(text, "leads outside the console folder");
  return full;
}

}  // namespace vesk_wuq::debug
