// links: vesk_wuq
// The first-answer slot read with buffers of arbitrary sizes: each read gives min(buffer, left)
// bytes, the reads together give the answer exactly, and then 0.
#include <cstddef>
#include <cstdint>

#include "vesk_wuq/stream/container.h"

using namespace vesk_wuq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t answer_len = std::min<size_t>(size_t(data[0]) * 101, kMaxFirstPayload);
  Bytes answer(answer_len);
  for (size_t i = 0; i < answer_len; ++i) answer[i] = uint8_t(i * 7 + 1);
  FirstAnswerSlot slot;
  slot.store(answer);
  Bytes got;
  size_t i = 1;
  while (got.size() < answer_len) {
    const size_t want = i < size ? data[i++] : 255;
    Bytes buf(want);
    const size_t n = slot.read(buf);
    if (n != std::min(want, answer_len - got.size())) __builtin_trap();
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  Bytes one(1);
  if (got.size() == answer_len && (got != answer || slot.read(one) != 0)) __builtin_trap();
  return 0;
}
