#include "vesk_client/named_cache_client.h"

#include <mutex>

#include "vesk_base/base/log.h"

namespace vesk_client {
namespace {

using vesk_base::ZarvyError;
using vesk_base::ZarvyErrorCode;

constexpr std::string_view kTarget = "vesk_client::named_cache_client";
constexpr std::string_view kUnavailable = "named-data client is not available in this build";

// Stands in for the client until the transport stack exists: every operation fails, so no
// caller can take a missing download for a finished one.
class UnavailableNamedCacheClient final : public NamedCacheClient {
 public:
  Task<ZarvyResult<void>> init() override {
    VESK_LOG_ERROR(kTarget, "{}", kUnavailable);
    co_return unavailable();
  }
  ZarvyResult<void> reset_known_sn_list(const SuperNodeList&) override { return unavailable(); }
  Task<ZarvyResult<void>> get_file_by_id(std::string, std::optional<std::string>, NamedDataWriter&) override {
    co_return unavailable();
  }
  Task<ZarvyResult<void>> get_dir_by_obj(vesk_base::DirId, std::optional<vesk_base::ObjectId>,
                                         std::optional<std::string>, std::filesystem::path) override {
    co_return unavailable();
  }

 private:
  static ZarvyError unavailable() { return ZarvyError(ZarvyErrorCode::NotSupport, std::string(kUnavailable)); }
};

struct FactoryCell {
  std::mutex mu;
  NamedCacheClientFactory factory;
};

FactoryCell& cell() {
  static FactoryCell* c = new FactoryCell();  // never destroyed: clients may be made during exit
  return *c;
}

}  // namespace

std::shared_ptr<NamedCacheClient> NamedCacheClient::create(const NamedCacheClientConfig& config) {
  NamedCacheClientFactory factory;
  {
    std::lock_guard lock(cell().mu);
    factory = cell().factory;
  }
  if (factory) return factory(config);
  return std::make_shared<UnavailableNamedCacheClient>();
}

NamedCacheClientFactory set_named_cache_client_factory(NamedCacheClientFactory factory) {
  std::lock_guard lock(cell().mu);
  return std::exchange(cell().factory, std::move(factory));
}

}  // namespace vesk_client
