/*
 * Supplies chunk ids and repeatable chunk bytes, records packages in place of sending them, and
 * drains a chunk reader by turning its callback reads into blocking ones.
 */
#include "vesk_wuq/testing/ndn_fakes.h"

#include <array>
#include <mutex>
#include <random>

#include "vesk_base/testing/eventually.h"

namespace vesk_wuq::testing {

vesk_base::ChunkId chunk_of_len(uint32_t len) {
  vesk_base::ObjectId::Array a{};
  a[0] = vesk_base::ChunkId::kTypeByte;
  // A length of 1416 is 0x0588, so bytes 1 to 4 become 0x88, 0x05, 0, 0.
  for (int i = 0; i < 4; ++i) a[1 + i] = static_cast<uint8_t>(len >> (8 * i));
  for (size_t i = 5; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  return vesk_base::ChunkId(a);
}

std::pair<vesk_base::ChunkId, vesk_base::Bytes> random_chunk(size_t len, uint64_t seed) {
  std::mt19937_64 gen(seed);
  vesk_base::Bytes data(len);
  // Keeps the low byte of each draw, so the same seed and length give the same chunk.
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  auto id = vesk_base::ChunkId::calculate_sync(data);
  return {*id, std::move(data)};
}

vesk_base::ZarvyResult<void> RecordingRawTunnel::send_raw_data(vesk_base::MutByteSpan data) {
  // With `fail_at_` 2, two packages are kept and the third fails; failures aren't recorded, so
  // later ones fail too unless `sent` is cleared.
  if (sent.size() >= fail_at_) {
    return vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::IoError, "send failed");
  }
  // `data` must be at least `header_len_` bytes long.
  sent.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(header_len_), data.end());
  return {};
}

vesk_base::Bytes read_all(ndn::ChunkTaskReader& reader, std::optional<vesk_base::ZarvyError>& failed) {
  vesk_base::Bytes out;
  std::array<uint8_t, 65536> buf{};
  for (;;) {
    std::mutex mu;
    std::optional<vesk_base::ZarvyResult<size_t>> got;
    reader.read(buf, [&](vesk_base::ZarvyResult<size_t> r) {
      std::lock_guard l(mu);
      got = std::move(r);
    });
    const bool done = vesk_base::testing::eventually([&] {
      std::lock_guard l(mu);
      return got.has_value();
    }, std::chrono::seconds(120));
    if (!done) {
      failed = vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::Timeout, "no answer");
      return out;
    }
    std::lock_guard l(mu);
    if (!*got) {
      failed = got->error();
      return out;
    }
    // Zero bytes marks the end; a short read doesn't, and only the bytes reported are appended.
    if (**got == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**got));
  }
}

}  // namespace vesk_wuq::testing
