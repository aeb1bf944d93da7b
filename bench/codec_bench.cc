// links: vesk_base
// Variable-size integer and list encode and decode, in ns per item. The peers are the plain
// loops that a hand-written codec would run (fixed-width big-endian stores, memcpy), so the
// ratio shows what the codec's checks and result types cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "vesk_base/codec/raw/raw_types.h"

namespace {

using namespace vesk_base;

// The fixed seed gives every varint case, ours and peer, the same values. Each value first draws
// one of four limits, then a number from 0 to that limit inclusive, so all four encoded widths
// occur; a plain 64-bit draw would almost never give a short one.
std::vector<uint64_t> mixed_values(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> v(n);
  const uint64_t limits[] = {0x3F, 0x3FFF, 0x3FFFFFFF, VarSizeHelper::kMax};
  for (auto& x : v) x = rng() % (limits[rng() % 4] + 1);
  return v;
}

constexpr size_t kItems = 4096;

void BM_varint_encode_ours(benchmark::State& state) {
  auto values = mixed_values(kItems);
  // Eight bytes is the widest form, so 4096 * 8 bytes hold any mix of values.
  Bytes buf(kItems * 8);
  for (auto _ : state) {
    MutByteSpan rest(buf);
    // Each call returns the unwritten tail of the buffer, and the next value goes there.
    for (uint64_t v : values) rest = *VarSizeHelper::raw_encode(v, rest);
    benchmark::DoNotOptimize(rest.data());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
void BM_varint_encode_peer(benchmark::State& state) {
  state.SetLabel("peer: a hand-written loop writing the same prefixed big-endian forms");
  auto values = mixed_values(kItems);
  Bytes buf(kItems * 8);
  for (auto _ : state) {
    uint8_t* p = buf.data();
    for (uint64_t v : values) {
      // The top two bits of the first byte tell the width, so a value must leave them free. For
      // example 0x1234 is below 0x4000 and becomes 0x52 0x34: the high byte 0x12 with 0x40 added,
      // then the low byte.
      if (v < 0x40) {
        *p++ = static_cast<uint8_t>(v);
      } else if (v < 0x4000) {
        p[0] = static_cast<uint8_t>((v >> 8) | 0x40); p[1] = static_cast<uint8_t>(v); p += 2;
      } else if (v < 0x40000000) {
        // The tag is set before the swap, so that on a little-endian host it lands in the first
        // byte stored.
        uint32_t x = __builtin_bswap32(static_cast<uint32_t>(v | 0xC0000000u));
        std::memcpy(p, &x, 4); p += 4;
      } else {
        // Bit 62 must be clear here: with it set, the first byte would start with the four-byte
        // tag 0xC0.
        uint64_t x = __builtin_bswap64(v | 0x8000000000000000ull);
        std::memcpy(p, &x, 8); p += 8;
      }
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

Bytes encoded_values() {
  auto values = mixed_values(kItems);
  Bytes buf(kItems * 8);
  MutByteSpan rest(buf);
  for (uint64_t v : values) rest = *VarSizeHelper::raw_encode(v, rest);
  // What is left of the span is what was not written. It has to be cut off, because the decode
  // loops run to the end of the buffer and would read the leftover bytes as more values.
  buf.resize(buf.size() - rest.size());
  return buf;
}

void BM_varint_decode_ours(benchmark::State& state) {
  Bytes buf = encoded_values();
  for (auto _ : state) {
    ByteSpan rest(buf);
    uint64_t sum = 0;
    while (!rest.empty()) {
      auto r = *VarSizeHelper::raw_decode(rest);
      // The sum only keeps the decoded values in use; it may wrap, which is well defined for
      // unsigned integers.
      sum += r.first;
      rest = r.second;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
void BM_varint_decode_peer(benchmark::State& state) {
  state.SetLabel("peer: a hand-written loop reading the same prefixed big-endian forms");
  Bytes buf = encoded_values();
  for (auto _ : state) {
    const uint8_t* p = buf.data();
    const uint8_t* end = p + buf.size();
    uint64_t sum = 0;
    while (p < end) {
      const size_t w = size_t{1} << "\0\1\3\2"[*p >> 6];
      uint64_t x = 0;
      for (size_t i = 0; i < w; ++i) x = (x << 8) | p[i];
      // The mask strips the width tag: 0x52 0x34 is read as 0x5234, and & 0x3FFF gives back
      // 0x1234.
      sum += x & (w == 1 ? 0x3F : w == 2 ? 0x3FFF : w == 4 ? 0x3FFFFFFF : VarSizeHelper::kMax);
      p += w;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// A list of u32: the count and big-endian items, against a bswap-and-store loop.
void BM_list_u32_encode_ours(benchmark::State& state) {
  std::vector<uint32_t> list(kItems, 0x01020304);
  // Measured once, outside the timed loop, so only the encoding is timed.
  Bytes buf(*raw_measure(list));
  for (auto _ : state) {
    auto r = raw_encode(list, buf);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
void BM_list_u32_encode_peer(benchmark::State& state) {
  state.SetLabel("peer: the count and a bswap-and-store loop");
  std::vector<uint32_t> list(kItems, 0x01020304);
  Bytes buf(2 + kItems * 4);
  for (auto _ : state) {
    // The count 4096 is 0x1000, which in the two-byte form is 0x50 0x00. These bytes and the
    // offset 2 are tied to kItems: from 0x4000 items on, the count would need four bytes.
    buf[0] = 0x50;
    buf[1] = 0x00;
    uint8_t* p = buf.data() + 2;
    for (uint32_t v : list) {
      uint32_t x = __builtin_bswap32(v);
      std::memcpy(p, &x, 4);
      p += 4;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
void BM_list_u32_decode_ours(benchmark::State& state) {
  std::vector<uint32_t> list(kItems, 0x01020304);
  Bytes buf(*raw_measure(list));
  (void)raw_encode(list, buf);
  for (auto _ : state) {
    auto r = raw_decode<std::vector<uint32_t>>(buf);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
void BM_list_u32_decode_peer(benchmark::State& state) {
  state.SetLabel("peer: the count and a load-and-bswap loop");
  std::vector<uint32_t> list(kItems, 0x01020304);
  Bytes buf(*raw_measure(list));
  (void)raw_encode(list, buf);
  for (auto _ : state) {
    // Allocated inside the loop, since our decode also yields a new vector each time. The length
    // comes from kItems; the encoded count is skipped, not read.
    std::vector<uint32_t> out(kItems);
    const uint8_t* p = buf.data() + 2;
    for (auto& v : out) {
      uint32_t x;
      // The items start at offset 2, so memcpy is used instead of a possibly misaligned uint32_t
      // load.
      std::memcpy(&x, p, 4);
      v = __builtin_bswap32(x);
      p += 4;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// A list of short texts: plain figures (the peer loop would be the same code).
void BM_list_string_decode(benchmark::State& state) {
  std::vector<std::string> list(kItems, "device-name");
  Bytes buf(*raw_measure(list));
  (void)raw_encode(list, buf);
  for (auto _ : state) {
    auto r = raw_decode<std::vector<std::string>>(buf);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
void BM_list_bytes_encode_ours(benchmark::State& state) {
  Bytes list(64 * 1024, 0x5A);
  Bytes buf(*raw_measure(list));
  for (auto _ : state) {
    auto r = raw_encode(list, buf);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * list.size());
}
void BM_list_bytes_encode_peer(benchmark::State& state) {
  state.SetLabel("peer: one memcpy of the same bytes");
  Bytes list(64 * 1024, 0x5A);
  // 65536 is above 0x3FFF, so a count would take the four-byte form. The room is left, but the
  // loop times the copy alone.
  Bytes buf(list.size() + 4);
  for (auto _ : state) {
    std::memcpy(buf.data() + 4, list.data(), list.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * list.size());
}

}  // namespace

// The shared name before the slash pairs each case with its peer, and one filter selects both.
BENCHMARK(BM_varint_encode_ours)->Name("BM_varint_encode/ours");
BENCHMARK(BM_varint_encode_peer)->Name("BM_varint_encode/peer");
BENCHMARK(BM_varint_decode_ours)->Name("BM_varint_decode/ours");
BENCHMARK(BM_varint_decode_peer)->Name("BM_varint_decode/peer");
BENCHMARK(BM_list_u32_encode_ours)->Name("BM_list_u32_encode/ours");
BENCHMARK(BM_list_u32_encode_peer)->Name("BM_list_u32_encode/peer");
BENCHMARK(BM_list_u32_decode_ours)->Name("BM_list_u32_decode/ours");
BENCHMARK(BM_list_u32_decode_peer)->Name("BM_list_u32_decode/peer");
BENCHMARK(BM_list_bytes_encode_ours)->Name("BM_list_bytes_encode/ours");
BENCHMARK(BM_list_bytes_encode_peer)->Name("BM_list_bytes_encode/peer");
BENCHMARK(BM_list_string_decode);
BENCHMARK_MAIN();
