// links: vesk_client vesk_client_testing vesk_chunk_client_testing vesk_meta_lib_testing vesk_async_h1_testing
// The named-data client's TCP fetch against its peer, in one run: a 256 MiB File of 4 MiB
// chunks fetched in connection mode 2 (TCP only) from a chunk service double on loopback, each
// chunk hashed against its id before it is written, against libcurl posting the same get_chunk
// requests to the same double, one request per fresh connection, as the chunk services are asked
// (MB/s each; the goal is a ratio of at least 0.8). The local chunk manager's port is closed, so
// each chunk costs the client one refused connection first, as on a device without one. Beside
// them, the SHA-256 that checks each received 4 MiB chunk (hashed on the client's hashing
// threads beside the transfer, and beside the next chunk's) against OpenSSL's EVP SHA-256 over
// the same buffer, what `openssl speed -evp sha256` measures. Last, a
// 64 MiB File in mode 0 over a pooled transport stream on loopback from a second stack of ours
// (the figure alone: both stacks open their streams with their own builders, as devices do).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vesk_async_h1/testing/loopback.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/crypto/sha2.h"
#include "vesk_chunk/chunk_get_req.h"
#include "vesk_chunk_client/testing/chunk_service_double.h"
#include "vesk_client/named_data_client.h"
#include "vesk_client/testing/wuq_serving_device.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_runtime/runtime.h"

namespace {

using vesk_base::Bytes;
using vesk_base::ChunkId;
using vesk_base_meta::SavedMetaObject;
using vesk_chunk_client::testing::ChunkServiceDouble;

// Must stay a multiple of 8, because the fixture fills chunks eight bytes at a time.
constexpr size_t kChunk = 4u << 20;
constexpr size_t kChunks = 64;  // 256 MiB

// Takes the fetched data, adds up its length and drops it, so no disk speed enters the figure. The
// fetch cases compare the total with the file size.
class CountingWriter final : public vesk_client::NamedDataWriter {
 public:
  vesk_runtime::Task<vesk_base::ZarvyResult<void>> write(vesk_base::ByteSpan data) override {
    bytes += data.size();
    co_return vesk_base::ZarvyResult<void>{};
  }
  vesk_runtime::Task<vesk_base::ZarvyResult<void>> flush() override { co_return vesk_base::ZarvyResult<void>{}; }
  uint64_t bytes = 0;
};

// The serving device, its File on the chain double, its chunks at the double: made once.
struct Fixture {
  vesk_meta_lib::testing::ChainDouble chain;
  std::map<ChunkId, std::string> answers;  // whole HTTP answers, by chunk id
  std::vector<ChunkId> order;
  // Must stay declared before device_id, which the constructor reads out of it.
  vesk_base::Device device;
  vesk_base::DeviceId device_id;
  std::string file_id;
  std::unique_ptr<ChunkServiceDouble> service;
  // A loopback port that was bound and released again in the constructor, so connecting to it is
  // refused.
  uint16_t closed_port = 0;

  static vesk_base::Device serving_device() {
    // Port 1 is only a value in the device object. The chunk service listens on a port of its own,
    // which the benchmark hands to the client as remote_chunk_port.
    vesk_base::Endpoint ep(vesk_base::Protocol::Tcp, *vesk_base::IpAddr::parse("127.0.0.1"), 1);
    ep.set_scope(vesk_base::EndpointScope::StaticWan);
    // Five letters are given; the language fills the other eleven bytes with zero.
    const uint8_t seed[16] = {'b', 'e', 'n', 'c', 'h'};
    return vesk_base::Device::create(std::nullopt, vesk_base::UniqueId::create(vesk_base::ByteSpan(seed, 16)), {ep}, {},
                                     {}, vesk_base::PrivateKey::generate_secp256k1().public_key(), vesk_base::Area{}, 2)
        .build();
  }

  Fixture() : device(serving_device()), device_id(*device.desc_device_id()) {
    chain.put_desc(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kDevice>, device)});
    // The fixed seed gives the same file contents in each run.
    std::mt19937_64 rng(7);
    Bytes part(kChunk);
    vesk_base::Sha256 whole;
    for (size_t i = 0; i < kChunks; ++i) {
      for (size_t at = 0; at < kChunk; at += 8) {
        const uint64_t v = rng();
        std::memcpy(part.data() + at, &v, 8);
      }
      // Chunks are hashed in the order in which their ids are pushed, so the digest is that of the
      // whole file. Changing one order without the other would make the file's hash disagree with
      // its chunk list.
      whole.input(part);
      const ChunkId id = *ChunkId::calculate_sync(part);
      // The answers are put together up front, which keeps some 256 MiB in memory but leaves only
      // a lookup to do per request.
      answers[id] = ChunkServiceDouble::answer(200, std::string(part.begin(), part.end()));
      order.push_back(id);
    }
    vesk_base::File f;
    f.desc.owner = device_id.object_id();
    f.desc.desc_content = {kChunk * kChunks, vesk_base::HashValue(std::move(whole).fixed_result())};
    f.body.emplace();
    f.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, order);
    // The file is stored only after its body holds the chunk list. The returned id is kept as
    // text, the form get_file_by_id is given.
    file_id = chain.put_desc(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kFile>, f)})
                  .to_string();
    // The handler captures this, so the Fixture must not move or die while the service runs. It
    // lives on the heap and is never deleted.
    service = std::make_unique<ChunkServiceDouble>([this](const std::string& request) {
      const size_t at = request.find("\r\n\r\n") + 4;
      // The body must be exactly 105 bytes, and the 32 bytes at offsets 64 to 95 are taken as the
      // chunk id; the rest is not looked at. A change to the encoded ChunkGetReq needs the same
      // change here, or requests get a 400 or miss the map and get a 404.
      if (request.size() != at + 105) return ChunkServiceDouble::Reply{ChunkServiceDouble::answer(400, "")};
      vesk_base::ObjectId::Array raw;
      std::copy(request.begin() + static_cast<std::ptrdiff_t>(at + 64), request.begin() + static_cast<std::ptrdiff_t>(at + 96),
                raw.begin());
      auto it = answers.find(ChunkId(raw));
      if (it == answers.end()) return ChunkServiceDouble::Reply{ChunkServiceDouble::answer(404, "")};
      return ChunkServiceDouble::Reply{it->second};
    });
    { auto fd = vesk_async_h1::testing::bind_loopback(closed_port); }
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Creating and starting the client happens before the loop, so only the fetches are timed. A
// failed init returns before the first iteration with the client's own error text.
void BM_ClientMode2(benchmark::State& state) {
  Fixture& fx = fixture();
  vesk_client::NamedCacheClientConfig config;
  config.meta_url = fx.chain.url();
  config.conn_mode = 2;
  config.remote_chunk_port = fx.service->port();
  config.local_chunk_port = fx.closed_port;
  vesk_client::NamedDataStackOptions options;
  options.listen_ips = std::vector<vesk_base::IpAddr>{vesk_base::IpAddr::v4({127, 0, 0, 1})};
  auto client = std::make_shared<vesk_client::NamedDataClient>(config, options);
  if (auto r = vesk_runtime::block_on(client->init()); !r) {
    state.SkipWithError(r.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    // A new writer for each pass starts its count at zero.
    CountingWriter out;
    auto r = vesk_runtime::block_on(client->get_file_by_id(fx.file_id, std::nullopt, out));
    // A fetch that reports success but delivers fewer or more bytes also fails the case, so a rate
    // is never given for a partial file.
    if (!r || out.bytes != kChunk * kChunks) {
      state.SkipWithError(r ? "short file" : r.error().to_string().c_str());
      // SkipWithError does not leave a range-based loop by itself, so the break is needed to stop
      // fetching.
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kChunks));
}

// Counts body bytes into the uint64_t set as CURLOPT_WRITEDATA; a different pointer type there
// would corrupt memory. Returning less than size * n would make libcurl abort the transfer.
size_t discard(char*, size_t size, size_t n, void* counted) {
  *static_cast<uint64_t*>(counted) += size * n;
  return size * n;
}

void BM_CurlPerChunk(benchmark::State& state) {
  Fixture& fx = fixture();
  const std::string url = "http://127.0.0.1:" + std::to_string(fx.service->port()) + "/get_chunk";
  // The requests are signed and encoded before the loop, so the peer's time is transfer only.
  // libcurl keeps just a pointer to each body, so this vector has to outlive the transfers.
  std::vector<std::string> bodies;
  for (const ChunkId& c : fx.order) {
    const Bytes b = *vesk_base::to_vec(vesk_chunk::ChunkGetReq::sign(fx.device_id, fx.device_id, c, 0, 2));
    bodies.emplace_back(b.begin(), b.end());
  }
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/octet-stream");
  uint64_t counted = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &counted);
  // The handle is reused but its connections are not: each request opens a new one and closes it
  // when done.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  for (auto _ : state) {
    counted = 0;
    for (const std::string& body : bodies) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
      if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    }
    // libcurl reports CURLE_OK for a 404 or 400 answer too. Those come with an empty body here, so
    // the missing bytes show up in this total.
    if (counted != kChunk * kChunks) state.SkipWithError("short file");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kChunks));
}

// One 4 MiB buffer for both hash cases, filled before their loops. Bytes follow i * 131 + 7 cut to
// eight bits: 7, 138, then 269 stored as 13.
const Bytes& hash_input() {
  static const Bytes* b = [] {
    auto* out = new Bytes(kChunk);
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = static_cast<uint8_t>(i * 131 + 7);
    return out;
  }();
  return *b;
}

void BM_ChunkHashOurs(benchmark::State& state) {
  const Bytes& in = hash_input();
  for (auto _ : state) {
    vesk_base::Sha256 h;
    h.input(in);
    benchmark::DoNotOptimize(std::move(h).fixed_result());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_ChunkHashEvp(benchmark::State& state) {
  const Bytes& in = hash_input();
  unsigned char out[32];
  unsigned int n = 0;
  for (auto _ : state) {
    if (EVP_Digest(in.data(), in.size(), out, &n, EVP_sha256(), nullptr) != 1) state.SkipWithError("EVP_Digest");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// Must not exceed kChunks, because the chunks are taken from the front of the fixture's list.
constexpr size_t kWuqChunks = 16;  // 64 MiB

void BM_ClientMode0Wuq(benchmark::State& state) {
  Fixture& fx = fixture();
  auto opened = vesk_client::testing::WuqServingDevice::open(61);
  if (!opened) {
    state.SkipWithError(opened.error().to_string().c_str());
    return;
  }
  // Declared before the client below, so it is destroyed after it and the client never outlives
  // the device it fetches from.
  std::unique_ptr<vesk_client::testing::WuqServingDevice> server = std::move(*opened);
  const vesk_base::Device serving = server->stack->local_device();
  // The serving device is put on the chain double under its own id, which the file names as its
  // owner.
  fx.chain.put_desc(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kDevice>, serving)});
  std::vector<ChunkId> ids(fx.order.begin(), fx.order.begin() + kWuqChunks);
  vesk_base::Sha256 whole;
  {
    // The serving side shares this state, so the lock is held while the chunks are filled in.
    std::lock_guard lock(server->state->mu);
    server->state->record = false;
    for (const ChunkId& id : ids) {
      const std::string& answer = fx.answers.at(id);
      // The fixture keeps whole HTTP answers, while this device needs the bare chunk. The text
      // after the blank line is exactly the 4 MiB body.
      server->state->chunks[id] = answer.substr(answer.find("\r\n\r\n") + 4);
      whole.input(std::span(reinterpret_cast<const uint8_t*>(server->state->chunks[id].data()), server->state->chunks[id].size()));
    }
  }
  vesk_base::File f;
  // A separate file object is needed: its owner is this device and its size, hash and chunk list
  // cover only the first 16 chunks.
  f.desc.owner = serving.desc_device_id()->object_id();
  f.desc.desc_content = {kChunk * kWuqChunks, vesk_base::HashValue(std::move(whole).fixed_result())};
  f.body.emplace();
  f.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, ids);
  const std::string file_id =
      fx.chain.put_desc(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kFile>, f)}).to_string();

  vesk_client::NamedCacheClientConfig config;
  config.meta_url = fx.chain.url();
  config.conn_mode = 0;
  config.local_chunk_port = fx.closed_port;
  vesk_client::NamedDataStackOptions options;
  options.listen_ips = std::vector<vesk_base::IpAddr>{vesk_base::IpAddr::v4({127, 0, 0, 1})};
  auto client = std::make_shared<vesk_client::NamedDataClient>(config, std::move(options));
  if (auto r = vesk_runtime::block_on(client->init()); !r) {
    state.SkipWithError(r.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    CountingWriter out;
    auto r = vesk_runtime::block_on(client->get_file_by_id(file_id, std::nullopt, out));
    if (!r || out.bytes != kChunk * kWuqChunks) {
      state.SkipWithError(r ? "short file" : r.error().to_string().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk * kWuqChunks));
}

// Real time is used throughout because hashing and transfers can run on other threads, whose work
// the CPU time of the calling thread would miss. The reporter also relies on the millisecond unit
// set on each of these lines.
BENCHMARK(BM_ChunkHashOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkHashEvp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientMode2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CurlPerChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
// A single pass, so whatever the client sets up during its first fetch is part of this figure.
BENCHMARK(BM_ClientMode0Wuq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Prints the ratio of the two throughputs after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The adjusted time comes in the unit the benchmark was registered with, so the division
      // gives seconds only for milliseconds. A 256 MiB pass of 512 ms becomes 0.512 s and 500
      // MiB/s; a 4 MiB chunk hashed in 2 ms gives 2000 MiB/s.
      const double seconds = r.GetAdjustedRealTime() / 1e3;  // milliseconds per iteration
      // Leaves out runs without a measured time, which would otherwise divide by zero.
      if (seconds <= 0) continue;
      const std::string name = r.benchmark_name();
      const double file_mbps = double(kChunk * kChunks) / (1 << 20) / seconds;
      const double chunk_mbps = double(kChunk) / (1 << 20) / seconds;
      // Searched for as a part of the name, because the library appends settings such as the
      // minimum time to it. If a name is reported more than once, the last figure stays.
      if (name.find("ClientMode2") != std::string::npos) client_ = file_mbps;
      if (name.find("CurlPerChunk") != std::string::npos) curl_ = file_mbps;
      if (name.find("ChunkHashOurs") != std::string::npos) ours_hash_ = chunk_mbps;
      if (name.find("ChunkHashEvp") != std::string::npos) evp_hash_ = chunk_mbps;
      if (name.find("ClientMode0Wuq") != std::string::npos) wuq_ = double(kChunk * kWuqChunks) / (1 << 20) / seconds;
    }
  }
  // Called once after the last benchmark. A ratio needs both of its figures, so a filtered run
  // that leaves one side out prints no line for that pair and never divides by zero.
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ours_hash_ > 0 && evp_hash_ > 0) {
      std::printf("chunk SHA-256: %.0f MiB/s, OpenSSL EVP: %.0f MiB/s, ratio %.2f\n", ours_hash_, evp_hash_,
                  ours_hash_ / evp_hash_);
    }
    if (client_ > 0 && curl_ > 0) {
      std::printf("named-data client mode 2: %.0f MiB/s, curl per chunk: %.0f MiB/s, ratio %.2f (goal >= 0.8)\n", client_,
                  curl_, client_ / curl_);
    }
    if (wuq_ > 0) std::printf("named-data client mode 0 over a transport stream: %.0f MiB/s\n", wuq_);
  }

 private:
  // All five rates are in MiB/s, and zero means that no run has been reported yet.
  double client_ = 0;
  double curl_ = 0;
  double ours_hash_ = 0;
  double evp_hash_ = 0;
  double wuq_ = 0;
};

}  // namespace

// A main of its own is needed to pass in the reporter. curl_global_init comes first, while no
// benchmark has started its threads yet, because it is not thread-safe in every libcurl build; its
// cleanup follows the last transfer.
int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
