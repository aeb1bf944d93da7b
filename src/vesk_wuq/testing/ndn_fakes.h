// Test doubles for named-data transfer: chunk ids of a chosen length, chunk bytes, a raw tunnel
// that records what is sent over it, and a reader of a whole download.
//
//   ChunkId c = vesk_wuq::testing::chunk_of_len(1416);          // bytes 5.. fixed, not a hash
//   auto [id, data] = vesk_wuq::testing::random_chunk(3000, 7); // a real id over random bytes
//   RecordingRawTunnel tunnel(8);
//   VESK_TRY(split_send(control, tunnel));                       // tunnel.sent: one per package
//   Bytes got = read_all(*reader, failed);                       // failed: set on error
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vesk_wuq/ndn/channel/protocol/v0.h"
#include "vesk_wuq/ndn/chunk/chunk_task.h"

namespace vesk_wuq::testing {

// 0x5C, the length low byte first, then bytes 5, 6, 7, ... in place of the hash.
vesk_base::ChunkId chunk_of_len(uint32_t len);

// `len` bytes from a seeded generator and their real chunk id.
std::pair<vesk_base::ChunkId, vesk_base::Bytes> random_chunk(size_t len, uint64_t seed);

// Keeps every package sent, without the raw-data header; fails from package `fail_at` on.
class RecordingRawTunnel : public ndn::RawDataTunnel {
 public:
  explicit RecordingRawTunnel(size_t header_len, size_t fail_at = SIZE_MAX)
      : header_len_(header_len), fail_at_(fail_at) {}
  size_t raw_data_header_len() const override { return header_len_; }
  vesk_base::ZarvyResult<void> send_raw_data(vesk_base::MutByteSpan data) override;

  std::vector<vesk_base::Bytes> sent;

 private:
  size_t header_len_;
  size_t fail_at_;
};

// Every byte of a download, read 64 KiB at a time up to its end; on an error, or an answer that
// takes over two minutes, `failed` holds it and what came before is returned.
vesk_base::Bytes read_all(ndn::ChunkTaskReader& reader, std::optional<vesk_base::ZarvyError>& failed);

}  // namespace vesk_wuq::testing
