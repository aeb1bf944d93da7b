// links: vesk_wuq vesk_wuq_testing vesk_base_testing
// Two channels over the fake tunnel pair, one download and one upload running between them,
// and hostile traffic thrown at the downloading side: command datagrams of port 1 (any code,
// sequence, chunk, codec description or session id) and raw data (any code, estimate, session
// id, piece index or length). Every input is refused or handled; afterwards the transfer still
// ends, and whatever it delivered is the chunk's own bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk_base/base/log.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/testing/ndn_pair.h"
#include "wuq_fuzz_common.h"

using namespace vesk_wuq::ndn;
using vesk_base::ByteSpan;
using vesk_base::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  vesk_base::testing::ManualClock clock;
  vesk_wuq::testing::ChannelPair pair(clock, {});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(5000, 1);
  pair.store(1, chunk, bytes);
  ChunkCache cache = pair.cache(0, chunk);
  DownloadSource source{pair.channel[0]->remote(), nullptr, *ChunkCodecDesc::stream().fill_values(chunk)};
  auto session = pair.channel[0]->download(chunk, source, cache.stream(), std::nullopt, std::nullopt);
  if (!session) __builtin_trap();
  (*session)->start();
  const uint32_t live = (*session)->session_id().value;

  wuq_fuzz::InputReader in{data, size};
  // Raw frames marked to go together reach the channel as one receive's run.
  std::vector<Bytes> run;
  auto hand_on_run = [&] {
    std::vector<vesk_base::ByteSpan> frames(run.begin(), run.end());
    pair.channel[0]->on_raw_run(frames, pair.tunnel[0]->handle());
    run.clear();
  };
  while (in.n > 0) {
    const uint8_t how = in.byte();
    const size_t len = in.byte();
    Bytes body = in.take(len);
    // Now and then aim at the running session: its id goes where commands carry one.
    if ((how & 0x40) && body.size() >= 9) {
      for (int i = 0; i < 4; ++i) body[5 + i] = static_cast<uint8_t>(live >> (24 - 8 * i));
    }
    if (!(how & 0x80) && (how & 0x08)) {
      run.push_back(std::move(body));
      if (run.size() == 80) hand_on_run();
      continue;
    }
    if (!run.empty()) hand_on_run();
    if (how & 0x80) {
      vesk_wuq::DatagramOptions options;
      if (how & 0x20) options.sequence = vesk_wuq::TempSeq((how & 0x40) ? live : len);
      vesk_wuq::Datagram d{options, std::move(body), {pair.channel[1]->remote(), 1}};
      (void)pair.channel[0]->on_datagram(d);
    } else {
      (void)pair.channel[0]->on_raw_data(body, pair.tunnel[0]->handle());
    }
    if (how & 0x10) pair.run_for(std::chrono::milliseconds(30));
  }
  if (!run.empty()) hand_on_run();
  pair.run_for(std::chrono::seconds(40), std::chrono::milliseconds(50));
  const auto state = (*session)->state();
  if (state.kind == DownloadSessionState::Kind::Downloading) __builtin_trap();  // a hang
  if (state.kind == DownloadSessionState::Kind::Finished) {
    for (uint32_t i = 0; i < piece_count(5000); ++i) {
      const auto b = piece_bytes(5000, i, kPieceSize);
      Bytes got(b.len);
      auto n = cache.stream().sync_try_read(PieceDesc::range(i, kPieceSize), 0, got);
      if (!n || *n != b.len || !std::equal(got.begin(), got.end(), bytes.begin() + b.offset)) __builtin_trap();
    }
  }
  return 0;
}
