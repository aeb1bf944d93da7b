// The stack's registry of super nodes: the ids it knows (replaced as a whole when the known
// list is reset) and, per super node, the endpoint pair through which it last answered. The
// builders read the known list to choose whom to call through; the call side records a pair
// when a super node answers, and a caller drops it when the pair stops working.
//
//   SnCache cache;
//   cache.reset_known_sn({sn_a, sn_b});
//   cache.add_active(sn_a, EndpointPair(local, remote));
//   if (auto pair = cache.get_active(sn_a)) reuse(*pair);
//
// Two independent parts, each under its own reader-writer lock held for one operation only.
// Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "vesk_base/objects/device.h"
#include "vesk_wuq/types/types.h"

namespace vesk_wuq {

class SnCache {
 public:
  // Replaces the known set (duplicates collapse); the active pairs stay.
  void reset_known_sn(const std::vector<vesk_base::DeviceId>& ids);
  // Lowest id bytes first, whatever order the reset gave.
  std::vector<vesk_base::DeviceId> known_list() const;

  void add_active(const vesk_base::DeviceId& sn, const EndpointPair& pair);
  std::optional<EndpointPair> get_active(const vesk_base::DeviceId& sn) const;
  void remove_active(const vesk_base::DeviceId& sn);

 private:
  mutable std::shared_mutex known_mutex_;
  std::set<vesk_base::DeviceId> known_;
  mutable std::shared_mutex active_mutex_;
  std::map<vesk_base::DeviceId, EndpointPair> active_;
};

}  // namespace vesk_wuq
