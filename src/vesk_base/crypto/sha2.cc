/*
 * Computes SHA-256 with interchangeable compression routines: one in portable C++ and, on x86, one
 * on the SHA instructions. A processor check picks between them, and compress256 and
 * compress256_blocks go through that choice. Engine256 gathers input into 64-byte blocks, passes
 * full ones to compress256_blocks, and in finish adds the padding and the bit length.
 * Sha256::fixed_result then turns the state words into the 32-byte digest. Either routine must
 * take and leave the state in plain array order, because callers read and carry that array
 * whichever one runs.
 */
#include "vesk_base/crypto/sha2.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VESK_SHA2_X86 1
#endif

namespace vesk_base {
namespace {

// Indexed by round number. The SHA-instruction path loads four neighbours at once, so the order
// matters to both routines.
constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Each byte is widened before its shift, so a high first byte never lands in the sign bit of an
// int. Bytes 61 62 63 80 (hex) give 0x61626380 on a host of either byte order.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void crypto_internal::compress_portable(std::array<uint32_t, 8>& state, const uint8_t* blocks,
                                      size_t count) {
  uint32_t w[64];
  for (; count > 0; --count, blocks += 64) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    // Each new word depends on the words 16, 15, 7 and 2 places back, so the schedule has to be
    // filled in ascending order.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      // Takes the bit of f where e has a 1 and the bit of g where e has a 0; maj below takes the
      // value that at least two of a, b and c share.
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
      uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = s0 + maj;
      // The order of these moves matters: each variable is copied onward before it is overwritten,
      // and e must be formed from d before d takes the value of c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, modulo 2^32, and that sum is the
    // starting state of the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

namespace {

#ifdef VESK_SHA2_X86

// Checks each instruction set that compress_sha_ext uses: SSSE3 for the byte shuffle and alignr,
// SSE4.1 for the blend, and SHA itself. A processor without CPUID leaf 1 or 7 counts as lacking
// them.
bool detect_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

// Four rounds on the SHA instructions. `msg` holds the group's four schedule words; `next` gets
// its second schedule step from `msg` and `prev`; `prev` gets its first step from `msg`.
#define VESK_SHA_ROUNDS(group, msg)                                                        \
  do {                                                                                    \
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * (group)])); \
    __m128i m = _mm_add_epi32(msg, k);                                                    \
    state1 = _mm_sha256rnds2_epu32(state1, state0, m);                                    \
    m = _mm_shuffle_epi32(m, 0x0E);                                                       \
    state0 = _mm_sha256rnds2_epu32(state0, state1, m);                                    \
  } while (0)
// The alignr picks the words seven places back. With prev holding w8 to w11 and cur w12 to w15, t
// is w9 to w12, as needed for w16 to w19. MSG1 must already have run on next.
#define VESK_SHA_MSG2(cur, prev, next)                   \
  do {                                                   \
    __m128i t = _mm_alignr_epi8(cur, prev, 4);           \
    next = _mm_add_epi32(next, t);                       \
    next = _mm_sha256msg2_epu32(next, cur);              \
  } while (0)
// Replaces the four oldest words, w[i-16], with their sum with s0 of w[i-15], so prev must no
// longer be needed as round input.
#define VESK_SHA_MSG1(prev, cur) prev = _mm_sha256msg1_epu32(prev, cur)

// The target attribute lets this one function use the instructions without building the whole
// program for them, so it may run only after detect_sha_extensions has returned true.
__attribute__((target("sha,ssse3,sse4.1"))) void compress_sha_ext(std::array<uint32_t, 8>& state,
                                                                  const uint8_t* blocks,
                                                                  size_t count) {
  // Reverses the bytes inside each 32-bit lane, doing for four words at once what load_be32 does
  // for one.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // The round instruction wants a, b, e, f in one register and c, d, g, h in the other, so the
  // state is regrouped once here and not for every block.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                  // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);            // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);    // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);         // CDGH

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    const __m128i* p = reinterpret_cast<const __m128i*>(blocks);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(p + 0), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), byte_swap);

    // m0 to m3 work as a ring over the schedule: they start as w0 to w15, then m0 becomes w16 to
    // w19, m1 becomes w20 to w23, and so on.
    VESK_SHA_ROUNDS(0, m0);
    VESK_SHA_ROUNDS(1, m1);
    VESK_SHA_MSG1(m0, m1);
    VESK_SHA_ROUNDS(2, m2);
    VESK_SHA_MSG1(m1, m2);
    // From here on each group also extends the schedule for the groups ahead.
    VESK_SHA_ROUNDS(3, m3);  VESK_SHA_MSG2(m3, m2, m0); VESK_SHA_MSG1(m2, m3);
    VESK_SHA_ROUNDS(4, m0);  VESK_SHA_MSG2(m0, m3, m1); VESK_SHA_MSG1(m3, m0);
    VESK_SHA_ROUNDS(5, m1);  VESK_SHA_MSG2(m1, m0, m2); VESK_SHA_MSG1(m0, m1);
    VESK_SHA_ROUNDS(6, m2);  VESK_SHA_MSG2(m2, m1, m3); VESK_SHA_MSG1(m1, m2);
    VESK_SHA_ROUNDS(7, m3);  VESK_SHA_MSG2(m3, m2, m0); VESK_SHA_MSG1(m2, m3);
    VESK_SHA_ROUNDS(8, m0);  VESK_SHA_MSG2(m0, m3, m1); VESK_SHA_MSG1(m3, m0);
    VESK_SHA_ROUNDS(9, m1);  VESK_SHA_MSG2(m1, m0, m2); VESK_SHA_MSG1(m0, m1);
    VESK_SHA_ROUNDS(10, m2); VESK_SHA_MSG2(m2, m1, m3); VESK_SHA_MSG1(m1, m2);
    VESK_SHA_ROUNDS(11, m3); VESK_SHA_MSG2(m3, m2, m0); VESK_SHA_MSG1(m2, m3);
    VESK_SHA_ROUNDS(12, m0); VESK_SHA_MSG2(m0, m3, m1); VESK_SHA_MSG1(m3, m0);
    // The last groups start no new words, since the schedule ends at w63; they only complete w56
    // to w59 in m2 and w60 to w63 in m3.
    VESK_SHA_ROUNDS(13, m1); VESK_SHA_MSG2(m1, m0, m2);
    VESK_SHA_ROUNDS(14, m2); VESK_SHA_MSG2(m2, m1, m3);
    VESK_SHA_ROUNDS(15, m3);

    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }

  // Undoes the regrouping, so that memory again holds the words a to h in order.
  tmp = _mm_shuffle_epi32(state0, 0x1B);               // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);            // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);         // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);            // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#undef VESK_SHA_ROUNDS
#undef VESK_SHA_MSG2
#undef VESK_SHA_MSG1

#endif  // VESK_SHA2_X86

using CompressFn = void (*)(std::array<uint32_t, 8>&, const uint8_t*, size_t);

CompressFn pick_compress() {
#ifdef VESK_SHA2_X86
  if (detect_sha_extensions()) return compress_sha_ext;
#endif
  return crypto_internal::compress_portable;
}

// Chosen once, before main, so the hot path reads a plain pointer.
const CompressFn g_compress = pick_compress();

CompressFn compress_fn() {
  // A caller running during static initialisation may come before g_compress is set.
  return g_compress != nullptr ? g_compress : pick_compress();
}

}  // namespace

void compress256(std::array<uint32_t, 8>& state, const uint8_t* block) {
  compress_fn()(state, block, 1);
}

void compress256_blocks(std::array<uint32_t, 8>& state, const uint8_t* blocks, size_t count) {
  // Engine256::input often arrives here with no whole block; a count of zero leaves the state
  // alone and never reads the pointer.
  if (count > 0) compress_fn()(state, blocks, count);
}

bool sha256_uses_cpu_extensions() { return compress_fn() != crypto_internal::compress_portable; }

void Engine256::input(std::span<const uint8_t> data) {
  // An empty span may carry a null pointer, which memcpy must never see.
  if (data.empty()) return;
  bit_count += static_cast<uint64_t>(data.size()) * 8;
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Tops up a waiting partial block first, to keep the bytes in order. With 60 bytes waiting and
  // 10 arriving, 4 complete the block and 6 go on to the code below.
  if (buffer_len > 0) {
    const size_t take = std::min(n, buffer.size() - buffer_len);
    std::memcpy(buffer.data() + buffer_len, p, take);
    buffer_len += take;
    p += take;
    n -= take;
    // The input ran out before the block was full, so there is nothing to compress yet.
    if (buffer_len < buffer.size()) return;
    compress256_blocks(state, buffer.data(), 1);
    buffer_len = 0;
  }
  const size_t whole = n / 64;
  compress256_blocks(state, p, whole);
  p += whole * 64;
  n -= whole * 64;
  if (n > 0) std::memcpy(buffer.data(), p, n);
  // At most 63 bytes are left here, which restores the invariant.
  buffer_len = n;
}

// Neither state nor bit_count is reset, so the engine cannot go on to another message afterwards.
void Engine256::finish() {
  // buffer_len < 64 by the invariant, so there is always room for the 0x80.
  buffer[buffer_len] = 0x80;
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(buffer_len) + 1, buffer.end(), 0);
  // The length needs the last 8 bytes of a block. A 55-byte remainder plus the 0x80 just fits; a
  // remainder of 56 sends this block off and puts the length in a zeroed one.
  if (buffer_len + 1 > 56) {
    compress256_blocks(state, buffer.data(), 1);
    buffer.fill(0);
  }
  // Stores the length big-endian: a 3-byte message has a bit_count of 24, so buffer[63] is 24 and
  // the seven bytes before it are 0.
  for (int i = 0; i < 8; ++i) buffer[56 + i] = static_cast<uint8_t>(bit_count >> (56 - 8 * i));
  compress256_blocks(state, buffer.data(), 1);
  buffer_len = 0;
}

// Callable only on an rvalue, which makes the caller write std::move and so mark the hash as used
// up.
std::array<uint8_t, 32> Sha256::fixed_result() && {
  engine_.finish();
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 8; ++i) {
    const uint32_t w = engine_.state[i];
    out[4 * i] = static_cast<uint8_t>(w >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(w >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(w >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(w);
  }
  return out;
}

}  // namespace vesk_base
