// The device's own identity under {root}/etc/desc: device.desc (the Device object) and
// device.sec (its private key, owner-only). The generator tests, loads and creates them.
//
//   DeviceDescGenerator gen;
//   if (gen.exists()) VESK_TRY(gen.load()); else VESK_TRY(gen.generate(false));
//
// A new identity is committed in two renames of fully written files, the key first; a crash
// between them is finished by the next generator (see recover), so a crash never leaves one
// file of the pair without the other.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qor_installer/asset/asset.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/objects/device.h"
#include "vesk_runtime/runtime.h"

namespace qor_installer {

using MacAddress = std::array<uint8_t, 6>;
// The machine's MAC address: the first adapter, in the system's order, whose link-layer
// address is not all zeros; nullopt when there is none.
using MacSource = std::function<ZarvyResult<std::optional<MacAddress>>()>;
ZarvyResult<std::optional<MacAddress>> first_mac_address();

// The RSA size of a new device key. 2048: every peer reads 1024, 2048 and 3072-bit keys alike,
// so the permanent identity need not be the weakest of them.
inline constexpr uint32_t kDeviceKeyBits = 2048;

struct DeviceIdentityFiles {
  vesk_base::Device device;
  vesk_base::PrivateKey private_key;
};

class DeviceDescGenerator {
 public:
  // Files in {root}/etc/desc; finishes or discards a commit that a crash interrupted.
  DeviceDescGenerator();
  DeviceDescGenerator(std::filesystem::path desc_dir, MacSource mac, uint32_t key_bits = kDeviceKeyBits);

  const std::filesystem::path& desc_dir() const { return desc_dir_; }
  const std::filesystem::path& desc_file() const { return desc_file_; }
  const std::filesystem::path& sec_file() const { return sec_file_; }

  // True when both files exist.
  bool exists() const;
  // Reads the "device" identity through the process's local device manager.
  ZarvyResult<void> load();
  // A new identity; existing files are moved aside with `force`, refused without it.
  ZarvyResult<void> generate(bool force);

  // The loaded or created device id's text; empty before either.
  std::string get_device_id() const { return device_id_; }
  const std::optional<DeviceIdentityFiles>& identity() const { return identity_; }

 private:
  void recover() const;
  void set_identity(DeviceIdentityFiles identity, std::string device_id);

  std::filesystem::path desc_dir_;
  std::filesystem::path desc_file_;
  std::filesystem::path sec_file_;
  MacSource mac_;
  uint32_t key_bits_;
  std::string device_id_;
  std::optional<DeviceIdentityFiles> identity_;
};

// Registers a device description on the chain service; gives the transaction id's text.
class DescRegistrar {
 public:
  virtual ~DescRegistrar() = default;
  virtual vesk_runtime::Task<ZarvyResult<std::string>> create_desc(const vesk_base::Device& device,
                                                                   const vesk_base::PrivateKey& key) = 0;
  // Whether the chain already stores this device's description (its id answers with it).
  virtual vesk_runtime::Task<ZarvyResult<bool>> holds_desc(const vesk_base::Device& device) = 0;
};

// The chain registration of the identity that the files hold now (the generator's, which it
// loaded or has just written), with the log lines of the install.
vesk_runtime::Task<ZarvyResult<void>> upload_device_desc(DescRegistrar& registrar, const DeviceDescGenerator& gen);

// The whole identity step of `--local`: keep, load or create the identity, then register it.
vesk_runtime::Task<ZarvyResult<void>> run_identity_step(bool force, DeviceDescGenerator& gen,
                                                        DescRegistrar& registrar);

}  // namespace qor_installer
