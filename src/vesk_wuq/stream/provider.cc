/*
 * Finds the first answer a finished handshake carried, as a pointer into the selector, null when
 * absent or empty.
 */
#include "vesk_wuq/stream/provider.h"

namespace vesk_wuq {

const Bytes* StreamProviderSelector::first_answer() const {
  if (auto* p = std::get_if<Package>(&way)) {
    if (p->syn_ack && !p->syn_ack->payload.empty()) return &p->syn_ack->payload;
    return nullptr;
  }
  auto& t = std::get<Tcp>(way);
  if (t.ack && !t.ack->payload.empty()) return &t.ack->payload;
  return nullptr;
}

}  // namespace vesk_wuq
