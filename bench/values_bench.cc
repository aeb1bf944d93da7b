// links: vesk_base OpenSSL::Crypto
// Base36 of a 32-byte id and endpoint parsing and decoding, in ns per item. The base36 peer is
// OpenSSL's BIGNUM doing the same conversion by word division; the endpoint peers are the bare
// libc calls (inet_pton, strtoul) and a plain struct fill, so the ratio shows what the checks,
// error results and our own types cost.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vesk_base/base/base36.h"
#include "vesk_base/base/endpoint.h"

namespace {

using namespace vesk_base;

// Fills 32 fixed bytes, so each run and both sides of a pair convert the same id. The cast wraps
// modulo 256: byte 0 is 0x5B, byte 1 is 0x80. The first byte must stay nonzero, because a BIGNUM
// drops leading zero bytes and the decode peer would then produce fewer than 32.
Bytes sample_id() {
  Bytes id(32);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x5B + i * 37);
  return id;
}

void BM_base36_encode_ours(benchmark::State& state) {
  Bytes id = sample_id();
  // DoNotOptimize keeps the otherwise unused result alive, so the call cannot be removed as dead
  // code.
  for (auto _ : state) benchmark::DoNotOptimize(to_base36(id));
  state.SetItemsProcessed(state.iterations());
}
void BM_base36_encode_peer(benchmark::State& state) {
  state.SetLabel("peer: OpenSSL's BIGNUM doing the same conversion by word division");
  Bytes id = sample_id();
  BN_CTX* ctx = BN_CTX_new();
  // One BIGNUM serves every iteration; BN_bin2bn overwrites its value, so allocating it stays out
  // of the loop.
  BIGNUM* n = BN_new();
  for (auto _ : state) {
    BN_bin2bn(id.data(), static_cast<int>(id.size()), n);
    std::string out;
    while (!BN_is_zero(n)) out.push_back(kBase36Alphabet[BN_div_word(n, 36)]);
    // BN_div_word divides n in place and returns the remainder, so digits arrive lowest first: 71
    // gives 35, then 1, and must be turned round to read 1, 35.
    std::reverse(out.begin(), out.end());
    benchmark::DoNotOptimize(out);
  }
  BN_free(n);
  BN_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

void BM_base36_decode_ours(benchmark::State& state) {
  // Encoded before the loop, so only the decoding is timed.
  std::string text = to_base36(sample_id());
  for (auto _ : state) benchmark::DoNotOptimize(from_base36(text));
  state.SetItemsProcessed(state.iterations());
}
void BM_base36_decode_peer(benchmark::State& state) {
  state.SetLabel("peer: OpenSSL's BIGNUM doing the same conversion by word multiplication");
  std::string text = to_base36(sample_id());
  BIGNUM* n = BN_new();
  for (auto _ : state) {
    // n still holds the previous iteration's value, and the multiply-and-add below would carry on
    // from it.
    BN_zero(n);
    for (char c : text) {
      BN_mul_word(n, 36);
      // Maps '0'..'9' to 0..9 and 'a'..'z' to 10..35 without checking, which relies on text
      // holding only digits and lower-case letters.
      BN_add_word(n, static_cast<BN_ULONG>(c <= '9' ? c - '0' : c - 'a' + 10));
    }
    // BN_num_bytes counts from the highest nonzero byte: 32 for this id, which starts with 0x5B.
    Bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    benchmark::DoNotOptimize(out);
  }
  BN_free(n);
  state.SetItemsProcessed(state.iterations());
}

constexpr std::string_view kEndpointText = "L4udp192.168.1.2:8050";

void BM_endpoint_parse_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Endpoint::from_str(kEndpointText));
  state.SetItemsProcessed(state.iterations());
}
void BM_endpoint_parse_peer(benchmark::State& state) {
  state.SetLabel("peer: the bare libc calls (inet_pton, strtoul) and a plain struct fill");
  for (auto _ : state) {
    std::string_view t = kEndpointText;
    char host[INET_ADDRSTRLEN + 1];
    size_t colon = t.rfind(':');
    std::string_view h = t.substr(5, colon - 5);
    h.copy(host, h.size());
    // inet_pton needs a terminated string, and copy adds no terminator.
    host[h.size()] = '\0';
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    int ok = inet_pton(AF_INET, host, &sa.sin_addr);
    // strtoul reads up to the literal's own terminating NUL, here "8050"; a view into a longer
    // text would not guarantee that stop.
    sa.sin_port = htons(static_cast<uint16_t>(std::strtoul(t.data() + colon + 1, nullptr, 10)));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(sa);
  }
  state.SetItemsProcessed(state.iterations());
}

// The input is not const and is "changed" before every decode, so that neither side's work can
// be folded into a constant computed once.
void BM_endpoint_decode_ours(benchmark::State& state) {
  uint8_t in[7] = {0x0A, 0x90, 0x1F, 10, 0, 0, 1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(raw_decode<Endpoint>(ByteSpan(in)));
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_endpoint_decode_peer(benchmark::State& state) {
  state.SetLabel("peer: a plain sockaddr_in fill from the same bytes");
  uint8_t in[7] = {0x0A, 0x90, 0x1F, 10, 0, 0, 1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is stored low byte first: 0x90 | 0x1F << 8 is 0x1F90, or 8080, which htons then
    // puts in network order.
    sa.sin_port = htons(static_cast<uint16_t>(in[1] | (in[2] << 8)));
    std::memcpy(&sa.sin_addr, in + 3, 4);
    // Bit 0x02 is tested first and wins if both are set; 0x0A has it, so proto is 1.
    int proto = (in[0] & 0x02) ? 1 : (in[0] & 0x04) ? 2 : 0;
    benchmark::DoNotOptimize(sa);
    benchmark::DoNotOptimize(proto);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Both sides of a pair share the name before the slash, so one filter such as BM_base36_encode
// runs them together.
BENCHMARK(BM_base36_encode_ours)->Name("BM_base36_encode/ours");
BENCHMARK(BM_base36_encode_peer)->Name("BM_base36_encode/peer");
BENCHMARK(BM_base36_decode_ours)->Name("BM_base36_decode/ours");
BENCHMARK(BM_base36_decode_peer)->Name("BM_base36_decode/peer");
BENCHMARK(BM_endpoint_parse_ours)->Name("BM_endpoint_parse/ours");
BENCHMARK(BM_endpoint_parse_peer)->Name("BM_endpoint_parse/peer");
BENCHMARK(BM_endpoint_decode_ours)->Name("BM_endpoint_decode/ours");
BENCHMARK(BM_endpoint_decode_peer)->Name("BM_endpoint_decode/peer");

BENCHMARK_MAIN();
