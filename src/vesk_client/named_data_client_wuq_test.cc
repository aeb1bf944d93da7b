// The client's own stack against a second stack of ours on loopback that serves vport 80 with our
// HTTP server, as a device's chunk and file managers do, and a fake chain that knows the serving
// device and the file. The stream handshakes are the package-way fakes over a tunnel made Active
// first; what the requests look like on the stream is checked byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "vesk_async_h1/server.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_client/named_data_client.h"
#include "vesk_client/testing/memory_writer.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/protocol/v0/datagram.h"
#include "vesk_wuq/stream/async_stream.h"
#include "vesk_wuq/testing/stream_handshake.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_client {
namespace {

using vesk_client::testing::MemoryWriter;

using namespace std::chrono_literals;
using vesk_base::Bytes;
using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::ZarvyErrorCode;
using vesk_base::testing::eventually;
using vesk_base_meta::SavedMetaObject;


// A served stream that keeps what was read from it, request bytes exactly as they came.
class RecordingStream final : public vesk_async_h1::AsyncStream {
 public:
  RecordingStream(vesk_wuq::PooledStream pooled, std::function<void(std::string_view)> seen)
      : pooled_(std::move(pooled)), io_(pooled_.guard()), seen_(std::move(seen)) {}
  Task<ZarvyResult<size_t>> read(vesk_base::MutByteSpan buf) override {
    auto n = co_await io_.read(buf);
    if (n && *n > 0) seen_(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    co_return n;
  }
  Task<ZarvyResult<size_t>> write(ByteSpan buf) override { return io_.write(buf); }
  Task<ZarvyResult<void>> flush() override { return io_.flush(); }
  void shutdown() noexcept override { (void)pooled_.shutdown(vesk_wuq::ShutdownHow::Both); }

 private:
  vesk_wuq::PooledStream pooled_;
  vesk_wuq::GuardStream io_;
  std::function<void(std::string_view)> seen_;
};

// The serving device: a stack on 127.0.0.2 whose vport 80 answers get_chunk from `chunks` (404
// for others) and get_file with `desc`, whatever the status.
class ServingDevice {
 public:
  struct State {
    std::mutex mu;
    std::map<vesk_base::ChunkId, std::string> chunks;
    Bytes desc;
    std::vector<std::string> streams;  // what each served stream carried
  };

  static std::unique_ptr<ServingDevice> open(uint8_t seed) {
    auto d = std::unique_ptr<ServingDevice>(new ServingDevice());
    vesk_wuq::testing::TestDevice t = vesk_wuq::testing::secp_device(seed);
    vesk_base::Device device = t.device;
    Endpoint ep(vesk_base::Protocol::Udp, IpAddr::v4({127, 0, 0, 2}), 0);
    ep.set_scope(vesk_base::EndpointScope::StaticWan);  // greeted directly, no super node
    device.mut_connect_info()->endpoints = {ep};
    vesk_wuq::StackOpenParams params = vesk_wuq::StackOpenParams::create("serving");
    params.stream_builders = std::make_shared<vesk_wuq::testing::PackageHandshakes>();
    auto opened = vesk_wuq::Stack::open(device, t.key, std::move(params));
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return nullptr;
    d->stack = *opened;
    auto pool = vesk_wuq::StreamPool::create(d->stack->stream_stack(), 80, {10, 10, 5s, 60s});
    EXPECT_TRUE(pool) << pool.error().to_string();
    if (!pool) return nullptr;
    d->pool = *pool;
    d->serve_next();
    return d;
  }

  std::vector<std::string> streams() const {
    std::lock_guard lock(state->mu);
    return state->streams;
  }

  std::shared_ptr<vesk_wuq::Stack> stack;
  std::shared_ptr<vesk_wuq::StreamPool> pool;
  std::shared_ptr<State> state = std::make_shared<State>();

 private:
  ServingDevice() = default;

  static Task<vesk_async_h1::Response> answer(std::shared_ptr<State> state, vesk_async_h1::Request req) {
    auto body = co_await req.body.read_all(1 << 20);
    vesk_async_h1::Response res(404);
    std::lock_guard lock(state->mu);
    if (req.url.path() == "/chunk_manager/get_chunk" && body && body->size() == 105) {
      vesk_base::ObjectId::Array raw;
      std::copy(body->begin() + 64, body->begin() + 96, raw.begin());
      if (auto it = state->chunks.find(vesk_base::ChunkId(raw)); it != state->chunks.end()) {
        res = vesk_async_h1::Response(200);
        res.set_body(vesk_async_h1::Body::from_string(it->second));
      }
    } else if (req.url.path() == "/file_manager/get_file") {
      res.set_body(vesk_async_h1::Body::from_bytes(state->desc));
    }
    co_return res;
  }

  void serve_next() {
    std::weak_ptr<vesk_wuq::StreamPoolListener> listener = pool->listener();
    auto state_ref = state;
    pool->listener()->next([this_listener = listener, state_ref, self = this](vesk_wuq::PooledStream s) {
      if (!s) return;
      size_t index;
      {
        std::lock_guard lock(state_ref->mu);
        index = state_ref->streams.size();
        state_ref->streams.emplace_back();
      }
      auto conn = std::make_shared<RecordingStream>(std::move(s), [state_ref, index](std::string_view bytes) {
        std::lock_guard lock(state_ref->mu);
        state_ref->streams[index] += bytes;
      });
      vesk_async_h1::RequestHandler handler = [state_ref](vesk_async_h1::Request req) {
        return answer(state_ref, std::move(req));
      };
      (void)vesk_runtime::spawn(vesk_async_h1::accept_with_opts(conn, std::move(handler), {}));
      if (this_listener.lock()) self->serve_next();
    });
  }
};

struct Fetch : ::testing::Test {
  void SetUp() override {
    server = ServingDevice::open(61);
    ASSERT_TRUE(server);
    chain.put_desc(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kDevice>,
                                                          server->stack->local_device())});
    for (int i = 0; i < 3; ++i) {
      std::string part(1000 + i * 517, static_cast<char>('a' + i));
      vesk_base::ChunkId id = *vesk_base::ChunkId::calculate_sync(Bytes(part.begin(), part.end()));
      server->state->chunks[id] = part;
      order.push_back(id);
      content += part;
    }
    file.desc.owner = serving_id().object_id();
    file.desc.desc_content = {content.size(), vesk_base::HashValue()};
    file.body.emplace();
    file.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, order);

    NamedCacheClientConfig config;
    config.meta_url = chain.url();
    config.local_chunk_port = closed_port();
    NamedDataStackOptions options;
    options.listen_ips = std::vector<IpAddr>{IpAddr::v4({127, 0, 0, 1})};
    options.adjust_params = [](vesk_wuq::StackOpenParams& p) {
      p.stream_builders = std::make_shared<vesk_wuq::testing::PackageHandshakes>();
    };
    client = std::make_shared<NamedDataClient>(config, std::move(options));
    ASSERT_TRUE(vesk_runtime::block_on(client->init()).has_value());
    activate();
  }

  static uint16_t closed_port() {
    // A port nothing listens on: the local chunk manager is absent.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000001);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // The handshake fakes need an Active tunnel: the client's stack greets the serving device's
  // static endpoint with a datagram first.
  void activate() {
    auto stack = client->stack();
    ASSERT_TRUE(stack);
    const vesk_base::Device serving = server->stack->local_device();
    vesk_wuq::TunnelGuard g = stack->tunnel_manager()->create_container(serving.desc);
    vesk_wuq::protocol::Datagram d;
    d.to_vport = 7;
    d.data = {1};
    ASSERT_TRUE(g->container()->build_send(d, vesk_wuq::BuildTunnelParams{serving.desc, std::nullopt, serving}, false));
    ASSERT_TRUE(eventually([&] { return g->container()->state().is_active(); }));
  }

  vesk_meta_lib::testing::ChainDouble chain;
  std::unique_ptr<ServingDevice> server;
  vesk_base::DeviceId serving_id() const { return server->stack->local_id(); }
  std::vector<vesk_base::ChunkId> order;
  std::string content;
  vesk_base::File file;
  vesk_base::ObjectId file_id() const { return *file.desc.calculate_id(); }
  std::shared_ptr<NamedDataClient> client;
};

std::string chunk_head() {
  return "POST /chunk_manager/get_chunk HTTP/1.1\r\nhost: central.vesk\r\ncontent-length: 105\r\n"
         "content-type: application/octet-stream\r\n\r\n";
}

TEST_F(Fetch, FileComesOverOnePooledStreamWithTheCentralHost) {
  chain.put_desc(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kFile>, file)});
  MemoryWriter out;
  auto r = vesk_runtime::block_on(client->get_file_by_id(file_id().to_string(), std::nullopt, out));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(out.text(), content);

  // Three requests in turn on one stream, each the chunk manager's path under the central host.
  auto streams = server->streams();
  ASSERT_EQ(streams.size(), 1u) << "the pooled stream is reused for the next chunk";
  const std::string& carried = streams[0];
  size_t heads = 0;
  for (size_t at = 0; (at = carried.find(chunk_head(), at)) != std::string::npos; at += 1) ++heads;
  EXPECT_EQ(heads, 3u);
  ASSERT_EQ(carried.size(), 3 * (chunk_head().size() + 105));
  const std::string body = carried.substr(chunk_head().size(), 105);
  const vesk_base::DeviceId my_id = *client->local_device_id();
  const auto me = my_id.as_slice();
  const vesk_base::DeviceId serving = serving_id();
  EXPECT_EQ(body.substr(0, 32), std::string(serving.as_slice().begin(), serving.as_slice().end()));
  EXPECT_EQ(body.substr(32, 32), std::string(me.begin(), me.end()));
  EXPECT_EQ(client->stream_pool()->connector_of(serving_id())->idle(), 1u);
}

TEST_F(Fetch, FailedExchangeShutsItsStreamDownAndTamperedBytesWriteNothing) {
  // A chunk the device lacks: 404 on each of the three attempts, each on a stream of its own.
  const Bytes missing_bytes{'z', 'z'};
  const vesk_base::ChunkId missing = *vesk_base::ChunkId::calculate_sync(missing_bytes);
  MemoryWriter out;
  auto r = vesk_runtime::block_on(client->get_chunk(missing, serving_id(), out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::HttpError);
  EXPECT_EQ(r.error().msg(), "http status code: 404");
  EXPECT_EQ(server->streams().size(), 3u) << "a stream whose exchange failed is not reused";
  EXPECT_EQ(client->stream_pool()->connector_of(serving_id())->idle(), 0u);

  // Bytes that are not the chunk asked: read whole, refused, nothing written; the stream, whose
  // exchange itself went well, goes back to the pool.
  {
    std::lock_guard lock(server->state->mu);
    server->state->chunks[order[1]][10] ^= 1;
  }
  r = vesk_runtime::block_on(client->get_chunk(order[1], serving_id(), out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unmatch);
  EXPECT_EQ(r.error().msg(), "chunkid dismatch");
  EXPECT_TRUE(out.bytes.empty());
  ASSERT_TRUE(vesk_runtime::block_on(client->get_chunk(order[0], serving_id(), out)).has_value());
  EXPECT_EQ(out.text(), server->state->chunks[order[0]]);
  EXPECT_EQ(server->streams().size(), 4u);
}

TEST_F(Fetch, DescriptionFromTheOwnersFileManagerOverAStream) {
  {
    std::lock_guard lock(server->state->mu);
    server->state->desc = *file.to_vec();
  }
  auto got = vesk_runtime::block_on(client->get_desc(file_id(), serving_id().object_id()));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_NE(got->as<vesk_base::File>(), nullptr);
  EXPECT_EQ(*got->as<vesk_base::File>(), file);
  auto streams = server->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0], "GET /file_manager/get_file?fileid=" + file_id().to_string() +
                            " HTTP/1.1\r\nhost: central.vesk\r\ncontent-length: 0\r\n\r\n");

  // Another object under the id asked: NotMatch, and the stream is not reused.
  vesk_base::File other = file;
  other.desc.create_time = 7;
  {
    std::lock_guard lock(server->state->mu);
    server->state->desc = *other.to_vec();
  }
  const vesk_base::ObjectId asked = *other.desc.calculate_id();
  vesk_base::File third = file;
  third.desc.create_time = 8;
  auto forged = vesk_runtime::block_on(client->get_desc(*third.desc.calculate_id(), serving_id().object_id()));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().code(), ZarvyErrorCode::NotMatch);
  EXPECT_TRUE(vesk_runtime::block_on(client->get_desc(asked, serving_id().object_id())).has_value());
  EXPECT_EQ(server->streams().size(), 2u);
}

TEST_F(Fetch, UnknownDeviceIsNotCachedAndTheSuperNodeListIsTheStacks) {
  const vesk_base::DeviceId nobody = vesk_wuq::testing::secp_device(62).id;
  MemoryWriter out;
  auto r = vesk_runtime::block_on(client->get_chunk(order[0], nobody, out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "device desc not cached");

  const vesk_wuq::testing::TestDevice sn = vesk_wuq::testing::secp_device(63);
  ASSERT_TRUE(client->reset_known_sn_list({{sn.id, sn.device}}).has_value());
  EXPECT_EQ(client->stack()->sn_cache().known_list(), std::vector<vesk_base::DeviceId>{sn.id});
}

}  // namespace
}  // namespace vesk_client
