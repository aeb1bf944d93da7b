// links: vesk_base vesk_core
// An AppList body of 10,000 entries (each a DecApp id and a whole AppStatus object) encoded and
// decoded in ns per list with allocations per list, against libprotobuf serialising and parsing
// a message of the same fields (each status a nested message of the object's fields, which the
// peer decodes as ours decodes every status object whole); and find_version over a DecApp of
// 1,000 versions.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include "apps_bench.pb.h"
#include "vesk_base/base/log.h"
#include "vesk_base/objects/app_list.h"
#include "vesk_core/app/app_status.h"
#include "vesk_core/app/dec_app.h"

namespace {

using namespace vesk_base;
using vesk_core::AppStatusObj;
using vesk_core::DecAppObj;

constexpr int kEntries = 10000;

DecAppId app_id(int i) {
  ObjectId::Array a{};
  for (int b = 0; b < 32; ++b) a[b] = static_cast<uint8_t>((i * 2654435761u) >> (b % 4 * 8));
  a[0] = 0x84;  // a core object with an owner: the code Custom
  return *DecAppId::try_from(ObjectId(a));
}

const AppListContent& list() {
  static const AppListContent c = [] {
    // Put in id order, so that building the list moves nothing.
    std::vector<std::pair<DecAppId, int>> ids;
    for (int i = 0; i < kEntries; ++i) ids.emplace_back(app_id(i), i);
    std::sort(ids.begin(), ids.end());
    AppListContent out;
    for (const auto& [id, i] : ids) {
      out.source.insert_or_assign(id, AppStatusObj::create(ObjectId(), id, "1.0." + std::to_string(i % 900), i % 2));
    }
    return out;
  }();
  return c;
}

vesk_bench::BenchAppListContent make_message() {
  vesk_bench::BenchAppListContent m;
  for (const auto& [id, status] : list().source) {
    auto* item = m.add_source();
    item->set_app_id(std::string(reinterpret_cast<const char*>(id.object_id().data()), 32));
    auto* st = item->mutable_app_status();
    st->mutable_desc()->set_obj_type(status.desc.obj_type);
    const ObjectId owner = status.desc.owner.value_or(ObjectId());
    st->mutable_desc()->set_owner(std::string(reinterpret_cast<const char*>(owner.data()), 32));
    st->mutable_desc()->set_app_id(std::string(reinterpret_cast<const char*>(status.desc.desc_content.id.data()), 32));
    st->mutable_body()->set_update_time(status.body->update_time);
    st->mutable_body()->set_version(status.body->content.version);
    st->mutable_body()->set_status(status.body->content.status);
  }
  return m;
}

void BM_applist_10000_encode_ours(benchmark::State& state) {
  const AppListContent& c = list();
  Bytes buf(*c.raw_measure());
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // The measure and the write, as the peer's ByteSizeLong and write.
    const size_t n = *c.raw_measure();
    benchmark::DoNotOptimize(c.raw_encode(MutByteSpan(buf.data(), n)));
  }
  report_allocs(state, "allocs_per_list", before);
}
constexpr const char* kPeer = "peer: libprotobuf, each status a nested message of its fields";
void BM_applist_10000_encode_peer(benchmark::State& state) {
  state.SetLabel(kPeer);
  const auto m = make_message();
  std::string buf(m.ByteSizeLong(), '\0');
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    const size_t n = m.ByteSizeLong();
    benchmark::DoNotOptimize(m.SerializeToArray(buf.data(), static_cast<int>(n)));
  }
  report_allocs(state, "allocs_per_list", before);
}
void BM_applist_10000_decode_ours(benchmark::State& state) {
  Bytes bytes(*list().raw_measure());
  (void)list().raw_encode(bytes);
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = AppListContent::raw_decode(bytes);
    if (!r || r->first.source.size() != kEntries) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  report_allocs(state, "allocs_per_list", before);
}
void BM_applist_10000_decode_peer(benchmark::State& state) {
  state.SetLabel(kPeer);
  std::string bytes;
  (void)make_message().SerializeToString(&bytes);
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    vesk_bench::BenchAppListContent m;
    if (!m.ParseFromString(bytes) || m.source_size() != kEntries) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  report_allocs(state, "allocs_per_list", before);
}

BENCHMARK(BM_applist_10000_encode_ours)->Name("BM_applist_10000_encode/ours");
BENCHMARK(BM_applist_10000_encode_peer)->Name("BM_applist_10000_encode/peer");
BENCHMARK(BM_applist_10000_decode_ours)->Name("BM_applist_10000_decode/ours");
BENCHMARK(BM_applist_10000_decode_peer)->Name("BM_applist_10000_decode/peer");

void BM_find_version_1000(benchmark::State& state) {
  DecApp app = DecAppObj::create(ObjectId(), "bench");
  for (int i = 0; i < 1000; ++i) {
    app.body->content.source[std::to_string(i / 100) + "." + std::to_string(i % 100 / 10) + "." +
                             std::to_string(i % 10)] = ObjectId();
  }
  log::set_max_level(log::Level::Warn);  // the match's info record stays off, as in service
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = DecAppObj::find_version(app, "^5.3", std::nullopt);
    if (!r || r->version != "5.9.9") state.SkipWithError("wrong match");
    benchmark::DoNotOptimize(r);
  }
  report_allocs(state, "allocs_per_call", before);
}
BENCHMARK(BM_find_version_1000);

}  // namespace

BENCHMARK_MAIN();
