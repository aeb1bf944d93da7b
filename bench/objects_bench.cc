// links: vesk_base
// A Device-shaped named object (owner, area, a secp256k1 or an RSA-2048 key, a 16-byte content,
// a body, one description signature, a nonce): encode, decode and id in ns per object with the
// allocations per object, against libprotobuf serialising and parsing a message with the same
// fields, and the id against SHA-256 of the same hash-form bytes.
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include "alloc_counter.h"

#include "objects_bench.pb.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/signature.h"
#include "vesk_base/objects/named_object.h"
#include "vesk_base/objects/testing/object_test_types.h"

namespace {

using namespace vesk_base;
using Device = NamedObjectBase<testing_types::DeviceType>;

// Everything but the key is a fixed constant, so the two devices made from this differ only in
// their key. The signature is 64 filler bytes rather than one computed over the description.
// make_message repeats several of these constants by hand, so a change here has to be made there
// too.
Device make_device(const PublicKey& key) {
  Device d;
  std::array<uint8_t, 32> owner;
  owner.fill(0x0A);
  d.desc.owner = ObjectId(owner);
  d.desc.area = Area{156, 2, 1234, 5};
  d.desc.public_key = key;
  d.desc.create_time = 13300000000000000ull;
  d.desc.desc_content.unique.fill(0x42);
  // The body starts out absent, so it has to be emplaced before the two writes through d.body->
  // below.
  d.body.emplace();
  d.body->update_time = 13300000000000001ull;
  d.body->content.data.assign(48, 0x17);
  std::array<uint8_t, 64> sig;
  sig.fill(0x5C);
  d.signs.set_desc_sign(
      Signature(SignatureSource::ref_index(0), 0, 13300000000000002ull, *SignData::make(SignData::Kind::Ecc, sig)));
  // The high half is widened to UInt128 before the shift, because shifting a 64-bit value by 64 is
  // undefined. The result holds 0x01 to 0x10 in order, from the most significant byte down.
  d.nonce = (UInt128{0x0102030405060708ull} << 64) | 0x090A0B0C0D0E0F10ull;
  return d;
}

// Both devices are built on the first call, whichever one is asked for, so that call pays for the
// RSA key generation. Callers fetch the device before their loop and before reading g_allocs,
// which keeps this work out of both figures. Later calls return the same objects, so all runs of a
// pair work on one key.
const Device& device(bool rsa) {
  static const Device secp = make_device(PrivateKey::generate_secp256k1().public_key());
  static const Device r = make_device(PrivateKey::generate_rsa(2048)->public_key());
  return rsa ? r : secp;
}

// The type, the times held in d and the key are read from d; the rest are literals with the
// lengths the fields should have. The creation time is dereferenced unchecked, so d must have one,
// and it must have a body.
vesk_bench::BenchDeviceObject make_message(const Device& d) {
  vesk_bench::BenchDeviceObject m;
  m.set_obj_type(d.desc.obj_type);
  m.set_create_time(*d.desc.create_time);
  m.set_owner(std::string(32, '\x0A'));
  m.set_area(std::string(5, '\x05'));
  // The key goes through our own encoding, so the peer carries the same key bytes, including the
  // leading byte that decode_peer later steps over.
  Bytes key(*d.desc.public_key.raw_measure());
  (void)d.desc.public_key.raw_encode(key);
  m.set_public_key(std::string(key.begin(), key.end()));
  m.set_unique_id(std::string(16, '\x42'));
  m.set_update_time(d.body->update_time);
  m.set_body_content(std::string(48, '\x17'));
  auto* s = m.add_desc_signs();
  s->set_sign_time(13300000000000002ull);
  s->set_sign(std::string(64, '\x5C'));
  // These bytes differ from the device's nonce; what matches is the length, 16 bytes for a 128-bit
  // value.
  m.set_nonce(std::string(16, '\x01'));
  return m;
}

// Call this after the loop with the g_allocs value read just before it, so that buffers made
// during setup are not charged to the objects.
void per_object(benchmark::State& state, uint64_t allocs_before) {
  report_allocs(state, "allocs_per_obj", allocs_before);
}

void encode_ours(benchmark::State& state, bool rsa) {
  const Device& d = device(rsa);
  // The buffer is allocated once, outside the count. The device never changes, so each measure in
  // the loop gives this same size and the write fits exactly.
  Bytes buf(*d.raw_measure());
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // The measure and the write into exactly that size, as ByteSizeLong and the write of the
    // peer: one measure each.
    auto n = d.raw_measure();
    benchmark::DoNotOptimize(n);
    auto r = d.raw_encode_measured(MutByteSpan(buf.data(), *n), std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  per_object(state, before);
}
void encode_peer(benchmark::State& state, bool rsa) {
  state.SetLabel("peer: libprotobuf ByteSizeLong and SerializeToArray of a message of the same fields");
  const auto m = make_message(device(rsa));
  std::string buf(m.ByteSizeLong(), '\0');
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // ByteSizeLong and the write, as the measure and the write of ours.
    const size_t n = m.ByteSizeLong();
    benchmark::DoNotOptimize(m.SerializeToArray(buf.data(), static_cast<int>(n)));
  }
  per_object(state, before);
}
void decode_ours(benchmark::State& state, bool rsa) {
  // The object is encoded once up front, and the loop decodes the same bytes each time.
  const Bytes bytes = *device(rsa).to_vec();
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = Device::raw_decode(bytes);
    benchmark::DoNotOptimize(r);
  }
  per_object(state, before);
}
void decode_peer(benchmark::State& state, bool rsa) {
  state.SetLabel("peer: libprotobuf ParseFromString of the same fields, checking the key point as ours does");
  std::string bytes;
  (void)make_message(device(rsa)).SerializeToString(&bytes);
  const uint64_t before = g_allocs.load();
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  for (auto _ : state) {
    // A fresh message per iteration makes the peer pay for its fields' allocations each time, as
    // our decode does by returning a new object.
    vesk_bench::BenchDeviceObject m;
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
    // Ours checks a secp256k1 key's point while decoding; the peer does the same.
    if (!rsa) {
      const std::string& key = m.public_key();
      secp256k1_pubkey pk;
      // The first byte of our key encoding is not part of the point, hence the +1 on the pointer
      // and the -1 on the length.
      int ok = secp256k1_ec_pubkey_parse(ctx, &pk, reinterpret_cast<const unsigned char*>(key.data()) + 1, key.size() - 1);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(pk);
    }
  }
  per_object(state, before);
}
void id_ours(benchmark::State& state, bool rsa) {
  const Device& d = device(rsa);
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto id = d.desc.calculate_id();
    benchmark::DoNotOptimize(id);
  }
  per_object(state, before);
}
void id_peer(benchmark::State& state, bool rsa) {
  state.SetLabel("peer: SHA-256 of the same hash-form bytes");
  NamedObjectDesc<testing_types::DeviceContent> d = device(rsa).desc;
  // The hash form: the stand-alone description written for hashing.
  NamedObjectContext ctx(d.obj_type, 0);
  // The 4 extra bytes are room for what ctx writes ahead of the description; its raw_encode
  // returns the span left over, and the description goes there. Measure and write must use the
  // same ctx and the Hash purpose, or the form would have the wrong length.
  const size_t n = 4 + *d.raw_measure_with_context(ctx, EncodePurpose::Hash);
  Bytes form(n);
  auto rest = ctx.raw_encode(form, EncodePurpose::Hash);
  (void)d.raw_encode_with_context(*rest, ctx, EncodePurpose::Hash);
  const uint64_t before = g_allocs.load();
  // The form is already laid out, so this loop times the digest alone.
  for (auto _ : state) benchmark::DoNotOptimize(hash_data(form));
  per_object(state, before);
}

// The row's suffix is what follows the first underscore of the function's name: for id_peer, find
// gives 2 and substr(3) gives "peer", so device_rsa2048_id becomes BM_device_rsa2048_id/peer. A
// function with an earlier underscore in its name would get a longer suffix and no longer pair up
// with its partner.
#define VESK_OBJECT_BENCH(name, fn, rsa) \
  BENCHMARK_CAPTURE(fn, name, rsa)->Name("BM_" #name "/" + std::string(#fn).substr(std::string(#fn).find('_') + 1))

// The flag must agree with the key named in the first argument, since nothing checks it: false
// picks the secp256k1 device, true the RSA one.
VESK_OBJECT_BENCH(device_secp256k1_encode, encode_ours, false);
VESK_OBJECT_BENCH(device_secp256k1_encode, encode_peer, false);
VESK_OBJECT_BENCH(device_secp256k1_decode, decode_ours, false);
VESK_OBJECT_BENCH(device_secp256k1_decode, decode_peer, false);
VESK_OBJECT_BENCH(device_secp256k1_id, id_ours, false);
VESK_OBJECT_BENCH(device_secp256k1_id, id_peer, false);
VESK_OBJECT_BENCH(device_rsa2048_encode, encode_ours, true);
VESK_OBJECT_BENCH(device_rsa2048_encode, encode_peer, true);
VESK_OBJECT_BENCH(device_rsa2048_decode, decode_ours, true);
VESK_OBJECT_BENCH(device_rsa2048_decode, decode_peer, true);
VESK_OBJECT_BENCH(device_rsa2048_id, id_ours, true);
VESK_OBJECT_BENCH(device_rsa2048_id, id_peer, true);

}  // namespace

int main(int argc, char** argv) {
  // Logging is turned off before any benchmark runs, so that no log output falls into the timings.
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
