#include "vesk_backup/object_pack/zip/inner_path.h"

#include <fmt/format.h>

#include "vesk_backup/internal/json_reader.h"
#include "vesk_base/base/log.h"

namespace vesk_backup {

namespace {
// The entry names are the ZIP reader's business in the logs.
constexpr const char* kReaderTarget = "vesk_backup::object_pack::zip::reader";
constexpr size_t kMaxIdText = 64;
}  // namespace

std::string ZipObjectPackWriter::zip_inner_path(const vesk_base::ObjectId& id) {
  const std::string text = id.to_base36();  // 32 bytes always give more than 3 digits
  const std::string_view folder = std::string_view(text).substr(text.size() - 3);
  const std::string_view file = std::string_view(text).substr(0, text.size() - 3);
  std::string name;
  name.reserve(text.size() + 2);
  name += folder;
  if (folder == "con" || folder == "aux" || folder == "nul" || folder == "prn") name += '_';
  name += '/';
  name += file;
  return name;
}

vesk_base::ZarvyResult<vesk_base::ObjectId> zip_inner_path_to_id(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) {
    std::string msg = fmt::format("invalid zip inner file name! name={}", internal::escaped(name));
    VESK_LOG_ERROR(kReaderTarget, "{}", msg);
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, std::move(msg));
  }
  std::string_view folder = name.substr(0, slash);
  while (!folder.empty() && folder.back() == '_') folder.remove_suffix(1);
  std::string text;
  text.reserve(name.size());
  text += name.substr(slash + 1);
  text += folder;
  // No 32-byte id has more than 50 base36 digits; a longer name (up to 64 KiB in a ZIP) is
  // refused before the big-number conversion, whose cost grows with the square of the length.
  auto id = text.size() <= kMaxIdText
                ? vesk_base::ObjectId::from_base36(text)
                : vesk_base::ZarvyResult<vesk_base::ObjectId>(vesk_base::ZarvyError(
                      vesk_base::ZarvyErrorCode::InvalidFormat,
                      fmt::format("convert base36 str to object id failed, len unmatch: str={}", text)));
  if (!id) {
    std::string msg = fmt::format("invalid zip inner file name! name={}, id36={}, {}", internal::escaped(name),
                                  internal::escaped(text), id.error().to_string());
    VESK_LOG_ERROR(kReaderTarget, "{}", msg);
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, std::move(msg));
  }
  return *id;
}

}  // namespace vesk_backup
