// The client's own stack against a second stack of ours on loopback that serves vport 80 with our
// HTTP server, as a device's chunk and file managers do, and a fake chain that knows the serving
// device and the file. Both stacks use their own stream builders, so the client's first stream
// builds the tunnel too; what the requests look like on the stream is checked byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "vesk_async_h1/server.h"
#include "vesk_client/named_data_client.h"
#include "vesk_client/testing/memory_writer.h"
#include "vesk_client/testing/wuq_serving_device.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_client {
namespace {

using vesk_client::testing::MemoryWriter;

using namespace std::chrono_literals;
using vesk_base::Bytes;
using vesk_base::Endpoint;
using vesk_base::IpAddr;
using vesk_base::ZarvyErrorCode;
using vesk_base_meta::SavedMetaObject;


struct Fetch : ::testing::Test {
  void SetUp() override {
    auto opened = testing::WuqServingDevice::open(61);
    ASSERT_TRUE(opened) << opened.error().to_string();
    server = std::move(*opened);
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
    file.desc.desc_content = {content.size(), vesk_base::hash_data(std::string_view(content))};
    file.body.emplace();
    file.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, order);

    NamedCacheClientConfig config;
    config.meta_url = chain.url();
    config.local_chunk_port = closed_port();
    NamedDataStackOptions options;
    options.listen_ips = std::vector<IpAddr>{IpAddr::v4({127, 0, 0, 1})};
    client = std::make_shared<NamedDataClient>(config, std::move(options));
    ASSERT_TRUE(vesk_runtime::block_on(client->init()).has_value());
    ASSERT_TRUE(client->stack());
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

  vesk_meta_lib::testing::ChainDouble chain;
  std::unique_ptr<testing::WuqServingDevice> server;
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
