// UTF-8 checked by one state machine for every library: the valid prefix of a text, whether a
// text is valid, and a walk over its valid stretches and bad bytes (for lossy forms).
//
//   if (!vesk_base::is_valid_utf8(text)) return error;
//   size_t bad_at = vesk_base::utf8_valid_prefix(text);  // text.size() when all is valid
//
// Valid means well-formed as Unicode asks: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short by the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk_base {

// The index of the first byte of the first sequence that is not valid UTF-8 (bad, or cut short
// by the end), or s.size() when all of `s` is valid. ASCII goes eight bytes per test.
size_t utf8_valid_prefix(std::string_view s) noexcept;

inline bool is_valid_utf8(std::string_view s) noexcept { return utf8_valid_prefix(s) == s.size(); }
inline bool is_valid_utf8(std::span<const uint8_t> s) noexcept {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

namespace base_internal {

// UTF-8 checked by a state machine: one table look-up per byte, with the states telling how many
// bytes of a sequence were taken, so that a failure points at the sequence's first byte. The
// bytes 0x80-0xBF are split where the second byte of E0, ED, F0 and F4 sequences is bounded.
enum Class : uint8_t { Ascii, Cont8, Cont9, ContAB, Bad, Lead2, LeadE0, Lead3, LeadED, LeadF0, Lead4, LeadF4 };
inline constexpr size_t kClasses = size_t(LeadF4) + 1;
inline constexpr std::array<uint8_t, 256> kClassOf = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = Bad;
    if (c < 0x80)
      k = Ascii;
    else if (c < 0x90)
      k = Cont8;
    else if (c < 0xA0)
      k = Cont9;
    else if (c < 0xC0)
      k = ContAB;
    else if (c >= 0xC2 && c <= 0xDF)
      k = Lead2;
    else if (c == 0xE0)
      k = LeadE0;
    else if (c == 0xED)
      k = LeadED;
    else if (c >= 0xE1 && c <= 0xEF)
      k = Lead3;
    else if (c == 0xF0)
      k = LeadF0;
    else if (c >= 0xF1 && c <= 0xF3)
      k = Lead4;
    else if (c == 0xF4)
      k = LeadF4;
    t[size_t(c)] = k;
  }
  return t;
}();

// States, named by the bytes still wanted and, after the underscore, the bytes taken.
enum State : uint8_t {
  Start,
  Want1_1,
  Want1_2,
  Want1_3,
  Want2_1,
  Want2_2,
  Want3_1,
  AfterE0,
  AfterED,
  AfterF0,
  AfterF4,
  Reject
};
inline constexpr size_t kStates = size_t(Reject) + 1;
inline constexpr std::array<uint8_t, kStates> kTaken = {0, 1, 2, 3, 1, 2, 1, 1, 1, 1, 1, 0};
// The next state, at [state << 4 | class]; a rejection stays.
static_assert(kStates <= 16 && kClasses <= 16);
inline constexpr std::array<uint8_t, 256> kNext = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = Reject;
  auto set = [&](State from, Class c, State to) { t[size_t(from) << 4 | c] = to; };
  auto any_cont = [&](State from, State to) {
    set(from, Cont8, to);
    set(from, Cont9, to);
    set(from, ContAB, to);
  };
  set(Start, Ascii, Start);
  set(Start, Lead2, Want1_1);
  set(Start, Lead3, Want2_1);
  set(Start, Lead4, Want3_1);
  set(Start, LeadE0, AfterE0);
  set(Start, LeadED, AfterED);
  set(Start, LeadF0, AfterF0);
  set(Start, LeadF4, AfterF4);
  any_cont(Want1_1, Start);
  any_cont(Want1_2, Start);
  any_cont(Want1_3, Start);
  any_cont(Want2_1, Want1_2);
  any_cont(Want2_2, Want1_3);
  any_cont(Want3_1, Want2_2);
  set(AfterE0, ContAB, Want1_2);
  set(AfterED, Cont8, Want1_2);
  set(AfterED, Cont9, Want1_2);
  set(AfterF0, Cont9, Want2_2);
  set(AfterF0, ContAB, Want2_2);
  set(AfterF4, Cont8, Want2_2);
  return t;
}();

// A byte indexes the table: its index is known to be in bounds, with no test per look-up.
[[gnu::always_inline]] inline uint8_t step(uint8_t state, uint8_t byte) {
  return kNext[uint8_t(state << 4 | kClassOf[byte])];
}
// Eight steps from `state` over p[0..7]; a rejection stays, so one test serves the eight.
[[gnu::always_inline]] inline uint8_t step8(uint8_t state, const uint8_t* p) {
  return step(step(step(step(step(step(step(step(state, p[0]), p[1]), p[2]), p[3]), p[4]), p[5]), p[6]), p[7]);
}

}  // namespace base_internal

// Walks `bytes` as UTF-8 in order: `run(valid)` for each stretch of valid sequences (it may be
// empty) and `bad()` for each byte where no valid sequence starts: what utf8_lossy does, for
// callers that write other forms. One look-up and one test per byte.
template <class Run, class Bad>
void utf8_walk(std::string_view bytes, Run&& run, Bad&& bad) {
  using namespace base_internal;
  const auto* const begin = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const stop = begin + bytes.size();
  const uint8_t* from = begin;  // the start of the stretch being walked
  const uint8_t* p = begin;
  uint8_t st = Start;
  for (;;) {
    for (; p != stop; ++p) {
      const uint8_t next = step(st, *p);
      if (next == Reject) break;
      st = next;
    }
    if (p == stop && st == Start) break;
    // The sequence that failed, or was cut short by the end, began kTaken[st] bytes back.
    const uint8_t* const seq = p - kTaken[st];
    run(std::string_view(reinterpret_cast<const char*>(from), size_t(seq - from)));
    bad();
    p = from = seq + 1;
    st = Start;
  }
  run(std::string_view(reinterpret_cast<const char*>(from), size_t(stop - from)));
}

}  // namespace vesk_base
