#include "vesk_client/named_data_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "vesk_async_h1/testing/loopback.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/testing/resident.h"
#include "vesk_chunk_client/testing/chunk_service_double.h"
#include "vesk_client/file_writer.h"
#include "vesk_client/testing/memory_writer.h"
#include "vesk_meta_lib/testing/chain_double.h"
#include "vesk_runtime/runtime.h"
#include "vesk_wuq/testing/ndn_fakes.h"

namespace vesk_client {
namespace {

using vesk_client::testing::MemoryWriter;

using namespace std::chrono_literals;
using vesk_base::Bytes;
using vesk_base::ZarvyErrorCode;
using vesk_base_meta::SavedMetaObject;
using vesk_chunk_client::testing::ChunkServiceDouble;
using Reply = ChunkServiceDouble::Reply;
namespace fs = std::filesystem;


std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// The serving device's chunk service: answers get_chunk with what `chunks` holds (by the chunk
// id in the request body), 404 for the others.
Reply serve_chunks(const std::map<vesk_base::ChunkId, std::string>& chunks, const std::string& request) {
  const std::string body = body_of(request);
  if (body.size() < 96) return Reply{ChunkServiceDouble::answer(400, "")};
  vesk_base::ObjectId::Array raw;
  std::copy(body.begin() + 64, body.begin() + 96, raw.begin());
  auto it = chunks.find(vesk_base::ChunkId(raw));
  if (it == chunks.end()) return Reply{ChunkServiceDouble::answer(404, "")};
  return Reply{ChunkServiceDouble::answer(200, it->second)};
}

struct Fixture {
  vesk_meta_lib::testing::ChainDouble chain;
  vesk_base::Device device;  // the device that serves the data, reachable over TCP at 127.0.0.1
  DeviceId device_id;
  std::map<vesk_base::ChunkId, std::string> chunks;
  std::vector<vesk_base::ChunkId> order;
  std::string content;

  static vesk_base::Device serving_device(bool tcp_endpoint) {
    vesk_base::Endpoint ep(vesk_base::Protocol::Tcp, *vesk_base::IpAddr::parse("127.0.0.1"), 1);
    ep.set_scope(vesk_base::EndpointScope::StaticWan);
    std::vector<vesk_base::Endpoint> eps;
    if (tcp_endpoint) eps.push_back(ep);
    return vesk_base::Device::create(std::nullopt,
                                     vesk_base::UniqueId::create(ByteSpan(reinterpret_cast<const uint8_t*>("serving device 1"), 16)),
                                     eps, {}, {}, vesk_base::PrivateKey::generate_secp256k1().public_key(), vesk_base::Area{}, 2)
        .build();
  }

  explicit Fixture(bool tcp_endpoint = true)
      : device(serving_device(tcp_endpoint)), device_id(*device.desc_device_id()) {
    chain.put_desc(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kDevice>, device)});
    for (int i = 0; i < 3; ++i) {
      std::string part(1000 + i * 517, static_cast<char>('a' + i));
      Bytes b(part.begin(), part.end());
      vesk_base::ChunkId id = *vesk_base::ChunkId::calculate_sync(b);
      chunks[id] = part;
      order.push_back(id);
      content += part;
    }
  }

  vesk_base::File file(uint64_t len_delta = 0) const {
    vesk_base::File f;
    f.desc.owner = device_id.object_id();
    f.desc.desc_content = {content.size() + len_delta, vesk_base::hash_data(std::string_view(content))};
    f.body.emplace();
    f.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, order);
    return f;
  }

  NamedCacheClientConfig config(const ChunkServiceDouble& remote, uint16_t local_port, uint8_t mode = 1) const {
    NamedCacheClientConfig c;
    c.meta_url = chain.url();
    c.remote_chunk_port = remote.port();
    c.remote_file_port = remote.port();
    c.local_chunk_port = local_port;
    c.conn_mode = mode;
    return c;
  }
};

// The client's own stack listens on loopback only.
NamedDataStackOptions on_loopback() {
  NamedDataStackOptions o;
  o.listen_ips = std::vector<vesk_base::IpAddr>{vesk_base::IpAddr::v4({127, 0, 0, 1})};
  return o;
}

std::shared_ptr<NamedDataClient> started(NamedCacheClientConfig c) {
  auto client = std::make_shared<NamedDataClient>(std::move(c), on_loopback());
  EXPECT_TRUE(vesk_runtime::block_on(client->init()).has_value());
  return client;
}

uint16_t closed_port() {
  uint16_t p = 0;
  { auto fd = vesk_async_h1::testing::bind_loopback(p); }
  return p;
}

TEST(NamedDataClient, FetchesAFileFromItsOwnersDeviceOverTcp) {
  Fixture fx;
  ChunkServiceDouble remote([&](const std::string& r) { return serve_chunks(fx.chunks, r); });
  auto client = started(fx.config(remote, closed_port()));
  const vesk_base::ObjectId file_id =
      fx.chain.put_desc(SavedMetaObject{SavedMetaObject::Value(std::in_place_index<SavedMetaObject::kFile>, fx.file())});

  MemoryWriter out;
  auto r = vesk_runtime::block_on(client->get_file_by_id(file_id.to_string(), std::nullopt, out));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), fx.content);

  // Each request names the chunk, the serving device and the client.
  const auto requests = remote.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "POST /get_chunk HTTP/1.1");
  const std::string body = body_of(requests[0]);
  ASSERT_EQ(body.size(), 105u);
  EXPECT_EQ(body.substr(0, 32), std::string(fx.device_id.as_slice().begin(), fx.device_id.as_slice().end()));
  const DeviceId my_id = *client->local_device_id();
  const auto me = my_id.as_slice();
  EXPECT_EQ(body.substr(32, 32), std::string(me.begin(), me.end()));
}

TEST(NamedDataClient, ChunkSourcesThatLieOrFail) {
  Fixture fx;
  // One byte changed: the bytes are not the chunk asked for, and nothing is written.
  auto tampered = fx.chunks;
  tampered[fx.order[1]][10] ^= 1;
  ChunkServiceDouble liar([&](const std::string& r) { return serve_chunks(tampered, r); });
  MemoryWriter out;
  auto r = vesk_runtime::block_on(started(fx.config(liar, closed_port()))->get_chunk(fx.order[1], fx.device_id, out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unmatch);
  EXPECT_EQ(r.error().msg(), "chunkid dismatch");
  EXPECT_TRUE(out.bytes.empty());

  // A source that answers 404 every time: each attempt made, the status reported.
  ChunkServiceDouble missing([](const std::string&) { return Reply{ChunkServiceDouble::answer(404, "")}; });
  r = vesk_runtime::block_on(started(fx.config(missing, closed_port()))->get_chunk(fx.order[0], fx.device_id, out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::HttpError);
  EXPECT_EQ(r.error().msg(), "http status code: 404");
  EXPECT_EQ(missing.requests().size(), 3u);

  // A local chunk manager holding the chunk answers first; one holding other bytes is passed by.
  ChunkServiceDouble remote([&](const std::string& r) { return serve_chunks(fx.chunks, r); });
  ChunkServiceDouble local_good([&](const std::string& r) {
    if (r.rfind("POST /get_chunk", 0) == 0) return serve_chunks(fx.chunks, r);
    return Reply{ChunkServiceDouble::answer(404, "")};
  });
  MemoryWriter a;
  ASSERT_TRUE(vesk_runtime::block_on(started(fx.config(remote, local_good.port()))->get_chunk(fx.order[2], fx.device_id, a)).has_value());
  EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), fx.chunks[fx.order[2]]);
  EXPECT_TRUE(remote.requests().empty());
  ChunkServiceDouble local_bad([&](const std::string& r) { return serve_chunks(tampered, r); });
  MemoryWriter b;
  ASSERT_TRUE(vesk_runtime::block_on(started(fx.config(remote, local_bad.port()))->get_chunk(fx.order[1], fx.device_id, b)).has_value());
  EXPECT_EQ(std::string(b.bytes.begin(), b.bytes.end()), fx.chunks[fx.order[1]]);
  EXPECT_EQ(remote.requests().size(), 1u);
}

// The body is read into the chunk's buffer and hashed piece by piece: whatever its framing, the
// chunk is accepted only whole and exact, and nothing is written otherwise.
TEST(NamedDataClient, ChunkBodyFraming) {
  Fixture fx;
  const vesk_base::ChunkId id = fx.order[1];
  const std::string chunk = fx.chunks[id];
  auto chunked = [](const std::string& body) {
    const size_t half = body.size() / 2;
    return fmt::format("HTTP/1.1 200 X\r\ntransfer-encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", half,
                       body.substr(0, half), body.size() - half, body.substr(half));
  };
  struct Row {
    std::string what;
    std::string answer;
    std::optional<ZarvyErrorCode> code;  // none: accepted
    std::string msg;
  } rows[] = {
      {"chunked, exact", chunked(chunk), std::nullopt, ""},
      {"chunked, one byte more", chunked(chunk + "x"), ZarvyErrorCode::HttpError,
       "http_error: body exceeds limit " + std::to_string(chunk.size())},
      {"declared one byte more", ChunkServiceDouble::answer(200, chunk + "x"), ZarvyErrorCode::HttpError,
       fmt::format("http_error: body length {} exceeds limit {}", chunk.size() + 1, chunk.size())},
      // No length: the body runs to the close.
      {"unframed", "HTTP/1.1 200 X\r\n\r\n" + chunk, std::nullopt, ""},
      {"unframed, one byte more", "HTTP/1.1 200 X\r\n\r\n" + chunk + "x", ZarvyErrorCode::HttpError,
       "http_error: body exceeds limit " + std::to_string(chunk.size())},
      {"unframed, one byte short", "HTTP/1.1 200 X\r\n\r\n" + chunk.substr(1), ZarvyErrorCode::Unmatch,
       "chunkid dismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChunkServiceDouble remote([&](const std::string&) { return Reply{row.answer}; });
    MemoryWriter out;
    auto r = vesk_runtime::block_on(started(fx.config(remote, closed_port()))->get_chunk(id, fx.device_id, out));
    if (!row.code) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), chunk);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), *row.code);
    EXPECT_EQ(r.error().msg(), row.msg);
    EXPECT_TRUE(out.bytes.empty());
  }
}

// Bytes that differ everywhere, so that a misplaced or skipped part of a body changes the hash.
std::string pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

vesk_base::ChunkId id_of(const std::string& bytes) {
  return *vesk_base::ChunkId::calculate_sync(Bytes(bytes.begin(), bytes.end()));
}

std::string chunked_in(const std::string& body, size_t piece) {
  std::string out = "HTTP/1.1 200 X\r\ntransfer-encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

// One answer for whatever is asked, changed between fetches.
struct ScriptedService {
  std::mutex mu;
  Reply reply;
  ChunkServiceDouble service{[this](const std::string&) {
    std::lock_guard lock(mu);
    return reply;
  }};
  void set(Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
};

// Bodies larger than a hashing step are hashed beside the read: whatever their length against
// the step and however they are framed, the chunk is accepted whole, and a changed byte in the
// last step (the part hashed last, after the body ended) is still caught with nothing written.
TEST(NamedDataClient, ChunkBodiesAroundHashingSteps) {
  constexpr size_t kStep = NamedDataClient::kHashStep;
  Fixture fx;
  ScriptedService remote;
  auto client = started(fx.config(remote.service, closed_port()));
  for (const size_t len : {kStep - 1, kStep, kStep + 1, 2 * kStep, 3 * kStep + 12345}) {
    const std::string chunk = pattern(len, static_cast<uint32_t>(len));
    const vesk_base::ChunkId id = id_of(chunk);
    std::string tampered = chunk;
    tampered[len - 1] ^= 1;
    struct Row {
      std::string what;
      std::string answer;
      bool accepted;
    } rows[] = {
        {"declared", ChunkServiceDouble::answer(200, chunk), true},
        {"chunked in small pieces", chunked_in(chunk, 100000), true},
        {"declared, last byte changed", ChunkServiceDouble::answer(200, tampered), false},
        {"chunked, last byte changed", chunked_in(tampered, 100000), false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", len, row.what));
      remote.set(Reply{row.answer});
      MemoryWriter out;
      auto r = vesk_runtime::block_on(client->get_chunk(id, fx.device_id, out));
      if (row.accepted) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_TRUE(out.text() == chunk);
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unmatch);
      EXPECT_EQ(r.error().msg(), "chunkid dismatch");
      EXPECT_TRUE(out.bytes.empty());
    }
  }
}

// A body that breaks off or stalls after a step went to the hashing threads: the fetch fails
// with nothing written, and the client's next fetch is whole (no hash left running into it).
TEST(NamedDataClient, BodyBrokenOffOrStalledWhileHashing) {
  constexpr size_t kStep = NamedDataClient::kHashStep;
  Fixture fx;
  const std::string chunk = pattern(3 * kStep, 3);
  const vesk_base::ChunkId id = id_of(chunk);
  const std::string answer = ChunkServiceDouble::answer(200, chunk);
  const std::string part = answer.substr(0, answer.size() - chunk.size() + kStep + kStep / 2);
  ScriptedService remote;
  NamedCacheClientConfig config = fx.config(remote.service, closed_port());
  config.retry_count = 1;
  config.chunk_data_recv_timeout = std::chrono::seconds(1);
  auto client = started(config);

  struct Row {
    std::string what;
    Reply reply;
    ZarvyErrorCode code;
  } rows[] = {
      {"closed mid-body", Reply{part}, ZarvyErrorCode::HttpError},
      {"stalled mid-body", Reply{part, true}, ZarvyErrorCode::Timeout},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    remote.set(row.reply);
    MemoryWriter out;
    auto r = vesk_runtime::block_on(client->get_chunk(id, fx.device_id, out));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), row.code) << r.error().to_string();
    EXPECT_TRUE(out.bytes.empty());

    remote.set(Reply{answer});
    MemoryWriter next;
    auto again = vesk_runtime::block_on(client->get_chunk(id, fx.device_id, next));
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(next.text() == chunk);
  }
}

// A source that names a chunk of 4 GiB - 1, sends 1 KiB of it and holds, declaring that length
// or none: the memory the fetch takes follows the bytes that came, and it ends at its limit.
TEST(NamedDataClient, AChunkLengthCostsOnlyTheBytesThatCame) {
  Fixture fx;
  const vesk_base::ChunkId id = vesk_wuq::testing::chunk_of_len(UINT32_MAX);
  const std::string kib(1024, 'x');
  ScriptedService remote;
  NamedCacheClientConfig config = fx.config(remote.service, closed_port());
  config.retry_count = 1;
  config.chunk_data_recv_timeout = std::chrono::seconds(1);
  auto client = started(config);
  struct Row {
    std::string what;
    std::string head;
  } rows[] = {
      {"declared", "HTTP/1.1 200 X\r\ncontent-length: 4294967295\r\n\r\n"},
      {"chunked", "HTTP/1.1 200 X\r\ntransfer-encoding: chunked\r\n\r\n400\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    remote.set(Reply{row.head + kib, true});
    const size_t before = vesk_base::testing::resident_kib();
    vesk_base::testing::reset_peak_resident();
    MemoryWriter out;
    auto r = vesk_runtime::block_on(client->get_chunk(id, fx.device_id, out));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout) << r.error().to_string();
    const size_t peak = vesk_base::testing::peak_resident_kib();
#ifndef VESK_SANITIZE_BUILD
    EXPECT_LT(peak - std::min(peak, before), 64u * 1024) << "KiB";
#else
    // AddressSanitizer writes shadow bytes for the whole reserved capacity (an eighth of it),
    // so resident memory there says nothing of what the client holds.
    (void)peak;
    (void)before;
#endif
  }
}

// The next chunk is received while the one before is still being hashed, into the buffer of
// the one before that, yet the chunks are checked and written in order: of mixed sizes (a
// larger buffer reused for a smaller chunk must give only the chunk's bytes), however framed,
// a failure writes exactly the chunks before it, and an earlier chunk's failure is the one
// reported even when a later one failed too.
TEST(NamedDataClient, ChunksOfAFileAreCheckedAndWrittenInOrder) {
  constexpr size_t kStep = NamedDataClient::kHashStep;
  Fixture fx;
  std::vector<std::string> parts;
  std::vector<vesk_base::ChunkId> ids;
  for (const size_t len : {3 * kStep + 2, size_t{1000}, 3 * kStep, 2 * kStep + 5, size_t{900}}) {
    parts.push_back(pattern(len, static_cast<uint32_t>(len)));
    ids.push_back(id_of(parts.back()));
  }
  struct Row {
    std::string what;
    bool chunked;
    std::optional<size_t> tampered, missing;
    size_t written;  // how many chunks are written
    std::optional<ZarvyErrorCode> code;
  } rows[] = {
      {"all good", false, {}, {}, 5, std::nullopt},
      {"all good, chunked in pieces", true, {}, {}, 5, std::nullopt},
      {"third changed", false, 2, {}, 2, ZarvyErrorCode::Unmatch},
      {"last missing", false, {}, 4, 4, ZarvyErrorCode::HttpError},
      {"first changed, second missing", false, 0, 1, 0, ZarvyErrorCode::Unmatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::map<vesk_base::ChunkId, std::string> served;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (row.missing == i) continue;
      served[ids[i]] = parts[i];
      if (row.tampered == i) served[ids[i]][7] ^= 1;
    }
    ChunkServiceDouble remote([&](const std::string& r) {
      Reply reply = serve_chunks(served, r);
      if (row.chunked && reply.bytes.rfind("HTTP/1.1 200", 0) == 0)
        reply.bytes = chunked_in(body_of(reply.bytes), 70000);
      return reply;
    });
    MemoryWriter out;
    auto r = vesk_runtime::block_on(started(fx.config(remote, closed_port()))->get_chunks(ids, fx.device_id, out));
    std::string expected;
    for (size_t i = 0; i < row.written; ++i) expected += parts[i];
    EXPECT_TRUE(out.text() == expected) << out.bytes.size();
    if (!row.code) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), *row.code) << r.error().to_string();
  }
}

// A fetch cancelled from outside while one chunk waits for its hash and the next stalls: the
// cancellation is reported, nothing of either chunk is written, and the client fetches whole
// afterwards.
TEST(NamedDataClient, FetchCancelledWithAChunkPending) {
  Fixture fx;
  const std::string first = pattern(3 * NamedDataClient::kHashStep, 21);
  const std::string second = pattern(3 * NamedDataClient::kHashStep, 22);
  const std::vector<vesk_base::ChunkId> ids{id_of(first), id_of(second)};
  std::atomic<bool> stall{true};
  ChunkServiceDouble remote([&](const std::string& r) {
    const std::map<vesk_base::ChunkId, std::string> served{{ids[0], first}, {ids[1], second}};
    Reply reply = serve_chunks(served, r);
    if (stall && body_of(r).substr(64, 32) == std::string(ids[1].as_slice().begin(), ids[1].as_slice().end())) {
      reply.bytes.erase(reply.bytes.size() - second.size() / 2);
      reply.hold = true;
    }
    return reply;
  });
  auto client = started(fx.config(remote, closed_port()));
  MemoryWriter out;
  auto r = vesk_runtime::block_on(
      vesk_runtime::timeout(std::chrono::seconds(1), client->get_chunks(ids, fx.device_id, out)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  EXPECT_TRUE(out.bytes.empty());

  stall = false;
  auto again = vesk_runtime::block_on(client->get_chunks(ids, fx.device_id, out));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(out.text() == first + second);
}

TEST(NamedDataClient, ModesWithoutATcpEndpoint) {
  Fixture fx(false);
  ChunkServiceDouble remote([&](const std::string& r) { return serve_chunks(fx.chunks, r); });
  struct Row {
    uint8_t mode;
    std::optional<ZarvyErrorCode> code;  // none: whatever the stack answers
    std::string msg;
  };
  // Modes 0 and 1 go to the client's stack instead, which cannot reach a device without
  // endpoints: they fail there without a TCP request.
  for (const Row& row : {Row{2, ZarvyErrorCode::NotSupport, "device " + fx.device_id.to_string() + " not has static tcp ipv4 addr"},
                         Row{1, std::nullopt, ""},
                         Row{0, std::nullopt, ""}}) {
    MemoryWriter out;
    auto r = vesk_runtime::block_on(started(fx.config(remote, closed_port(), row.mode))->get_chunk(fx.order[0], fx.device_id, out));
    ASSERT_FALSE(r.has_value()) << int(row.mode);
    if (!row.code) continue;
    EXPECT_EQ(r.error().code(), *row.code) << int(row.mode);
    EXPECT_EQ(r.error().msg(), row.msg) << int(row.mode);
  }
  EXPECT_TRUE(remote.requests().empty());
}

TEST(NamedDataClient, DescriptionsFromTheOwnersDeviceMustBeTheObjectAsked) {
  Fixture fx;
  const vesk_base::File file = fx.file();
  const vesk_base::ObjectId file_id = *file.desc.calculate_id();
  vesk_base::File other = fx.file();
  other.desc.create_time = 7;
  const Bytes file_bytes = *file.to_vec();
  const Bytes other_bytes = *other.to_vec();
  bool lie = false;
  ChunkServiceDouble service([&](const std::string& r) {
    if (r.rfind("GET /get_file?fileid=" + file_id.to_string() + " ", 0) != 0) return Reply{ChunkServiceDouble::answer(404, "")};
    const Bytes& b = lie ? other_bytes : file_bytes;
    // Any status goes: the object decides. Trailing bytes are ignored.
    return Reply{ChunkServiceDouble::answer(404, std::string(b.begin(), b.end()) + "tail")};
  });

  lie = true;
  auto client = started(fx.config(service, closed_port()));
  auto forged = vesk_runtime::block_on(client->get_desc(file_id, fx.device_id.object_id()));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().code(), ZarvyErrorCode::NotMatch);

  lie = false;
  auto got = vesk_runtime::block_on(client->get_desc(file_id, fx.device_id.object_id()));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_NE(got->as<vesk_base::File>(), nullptr);
  EXPECT_EQ(*got->as<vesk_base::File>(), file);
  // Kept: the next lookup, without an owner, asks nobody.
  const size_t asked = service.requests().size();
  EXPECT_TRUE(vesk_runtime::block_on(client->get_desc(file_id, std::nullopt)).has_value());
  EXPECT_EQ(service.requests().size(), asked);
  EXPECT_EQ(vesk_runtime::block_on(client->get_desc(other.desc.calculate_id().value(), std::nullopt)).error().code(),
            ZarvyErrorCode::NotFound);

  // A chunk list that does not add up to the file's length is not the file's.
  MemoryWriter out;
  auto r = vesk_runtime::block_on(client->get_file_by_obj(fx.file(1), out));
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  vesk_base::File in_file = fx.file();
  in_file.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<1>, *vesk_base::FileId::try_from(file_id));
  r = vesk_runtime::block_on(client->get_file_by_obj(in_file, out));
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::UnSupport);
  EXPECT_EQ(r.error().msg(), "ChunkInFile");
  EXPECT_TRUE(out.bytes.empty());
}

TEST(NamedDataClient, DirectoryEntriesBelowAnInnerPathAndHostileNames) {
  Fixture fx;
  ChunkServiceDouble remote([&](const std::string& r) { return serve_chunks(fx.chunks, r); });
  auto client = started(fx.config(remote, closed_port()));

  auto file_of = [&](std::vector<vesk_base::ChunkId> ids) {
    vesk_base::File f;
    f.desc.owner = fx.device_id.object_id();
    std::string joined;
    for (auto& c : ids) joined += fx.chunks[c];
    f.desc.desc_content = {joined.size(), vesk_base::hash_data(std::string_view(joined))};
    f.body.emplace();
    f.body->content.chunk_list = vesk_base::ChunkList(std::in_place_index<0>, std::move(ids));
    return f;
  };
  const vesk_base::File x = file_of({fx.order[0]});
  const vesk_base::File y = file_of({fx.order[1], fx.order[2]});
  auto dir_of = [&](std::vector<std::pair<std::string, const vesk_base::File*>> entries) {
    vesk_base::Dir dir;
    vesk_base::NDNObjectList list;
    std::map<vesk_base::ObjectId, Bytes> objects;
    for (auto& [name, f] : entries) {
      const vesk_base::ObjectId id = *f->desc.calculate_id();
      list.object_map[name] = vesk_base::InnerNodeInfo{vesk_base::Attributes{0}, vesk_base::InnerNode(std::in_place_index<0>, id)};
      objects[id] = *f->to_vec();
    }
    dir.desc.desc_content = {vesk_base::Attributes{0}, vesk_base::NDNObjectInfo(std::in_place_index<1>, list)};
    dir.body.emplace();
    dir.body->content.content = objects;
    const vesk_base::ObjectId id = *dir.desc.calculate_id();
    fx.chain.put_raw(id, *dir.to_vec());
    return *vesk_base::DirId::try_from(id);
  };

  const fs::path dest = fs::path(vesk_async_h1::testing::make_temp_dir()) / "out";
  const vesk_base::DirId dir = dir_of({{"a/x", &x}, {"a/y/z", &y}, {"ab/x", &x}});
  auto r = vesk_runtime::block_on(client->get_dir_by_obj(dir, std::nullopt, std::string("a"), dest));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dest / "x"), fx.chunks[fx.order[0]]);
  EXPECT_EQ(read(dest / "y" / "z"), fx.chunks[fx.order[1]] + fx.chunks[fx.order[2]]);
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dest)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);

  const fs::path dest2 = fs::path(vesk_async_h1::testing::make_temp_dir()) / "out";
  const vesk_base::DirId hostile = dir_of({{"a/x", &x}, {"../evil", &y}});
  r = vesk_runtime::block_on(client->get_dir_by_obj(hostile, std::nullopt, std::nullopt, dest2));
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_FALSE(fs::exists(dest2));
  EXPECT_FALSE(fs::exists(dest2.parent_path() / "evil"));
}

// A chunk too large to hold goes to the writer as it arrives and is checked at its end: a source
// that changed one byte fails the fetch with the chunk's own error, and is not asked again once
// bytes reached the writer. The local chunk manager, whose answers are held whole, is not asked.
TEST(NamedDataClient, ChunkOverTheHoldLimitIsWrittenAsItArrivesAndCheckedAtItsEnd) {
  Fixture fx;
  const std::string big = pattern(NamedDataClient::kHoldLimit + 1, 9);
  const vesk_base::ChunkId id = *vesk_base::ChunkId::calculate_sync(Bytes(big.begin(), big.end()));
  std::map<vesk_base::ChunkId, std::string> good{{id, big}};
  std::map<vesk_base::ChunkId, std::string> changed{{id, big}};
  changed[id][big.size() - 3] ^= 1;
  ChunkServiceDouble local([&](const std::string& r) { return serve_chunks(good, r); });
  for (const auto* served : {&good, &changed}) {
    const bool honest = served == &good;
    SCOPED_TRACE(honest ? "honest" : "one byte changed");
    ChunkServiceDouble remote([&](const std::string& r) { return serve_chunks(*served, r); });
    MemoryWriter out;
    auto r = vesk_runtime::block_on(started(fx.config(remote, local.port()))->get_chunk(id, fx.device_id, out));
    EXPECT_EQ(remote.requests().size(), 1u);
    if (honest) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(out.text() == big);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unmatch);
      EXPECT_EQ(r.error().msg(), "chunkid dismatch");
    }
  }
  EXPECT_TRUE(local.requests().empty());
}

// The chunks of a file are checked one by one against their ids, and what they make together
// against the description's content hash: a description whose hash is of other bytes fails the
// fetch once all is written.
TEST(NamedDataClient, FileContentMustMatchItsHash) {
  Fixture fx;
  ChunkServiceDouble remote([&](const std::string& r) { return serve_chunks(fx.chunks, r); });
  auto client = started(fx.config(remote, closed_port()));
  vesk_base::File f = fx.file();
  MemoryWriter good;
  ASSERT_TRUE(vesk_runtime::block_on(client->get_file_by_obj(f, good)).has_value());
  EXPECT_EQ(good.text(), fx.content);
  f.desc.desc_content.hash = vesk_base::hash_data(std::string_view(fx.content + "x"));
  MemoryWriter bad;
  auto r = vesk_runtime::block_on(client->get_file_by_obj(f, bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unmatch);
  EXPECT_EQ(r.error().msg(), "file " + f.desc.calculate_id()->to_string() + " content hash dismatch");
}

TEST(NamedDataClient, InitOpensOneStackOnAGeneratedIdentity) {
  Fixture fx;
  ChunkServiceDouble remote([](const std::string&) { return Reply{ChunkServiceDouble::answer(404, "")}; });
  auto client = std::make_shared<NamedDataClient>(fx.config(remote, closed_port()), on_loopback());
  EXPECT_EQ(client->reset_known_sn_list({}).error().code(), ZarvyErrorCode::NotInit);
  auto two = [&]() -> Task<ZarvyResult<void>> {
    auto a = vesk_runtime::spawn(client->init());
    auto b = vesk_runtime::spawn(client->init());
    VESK_CO_TRY(co_await a.join());
    co_return co_await b.join();
  };
  ASSERT_TRUE(vesk_runtime::block_on(two()).has_value());
  const DeviceId first = *client->local_device_id();
  const auto stack = client->stack();
  // The generated identity: an RSA-1024 key, category 2, one UDP endpoint per address asked, on
  // one port of [30000, 50000).
  const vesk_base::Device& device = stack->local_device();
  EXPECT_EQ(device.desc.public_key.kind(), vesk_base::PublicKey::Kind::Rsa);
  EXPECT_EQ(device.desc.public_key.rsa_modulus_len(), 128u);
  ASSERT_TRUE(device.desc.area);
  EXPECT_EQ(device.desc.area->inner, 2);
  ASSERT_EQ(device.connect_info()->endpoints.size(), 1u);
  const vesk_base::Endpoint ep = device.connect_info()->endpoints[0];
  EXPECT_TRUE(ep.is_udp());
  EXPECT_EQ(ep.addr().ip(), vesk_base::IpAddr::v4({127, 0, 0, 1}));
  EXPECT_GE(ep.addr().port(), 30000);
  EXPECT_LT(ep.addr().port(), 50000);
  // Its stream pool: vport 80, ten streams, a backlog of ten, a 5 s tick, 60 s idle.
  const auto pool = client->stream_pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->port(), 80);
  EXPECT_EQ(pool->config().to_string(), (vesk_wuq::StreamPoolConfig{10, 10, 5s, 60s}.to_string()));
  ASSERT_TRUE(vesk_runtime::block_on(client->init()).has_value());
  EXPECT_EQ(*client->local_device_id(), first);
  EXPECT_EQ(client->stack().get(), stack.get()) << "one stack";
}

// A port taken on any of the addresses is drawn again, a few times; a stack is never opened
// with an endpoint it could not bind.
TEST(NamedDataClient, TakenPortIsDrawnAgain) {
  Fixture fx;
  ChunkServiceDouble remote([](const std::string&) { return Reply{ChunkServiceDouble::answer(404, "")}; });
  // A UDP port held on 127.0.0.2 only: taken for a client listening on both addresses.
  int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t taken = ntohs(addr.sin_port);
  // And one free on every address at this moment.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  len = sizeof any;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const uint16_t free_port = ntohs(any.sin_port);
  ::close(probe);

  struct Row {
    std::vector<uint16_t> draws;
    bool opens;
  };
  for (const Row& row : {Row{{taken, free_port}, true}, Row{std::vector<uint16_t>(NamedDataClient::kPortDraws, taken), false}}) {
    NamedDataStackOptions o;
    o.listen_ips = std::vector<vesk_base::IpAddr>{vesk_base::IpAddr::v4({127, 0, 0, 1}), vesk_base::IpAddr::v4({127, 0, 0, 2})};
    auto draws = std::make_shared<std::vector<uint16_t>>(row.draws);
    auto drawn = std::make_shared<size_t>(0);
    o.draw_port = [draws, drawn] { return draws->at((*drawn)++); };
    auto client = std::make_shared<NamedDataClient>(fx.config(remote, closed_port()), std::move(o));
    auto r = vesk_runtime::block_on(client->init());
    EXPECT_EQ(*drawn, row.draws.size());
    if (!row.opens) {
      ASSERT_FALSE(r.has_value());
      EXPECT_FALSE(client->stack()) << "nothing kept";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto& eps = client->stack()->local_device().connect_info()->endpoints;
    ASSERT_EQ(eps.size(), 2u) << "both addresses bound";
    EXPECT_EQ(eps[0].addr().port(), eps[1].addr().port());
    EXPECT_NE(eps[0].addr().port(), taken);
  }
  ::close(held);
}

}  // namespace
}  // namespace vesk_client
