/*
 * Tests the service first alone on a manual clock, then with a route that logs each send, and last
 * as pairs of nodes over real UDP and TCP tunnels on the loopback addresses. The manual clock
 * makes tick and resend times exact, since time moves only when a test advances it. The pairs run
 * on real timers, so their tests poll with eventually() for what a later tick brings about. Their
 * data takes one path: random chunks go into node `a`'s store, `b` adds download tasks, and the
 * bytes read are compared with the originals.
 */
#include "vesk_wuq/ndn/stack.h"

#include <gtest/gtest.h>

#include <deque>

#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_wuq/testing/ndn_fakes.h"
#include "vesk_wuq/testing/lone_stack.h"
#include "vesk_wuq/testing/ndn_node.h"
#include "vesk_wuq/utils/ndn/download.h"

namespace vesk_wuq::ndn {
namespace {

using namespace std::chrono_literals;
using vesk_base::testing::eventually;
using vesk_base::testing::ManualClock;
using vesk_wuq::testing::NdnNode;
using vesk_wuq::testing::read_all;

// Refuses each datagram, so a service can be ticked with no peer and no socket.
class NoRoute final : public DatagramRoute {
 public:
  ZarvyResult<void> send_datagram(const protocol::Datagram&, const DeviceId&, bool) override {
    return ZarvyError(ZarvyErrorCode::NotConnected, "pending on building tunnel");
  }
};

// The datagram manager is built on the route and the clock, so both are declared before it and
// outlive it. Posted jobs are queued and left unrun; the tests using this need none of them.
struct Alone {
  ManualClock clock;
  NoRoute route;
  std::shared_ptr<DatagramManager> datagrams = DatagramManager::create(DatagramConfig{}, route, clock);
  std::deque<std::function<void()>> jobs;
  std::shared_ptr<NdnService> open() {
    auto s = NdnService::open(NdnService::Parts{NdnConfig{}, clock,
                                                [this](std::function<void()> j) { jobs.push_back(std::move(j)); },
                                                "local", {}, *datagrams, nullptr, nullptr});
    // A non-fatal check, because a fatal one cannot return from a function with a result; callers
    // get null on failure.
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
};

TEST(NdnService, SchedulingPassRunsFirstThenOnlyStrictlyAfterThePeriod) {
  Alone a;
  auto s = a.open();
  // Any time more than one period above 0 will do: the last pass starts out as 0, so the first
  // call is already overdue.
  const uint64_t t0 = 5'000'000'000;
  s->on_time_escape(t0);
  EXPECT_EQ(s->last_schedule(), t0);  // the first tick passes: nothing scheduled yet
  s->on_time_escape(t0 + 1'000'000);
  EXPECT_EQ(s->last_schedule(), t0);  // exactly one period later: none
  s->on_time_escape(t0 + 1'000'001);
  EXPECT_EQ(s->last_schedule(), t0 + 1'000'001);
  EXPECT_EQ(s->channel_manager().on_statistic(), "ChannelCount: 0, UploadSessionCount:0, DownloadSessionCount:0");
  // The command port is the service's: a second service on the same datagrams is refused.
  auto second = NdnService::open(NdnService::Parts{NdnConfig{}, a.clock, [](std::function<void()>) {},
                                                   "local", {}, *a.datagrams, nullptr, nullptr});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), ZarvyErrorCode::AddrInUse);
}

TEST(NdnService, TheTimerTicksEveryIntervalAndStopsWithTheService) {
  Alone a;
  auto s = a.open();
  s->start();
  // Moves no time but fires what is due now, which is the tick that start() asked for.
  a.clock.advance(0ms);
  const uint64_t first = s->last_schedule();
  EXPECT_NE(first, 0u);
  // 101 steps make 1.01 s. A hundred would make exactly 1 s, and a pass needs strictly more.
  for (int i = 0; i < 101; ++i) a.clock.advance(10ms);
  EXPECT_GT(s->last_schedule(), first);  // a second pass, after a second of 10 ms ticks
  const uint64_t second = s->last_schedule();
  s->stop();
  a.clock.advance(5s);
  EXPECT_EQ(s->last_schedule(), second);
  // A service released while its timer is armed never ticks again.
  Alone other;
  auto t = other.open();
  ASSERT_TRUE(t);
  t->start();
  t.reset();
  other.clock.advance(5s);
}

// Commands leaving the service, with the time each left at; none gets through.
class TimedRoute final : public DatagramRoute {
 public:
  explicit TimedRoute(const ManualClock& clock) : clock_(clock) {}
  ZarvyResult<void> send_datagram(const protocol::Datagram&, const DeviceId&, bool) override {
    // Logged before the refusal, so the times of resends show although no command gets through.
    sent.push_back(clock_.now());
    return ZarvyError(ZarvyErrorCode::NotConnected, "pending on building tunnel");
  }
  std::vector<vesk_base::SteadyTime> sent;

 private:
  const ManualClock& clock_;
};

// Counts how often the timer fires.
struct CountingAlarms final : vesk_base::AlarmFactory {
  explicit CountingAlarms(vesk_base::AlarmFactory& i) : inner(i) {}
  std::unique_ptr<vesk_base::Alarm> create_alarm(std::function<void()> f) override {
    // The wrapper refers to this object, which therefore has to outlive the alarms it hands out;
    // the test declares it ahead of the service.
    return inner.create_alarm([this, f = std::move(f)] {
      ++fired;
      f();
    });
  }
  const vesk_base::Clock& clock() const override { return inner.clock(); }
  vesk_base::AlarmFactory& inner;
  int fired = 0;
};

TEST(NdnService, WithIdleChannelsTheTimerSleepsToEachPassAndTheFirstWorkWakesIt) {
  auto stack = std::make_shared<vesk_wuq::testing::LoneStack>();
  ManualClock& clock = stack->clock;
  auto tunnels = TunnelManager::create(stack, TunnelContainerConfig{});
  TimedRoute route(clock);
  auto datagrams = DatagramManager::create(DatagramConfig{}, route, clock);
  CountingAlarms alarms(clock);
  std::deque<std::function<void()>> jobs;
  // Runs until the queue is empty, including jobs that jobs add. Each is taken out before it runs,
  // so a job may post without disturbing the one in hand.
  auto pump = [&] {
    while (!jobs.empty()) {
      auto j = std::move(jobs.front());
      jobs.pop_front();
      j();
    }
  };
  auto opened = NdnService::open(NdnService::Parts{NdnConfig{}, alarms,
                                                   [&](std::function<void()> j) { jobs.push_back(std::move(j)); },
                                                   "local", tunnels, *datagrams, nullptr, nullptr});
  ASSERT_TRUE(opened);
  auto s = *opened;
  const auto remote = vesk_wuq::testing::secp_device(11);
  TunnelGuard guard = tunnels->create_container(remote.device.desc);
  std::vector<std::shared_ptr<Channel>> idle;
  // Channels without sessions: their number alone must not keep the timer at its 10 ms pace.
  for (uint8_t i = 0; i < 20; ++i) {
    auto c = s->channel_manager().create_channel(vesk_wuq::testing::secp_device(100 + i).device.desc);
    ASSERT_TRUE(c);
    idle.push_back(*c);
  }
  auto channel = s->channel_manager().create_channel(remote.device.desc);
  ASSERT_TRUE(channel);
  s->start();
  const uint64_t first = zarvy_now(clock);
  for (int i = 0; i < 1000; ++i) clock.advance(10ms);  // 10 s of 10 ms steps
  // One firing at the start and one about each second make ten or eleven in 10 s; ticking at the
  // interval would make about a thousand.
  EXPECT_LE(alarms.fired, 12);  // about one firing per pass, not one per 10 ms
  // The last pass may lie up to a period before the end of the 10 s, hence 9 s and not 10.
  EXPECT_GE(s->last_schedule(), first + 9'000'000);  // and the passes still run each second

  // Work begins in the middle of a sleep: the download's Interest leaves at once and its
  // resends keep their times, 0.5 s, then 1 s, then 2 s apart.
  for (int i = 0; i < 43; ++i) clock.advance(10ms);
  auto [chunk, bytes] = vesk_wuq::testing::random_chunk(3000, 3);
  ChunkCache cache = s->chunk_manager().create_cache(chunk);
  pump();
  DownloadSource source{remote.id, nullptr, *ChunkCodecDesc::stream().fill_values(chunk)};
  auto session = (*channel)->download(chunk, source, cache.stream(), std::nullopt, std::nullopt);
  ASSERT_TRUE(session);
  // From here index 0 is the download's first command.
  route.sent.clear();
  const auto t0 = clock.now();
  (*session)->start();
  // 4 s in all, enough to take in the fourth send at 3.5 s.
  for (int i = 0; i < 400; ++i) {
    clock.advance(10ms);
    pump();
  }
  ASSERT_GE(route.sent.size(), 4u);
  // The gaps added up: 0, then 0.5, 0.5 + 1, and 0.5 + 1 + 2 seconds after the start.
  const std::chrono::milliseconds expected[] = {0ms, 500ms, 1500ms, 3500ms};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(route.sent[i] - t0, expected[i]);
    // 50 ms is five ticks. A timer left asleep could be up to a second late and would fail here.
    EXPECT_LE(route.sent[i] - t0, expected[i] + 50ms);  // a tick late at each, never a sleep late
  }
}

// ---- Two stacks over real UDP tunnels on 127.0.0.x -----------------------------------------

struct RealCase {
  // The first chunk's length; downloader i fetches a chunk of `len` + i bytes.
  uint32_t len;
  // 8 is 8/256, about 3% of the packets.
  uint8_t sim_loss;  // of 256
  int downloaders;
  // Puts a node without the chunks ahead of the holder in the source list, so the task has to get
  // past it.
  bool second_source_lacks;
};

class TwoStacks : public ::testing::TestWithParam<RealCase> {};

TEST_P(TwoStacks, ChunksArriveWholeOverUdpTunnels) {
  const auto& c = GetParam();
  StackConfig config;
  // One configuration serves all three nodes, so packets are lost in both directions.
  config.interface.udp.sim_loss_rate = c.sim_loss;
  // A lost Finish leaves the upload to time out after the linger time: keep it short here.
  config.ndn.channel.linger_time = std::chrono::seconds(5);
  auto a = NdnNode::open(61, vesk_base::IpAddr::v4({127, 0, 0, 1}), config);
  auto lacking = NdnNode::open(62, vesk_base::IpAddr::v4({127, 0, 0, 1}), config);
  auto b = NdnNode::open(63, vesk_base::IpAddr::v4({127, 0, 0, 1}), config);
  ASSERT_TRUE(a && b && lacking);
  b->know(*a);
  b->know(*lacking);
  std::vector<std::pair<ChunkId, Bytes>> chunks;
  for (int i = 0; i < c.downloaders; ++i) {
    // Length and seed both vary with i, so parallel downloads fetch different chunks and a mix-up
    // between them would show.
    chunks.push_back(vesk_wuq::testing::random_chunk(c.len + static_cast<uint32_t>(i), c.len + 7u * i));
    a->store->add(chunks.back().first, std::make_shared<const Bytes>(chunks.back().second));
  }
  std::vector<vesk_base::DeviceDesc> sources;
  if (c.second_source_lacks) sources.push_back(lacking->desc());
  sources.push_back(a->desc());

  // The readers are kept with their tasks, since a reader that goes away early cancels its task.
  std::vector<std::pair<std::shared_ptr<ChunkTask>, std::unique_ptr<ChunkTaskReader>>> running;
  for (const auto& [id, bytes] : chunks) {
    auto got = download_chunk(*b->ndn, id, std::nullopt,
                              vesk_wuq::SampleDownloadContext::desc_streams("test", sources));
    ASSERT_TRUE(got);
    running.push_back(std::move(*got));
  }
  if (c.len > 0) {
    // A small chunk can be complete before the first poll sees its session, so a finished task
    // counts as well. An empty chunk is left out: it has no bytes to wait for.
    EXPECT_TRUE(eventually([&] {
      return b->ndn->channel_manager().on_statistic().find("DownloadSessionCount:0") == std::string::npos ||
             running[0].first->state().kind == NdnTaskState::Kind::Finished;
    }));
  }
  std::vector<std::thread> readers;
  // Sized before the threads start; each writes its own slot only, so no lock is needed.
  std::vector<Bytes> got(chunks.size());
  std::vector<std::optional<ZarvyError>> failed(chunks.size());
  for (size_t i = 0; i < running.size(); ++i) {
    readers.emplace_back([&, i] { got[i] = read_all(*running[i].second, failed[i]); });
  }
  // All are joined before the first fatal check: returning with a joinable thread would terminate
  // the program.
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_FALSE(failed[i]) << failed[i]->to_string();
    EXPECT_EQ(got[i].size(), chunks[i].second.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(got[i] == chunks[i].second);
    auto id = ChunkId::calculate_sync(got[i]);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, chunks[i].first);
  }
  // Dropping the readers and tasks comes first; after that both ends must get down to no sessions,
  // the uploader too.
  running.clear();
  EXPECT_TRUE(eventually([&] {
    return a->ndn->channel_manager().on_statistic().find("UploadSessionCount:0,") != std::string::npos &&
           b->ndn->channel_manager().on_statistic().find("DownloadSessionCount:0") != std::string::npos;
  }));
}

// The lengths cover nothing, one byte, exactly 1416, one more than that, 50 * 1416 + 1 = 70801,
// and 1 and 16 MiB. Loss, four parallel downloads and the lacking source are each tried apart from
// one another before the last row joins all three.
INSTANTIATE_TEST_SUITE_P(
    SizesLossDownloaders, TwoStacks,
    ::testing::Values(RealCase{0, 0, 1, false}, RealCase{1, 0, 1, false}, RealCase{1416, 0, 1, false},
                      RealCase{1417, 0, 1, false}, RealCase{1416 * 50 + 1, 0, 4, false},
                      RealCase{16 << 20, 0, 1, false}, RealCase{1416 * 50 + 1, 8, 1, false},
                      RealCase{1 << 20, 8, 4, false}, RealCase{1416 * 50 + 1, 0, 1, true},
                      RealCase{1417, 8, 4, true}));

// Reads the number right behind `key`; std::stoul stops at the comma that follows it. A key that
// is not in the line counts as 0.
size_t count_after(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  return at == std::string::npos ? 0 : std::stoul(line.substr(at + key.size()));
}

TEST(TwoStacksSurvival, CountsShowRunningTransfersAndAClosedDownloaderEndsTheUploads) {
  StackConfig config;
  config.interface.udp.sim_loss_rate = 8;
  auto a = NdnNode::open(64, vesk_base::IpAddr::v4({127, 0, 0, 1}), config);
  auto b = NdnNode::open(65, vesk_base::IpAddr::v4({127, 0, 0, 1}), config);
  ASSERT_TRUE(a && b);
  b->know(*a);
  std::vector<std::pair<std::shared_ptr<ChunkTask>, std::unique_ptr<ChunkTaskReader>>> running;
  for (uint32_t i = 0; i < 3; ++i) {
    // Three chunks of 64 MiB and a little more, which nobody reads here, so the transfers are
    // still under way when the counts are polled.
    auto [id, bytes] = vesk_wuq::testing::random_chunk((64u << 20) + i, 90 + i);
    a->store->add(id, std::make_shared<const Bytes>(std::move(bytes)));
    auto got = download_chunk(*b->ndn, id, "group/",
                              vesk_wuq::SampleDownloadContext::desc_streams("test", {a->desc()}));
    ASSERT_TRUE(got);
    running.push_back(std::move(*got));
  }
  ASSERT_TRUE(eventually([&] {
    const std::string down = b->ndn->channel_manager().on_statistic();
    const std::string up = a->ndn->channel_manager().on_statistic();
    // Three sessions on each side but one channel, as all of them run between the same two nodes.
    return count_after(down, "DownloadSessionCount:") == 3 && count_after(up, "UploadSessionCount:") == 3 &&
           count_after(up, "ChannelCount: ") == 1;
  }));
  // The downloading stack goes away under its running tasks: its timer stops, and the
  // uploader's tunnel falls silent until the uploads end.
  b.reset();
  // Two minutes instead of the default wait, because the uploads have to end on the silence alone.
  EXPECT_TRUE(eventually(
      [&] { return count_after(a->ndn->channel_manager().on_statistic(), "UploadSessionCount:") == 0; }, 120s));
  running.clear();  // the readers cancel their tasks after the stack is gone
}

// A file of three chunks of about `base` bytes each, stored by `holder`; `whole` gets its bytes.
vesk_base::File stored_file(NdnNode& holder, uint32_t base, uint64_t seed, Bytes& whole) {
  std::vector<ChunkId> ids;
  for (uint32_t i = 0; i < 3; ++i) {
    // With a base of 100000 the lengths are 100000, 101417 and 102834, so the chunks differ in
    // size and start at uneven offsets in the file.
    auto [id, bytes] = vesk_wuq::testing::random_chunk(base + 1416 * i + i, seed + i);
    holder.store->add(id, std::make_shared<const Bytes>(bytes));
    ids.push_back(id);
    // Appended in list order: this is what a reader of the whole file must deliver.
    whole.insert(whole.end(), bytes.begin(), bytes.end());
  }
  // Index 0 of the chunk list holds the ids in line, the form download_file() can use. The
  // description carries the total length.
  return vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>(
             vesk_base::FileDescContent{whole.size(), {}},
             vesk_base::FileBodyContent{vesk_base::ChunkList(std::in_place_index<0>, ids)})
      .build();
}

TEST(TwoStacksFile, AThreeChunkFileLandsWholeInALocalFile) {
  auto a = NdnNode::open(66, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  auto b = NdnNode::open(67, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  ASSERT_TRUE(a && b);
  b->know(*a);
  Bytes whole;
  vesk_base::File file = stored_file(*a, 100000, 70, whole);
  auto got = download_file(*b->ndn, file, "files/",
                           vesk_wuq::SampleDownloadContext::desc_streams("test", {a->desc()}));
  ASSERT_TRUE(got);
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("ndn-file-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "out.bin";
  ASSERT_TRUE(write_chunk_list(*got->second, path));
  EXPECT_EQ(got->first->state().kind, NdnTaskState::Kind::Finished);
  // 304251 bytes, the three chunks together.
  EXPECT_EQ(got->first->transfered(), whole.size());
  Bytes read;
  ASSERT_TRUE(vesk_base::read_file_append(path, read));
  EXPECT_TRUE(read == whole);
  std::filesystem::remove_all(dir);

  // A file without its chunk list in line is refused before anything is asked.
  vesk_base::File elsewhere = file;
  // The list is replaced by a reference to a file, index 1. The file's own id serves as a
  // well-formed one; it is not looked up.
  auto self_id = vesk_base::FileId::try_from(*file.desc.calculate_id());
  ASSERT_TRUE(self_id);
  elsewhere.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<1>, *self_id);
  // The source list is empty, so the error must come from the chunk list and not from a failed
  // transfer.
  auto refused = download_file(*b->ndn, elsewhere, std::nullopt,
                               vesk_wuq::SampleDownloadContext::desc_streams("t", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ZarvyErrorCode::NotSupport);
}

// What a stack keeps of its transfers: tasks in its trees, chunk caches and their raw memory.
struct Held {
  size_t download_tasks, upload_tasks, caches;
  uint64_t raw_bytes;
  friend bool operator==(const Held&, const Held&) = default;
};
// The downloads go into the groups "app/chunks/" and "files/" and the root itself.
Held held_by(NdnService& s) {
  // A task that is both running and named counts twice, which does no harm as the result is
  // compared with 0. A group not made yet counts as 0.
  auto tasks = [](const auto& group) { return group ? group->running_count() + group->named_count() : 0; };
  auto group = [&](const char* path) {
    // sub_task() gives the common task type, while the counts belong to the group type, hence the
    // cast.
    return std::dynamic_pointer_cast<TaskGroup<DownloadTask>>(s.root().download().group()->sub_task(path));
  };
  const auto& root = s.root().download().group();
  // The groups "app" and "files" are themselves tasks of the root, each counted once as running
  // and once as named, so two are taken off for either. "chunks" lies under "app" and does not
  // show in the root.
  const size_t made_groups = (group("app") ? 2 : 0) + (group("files") ? 2 : 0);
  // std::min keeps the unsigned subtraction from going below 0 when the root counts fewer than the
  // groups would.
  const size_t in_root = tasks(root) - std::min(tasks(root), made_groups);
  return Held{in_root + tasks(group("app/chunks")) + tasks(group("files")), tasks(s.root().upload().group()),
              count_after(s.chunk_manager().on_statistic(), "ChunkCacheCount:"),
              s.chunk_manager().raw_caches()->used_mem()};
}
std::string to_string(const Held& h) {
  return fmt::format("download tasks {}, upload tasks {}, caches {}, raw bytes {}", h.download_tasks,
                     h.upload_tasks, h.caches, h.raw_bytes);
}

// Runs four rounds on the same two nodes and demands empty trees and caches after each, so
// something left behind in one round fails there instead of adding up unseen.
TEST(TwoStacksMemory, FinishedDownloadsLeaveNothingBehindOnEitherSide) {
  auto a = NdnNode::open(72, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  auto b = NdnNode::open(73, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  ASSERT_TRUE(a && b);
  b->know(*a);
  // Chunks and files, downloaded in rounds by a long-lived stack; the task handles are kept to
  // the end, so what is released is released by the tasks themselves, not by their last handle.
  std::vector<std::shared_ptr<DownloadTask>> kept;
  const Held none{0, 0, 0, 0};
  uint64_t peak = 0;
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<std::shared_ptr<ChunkTask>, std::unique_ptr<ChunkTaskReader>>> chunks;
    std::vector<Bytes> want;
    for (uint32_t i = 0; i < 6; ++i) {
      // Seeds are 0 to 5, 1000 to 1005 and so on, and those of the files start at 5000, so each
      // round brings new chunks and nothing can be answered from an earlier one.
      auto [id, bytes] = vesk_wuq::testing::random_chunk(1416 * (40 + 30 * i) + round + 1, 1000 * round + i);
      a->store->add(id, std::make_shared<const Bytes>(bytes));
      // Odd ones go under "app/chunks/" and even ones into the root, so tasks must be dropped at
      // both depths.
      auto got = download_chunk(*b->ndn, id, i % 2 ? std::optional<std::string>("app/chunks/") : std::nullopt,
                                vesk_wuq::SampleDownloadContext::desc_streams("test", {a->desc()}));
      ASSERT_TRUE(got);
      chunks.push_back(std::move(*got));
      want.push_back(std::move(bytes));
    }
    Bytes whole;
    vesk_base::File file = stored_file(*a, 50000 + round, 5000 + 10 * round, whole);
    auto listed = download_file(*b->ndn, file, "files/", vesk_wuq::SampleDownloadContext::desc_streams("t", {a->desc()}));
    ASSERT_TRUE(listed);
    for (size_t i = 0; i < chunks.size(); ++i) {
      std::optional<ZarvyError> failed;
      const Bytes read = read_all(*chunks[i].second, failed);
      ASSERT_FALSE(failed) << failed->to_string();
      EXPECT_TRUE(read == want[i]);
    }
    // Taken while the readers still exist, when their chunks can still be in memory.
    peak = std::max(peak, b->ndn->chunk_manager().raw_caches()->used_mem());
    const auto path = std::filesystem::temp_directory_path() / fmt::format("ndn-memory-{}-{}", ::getpid(), round);
    ASSERT_TRUE(write_chunk_list(*listed->second, path));
    Bytes read;
    ASSERT_TRUE(vesk_base::read_file_append(path, read));
    std::filesystem::remove(path);
    EXPECT_TRUE(read == whole);
    for (auto& [task, reader] : chunks) {
      EXPECT_EQ(task->state().kind, NdnTaskState::Kind::Finished);
      kept.push_back(task);
    }
    kept.push_back(listed->first);
    chunks.clear();  // the readers go: they took every byte
    listed->second.reset();
    // Every task ended and its reader is gone: the next scheduling passes drop them from both
    // trees, and no cache or byte of raw memory stays on either side.
    Held down, up;
    // Polled because tasks leave the trees in a scheduling pass, which can be a second away. Both
    // sides must be empty at the same poll.
    EXPECT_TRUE(eventually([&] {
      down = held_by(*b->ndn);
      up = held_by(*a->ndn);
      return down == none && up == none;
    })) << "downloader: " << to_string(down) << "; uploader: " << to_string(up);
  }
  EXPECT_GT(peak, 0u);  // the counters do see the transfers
  for (const auto& task : kept) EXPECT_EQ(task->state().kind, NdnTaskState::Kind::Finished);
}

TEST(ChunkListDesc, RangesStopAtChunkBoundariesAndSkipEmptyChunks) {
  using vesk_wuq::testing::chunk_of_len;
  // The chunks start at 0, 10 and 10. Ends are exclusive: 8 to 12 is bytes 8 to 10 of chunk 0 and
  // 0 to 2 of chunk 2, as the empty chunk 1 gets no entry. An end of 40 is cut to the total of 15,
  // and a start at 15 gives nothing.
  const auto list = ChunkListDesc::from_chunks({chunk_of_len(10), chunk_of_len(0), chunk_of_len(5)});
  EXPECT_EQ(list.total, 15u);
  struct Case {
    uint64_t start, end;
    std::vector<std::pair<size_t, ByteRange>> want;
  };
  const std::vector<Case> cases = {
      {0, 4, {{0, {0, 4}}}},
      {8, 12, {{0, {8, 10}}, {2, {0, 2}}}},
      {10, 15, {{2, {0, 5}}}},
      {14, 40, {{2, {4, 5}}}},
      {15, 20, {}},
  };
  for (const auto& c : cases) {
    auto got = list.range_of(c.start, c.end);
    // Fatal, since the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.want.size()) << c.start;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].position, c.want[i].first);
      EXPECT_EQ(got[i].range, c.want[i].second);
    }
  }
}

TEST(ChannelManager, AChannelNobodyHoldsIsDroppedOnceIdlePastTheTimeout) {
  auto a = NdnNode::open(68, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  auto b = NdnNode::open(69, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  ASSERT_TRUE(a && b);
  b->ndn->stop();  // only the passes below run
  ChannelManager& m = b->ndn->channel_manager();
  auto held = m.create_channel(a->desc());
  ASSERT_TRUE(held);
  // Far beyond the real time in microseconds, so whatever the timer noted before stop() lies in
  // the past for these passes.
  const uint64_t t = uint64_t{1} << 60;
  const uint64_t idle = 60'000'000;
  m.on_schedule(t);
  m.on_schedule(t + 2 * idle);
  EXPECT_NE(m.channel_of(a->stack->local_id()), nullptr);  // held by the test: never idle
  // Gives up the test's reference and leaves the channel to its manager.
  held->reset();
  // The idle time counts from the first pass that finds the channel unheld, not from the release
  // or from its last use.
  m.on_schedule(t + 3 * idle);          // idle from here
  m.on_schedule(t + 4 * idle);          // exactly the time-out: kept
  EXPECT_NE(m.channel_of(a->stack->local_id()), nullptr);
  // One microsecond more, as the time-out must be exceeded and not just reached.
  m.on_schedule(t + 4 * idle + 1);
  EXPECT_EQ(m.channel_of(a->stack->local_id()), nullptr);
  EXPECT_EQ(m.on_statistic(), "ChannelCount: 0, UploadSessionCount:0, DownloadSessionCount:0");
}

TEST(TwoStacksTcp, ChunksArriveWholeOverATcpTunnel) {
  auto a = NdnNode::open(70, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  auto b = NdnNode::open(71, vesk_base::IpAddr::v4({127, 0, 0, 1}));
  ASSERT_TRUE(a && b);
  b->know(*a);
  // B's only tunnel to A is a TCP one, so both directions of the transfer go over it.
  TunnelGuard g = b->stack->manager->create_container(a->desc());
  auto c = g->container();
  auto created = c->create_tunnel(EndpointPair(b->stack->tcp_endpoint(), a->stack->tcp_endpoint()), ProxyType::none());
  ASSERT_TRUE(created);
  auto t = created->first.as<tcp::Tunnel>();
  // A successful connect() does not yet mean an active tunnel, so the container's state is polled
  // before a download is started.
  ASSERT_TRUE(t && t->connect());
  ASSERT_TRUE(eventually([&] { return c->state().is_active(); }));
  // `a` learns of the tunnel on its own side and may have no container for `b` at first. Its end
  // must be active as well, since the chunks are sent from there.
  ASSERT_TRUE(eventually([&] {
    auto theirs = a->stack->manager->container_of(b->stack->local_id());
    return theirs && (*theirs)->container()->state().is_active();
  }));
  // One after another over the same tunnel, so each download also shows that the one before left
  // it usable. The length doubles as the seed.
  for (const uint32_t len : {1u, 1417u, 1416u * 50 + 1, 16u << 20}) {
    SCOPED_TRACE(len);
    auto [id, bytes] = vesk_wuq::testing::random_chunk(len, len);
    a->store->add(id, std::make_shared<const Bytes>(bytes));
    auto got = download_chunk(*b->ndn, id, std::nullopt,
                              vesk_wuq::SampleDownloadContext::desc_streams("test", {a->desc()}));
    ASSERT_TRUE(got);
    std::optional<ZarvyError> failed;
    const Bytes read = read_all(*got->second, failed);
    ASSERT_FALSE(failed) << failed->to_string();
    EXPECT_TRUE(read == bytes);
  }
}

}  // namespace
}  // namespace vesk_wuq::ndn
