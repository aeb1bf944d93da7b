// The registration of the device's description on the chain service: a create-description
// transaction signed with the device's own key, bounded by the chain time-out setting.
//
//   MetaDescRegistrar reg;                         // the chain node of the settings
//   VESK_CO_TRY(std::string tx, co_await reg.create_desc(device, key));
#pragma once

#include "qor_installer/desc/desc_gen.h"
#include "vesk_meta_lib/client.h"

namespace qor_installer {

class MetaDescRegistrar final : public DescRegistrar {
 public:
  // MetaMinerTarget::select(), bounded by chain_timeout(). A chain URL setting that does not
  // parse fails every call with its error: the device is never registered on another node than
  // the one the setting names.
  MetaDescRegistrar();
  explicit MetaDescRegistrar(vesk_meta_lib::MetaClient client) : client_(std::move(client)) {}

  vesk_runtime::Task<ZarvyResult<std::string>> create_desc(const vesk_base::Device& device,
                                                           const vesk_base::PrivateKey& key) override;
  vesk_runtime::Task<ZarvyResult<bool>> holds_desc(const vesk_base::Device& device) override;

 private:
  ZarvyResult<vesk_meta_lib::MetaClient> client_;
};

}  // namespace qor_installer
