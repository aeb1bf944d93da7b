/*
 * Loads device descriptions, their private keys and the super-node list from disk, with a built-in
 * list as fallback. Reading goes through read_file_bytes and then a raw decoder; the folder loader
 * instead gets its contents from DirObjectsSyncLoader. The functions that return a ZarvyResult
 * pass errors up, while the list loaders log a bad file and return what is left. get_sn_desc sits
 * on top and keeps its lists in static storage, so files changed after the first call have no
 * effect on it.
 */
#include "vesk_util/util/wuq_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vesk_base/base/channel.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_util/util/dir_loader.h"
#include "vesk_base/base/unique_fd.h"
#include "vesk_util/util/default_sn.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util/util/sn_dir.h"
#include "vesk_util_core/util/root_layout.h"

namespace vesk_util::wuq_util {
namespace {

constexpr std::string_view kTarget = "vesk_util::util::wuq_util";
using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;
using vesk_base::ZarvyResult;


// A device and its id from encoded bytes (bytes after the object are ignored).
ZarvyResult<std::pair<vesk_base::DeviceId, vesk_base::Device>> decode_device(vesk_base::ByteSpan bytes) {
  VESK_TRY(auto decoded, vesk_base::Device::raw_decode(bytes));
  // The id is computed from the device while decoded still owns it; the move into the returned
  // pair must come after.
  VESK_TRY(vesk_base::DeviceId id, decoded.first.desc_device_id());
  return std::pair{id, std::move(decoded.first)};
}

}  // namespace

ZarvyResult<vesk_base::Bytes> read_file_bytes(const std::filesystem::path& file) {
  const vesk_base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is read before any other call can overwrite it.
  if (!fd) return vesk_base::error_from_errno(errno);
  vesk_base::Bytes out;
  uint8_t buf[8192];
  // Reads until end of file, since one read may return less than the buffer holds. For example,
  // 10000 bytes may arrive as 8192, then 1808, then 0. An empty file gives an empty result, not an
  // error.
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vesk_base::error_from_errno(errno);
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

ZarvyResult<std::pair<vesk_base::StandardObject, vesk_base::PrivateKey>> get_desc_from_file(
    const std::filesystem::path& desc_file, const std::filesystem::path& sec_file) {
  VESK_LOG_DEBUG(kTarget, "will open secret file: {}", sec_file.string());
  VESK_TRY(vesk_base::Bytes sec, read_file_bytes(sec_file));
  VESK_TRY(auto key, vesk_base::PrivateKey::raw_decode(sec));
  VESK_LOG_DEBUG(kTarget, "will open desc file: {}", desc_file.string());
  VESK_TRY(vesk_base::Bytes desc, read_file_bytes(desc_file));
  VESK_TRY(auto obj, vesk_base::StandardObject::raw_decode(desc));
  // Both decoders return a pair, of which just the decoded object is kept.
  return std::pair{std::move(obj.first), std::move(key.first)};
}

ZarvyResult<std::pair<vesk_base::Device, vesk_base::PrivateKey>> get_device_from_file(
    const std::filesystem::path& desc_file, const std::filesystem::path& sec_file) {
  VESK_TRY(auto pair, get_desc_from_file(desc_file, sec_file));
  // dev points into pair.first, so pair has to stay alive until the device has been copied into
  // the result.
  const vesk_base::Device* dev = pair.first.as<vesk_base::Device>();
  if (!dev) return ZarvyError(ZarvyErrorCode::NotMatch, "not device desc");
  return std::pair{*dev, std::move(pair.second)};
}

ZarvyResult<std::pair<vesk_base::Device, vesk_base::PrivateKey>> get_default_device_desc() {
  std::filesystem::path dir = root_layout().desc_dir();
  return get_device_from_file(dir / "device.desc", dir / "device.sec");
}

DeviceObjectList load_device_object(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  // A read error is wrapped in the decoder's result type, so the single check below handles both
  // an unreadable file and undecodable bytes.
  auto dev = bytes ? decode_device(*bytes) : ZarvyResult<std::pair<vesk_base::DeviceId, vesk_base::Device>>(bytes.error());
  if (!dev) {
    VESK_LOG_ERROR(kTarget, "invalid local device object: file={}, {}", file.string(), dev.error().to_string());
    return {};
  }
  VESK_LOG_INFO(kTarget, "load local device object: file={}, id={}", file.string(), dev->first.to_string());
  DeviceObjectList list;
  list.push_back(std::move(*dev));
  return list;
}

DeviceObjectList load_device_objects_list(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code overload does not throw. A missing folder, or a path that is not a folder,
  // gives an empty list without a log line.
  if (!std::filesystem::is_directory(folder, ec)) return {};
  DirObjectsSyncLoader loader({folder});
  loader.load();
  DeviceObjectList list;
  for (auto& [path, content] : loader.objects()) {
    auto dev = decode_device(content);
    if (!dev) {
      VESK_LOG_ERROR(kTarget, "invalid local device object: file={}, {}", path.string(), dev.error().to_string());
      // One bad file costs its own entry; the remaining files are still loaded.
      continue;
    }
    VESK_LOG_INFO(kTarget, "load local device object: file={}, id={}", path.string(), dev->first.to_string());
    list.push_back(std::move(*dev));
  }
  return list;
}

DeviceObjectList load_local_sn_desc() {
  const RootLayout& layout = root_layout();
  std::error_code ec;
  // The folder wins as soon as it exists. Even if it yields no device, sn.desc is not consulted
  // and the list stays empty.
  if (std::filesystem::is_directory(layout.sn_desc_dir(), ec)) return load_device_objects_list(layout.sn_desc_dir());
  if (std::filesystem::exists(layout.sn_desc_file(), ec)) return load_device_object(layout.sn_desc_file());
  return {};
}

DeviceObjectList load_default_sn_desc() {
  const vesk_base::VeskChannel channel = vesk_base::get_channel();
  std::optional<std::string_view> hex = builtin_sn_dir_hex(channel);
  if (!hex) {
    VESK_LOG_WARN(kTarget, "no built-in sn list for channel {}, sn list is empty", channel);
    return {};
  }
  auto bytes = vesk_base::hex_decode(*hex);
  // The next step dereferences bytes, so vesk_fatal must not return here; the same holds for the
  // list check below.
  if (!bytes) vesk_fatal("built-in sn list is not hex: " + bytes.error().to_string());
  auto list = SNDirParser::parse(std::nullopt, *bytes);
  if (!list) vesk_fatal("built-in sn list does not parse: " + list.error().to_string());
  return std::move(*list);
}

const DeviceObjectList& get_sn_desc() {
  // Function-local statics: the first caller loads, concurrent first callers wait for it.
  static const DeviceObjectList local_sn = load_local_sn_desc();
  // A non-empty local list returns before default_sn is reached, and a function-local static is
  // initialised only when control passes its declaration. The returned references stay valid until
  // static destruction.
  if (!local_sn.empty()) return local_sn;
  static const DeviceObjectList default_sn = load_default_sn_desc();
  return default_sn;
}

}  // namespace vesk_util::wuq_util
