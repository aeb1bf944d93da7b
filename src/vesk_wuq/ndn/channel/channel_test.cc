#include "vesk_wuq/ndn/channel/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "vesk_base/testing/manual_clock.h"
#include "vesk_base/testing/resident.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/testing/ndn_pair.h"

namespace vesk_wuq::ndn {
namespace {

using namespace std::chrono_literals;
using vesk_base::testing::ManualClock;
using vesk_wuq::testing::ChannelPair;
using vesk_wuq::testing::PairKnobs;

constexpr int A = 0;
constexpr int B = 1;

// A download on A of a chunk B may hold, through A's channel to B.
struct Download {
  ChunkCache cache;
  std::shared_ptr<DownloadSession> session;
};

Download start_download(ChannelPair& pair, const ChunkId& chunk, bool start = true) {
  ChunkCache cache = pair.cache(A, chunk);
  DownloadSource source{pair.channel[A]->remote(), nullptr, *ChunkCodecDesc::stream().fill_values(chunk)};
  auto session = pair.channel[A]->download(chunk, source, cache.stream(), std::string("test"), std::nullopt);
  EXPECT_TRUE(session);
  if (start) (*session)->start();
  return {cache, *session};
}

// An upload from B of a chunk B stores, with nobody downloading it on A.
std::shared_ptr<UploadSession> start_upload(ChannelPair& pair, size_t len, uint64_t seed, TempSeq session_id) {
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(len, seed);
  pair.store(B, chunk, bytes);
  ChunkCache served = pair.cache(B, chunk);
  auto encoder = served.create_encoder(*ChunkCodecDesc::stream().fill_values(chunk));
  EXPECT_TRUE(encoder);
  const ChunkCodecDesc desc = encoder.value()->desc();
  auto upload = pair.channel[B]->upload(session_id, chunk, desc, std::move(*encoder));
  EXPECT_TRUE(upload);
  return upload ? *upload : nullptr;
}

Bytes read_all(const ChunkStreamCache& cache, uint32_t len) {
  Bytes out(len);
  for (uint32_t i = 0; i < piece_count(len); ++i) {
    const auto b = piece_bytes(len, i, kPieceSize);
    auto n = cache.sync_try_read(PieceDesc::range(i, kPieceSize), 0, MutByteSpan(out.data() + b.offset, b.len));
    EXPECT_TRUE(n && *n == b.len) << "piece " << i;
  }
  return out;
}

TEST(ChannelEstimate, TwentyOneBytesBigEndianBehindTheHashArea) {
  const auto bytes = ChannelEstimate{0x01020304, 0x1122334455667788}.encode();
  const std::array<uint8_t, 21> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0x62, 1, 2, 3, 4,
                                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(bytes, expected);
  auto back = ChannelEstimate::decode(ByteSpan(bytes).subspan(9));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 0x01020304u);
  EXPECT_EQ(back->received, 0x1122334455667788u);
  EXPECT_FALSE(ChannelEstimate::decode(ByteSpan(bytes).subspan(10)));
}

TEST(UdpDownloadState, DeadlinesFollowTheGapsBetweenEvents) {
  ManualClock clock;
  NdnChannelConfig config;  // block 2 s, min RTO 0.2 s
  UdpDownloadState s(config, clock);
  EXPECT_FALSE(s.on_time_escape(100'000'000));  // no event, no deadline
  s.on_piece_data_at(1'000'000);
  EXPECT_EQ(s.deadline(), 3'000'000u);            // first piece: block interval
  s.on_piece_data_at(1'050'000);
  EXPECT_EQ(s.deadline(), 1'250'000u);            // 50 ms gap clamped up to the min RTO
  s.on_piece_data_at(1'550'000);
  EXPECT_EQ(s.deadline(), 2'050'000u);            // 500 ms gap
  s.on_piece_data_at(5'000'000);
  EXPECT_EQ(s.deadline(), 7'000'000u);            // long gap clamped down to the block interval
  EXPECT_FALSE(s.on_time_escape(7'000'000));      // not before now
  EXPECT_TRUE(s.on_time_escape(7'000'001));
  EXPECT_EQ(s.deadline(), 9'000'000u);             // then twice the wait, at most the block interval
  EXPECT_TRUE(s.on_time_escape(9'000'001));
  EXPECT_EQ(s.deadline(), 11'000'000u);
  s.on_piece_data_at(20'000'000);
  s.on_piece_data_at(20'300'000);
  EXPECT_EQ(s.deadline(), 20'600'000u);
  EXPECT_TRUE(s.on_time_escape(20'600'001));
  EXPECT_EQ(s.deadline(), 21'200'000u);            // 2 x 0.3 s
  EXPECT_TRUE(s.on_time_escape(21'200'001));
  EXPECT_EQ(s.deadline(), 23'000'000u);            // 2 x 0.9 s
  EXPECT_TRUE(s.on_time_escape(23'000'001));
  EXPECT_EQ(s.deadline(), 25'000'000u);            // capped
  s.on_resp_interest_at(24'000'000);
  EXPECT_EQ(s.deadline(), 26'000'000u);            // after a piece: block interval
  s.on_resp_interest_at(24'300'000);
  EXPECT_EQ(s.deadline(), 24'600'000u);            // after an answer: the gap
}

// Interests of a session whose source never answers, as times after start.
std::vector<double> interest_times(ChannelPair& pair, const std::shared_ptr<DownloadSession>& session,
                                   uint64_t start, std::chrono::seconds span,
                                   const std::function<void(double)>& at = nullptr) {
  std::vector<double> times{0};
  uint32_t seen = session->interests_sent();
  const auto tick = 10ms;
  for (auto t = 0ms; t < span; t += tick) {
    pair.clock().advance(tick);
    const double since = static_cast<double>(pair.now() - start) / 1e6;
    if (at) at(since);
    pair.channel[A]->on_time_escape(pair.now());
    pair.pump();
    if (session->interests_sent() != seen) {
      seen = session->interests_sent();
      times.push_back(since);
    }
  }
  return times;
}

TEST(DownloadSession, InterestsDoubleTheirWaitThenGiveTheSourceUpWithTimeout) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  pair.drop_commands = true;
  const ChunkId chunk = vesk_wuq::testing::chunk_of_len(5000);
  const uint64_t start = pair.now();
  auto d = start_download(pair, chunk);
  auto times = interest_times(pair, d.session, start, 40s);
  const std::vector<double> expected = {0, 0.5, 1.5, 3.5, 7.5, 15.5};
  ASSERT_EQ(times.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(times[i], expected[i], 0.08) << i;
  auto state = d.session->state();
  ASSERT_EQ(state.kind, DownloadSessionState::Kind::Canceled);
  EXPECT_EQ(state.error->code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(pair.channel[A]->download_session_count(), 0u);
}

TEST(DownloadSession, WouldBlockMovesTheNextInterestToTheBlockInterval) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  pair.drop_commands = true;
  const ChunkId chunk = vesk_wuq::testing::chunk_of_len(5000);
  const uint64_t start = pair.now();
  auto d = start_download(pair, chunk);
  d.session->start();  // a second start sends nothing
  bool answered = false;
  auto times = interest_times(pair, d.session, start, 7s, [&](double since) {
    if (!answered && since >= 0.2) {
      answered = true;
      d.session->on_resp_interest(RespInterest{d.session->session_id(), chunk, ZarvyErrorCode::WouldBlock,
                                               std::nullopt, std::nullopt, std::nullopt});
    }
  });
  ASSERT_EQ(times.size(), 3u);
  EXPECT_NEAR(times[1], 2.2, 0.05);
  EXPECT_NEAR(times[2] - times[1], 4.4, 0.05);
}

struct TransferCase {
  uint32_t len;
  bool udp;
  double loss;
  double duplicate;
  double reorder;
};

// A's download of a chunk B stores, run to its end.
Download finished_download(ChannelPair& pair, const ChunkId& chunk, const Bytes& bytes) {
  pair.store(B, chunk, bytes);
  auto d = start_download(pair, chunk);
  EXPECT_TRUE(pair.run_until([&] { return d.session->state().kind == DownloadSessionState::Kind::Finished; }, 5s));
  return d;
}

// Piece 0 of a one-piece chunk, as a raw frame for the session.
Bytes piece_frame(TempSeq session_id, const ChunkId& chunk, const Bytes& bytes) {
  std::array<uint8_t, kCommandBufferLen> buf{};
  auto rest = PieceData::encode_header(buf, session_id, chunk, PieceDesc::range(0, kPieceSize));
  EXPECT_TRUE(rest);
  if (!rest) return {};
  std::copy(bytes.begin(), bytes.end(), rest->begin());
  return Bytes(buf.begin(), buf.begin() + 48 + bytes.size());
}

// A source that stops mid-chunk while its tunnel lives on (killed, or started again without the
// session): the download gives it up with Timeout once no new piece came for the piece
// time-out, also while an old piece keeps coming.
TEST(DownloadSession, ASourceThatStopsMidChunkIsGivenUpAfterThePieceTimeout) {
  const auto limit = NdnChannelConfig{}.piece_timeout;
  for (const bool repeats : {false, true}) {
    SCOPED_TRACE(repeats ? "an old piece repeated" : "silent");
    ManualClock clock;
    ChannelPair pair(clock, {});
    auto [chunk, bytes] = vesk_wuq::testing::random_chunk(4 << 20, 21);
    pair.store(B, chunk, bytes);
    auto d = start_download(pair, chunk);
    ASSERT_TRUE(pair.pump_until([&] { return d.cache.stream().len() > 0; }));
    ASSERT_FALSE(d.cache.stream().is_complete());
    // Nothing of B reaches A from here on.
    pair.tunnel[B]->set_state(TunnelState::dead());
    pair.drop_commands = true;
    pair.discard_raw();
    const Bytes old_piece =
        piece_frame(d.session->session_id(), chunk, Bytes(bytes.begin(), bytes.begin() + 1416));
    auto run = [&](std::chrono::steady_clock::duration span) {
      for (std::chrono::steady_clock::duration t{}; t < span; t += 1s) {
        if (repeats) {
          ASSERT_TRUE(pair.channel[A]->on_raw_data(old_piece, pair.tunnel[A]->handle()));
        }
        pair.run_for(1s);
      }
    };
    run(limit - 1s);
    EXPECT_EQ(d.session->state().kind, DownloadSessionState::Kind::Downloading);
    run(2s);
    auto state = d.session->state();
    ASSERT_EQ(state.kind, DownloadSessionState::Kind::Canceled);
    EXPECT_EQ(state.error->code(), ZarvyErrorCode::Timeout);
    EXPECT_EQ(state.error->msg(), "source stopped sending pieces");
  }
}

// A source that names a chunk of 4 GiB - 1 and sends a few of its pieces, at the front and
// strewn over the rest of it, one every 8 MiB: the memory the download holds follows those
// pieces, not the chunk's length (nor a huge page per piece).
TEST(DownloadSession, MemoryFollowsThePiecesThatCameNotTheChunksLength) {
  ManualClock clock;
  PairKnobs knobs;
  knobs.raw_cache_limit = 8ull << 30;  // the chunk is taken, as a device with room would
  ChannelPair pair(clock, knobs);
  const uint32_t len = UINT32_MAX;
  const ChunkId chunk = vesk_wuq::testing::chunk_of_len(len);
  const size_t before = vesk_base::testing::resident_kib();
  vesk_base::testing::reset_peak_resident();
  auto d = start_download(pair, chunk, false);
  const uint32_t n = piece_count(len);
  std::vector<uint32_t> indices = {0, 1, 2, 3, 4, 5};
  for (uint32_t i = (8u << 20) / kPieceSize; i < n; i += (8u << 20) / kPieceSize) indices.push_back(i);
  indices.push_back(n - 1);
  std::vector<Bytes> frames;
  uint64_t sent = 0;
  for (const uint32_t i : indices) {
    std::array<uint8_t, kCommandBufferLen> buf{};
    const PieceDesc at = PieceDesc::range(i, kPieceSize);
    auto rest = PieceData::encode_header(buf, d.session->session_id(), chunk, at);
    ASSERT_TRUE(rest);
    const size_t size = piece_bytes(len, i, kPieceSize).len;
    sent += size;
    std::fill_n(rest->begin(), size, uint8_t{0x5a});
    frames.emplace_back(buf.begin(), buf.begin() + 48 + static_cast<ptrdiff_t>(size));
  }
  std::vector<ByteSpan> run(frames.begin(), frames.end());
  pair.channel[A]->on_raw_run(run, pair.tunnel[A]->handle());
  pair.run_for(100ms);
  ASSERT_EQ(d.session->state().kind, DownloadSessionState::Kind::Downloading);
  EXPECT_EQ(d.cache.stream().len(), sent);
  // What would fault the memory in ahead of the pieces runs on threads of its own: given time.
  std::this_thread::sleep_for(1s);
  const size_t peak = vesk_base::testing::peak_resident_kib();
  EXPECT_LT(peak - std::min(peak, before), 64u * 1024) << "KiB";
}

// The downloader's reports of what it lacks are its source's only sign of it once the source
// has sent its pass: with a few of them lost in a row, the next one still comes before the
// source takes the silence as the downloader gone, and the download finishes.
TEST(DownloadSession, LostReportsOfWhatIsMissingDoNotLetTheSourceTimeOut) {
  ManualClock clock;
  NdnChannelConfig config;
  config.linger_time = 5s;  // the source's patience, as short as the stack tests make it
  PairKnobs knobs;
  knobs.loss = 0.3;  // holes in the first pass
  ChannelPair pair(clock, knobs, config);
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(1416 * 40 + 1, 5);
  pair.store(B, chunk, bytes);
  // Every report is lost until 2 s after the last piece of the pass (the pass leaves holes).
  pair.drop_controls = true;
  auto d = start_download(pair, chunk);
  size_t seen = 0;
  uint64_t last_piece = pair.now();
  while (pair.now() - last_piece < 2'000'000) {
    pair.run_for(10ms);
    if (pair.raw_received[A].size() != seen) {
      seen = pair.raw_received[A].size();
      last_piece = pair.now();
    }
  }
  ASSERT_GT(d.cache.stream().len(), 0u);
  ASSERT_FALSE(d.cache.stream().is_complete());
  pair.drop_controls = false;
  ASSERT_TRUE(pair.run_until([&] { return d.session->state().kind != DownloadSessionState::Kind::Downloading; }, 60s));
  const auto state = d.session->state();
  ASSERT_EQ(state.kind, DownloadSessionState::Kind::Finished) << (state.error ? state.error->to_string() : "");
  EXPECT_EQ(read_all(d.cache.stream(), 1416 * 40 + 1), bytes);
}

class Transfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, BytesArriveWholeAndBothSessionsEnd) {
  const auto& c = GetParam();
  ManualClock clock;
  ChannelPair pair(clock, PairKnobs{c.udp, c.loss, c.duplicate, c.reorder, 1000, c.len + 1u});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(c.len, c.len);
  pair.store(B, chunk, bytes);
  auto d = start_download(pair, chunk);
  ASSERT_TRUE(pair.run_until(
      [&] {
        return d.session->state().kind != DownloadSessionState::Kind::Downloading && !pair.uploads[B].empty() &&
               pair.uploads[B][0]->ended();
      },
      120s));
  ASSERT_EQ(d.session->state().kind, DownloadSessionState::Kind::Finished);
  EXPECT_TRUE(d.cache.stream().is_complete());
  EXPECT_EQ(read_all(d.cache.stream(), c.len), bytes);
  ASSERT_EQ(pair.uploads[B].size(), 1u);
  EXPECT_EQ(pair.uploads[B][0]->state().kind, NdnTaskState::Kind::Finished);
  if (c.loss == 0 && c.duplicate == 0) {
    EXPECT_EQ(pair.uploads[B][0]->transfered(), c.len + 48ull * piece_count(c.len));
  } else if (pair.pieces_dropped > 0) {
    EXPECT_GT(pair.uploads[B][0]->transfered(), c.len + 48ull * piece_count(c.len));  // lost pieces went again
  }
  pair.run_for(100ms);
  EXPECT_EQ(pair.channel[B]->upload_session_count(), 0u);
  EXPECT_EQ(pair.channel[A]->download_session_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    SizesTunnelsAndLoss, Transfer,
    ::testing::Values(TransferCase{1, true, 0, 0, 0}, TransferCase{1416, true, 0, 0, 0},
                      TransferCase{1417, true, 0, 0, 0}, TransferCase{1416 * 40 + 1, true, 0, 0, 0},
                      TransferCase{1 << 20, true, 0, 0, 0}, TransferCase{1 << 20, true, 8.0 / 256, 0, 0},
                      TransferCase{1416 * 40 + 1, true, 8.0 / 256, 0.05, 0.05},
                      TransferCase{1416 * 40 + 1, true, 0.5, 0, 0}, TransferCase{1, false, 0, 0, 0},
                      TransferCase{1417, false, 0, 0, 0}, TransferCase{1 << 20, false, 0, 0, 0}));

TEST(Transfer, OverTcpTheQueueIsRefilledAsItDrainsNotOnlyOnTicks) {
  // The clock never moves and no tick runs: the queue is filled when the upload begins and
  // when the served chunk has loaded, and every piece after that queueful goes because the
  // queue asked for more as it drained.
  ManualClock clock;
  PairKnobs knobs;
  knobs.udp = false;
  knobs.tcp_queue = 64;
  ChannelPair pair(clock, knobs);
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(4 << 20, 12);
  pair.store(B, chunk, bytes);
  auto d = start_download(pair, chunk);
  pair.pump();
  ASSERT_EQ(d.session->state().kind, DownloadSessionState::Kind::Finished);
  EXPECT_EQ(read_all(d.cache.stream(), 4 << 20), bytes);
  EXPECT_GE(pair.drain_calls, piece_count(4 << 20) / 32 - 2);
  ASSERT_EQ(pair.uploads[B].size(), 1u);
  EXPECT_TRUE(pair.uploads[B][0]->ended());
}

TEST(Transfer, OverUdpACleanLinkRefillsTheWindowOnEachAnswerNotOnTicks) {
  // The clock never moves and no tick runs: the first pass leaves as the upload begins, and
  // each after it as the answer to the one before frees the window, growing with it.
  ManualClock clock;
  ChannelPair pair(clock, PairKnobs{});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(4 << 20, 13);
  pair.store(B, chunk, bytes);
  auto d = start_download(pair, chunk);
  pair.pump();
  ASSERT_EQ(d.session->state().kind, DownloadSessionState::Kind::Finished);
  EXPECT_EQ(read_all(d.cache.stream(), 4 << 20), bytes);
  ASSERT_EQ(pair.uploads[B].size(), 1u);
  EXPECT_EQ(pair.uploads[B][0]->state().kind, NdnTaskState::Kind::Finished);
  // Sent once each: no pass waited long enough to be taken for lost.
  EXPECT_EQ(pair.uploads[B][0]->transfered(), (4u << 20) + 48ull * piece_count(4 << 20));
  const auto answers = std::count(pair.raw_received[B].begin(), pair.raw_received[B].end(), kChannelEstimateCode);
  EXPECT_GT(answers, 10);
}

TEST(Transfer, ASourceWithoutTheChunkAnswersNotFoundAndMakesNoCache) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(3000, 9);
  auto d = start_download(pair, chunk);
  pair.run_for(100ms);
  auto state = d.session->state();
  ASSERT_EQ(state.kind, DownloadSessionState::Kind::Canceled);
  EXPECT_EQ(state.error->code(), ZarvyErrorCode::NotFound);
  EXPECT_TRUE(pair.uploads[B].empty());
}

TEST(Transfer, ADeadTunnelCancelsItsUploadsWithTimeout) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(1 << 20, 3);
  pair.store(B, chunk, bytes);
  auto d = start_download(pair, chunk);
  ASSERT_TRUE(pair.pump_until([&] { return !pair.uploads[B].empty(); }));
  ASSERT_EQ(pair.uploads[B].size(), 1u);
  ASSERT_EQ(pair.channel[B]->upload_session_count(), 1u);
  pair.tunnel[B]->set_state(TunnelState::dead());
  pair.run_for(20ms);
  auto state = pair.uploads[B][0]->state();
  ASSERT_EQ(state.kind, NdnTaskState::Kind::Error);
  EXPECT_EQ(state.error->code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(state.error->msg(), "tunnel's dead");
  EXPECT_EQ(pair.channel[B]->upload_session_count(), 0u);
}

TEST(Transfer, AnUploadThatHearsNothingAfterItsLastPieceEndsAfterTheLinger) {
  // As when the downloader's Finish is lost: all is sent, and nobody speaks again.
  ManualClock clock;
  ChannelPair pair(clock, {});
  auto upload = start_upload(pair, 3000, 8, TempSeq(5));
  ASSERT_TRUE(upload);
  pair.run_for(59s, 100ms);
  EXPECT_EQ(upload->state().kind, NdnTaskState::Kind::Running);
  pair.run_for(2s, 100ms);
  auto state = upload->state();
  ASSERT_EQ(state.kind, NdnTaskState::Kind::Error);
  EXPECT_EQ(state.error->code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(pair.channel[B]->upload_session_count(), 0u);
}

TEST(Transfer, LateTrafficMeetsClosedSessionsOnlyWithinTwiceTheLinger) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(3000, 4);
  pair.store(B, chunk, bytes);
  auto d = start_download(pair, chunk);
  ASSERT_TRUE(pair.run_until([&] { return d.session->state().kind == DownloadSessionState::Kind::Finished; }, 5s));
  const RespInterest late{d.session->session_id(), chunk, ZarvyErrorCode::WouldBlock, std::nullopt, std::nullopt,
                          std::nullopt};
  std::array<uint8_t, kCommandBufferLen> buf{};
  std::optional<TempSeq> seq;
  auto rest = late.raw_encode_with_context(buf, seq);
  ASSERT_TRUE(rest);
  DatagramOptions options;
  options.sequence = seq;
  Datagram dg{options, Bytes(buf.begin(), buf.end() - static_cast<ptrdiff_t>(rest->size())),
              {pair.channel[B]->remote(), 1}};
  pair.run_for(100s, 1s);
  EXPECT_TRUE(pair.channel[A]->on_datagram(dg));
  pair.run_for(21s, 1s);
  auto gone = pair.channel[A]->on_datagram(dg);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), ZarvyErrorCode::NotFound);
}

TEST(Transfer, PiecesAfterTheEndEarnOneFinishPerResendInterval) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(1416, 5);
  auto d = finished_download(pair, chunk, bytes);
  pair.run_for(100ms);
  pair.raw_received[B].clear();
  // Ten copies of a late piece.
  const Bytes piece = piece_frame(d.session->session_id(), chunk, bytes);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pair.channel[A]->on_raw_data(piece, pair.tunnel[A]->handle()));
  pair.run_for(1s);
  const auto controls = std::count(pair.raw_received[B].begin(), pair.raw_received[B].end(),
                                   static_cast<uint8_t>(ChannelCmdCode::PieceControl));
  EXPECT_EQ(controls, 1);
}

// After a transfer the tunnel and the closed sessions stay, and need no tick every 10 ms; a late
// piece that earns a final word asks for one, and the channel goes idle again once it is said.
TEST(Channel, OnlyWhatIsDueKeepsAChannelTickingAfterATransfer) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(1416, 7);
  auto d = finished_download(pair, chunk, bytes);
  pair.run_for(100ms);
  EXPECT_TRUE(pair.channel[A]->on_time_escape(pair.now()));
  EXPECT_TRUE(pair.channel[B]->on_time_escape(pair.now()));
  int asked = 0;
  pair.channel[A]->set_on_busy([&] { ++asked; });
  ASSERT_TRUE(pair.channel[A]->on_raw_data(piece_frame(d.session->session_id(), chunk, bytes),
                                           pair.tunnel[A]->handle()));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(pair.channel[A]->on_time_escape(pair.now()));
  pair.raw_received[B].clear();
  clock.advance(600ms);
  EXPECT_TRUE(pair.channel[A]->on_time_escape(pair.now()));
  pair.pump();
  EXPECT_EQ(std::count(pair.raw_received[B].begin(), pair.raw_received[B].end(),
                       static_cast<uint8_t>(ChannelCmdCode::PieceControl)),
            1);
}

// Received bytes are counted apart from the speed pass: every piece's bytes reach the next
// pass that moves time on, also those of a pass at the same instant, which keeps its speed.
TEST(Channel, EveryReceivedPieceCountsInTheNextDownloadSpeed) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(1416, 6);
  auto d = finished_download(pair, chunk, bytes);
  const uint64_t t0 = zarvy_now(clock) + 10'000'000;
  const uint32_t before = pair.channel[A]->calc_speed(t0).first;
  const Bytes piece = piece_frame(d.session->session_id(), chunk, bytes);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pair.channel[A]->on_raw_data(piece, pair.tunnel[A]->handle()));
  EXPECT_EQ(pair.channel[A]->calc_speed(t0).first, before);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pair.channel[A]->on_raw_data(piece, pair.tunnel[A]->handle()));
  EXPECT_EQ(pair.channel[A]->calc_speed(t0 + 2'000'000).first, 20u * 1416 / 2);
  EXPECT_EQ(pair.channel[A]->calc_speed(t0 + 3'000'000).first, 0u);
}

// The frames of one receive go in together: the pieces of the session among hostile frames
// (junk, an empty frame, an estimate, a piece of a session nobody runs, a piece twice) are
// stored and the rest dropped, as one by one.
TEST(Channel, ARunOfFramesTakesEachAsItsOwn) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  const size_t len = 2 * kPieceSize + 100;
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(len, 9);
  auto d = start_download(pair, chunk, false);
  auto piece = [&](TempSeq session, uint32_t i) {
    std::array<uint8_t, kCommandBufferLen> buf{};
    auto rest = PieceData::encode_header(buf, session, chunk, PieceDesc::range(i, kPieceSize));
    EXPECT_TRUE(rest);
    const size_t n = std::min<size_t>(kPieceSize, len - size_t{i} * kPieceSize);
    std::copy_n(bytes.begin() + size_t{i} * kPieceSize, n, rest->begin());
    return Bytes(buf.begin(), buf.begin() + 48 + n);
  };
  const TempSeq id = d.session->session_id();
  const auto estimate = ChannelEstimate{12345, 1}.encode();
  const Bytes frames[] = {piece(id, 0),
                          Bytes{0x63, 1, 2},
                          piece(TempSeq(id.value + 1), 1),
                          piece(id, 1),
                          piece(id, 1),
                          Bytes{},
                          Bytes(estimate.begin() + 8, estimate.end()),
                          piece(id, 2)};
  std::vector<ByteSpan> run(std::begin(frames), std::end(frames));
  pair.channel[A]->on_raw_run(run, pair.tunnel[A]->handle());
  EXPECT_EQ(d.session->state().kind, DownloadSessionState::Kind::Finished);
  EXPECT_EQ(read_all(d.cache.stream(), len), bytes);
}

TEST(Channel, HostileRawDataIsRefusedOrDroppedWithoutEffect) {
  ManualClock clock;
  ChannelPair pair(clock, {});
  auto raw = pair.tunnel[A]->handle();
  // An estimate for a sequence never sent, pieces of unknown sessions, junk codes.
  const auto estimate = ChannelEstimate{12345, 1}.encode();
  EXPECT_TRUE(pair.channel[A]->on_raw_data(ByteSpan(estimate).subspan(8), raw));
  EXPECT_FALSE(pair.channel[A]->on_raw_data(ByteSpan(estimate).subspan(8, 5), raw));
  const ChunkId chunk = vesk_wuq::testing::chunk_of_len(3000);
  std::array<uint8_t, kCommandBufferLen> buf{};
  auto rest = PieceData::encode_header(buf, TempSeq(77), chunk, PieceDesc::range(0, kPieceSize));
  ASSERT_TRUE(rest);
  EXPECT_TRUE(pair.channel[A]->on_raw_data(ByteSpan(buf.data(), 48 + 1416), raw));
  const uint8_t junk[] = {0x63, 1, 2};
  EXPECT_FALSE(pair.channel[A]->on_raw_data(junk, raw));
  EXPECT_FALSE(pair.channel[A]->on_raw_data(ByteSpan(), raw));
  const uint8_t control[] = {0x61, 0, 0};
  EXPECT_FALSE(pair.channel[A]->on_raw_data(control, raw));
  const DatagramSource from{pair.channel[B]->remote(), 1};
  Datagram bad{DatagramOptions{}, Bytes{0x07, 1}, from};
  EXPECT_EQ(pair.channel[A]->on_datagram(bad).error().code(), ZarvyErrorCode::InvalidParam);
  Datagram no_seq{DatagramOptions{}, Bytes{0x00, 1, 2}, from};
  EXPECT_FALSE(pair.channel[A]->on_datagram(no_seq));
  pair.run_for(50ms);
  EXPECT_EQ(pair.channel[A]->download_session_count(), 0u);
  EXPECT_EQ(pair.channel[A]->upload_session_count(), 0u);
}

// B uploads a chunk to A while nothing reaches B from A: its passes time out tick after tick.
TEST(UdpChannelTunnel, TimeoutTicksShrinkThenBackOffThenBreakTheTunnel) {
  for (const bool answer_midway : {false, true}) {
    SCOPED_TRACE(answer_midway);
    ManualClock clock;
    ChannelPair pair(clock, {});
    auto upload = start_upload(pair, 4 << 20, 6, TempSeq(9));
    ASSERT_TRUE(upload);
    auto ct = pair.channel[B]->tunnel_of(pair.tunnel[B]->handle());
    ASSERT_TRUE(ct);
    auto* udp = dynamic_cast<UdpChannelTunnel*>(ct->get());
    ASSERT_NE(udp, nullptr);

    auto tick = [&] {
      clock.advance(100s);  // past any RTO: every outstanding pass times out
      auto r = udp->on_time_escape(pair.now());
      pair.discard_raw();
      return r;
    };
    pair.discard_raw();
    ASSERT_EQ(udp->stub_count(), 1u);  // the first pass left as the upload began
    std::vector<bool> rto_changed;
    ZarvyResult<void> last;
    for (int k = 1; k <= 11; ++k) {
      if (answer_midway && k == 6) {
        // An answer for the newest pass starts the count again.
        const auto est = ChannelEstimate{udp->newest_sequence_for_test(), 1}.encode();
        ASSERT_TRUE(udp->on_resp_estimate(*ChannelEstimate::decode(ByteSpan(est).subspan(9))));
      }
      const auto before = udp->rto();
      last = tick();
      if (!last) break;
      rto_changed.push_back(udp->rto() != before);
    }
    if (!answer_midway) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().code(), ZarvyErrorCode::Timeout);
      EXPECT_EQ(last.error().msg(), "udp outcome break");
      EXPECT_TRUE(pair.tunnel[B]->state().is_dead());
      EXPECT_EQ(udp->stub_count(), 0u);
      // Ticks 1-3 are losses, 4 backs the RTO off, 5-7 losses, 8 backs off, 9-10 losses.
      EXPECT_EQ(rto_changed, (std::vector<bool>{false, false, false, true, false, false, false, true, false,
                                                false}));
    } else {
      EXPECT_TRUE(last);
      EXPECT_TRUE(pair.tunnel[B]->state().is_active());
    }
  }
}

}  // namespace
}  // namespace vesk_wuq::ndn
