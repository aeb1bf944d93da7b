/*
 * Expands the decoders of the two transaction unions, instantiates the chain transaction's
 * templates and fills in the builder for a transaction with one body.
 */
#include "vesk_base_meta/tx/tx.h"

namespace vesk_base {
template struct TxDescContent<vesk_base_meta::MetaTxBodyList>;
VESK_INSTANTIATE_OBJECT_TYPE(vesk_base_meta::MetaTxType);
}  // namespace vesk_base

namespace vesk_base_meta {

VESK_META_UNION_DECODE(MetaExtensionTx)
VESK_META_UNION_DECODE(MetaTxBody)

MetaTxBuilder MetaTxTrait::create(int64_t nonce, vesk_base::TxCaller caller, uint8_t gas_coin_id, uint16_t gas_price,
                                  uint32_t max_fee, MetaTxBody body, Bytes data) {
  MetaTxDescContent d;
  d.nonce = nonce;
  d.caller = std::move(caller);
  d.gas_coin_id = gas_coin_id;
  d.gas_price = gas_price;
  d.max_fee = max_fee;
  // The body is moved in with push_back because an initializer list would copy it.
  std::vector<MetaTxBody> bodies;
  bodies.push_back(std::move(body));
  d.body = MetaTxBodyList(std::move(bodies));
  return MetaTxBuilder(std::move(d), vesk_base::TxBodyContent{std::move(data)});
}

}  // namespace vesk_base_meta
