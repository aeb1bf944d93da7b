// The client's device cache over a fake chain: what it keeps, under which id, and that its copies
// share one map.
#include "vesk_client/wuq_device_cache.h"

#include <gtest/gtest.h>

#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_client {
namespace {

using vesk_base::ZarvyErrorCode;
using vesk_base_meta::SavedMetaObject;
using vesk_meta_lib::testing::ChainDouble;
using vesk_wuq::testing::secp_device;

SavedMetaObject as_saved(const vesk_base::Device& d) {
  return SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kDevice>, d)};
}

TEST(WuqDeviceCache, KeepsOnlyADeviceUnderItsOwnIdAndCopiesShareOneMap) {
  ChainDouble chain;
  WuqDeviceCache cache(vesk_meta_lib::MetaClient::create(chain.url()));
  const auto a = secp_device(71), b = secp_device(72);

  // Added under another device's id: refused, so nothing can stand in for b.
  EXPECT_FALSE(cache.add_checked(b.id, a.device));
  EXPECT_FALSE(cache.cached(b.id));

  // Found on the chain, then kept: flushed, the chain is asked again.
  chain.put_desc(as_saved(a.device));
  auto found = vesk_runtime::block_on(cache.search(a.id));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(*found->desc_device_id(), a.id);
  const size_t asked = chain.count(ChainDouble::Kind::View);
  EXPECT_TRUE(vesk_runtime::block_on(cache.search(a.id)).has_value());
  EXPECT_EQ(chain.count(ChainDouble::Kind::View), asked);
  cache.flush(a.id);
  EXPECT_TRUE(vesk_runtime::block_on(cache.search(a.id)).has_value());
  EXPECT_EQ(chain.count(ChainDouble::Kind::View), asked + 1);

  // The chain answering with another device under b's id: NotMatch, nothing kept.
  chain.set_mismatch_object(*as_saved(a.device).to_vec());
  chain.set_fault(ChainDouble::Fault::MismatchedObject);
  auto forged = vesk_runtime::block_on(cache.search(b.id));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().code(), ZarvyErrorCode::NotMatch);
  EXPECT_FALSE(cache.cached(b.id));
  chain.set_fault(ChainDouble::Fault::None);

  // The stack's copy sees what the client adds, and the other way round.
  std::unique_ptr<vesk_wuq::OuterDeviceCache> copy = cache.clone_cache();
  copy->add(b.id, b.device);
  EXPECT_TRUE(cache.cached(b.id));
  std::promise<std::optional<vesk_base::Device>> got;
  copy->get(a.id, [&got](std::optional<vesk_base::Device> d) { got.set_value(std::move(d)); });
  auto d = got.get_future().get();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->desc_device_id(), a.id);
}

}  // namespace
}  // namespace vesk_client
