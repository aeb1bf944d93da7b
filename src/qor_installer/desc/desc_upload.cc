#include "qor_installer/desc/desc_upload.h"

#include "qor_installer/settings.h"

namespace qor_installer {

namespace {

ZarvyResult<vesk_meta_lib::MetaClient> settings_client() {
  VESK_TRY(vesk_meta_lib::MetaMinerTarget target, vesk_meta_lib::MetaMinerTarget::select());
  return vesk_meta_lib::MetaClient::new_target(std::move(target)).with_timeout(chain_timeout());
}

}  // namespace

MetaDescRegistrar::MetaDescRegistrar() : client_(settings_client()) {}

vesk_runtime::Task<ZarvyResult<std::string>> MetaDescRegistrar::create_desc(const vesk_base::Device& device,
                                                                             const vesk_base::PrivateKey& key) {
  using vesk_base_meta::SavedMetaObject;
  if (!client_) co_return client_.error();
  SavedMetaObject desc{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kDevice>, device)};
  VESK_CO_TRY(vesk_base::TxId tx,
              co_await client_->create_desc(vesk_base::StandardObject(device), std::move(desc), 0, 0, 0, key));
  co_return tx.to_string();
}

vesk_runtime::Task<ZarvyResult<bool>> MetaDescRegistrar::holds_desc(const vesk_base::Device& device) {
  using vesk_base_meta::SavedMetaObject;
  if (!client_) co_return client_.error();
  VESK_CO_TRY(vesk_base::DeviceId id, device.desc_device_id());
  auto stored = co_await client_->get_desc(id.object_id());
  if (!stored) {
    if (stored.error().code() == ZarvyErrorCode::NotFound) co_return false;
    co_return std::move(stored).error();
  }
  if (stored->value.index() != SavedMetaObject::kDevice) co_return false;
  auto stored_id = std::get<vesk_base::Device>(stored->value).desc_device_id();
  co_return stored_id.has_value() && stored_id->object_id() == id.object_id();
}

}  // namespace qor_installer
