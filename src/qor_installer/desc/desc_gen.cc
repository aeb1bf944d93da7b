#include "qor_installer/desc/desc_gen.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "desc_tool/desc.h"
#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/fatal.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"
#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_util/util/local_device_manager.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util_core/util/root_layout.h"

namespace qor_installer {

namespace {

constexpr std::string_view kMain = "qor_installer";
constexpr std::string_view kT = "qor_installer::desc_gen";
constexpr std::string_view kUp = "qor_installer::desc_upload";

std::filesystem::path pending(const std::filesystem::path& p) {
  return std::filesystem::path(p.string() + ".pending");
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::string mac_text(const MacAddress& mac) {
  return vesk_base::hex_encode(vesk_base::ByteSpan(mac.data(), mac.size()));
}

}  // namespace

ZarvyResult<std::optional<MacAddress>> first_mac_address() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return vesk_base::error_from_errno(errno);
  std::optional<MacAddress> found;
  for (const struct ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    MacAddress mac{};
    bool zero = true;
    for (size_t i = 0; i < 6; ++i) {
      mac[i] = ll->sll_addr[i];
      zero = zero && mac[i] == 0;
    }
    if (!zero) found = mac;
  }
  ::freeifaddrs(list);
  return found;
}

DeviceDescGenerator::DeviceDescGenerator()
    : DeviceDescGenerator(vesk_util::root_layout().desc_dir(), first_mac_address) {}

DeviceDescGenerator::DeviceDescGenerator(std::filesystem::path desc_dir, MacSource mac, uint32_t key_bits)
    : desc_dir_(std::move(desc_dir)),
      desc_file_(desc_dir_ / "device.desc"),
      sec_file_(desc_dir_ / "device.sec"),
      mac_(std::move(mac)),
      key_bits_(key_bits) {
  recover();
}

// A commit writes both files whole under ".pending" names, then renames the key, then the
// description. A pending key means the commit never began: the new identity is dropped. A
// pending description alone means the key is in place: the second rename is finished.
void DeviceDescGenerator::recover() const {
  std::error_code ec;
  if (present(pending(sec_file_))) {
    std::filesystem::remove(pending(sec_file_), ec);
    std::filesystem::remove(pending(desc_file_), ec);
    VESK_LOG_WARN(kT, "drop unfinished new identity in {}", desc_dir_.string());
  } else if (present(pending(desc_file_))) {
    std::filesystem::rename(pending(desc_file_), desc_file_, ec);
    if (ec) {
      VESK_LOG_ERROR(kT, "finish new identity failed! file={}, err={}", desc_file_.string(), ec.message());
    } else {
      VESK_LOG_WARN(kT, "finished unfinished new identity: {}", desc_file_.string());
    }
  }
}

bool DeviceDescGenerator::exists() const { return present(desc_file_) && present(sec_file_); }

void DeviceDescGenerator::set_identity(DeviceIdentityFiles identity, std::string device_id) {
  if (identity_) vesk_fatal("assertion failed: self.device_info.is_none()");
  identity_ = std::move(identity);
  device_id_ = std::move(device_id);
}

ZarvyResult<void> DeviceDescGenerator::load() {
  auto info = vesk_util::LocalDeviceManager(desc_dir_).load("device");
  if (!info) return std::move(info).error();
  if (!info->private_key) {
    return ZarvyError(ZarvyErrorCode::NotFound, "sec file not exists! file=" + sec_file_.string());
  }
  VESK_TRY(vesk_base::DeviceId id, info->device.desc_device_id());
  VESK_LOG_INFO(kT, "got device_id: {}", id.to_string());
  set_identity({std::move(info->device), std::move(*info->private_key)}, id.to_string());
  return {};
}

ZarvyResult<void> DeviceDescGenerator::generate(bool force) {
  std::error_code ec;
  std::filesystem::create_directories(desc_dir_, ec);
  if (ec)
    return vesk_base::logged_error(
        kT, ZarvyErrorCode::Unknown,
        fmt::format("create desc dir failed! dir={}, err={}", desc_dir_.string(), ec.message()));

  if (present(desc_file_) || present(sec_file_)) {
    if (!force) {
      return vesk_base::logged_error(
          kT, ZarvyErrorCode::Unknown,
          fmt::format(
              "device.desc or device.sec already exists! {}, {}\nto overwrite, use --force arg\nto ignore this phase, "
              "use --ignore\nand retry!!!",
              desc_file_.string(), sec_file_.string()));
    }
    const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    const std::filesystem::path new_desc = desc_dir_ / fmt::format("device_{}.desc", t);
    const std::filesystem::path new_sec = desc_dir_ / fmt::format("device_{}.sec", t);
    VESK_LOG_WARN(kT, "device.desc or device.sec already exists, now will rename! {} => {} , {} => {}",
                  desc_file_.string(), new_desc.string(), sec_file_.string(), new_sec.string());
    for (const auto& [from, to] : {std::pair{desc_file_, new_desc}, std::pair{sec_file_, new_sec}}) {
      std::filesystem::rename(from, to, ec);
      if (ec) {
        std::string msg = fmt::format("rename file error! {} => {}, err={}", from.string(), to.string(), ec.message());
        VESK_LOG_ERROR(kT, "{}", msg);
        return vesk_base::error_from_errno(ec.value(), msg);
      }
    }
  }

  VESK_LOG_INFO(kT, "now will local init device.desc");
  auto mac = mac_();
  if (!mac)
    return vesk_base::logged_error(kT, ZarvyErrorCode::Unknown,
                                   "get mac address error! err=" + mac.error().to_string());
  if (!*mac) return vesk_base::logged_error(kT, ZarvyErrorCode::Unknown, "get mac is none!");
  const std::string unique = mac_text(**mac);
  VESK_LOG_INFO(kT, "retrive mac address: {}", unique);

  auto created = desc_tool::create_device_desc(std::nullopt, 0, key_bits_, unique, std::nullopt, {}, {}, std::nullopt);
  if (!created) return vesk_base::logged_error(kT, ZarvyErrorCode::Unknown, "create device desc error!");
  VESK_TRY(vesk_base::DeviceId id, created->device.desc_device_id());
  VESK_LOG_INFO(kT, "gen new peerid: {}", id.to_string());

  // Both files whole under their pending names first (the key owner-only from its first
  // byte), then the two renames: see recover().
  VESK_TRY(vesk_base::Bytes key_bytes, vesk_base::to_vec(created->private_key));
  if (auto w = vesk_base::write_file_atomic(pending(sec_file_), key_bytes, 0600); !w) {
    return vesk_base::logged_error(
        kT, ZarvyErrorCode::Unknown,
        fmt::format("encode sceret to file failed, file={}, e={}", sec_file_.string(), w.error().to_string()));
  }
  VESK_TRY(vesk_base::Bytes desc_bytes, created->device.encode_to_vec());
  if (auto w = vesk_base::write_file_atomic(pending(desc_file_), desc_bytes, 0644); !w) {
    std::filesystem::remove(pending(sec_file_), ec);
    return vesk_base::logged_error(
        kT, ZarvyErrorCode::Unknown,
        fmt::format("encode desc to file failed, file={}, e={}", desc_file_.string(), w.error().to_string()));
  }
  std::filesystem::rename(pending(sec_file_), sec_file_, ec);
  if (ec) {
    return vesk_base::logged_error(
        kT, ZarvyErrorCode::Unknown,
        fmt::format("encode sceret to file failed, file={}, e={}", sec_file_.string(), ec.message()));
  }
  VESK_LOG_INFO(kT, "encode sceret to file success: {}, count={}", sec_file_.string(), key_bytes.size());
  std::filesystem::rename(pending(desc_file_), desc_file_, ec);
  if (ec) {
    return vesk_base::logged_error(
        kT, ZarvyErrorCode::Unknown,
        fmt::format("encode desc to file failed, file={}, e={}", desc_file_.string(), ec.message()));
  }
  VESK_LOG_INFO(kT, "encode desc to file success: {}, count={}", desc_file_.string(), desc_bytes.size());

  // A new identity replaces one that was loaded before (--force, or an unreadable pair).
  identity_.reset();
  set_identity({std::move(created->device), std::move(created->private_key)}, id.to_string());
  return {};
}

vesk_runtime::Task<ZarvyResult<void>> upload_device_desc(DescRegistrar& registrar, const DeviceDescGenerator& gen) {
  if (!gen.identity()) co_return ZarvyError(ZarvyErrorCode::NotFound, "device identity not loaded");
  const DeviceIdentityFiles& id = *gen.identity();
  auto tx = co_await registrar.create_desc(id.device, id.private_key);
  if (!tx) {
    // A chain refuses to create a description twice: one it already holds under this id was
    // registered by an earlier run (perhaps one that was interrupted), so that is no failure.
    auto held = co_await registrar.holds_desc(id.device);
    if (held && *held) {
      VESK_LOG_INFO(kUp, "device desc already on meta: device={}", gen.get_device_id());
      co_return ZarvyResult<void>{};
    }
    std::string msg =
        fmt::format("create desc on meta error! peerid={}, err={}", gen.get_device_id(), tx.error().to_string());
    VESK_LOG_ERROR(kUp, "{}", msg);
    co_return ZarvyError(ZarvyErrorCode::Unknown, std::move(msg));
  }
  VESK_LOG_INFO(kUp, "create desc on meta success! txid={}, device={}", *tx, gen.get_device_id());
  co_return ZarvyResult<void>{};
}

vesk_runtime::Task<ZarvyResult<void>> run_identity_step(bool force, DeviceDescGenerator& gen,
                                                        DescRegistrar& registrar) {
  const bool both = gen.exists();
  if (both) {
    VESK_LOG_WARN(kMain, "device.desc & device.sec already exists! now will ignore generate and upload to meta");
    if (auto r = gen.load(); !r) {
      VESK_LOG_INFO(kMain, "load device.desc failed! now will reinit device.desc & device.sec!");
      force = true;
    }
  }
  if (force || !both) {
    VESK_CO_TRY(gen.generate(force));
  } else {
    VESK_LOG_INFO(kMain, "device.desc & device.sec already exists: id={}", gen.get_device_id());
  }
  co_return co_await upload_device_desc(registrar, gen);
}

}  // namespace qor_installer
