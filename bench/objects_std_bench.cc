// links: vesk_base
// The Device and People bodies: encode (measure and write) and decode in ns per body with the
// allocations per body, against libprotobuf serialising and parsing a message with the same
// fields and bytes; and the id of a Dir listing 1,000, 10,000 and 100,000 objects inline, in
// MB/s of the listing's bytes, against SHA-256 alone of the same bytes.
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include <fmt/format.h>

#include "objects_std_bench.pb.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/hash.h"
#include "vesk_base/objects/device.h"
#include "vesk_base/objects/dir.h"
#include "vesk_base/objects/file.h"
#include "vesk_base/objects/people.h"

namespace {

using namespace vesk_base;

// An id whose first byte carries the standard form of type `code`; the rest is `fill`.
ObjectId id_of(uint8_t code, uint8_t fill) {
  ObjectId::Array a;
  a.fill(fill);
  a[0] = static_cast<uint8_t>(0x40 | (code << 2));
  return ObjectId(a);
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A QOR device as it is published: four endpoints, two SN, one passive PN, a name, a version.
const DeviceBodyContent& device_body() {
  static const DeviceBodyContent c = [] {
    DeviceBodyContent d;
    for (const char* ep : {"L4tcp192.168.1.20:8050", "L4udp192.168.1.20:8050", "W4tcp203.0.113.7:8050",
                           "L6udp[fe80::1]:8050"}) {
      d.endpoints.push_back(*Endpoint::from_str(ep));
    }
    d.sn_list = {*DeviceId::try_from(id_of(1, 0x21)), *DeviceId::try_from(id_of(1, 0x22))};
    d.passive_pn_list = {*DeviceId::try_from(id_of(1, 0x31))};
    d.name = "living-room-qor";
    d.wuq_version = 1;
    return d;
  }();
  return c;
}

const PeopleBodyContent& people_body() {
  static const PeopleBodyContent c = [] {
    PeopleBodyContent p;
    p.qor_list = {*DeviceId::try_from(id_of(1, 0x41)), *DeviceId::try_from(id_of(1, 0x42))};
    p.name = "Ada Example";
    p.icon = *FileId::try_from(id_of(8, 0x51));
    p.qor_work_mode = QORWorkMode::ActiveStandby;
    return p;
  }();
  return c;
}

// The peer's messages carry exactly the bytes our message form holds.
vesk_bench_std::DeviceBodyContent device_message() {
  const auto m = *standard_objects::DeviceBodyContent::try_from(device_body());
  vesk_bench_std::DeviceBodyContent out;
  for (const Bytes& b : m.endpoints) out.add_endpoints(as_string(b));
  for (const Bytes& b : m.sn_list) out.add_sn_list(as_string(b));
  for (const Bytes& b : m.passive_pn_list) out.add_passive_pn_list(as_string(b));
  out.set_name(*m.name);
  out.set_wuq_version(*m.wuq_version);
  return out;
}
vesk_bench_std::PeopleBodyContent people_message() {
  const auto m = *standard_objects::PeopleBodyContent::try_from(people_body());
  vesk_bench_std::PeopleBodyContent out;
  for (const Bytes& b : m.qor_list) out.add_qor_list(as_string(b));
  out.set_name(*m.name);
  out.set_icon(as_string(*m.icon));
  out.set_qor_work_mode(*m.qor_work_mode);
  return out;
}

void per_body(benchmark::State& state, uint64_t allocs_before) {
  report_allocs(state, "allocs_per_body", allocs_before);
}

template <class C>
void encode_ours(benchmark::State& state, const C& c) {
  Bytes buf(*c.raw_measure());
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // The measure and the write, as a caller framing the body does.
    auto n = c.raw_measure();
    benchmark::DoNotOptimize(n);
    auto r = c.raw_encode(buf);
    benchmark::DoNotOptimize(r);
  }
  per_body(state, before);
}
template <class M>
void encode_peer(benchmark::State& state, const M& m) {
  state.SetLabel("peer: libprotobuf ByteSizeLong and SerializeToArray of a message of the same fields and bytes");
  std::string buf(m.ByteSizeLong(), '\0');
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    const size_t n = m.ByteSizeLong();
    benchmark::DoNotOptimize(m.SerializeToArray(buf.data(), static_cast<int>(n)));
  }
  per_body(state, before);
}
template <class C>
void decode_ours(benchmark::State& state, const C& c) {
  Bytes bytes(*c.raw_measure());
  (void)c.raw_encode(bytes);
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = C::raw_decode(bytes);
    benchmark::DoNotOptimize(r);
  }
  per_body(state, before);
}
template <class M>
void decode_peer(benchmark::State& state, const M& m) {
  state.SetLabel("peer: libprotobuf ParseFromString of a message of the same fields and bytes");
  std::string bytes;
  (void)m.SerializeToString(&bytes);
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    M back;
    benchmark::DoNotOptimize(back.ParseFromString(bytes));
  }
  per_body(state, before);
}

void BM_device_body_encode_ours(benchmark::State& s) { encode_ours(s, device_body()); }
void BM_device_body_encode_peer(benchmark::State& s) { encode_peer(s, device_message()); }
void BM_device_body_decode_ours(benchmark::State& s) { decode_ours(s, device_body()); }
void BM_device_body_decode_peer(benchmark::State& s) { decode_peer(s, device_message()); }
void BM_people_body_encode_ours(benchmark::State& s) { encode_ours(s, people_body()); }
void BM_people_body_encode_peer(benchmark::State& s) { encode_peer(s, people_message()); }
void BM_people_body_decode_ours(benchmark::State& s) { decode_ours(s, people_body()); }
void BM_people_body_decode_peer(benchmark::State& s) { decode_peer(s, people_message()); }

// A directory of `entries` files, listed inline in the description, and the listing's storage
// form: what the id digests besides its small fixed header.
struct BigDir {
  DirDesc desc;
  Bytes list_bytes;
};
const BigDir& big_dir(int entries) {
  static std::map<int, BigDir> made;
  auto it = made.find(entries);
  if (it != made.end()) return it->second;
  NDNObjectList list;
  for (int i = 0; i < entries; ++i) {
    ObjectId::Array a;
    a.fill(static_cast<uint8_t>(i));
    a[0] = 0x40 | (8 << 2);
    a[1] = static_cast<uint8_t>(i >> 8);
    a[2] = static_cast<uint8_t>(i >> 16);
    list.object_map.emplace(fmt::format("photos/2026/img_{:06}.jpg", i),
                            InnerNodeInfo{Attributes{0}, InnerNode(std::in_place_index<0>, ObjectId(a))});
  }
  BigDir d;
  d.list_bytes.resize(*RawCodec<NDNObjectList>::raw_measure(list, std::nullopt));
  (void)RawCodec<NDNObjectList>::raw_encode(list, d.list_bytes, std::nullopt);
  d.desc.desc_content = {Attributes{0}, NDNObjectInfo(std::in_place_index<1>, std::move(list))};
  return made.emplace(entries, std::move(d)).first->second;
}

void BM_dir_id_ours(benchmark::State& state) {
  const BigDir& d = big_dir(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto id = d.desc.calculate_id();
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.list_bytes.size()));
}
void BM_dir_id_peer(benchmark::State& state) {
  state.SetLabel("peer: SHA-256 alone (hash_data, OpenSSL EVP) of the listing's bytes");
  const Bytes& bytes = big_dir(static_cast<int>(state.range(0))).list_bytes;
  for (auto _ : state) benchmark::DoNotOptimize(hash_data(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_device_body_encode_ours)->Name("BM_device_body_encode/ours");
BENCHMARK(BM_device_body_encode_peer)->Name("BM_device_body_encode/peer");
BENCHMARK(BM_device_body_decode_ours)->Name("BM_device_body_decode/ours");
BENCHMARK(BM_device_body_decode_peer)->Name("BM_device_body_decode/peer");
BENCHMARK(BM_people_body_encode_ours)->Name("BM_people_body_encode/ours");
BENCHMARK(BM_people_body_encode_peer)->Name("BM_people_body_encode/peer");
BENCHMARK(BM_people_body_decode_ours)->Name("BM_people_body_decode/ours");
BENCHMARK(BM_people_body_decode_peer)->Name("BM_people_body_decode/peer");
// Three sizes: the id's cost over the bare hash must stay the same share as the listing grows.
BENCHMARK(BM_dir_id_ours)->Name("BM_dir_id/ours")->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_dir_id_peer)->Name("BM_dir_id/peer")->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

int main(int argc, char** argv) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
