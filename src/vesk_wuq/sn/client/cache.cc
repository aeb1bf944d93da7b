#include "vesk_wuq/sn/client/cache.h"

#include <mutex>

namespace vesk_wuq {

void SnCache::reset_known_sn(const std::vector<vesk_base::DeviceId>& ids) {
  std::unique_lock lock(known_mutex_);
  known_.clear();
  known_.insert(ids.begin(), ids.end());
}

std::vector<vesk_base::DeviceId> SnCache::known_list() const {
  std::shared_lock lock(known_mutex_);
  return {known_.begin(), known_.end()};
}

void SnCache::add_active(const vesk_base::DeviceId& sn, const EndpointPair& pair) {
  std::unique_lock lock(active_mutex_);
  active_.insert_or_assign(sn, pair);
}

std::optional<EndpointPair> SnCache::get_active(const vesk_base::DeviceId& sn) const {
  std::shared_lock lock(active_mutex_);
  auto it = active_.find(sn);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

void SnCache::remove_active(const vesk_base::DeviceId& sn) {
  std::unique_lock lock(active_mutex_);
  active_.erase(sn);
}

}  // namespace vesk_wuq
