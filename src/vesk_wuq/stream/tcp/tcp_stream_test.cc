// The TCP stream's records as bytes, its decoder against bad lengths and cuts, and the stream
// itself over a real loopback TCP connection: how writes become records, 10 MB each way,
// half-closes, a peer that dies inside a record, and the short read's time-out on a manual clock.
#include "vesk_wuq/interface/tcp/stream_io.h"
#include "vesk_wuq/interface/thread_executor.h"
#include "vesk_wuq/stream/tcp/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include "vesk_base/crypto/thread_state.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_runtime/alarm.h"
#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/tcp_pair.h"

namespace vesk_wuq {
namespace {

using namespace std::chrono_literals;
using vesk_wuq::interface::tcp::stream_io;
using vesk_wuq::interface::tcp::shared_cipher_pool;
using vesk_wuq::interface::thread_executor;
using testing::read_exact;
using testing::read_some;
using testing::write_all;
using testing::tcp_pair;
using vesk_base::UniqueFd;

AesKey counting_key() {
  Bytes k(48);
  std::iota(k.begin(), k.end(), uint8_t{0});
  return *AesKey::from_bytes(k);
}

// "abc" under key bytes 0..31 and vector 32..47: length 16, then the ciphertext.
const Bytes kAbcRecord = {0x00, 0x10, 0xb8, 0x2f, 0xf8, 0x93, 0x08, 0x07, 0x73,
                          0xec, 0x7a, 0xba, 0xaa, 0x7c, 0x76, 0x9b, 0xfd, 0x9f};

TEST(TcpRecordTest, RecordBytesAndDecodingAcrossEveryCut) {
  const AesKey key = counting_key();
  Bytes buf(64);
  const Bytes abc{'a', 'b', 'c'};
  auto n = encode_records(key, 2048, buf, 0, abc);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), kAbcRecord);
  // The recording form: plaintext already at offset 2.
  Bytes rec(64);
  std::copy(abc.begin(), abc.end(), rec.begin() + 2);
  ASSERT_EQ(*encode_records(key, 2048, rec, 3, {}), kAbcRecord.size());
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 18), kAbcRecord);

  Bytes two = kAbcRecord;
  two.insert(two.end(), kAbcRecord.begin(), kAbcRecord.end());
  // Copied in, and decrypted where whole records lie in the bytes pushed.
  for (bool in_place : {false, true}) {
    for (size_t cut = 0; cut <= two.size(); ++cut) {
      RecordDecoder dec(key, 2048);
      Bytes out, bytes = two;
      auto sink = [&](ByteSpan p) { out.insert(out.end(), p.begin(), p.end()); };
      auto push = [&](MutByteSpan part) { return in_place ? dec.push_in_place(part, sink) : dec.push(part, sink); };
      ASSERT_TRUE(push(MutByteSpan(bytes).first(cut)).has_value());
      ASSERT_TRUE(push(MutByteSpan(bytes).subspan(cut)).has_value());
      EXPECT_EQ(out, (Bytes{'a', 'b', 'c', 'a', 'b', 'c'})) << "cut at " << cut << (in_place ? " in place" : "");
      EXPECT_TRUE(dec.finish().has_value());
    }
  }
}

Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// 2,068 bytes of i * 7 + 3 under key bytes 0..31 and vector 32..47 (computed apart from this
// code): a full record, L = 2,064, then one of 20 bytes, L = 32. The tail's plaintext starts as
// the first record's does, so both start with the same block: every record begins again from
// the vector, and one encoder's second batch is byte for byte its first.
TEST(TcpRecordTest, FullRecordThenTailAgainstFixedBytes) {
  const AesKey key = counting_key();
  Bytes data(2068);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  const Bytes first_head = hex("081052ecd597019a8a4cfe88500041d91301");
  const Bytes first_tail = hex("8d0cfc4b19799d03937d3cfc1f9f4a20");
  const Bytes tail_record = hex("002052ecd597019a8a4cfe88500041d9130136f6031046f7017c36878720fd932452");
  RecordEncoder enc(key, 2048);
  for (int batch = 0; batch < 2; ++batch) {
    Bytes buf(2 * record_slot(2048));
    auto n = enc.encode(buf, 0, data);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, 2 + 2064 + tail_record.size()) << batch;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 18), first_head) << batch;
    EXPECT_EQ(Bytes(buf.begin() + 2066 - 16, buf.begin() + 2066), first_tail) << batch;
    EXPECT_EQ(Bytes(buf.begin() + 2066, buf.begin() + *n), tail_record) << batch;
  }
  // 100 such records and the tail, cut into runs on three workers: every full record holds the
  // same plaintext, so each one is the first record's bytes, wherever a run begins.
  RecordCipherPool pool(3, thread_executor());
  RecordEncoder parallel(key, 2048, &pool);
  Bytes many(100 * 2048 + 20);
  for (size_t i = 0; i < many.size(); ++i) many[i] = uint8_t(i * 7 + 3);
  Bytes buf(100 * record_slot(2048) + tail_record.size());
  auto n = parallel.encode(buf, 0, many);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, buf.size());
  EXPECT_EQ(pool.threads_started(), 3u);
  for (size_t r = 0; r < 100; ++r) {
    const auto at = buf.begin() + std::ptrdiff_t(r * 2066);
    EXPECT_EQ(Bytes(at, at + 18), first_head) << "record " << r;
    EXPECT_EQ(Bytes(at + 2066 - 16, at + 2066), first_tail) << "record " << r;
  }
  EXPECT_EQ(Bytes(buf.end() - std::ptrdiff_t(tail_record.size()), buf.end()), tail_record);
}

// Serial and parallel encoders agree byte for byte on batches of every shape: below the size
// that goes parallel (no thread may start for those), at it, at record boundaries, with the
// recording before the data, a short tail, a largest record that is no whole number of blocks,
// and random sizes up to several MiB. Nothing past the records is written.
TEST(TcpRecordTest, ParallelBatchesAreTheSerialBytes) {
  const AesKey key = AesKey::random();
  std::mt19937_64 rng(::testing::UnitTest::GetInstance()->random_seed());
  Bytes data(6u << 20);
  for (auto& b : data) b = uint8_t(rng());
  struct Shape {
    uint16_t max_record;
    size_t len;
    size_t exists;
  };
  const size_t r = 2048, threshold = RecordEncoder::kMinParallelRecords * r;
  // `threshold` bytes make the fewest records that go parallel; one record fewer stays serial.
  std::vector<Shape> small = {{2048, 1, 0},
                              {2048, 2047, 0},
                              {2048, 2048, 3},
                              {2048, 2049, 0},
                              {2048, threshold - r, 1023},
                              {2048, threshold - r - 1, 0},
                              {1000, 63 * 1000, 0}};
  std::vector<Shape> large = {{2048, threshold - r + 1, 0},  {2048, threshold, 0},        {2048, threshold + 1, 0},
                              {2048, threshold + r - 1, 17}, {2048, 257 * r, 0},          {2048, 257 * r - 5, 1023},
                              {1000, 64 * 1000, 0},          {1000, 300 * 1000 + 999, 5}, {2048, 4u << 20, 0},
                              {2048, data.size(), 1}};
  for (int i = 0; i < 30; ++i)
    large.push_back({2048, size_t(rng() % data.size()) + 1, size_t(rng() % 3 == 0 ? rng() % 1024 : 0)});

  RecordCipherPool pool(3, thread_executor());
  auto check = [&](const Shape& c) {
    RecordEncoder serial(key, c.max_record), parallel(key, c.max_record, &pool);
    const size_t records = (c.len + c.max_record - 1) / c.max_record;
    const size_t room = (c.exists ? record_slot(c.exists) : 0) + records * record_slot(c.max_record) + 64;
    Bytes a(room, 0xAA), b(room, 0xAA);
    for (size_t i = 0; i < c.exists; ++i) a[2 + i] = b[2 + i] = uint8_t(i * 13);
    auto na = serial.encode(a, c.exists, ByteSpan(data).first(c.len));
    auto nb = parallel.encode(b, c.exists, ByteSpan(data).first(c.len));
    ASSERT_TRUE(na.has_value() && nb.has_value()) << c.len;
    EXPECT_EQ(*na, *nb) << c.len;
    EXPECT_TRUE(a == b) << "max " << c.max_record << ", " << c.len << " bytes after " << c.exists;
  };
  for (const auto& c : small) check(c);
  EXPECT_EQ(pool.threads_started(), 0u) << "a small batch starts no thread";
  for (const auto& c : large) check(c);
  EXPECT_EQ(pool.threads_started(), 3u);

  // A buffer one byte short fails as the serial encoder does, past the last byte nothing.
  RecordEncoder parallel(key, 2048, &pool);
  Bytes short_buf(257 * record_slot(2048) - 1);
  auto n = parallel.encode(short_buf, 0, ByteSpan(data).first(257 * r));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().code(), ZarvyErrorCode::OutOfLimit);
}

// Several connections, each its own key, cut batches into runs on one pool at the same time:
// a worker must encrypt each run under its own batch's key, and each writer gets back exactly
// its own runs.
TEST(TcpRecordTest, OnePoolServesManyKeysAtOnce) {
  RecordCipherPool pool(3, thread_executor());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      const AesKey key = AesKey::random();
      RecordEncoder serial(key, 2048), parallel(key, 2048, &pool);
      std::mt19937 rng{uint32_t(w)};
      Bytes data(2u << 20);
      for (auto& b : data) b = uint8_t(rng());
      Bytes a(1025 * record_slot(2048)), b(a.size());
      for (int i = 0; i < 20; ++i) {
        const size_t len = 128 * 1024 + rng() % (data.size() - 128 * 1024);
        auto na = serial.encode(a, 0, ByteSpan(data).first(len));
        auto nb = parallel.encode(b, 0, ByteSpan(data).first(len));
        if (!na || !nb || *na != *nb || !std::equal(a.begin(), a.begin() + std::ptrdiff_t(*na), b.begin()))
          ++mismatches;
      }
      vesk_base::release_crypto_thread_state();
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(pool.threads_started(), 3u);
}

// The process's pool, in a process of its own: streams that only ever write small batches
// start no thread for it, and however many streams write large ones, it has its few workers.
TEST(TcpRecordDeathTest, StreamsShareOneLazyPool) {
  // Out of the macro: its arguments may hold no bare commas.
  auto in_child = [] {
    vesk_runtime::WorkerAlarmFactory alarms;
    const AesKey key = AesKey::random();
    RecordCipherPool& pool = shared_cipher_pool();
    std::vector<std::shared_ptr<TcpStream>> streams;
    std::vector<UniqueFd> peers;
    int code = 0;
    for (int i = 0; i < 8; ++i) {
      auto [mine, peer] = tcp_pair();
      streams.push_back(*TcpStream::create({}, stream_io(std::move(mine)), key, {}, alarms, {}, {}));
      peers.push_back(std::move(peer));
    }
    const Bytes small(100, 1), medium(40000, 2), large(600000, 3);
    for (auto& s : streams) {
      if (!write_all(*s, small) || !write_all(*s, medium)) code = 2;
    }
    if (pool.threads_started() != 0) code = 3;
    for (auto& s : streams) {
      auto w = s->poll_write(large, [] {});
      if (!w || !w->has_value() || **w != 526336u) code = 4;
    }
    if (pool.threads_started() != pool.workers()) code = 5;
    for (auto& s : streams) s->shutdown_both();
    std::_Exit(code);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
}

TEST(TcpRecordTest, BadRecordsBreakTheReceiveSide) {
  const AesKey key = counting_key();
  Bytes bad_padding = kAbcRecord;
  bad_padding.back() ^= 0x01;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"length 0", {0x00, 0x00}},
      {"length not a multiple of 16", {0x00, 0x11}},
      {"length above the padded largest record", {0x08, 0x20}},  // 2,080 > 2,064
      {"padding that does not check", bad_padding},
  };
  for (bool in_place : {false, true}) {
    for (const auto& c : cases) {
      RecordDecoder dec(key, 2048);
      int records = 0;
      Bytes bytes = c.bytes;
      auto sink = [&](ByteSpan) { ++records; };
      auto r = in_place ? dec.push_in_place(bytes, sink) : dec.push(bytes, sink);
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().code(), ZarvyErrorCode::BrokenPipe) << c.what;
      EXPECT_EQ(records, 0) << c.what;
      EXPECT_FALSE(dec.push(kAbcRecord, sink).has_value()) << "refused for good";
    }
  }
  // "abc" to a decoder whose records hold at most 2 bytes: the 16 bytes of cipher are within
  // its padded largest record, yet the padding says the record holds more than a record may.
  for (bool in_place : {false, true}) {
    RecordDecoder small(key, 2);
    int records = 0;
    Bytes bytes = kAbcRecord;
    auto sink = [&](ByteSpan) { ++records; };
    auto over = in_place ? small.push_in_place(bytes, sink) : small.push(bytes, sink);
    ASSERT_FALSE(over.has_value()) << "a record longer than the largest";
    EXPECT_EQ(over.error().code(), ZarvyErrorCode::BrokenPipe);
    EXPECT_EQ(records, 0);
  }
  RecordDecoder cut(key, 2048);
  ASSERT_TRUE(cut.push(ByteSpan(kAbcRecord).first(7), [](ByteSpan) {}).has_value());
  auto end = cut.finish();
  ASSERT_FALSE(end.has_value()) << "an end inside a record is no clean end";
  EXPECT_EQ(end.error().code(), ZarvyErrorCode::BrokenPipe);
}


bool recv_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The records a raw peer receives: each one's L and plaintext length, until `total` plaintext
// bytes have come.
std::vector<std::pair<size_t, size_t>> raw_records(int fd, const AesKey& key, size_t total) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t got = 0;
  Bytes body(4096);
  while (got < total) {
    uint8_t h[2];
    if (!recv_exact(fd, h, 2)) break;
    size_t l = (size_t(h[0]) << 8) | h[1];
    if (l > body.size() || !recv_exact(fd, body.data(), l)) break;
    auto n = key.inplace_decrypt(body, l);
    if (!n) break;
    out.emplace_back(l, *n);
    got += *n;
  }
  return out;
}

struct TcpStreamTest : ::testing::Test {
  std::shared_ptr<TcpStream> make(UniqueFd fd, StreamConfig config = {}, vesk_base::AlarmFactory* alarms = nullptr) {
    auto s = TcpStream::create({}, stream_io(std::move(fd)), key, config, alarms ? *alarms : worker_alarms, Endpoint(), Endpoint());
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  AesKey key = counting_key();
  vesk_runtime::WorkerAlarmFactory worker_alarms;
};

TEST_F(TcpStreamTest, WritesBecomeRecords) {
  StreamConfig config;
  config.nagle = 1h;  // a recording waits for more
  auto [mine, peer] = tcp_pair();
  auto s = make(std::move(mine), config);
  Bytes hundred(100, 1), two_thousand(2000, 2);
  auto w1 = s->poll_write(hundred, [] {});
  ASSERT_TRUE(w1 && w1->has_value());
  EXPECT_EQ(**w1, 100u) << "recorded";
  auto w2 = s->poll_write(two_thousand, [] {});
  ASSERT_TRUE(w2 && w2->has_value());
  EXPECT_EQ(**w2, 2000u);
  EXPECT_EQ(raw_records(peer.get(), key, 2100),
            (std::vector<std::pair<size_t, size_t>>{{2064, 2048}, {64, 52}}));
  ASSERT_TRUE(testing::block<void>([&](Waker w) { return s->poll_flush(std::move(w)); }).has_value());

  Bytes big(600000, 3);
  auto w3 = s->poll_write(big, [] {});
  ASSERT_TRUE(w3 && w3->has_value());
  EXPECT_EQ(**w3, 526336u) << "257 records of 2,048 bytes";
  auto recs = raw_records(peer.get(), key, 526336);
  ASSERT_EQ(recs.size(), 257u);
  for (auto& r : recs) EXPECT_EQ(r, (std::pair<size_t, size_t>{2064, 2048}));
  auto zero = s->poll_write({}, [] {});
  ASSERT_TRUE(zero && zero->has_value());
  EXPECT_EQ(**zero, 0u);
  s->shutdown_both();
}

// The plaintext a raw peer receives, until `total` bytes have come.
// The plain bytes of the records a raw peer reads. One decoder for the whole connection: a read
// may end inside a record, or carry records past the count asked for, which stay counted.
struct RawPeer {
  RawPeer(int fd, const AesKey& key) : fd(fd), dec(key, 2048) {}
  // Reads until `total` plain bytes have come in all; false if the connection ends first.
  bool read_to(size_t total) {
    Bytes in(64 * 1024);
    while (out.size() < total) {
      ssize_t k = ::recv(fd, in.data(), in.size(), 0);
      if (k <= 0 || !dec.push(ByteSpan(in.data(), size_t(k)), [&](ByteSpan p) { out.insert(out.end(), p.begin(), p.end()); }))
        return false;
    }
    return true;
  }
  int fd;
  RecordDecoder dec;
  Bytes out;
};

// While one batch is in flight the next large write is cut into records beside it; a third
// waits for the first to go and is woken then. The peer reads nothing at first and the socket
// buffers are small, so the first batch stays in flight.
TEST_F(TcpStreamTest, ALargeWriteIsEncodedWhileTheBatchBeforeItIsSent) {
  auto [x, peer] = tcp_pair();
  const int small = 32 * 1024;
  ASSERT_EQ(::setsockopt(x.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto a = make(std::move(x));
  const size_t batch = 526336;
  Bytes data(3 * batch);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 13));
  auto w1 = a->poll_write(ByteSpan(data).first(batch), [] {});
  ASSERT_TRUE(w1 && w1->has_value());
  EXPECT_EQ(**w1, batch);
  auto w2 = a->poll_write(ByteSpan(data).subspan(batch), [] {});
  ASSERT_TRUE(w2 && w2->has_value()) << "the second batch is taken beside the first";
  EXPECT_EQ(**w2, batch);
  std::atomic<bool> woken{false};
  auto w3 = a->poll_write(ByteSpan(data).subspan(2 * batch), [&] { woken = true; });
  EXPECT_FALSE(w3.has_value()) << "both batches taken: the third write waits";
  RawPeer raw(peer.get(), key);
  ASSERT_TRUE(raw.read_to(batch));
  EXPECT_TRUE(vesk_base::testing::eventually([&] { return woken.load(); })) << "woken as the first batch is sent";
  std::thread rest([&] { EXPECT_TRUE(write_all(*a, ByteSpan(data).subspan(2 * batch)).has_value()); });
  EXPECT_TRUE(raw.read_to(data.size()));
  rest.join();
  EXPECT_TRUE(raw.out == data) << "in order, byte-exact";
  a->shutdown_both();
}

TEST_F(TcpStreamTest, TenMegabytesEchoByteExact) {
  auto [x, y] = tcp_pair();
  auto a = make(std::move(x)), b = make(std::move(y));
  Bytes data(10 * 1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
  std::thread writer([&] { EXPECT_TRUE(write_all(*a, data).has_value()); });
  std::thread echo([&] {
    Bytes buf(100000);
    size_t seen = 0;
    while (seen < data.size()) {
      auto n = read_some(*b, buf);
      if (!n || *n == 0) return ADD_FAILURE() << "echo side ended early";
      EXPECT_TRUE(write_all(*b, ByteSpan(buf).first(*n)).has_value());
      seen += *n;
    }
  });
  auto back = read_exact(*a, data.size());
  writer.join();
  echo.join();
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(*back == data);
  a->shutdown_both();
  b->shutdown_both();
}

TEST_F(TcpStreamTest, HalfCloseBothWays) {
  auto [x, y] = tcp_pair();
  auto a = make(std::move(x)), b = make(std::move(y));
  ASSERT_TRUE(write_all(*a, Bytes{'p', 'i', 'n', 'g'}).has_value());
  ASSERT_TRUE(testing::block<void>([&](Waker w) { return a->poll_close(std::move(w)); }).has_value());
  auto late = a->poll_write(Bytes{1}, [] {});
  ASSERT_TRUE(late && !late->has_value());
  EXPECT_EQ(late->error().msg(), "send queue closing");
  EXPECT_EQ(*read_exact(*b, 4), (Bytes{'p', 'i', 'n', 'g'}));
  uint8_t buf[8];
  EXPECT_EQ(*read_some(*b, buf), 0u) << "then the end";
  EXPECT_EQ(*read_some(*b, buf), 0u) << "and the end stays";
  // The other half still carries.
  ASSERT_TRUE(write_all(*b, Bytes{'p', 'o', 'n', 'g'}).has_value());
  EXPECT_EQ(*read_exact(*a, 4), (Bytes{'p', 'o', 'n', 'g'}));
  ASSERT_TRUE(testing::block<void>([&](Waker w) { return b->poll_close(std::move(w)); }).has_value());
  EXPECT_EQ(*read_some(*a, buf), 0u);
  a->shutdown_both();
  b->shutdown_both();
}

TEST_F(TcpStreamTest, EveryReadableWaiterIsWoken) {
  auto [mine, peer] = tcp_pair();
  auto s = make(std::move(mine));
  std::atomic<int> woken{0};
  EXPECT_FALSE(s->poll_readable([&] { ++woken; }).has_value());
  EXPECT_FALSE(s->poll_readable([&] { ++woken; }).has_value()) << "a second waiter";
  Bytes rec(64);
  size_t n = *encode_records(key, 2048, rec, 0, Bytes{9});
  ASSERT_EQ(::send(peer.get(), rec.data(), n, 0), ssize_t(n));
  EXPECT_TRUE(vesk_base::testing::eventually([&] { return woken.load() == 2; })) << "the first is not stranded";
  s->shutdown_both();
}

TEST_F(TcpStreamTest, ReadAfterCloseReadIsRefused) {
  auto [x, y] = tcp_pair();
  auto a = make(std::move(x));
  uint8_t buf[4];
  bool woken = false;
  EXPECT_FALSE(a->poll_read(buf, [&] { woken = true; }).has_value());
  a->shutdown_both();
  EXPECT_TRUE(woken) << "the waiting reader is told";
  for (int i = 0; i < 2; ++i) {
    auto r = a->poll_read(buf, [] {});
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error().code(), ZarvyErrorCode::BrokenPipe);
    EXPECT_EQ(r->error().msg(), "read closed");
  }
}

TEST_F(TcpStreamTest, PeerThatDiesInsideARecordIsABrokenPipe) {
  auto [mine, peer] = tcp_pair();
  auto s = make(std::move(mine));
  Bytes rec(64);
  size_t n = *encode_records(key, 2048, rec, 0, Bytes(20, 7));  // one record, L = 32
  ASSERT_EQ(::send(peer.get(), rec.data(), n - 5, 0), ssize_t(n - 5));
  peer = UniqueFd();
  uint8_t buf[64];
  auto r = read_some(*s, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::BrokenPipe);
  s->shutdown_both();
}

TEST_F(TcpStreamTest, ShortReadIsAnsweredAfterTheReadTimeout) {
  vesk_base::testing::ManualClock clock;
  auto [mine, peer] = tcp_pair();
  auto s = make(std::move(mine), {}, &clock);
  Bytes rec(64);
  size_t n = *encode_records(key, 2048, rec, 0, Bytes{1, 2, 3, 4});
  ASSERT_EQ(::send(peer.get(), rec.data(), n, 0), ssize_t(n));
  ASSERT_EQ(*testing::block<size_t>([&](Waker w) { return s->poll_readable(std::move(w)); }), 4u);
  bool woken = false;
  uint8_t buf[10];
  EXPECT_FALSE(s->poll_read(buf, [&] { woken = true; }).has_value()) << "10 wanted, 4 buffered";
  clock.advance(199ms);
  EXPECT_FALSE(woken);
  clock.advance(1ms);
  EXPECT_TRUE(woken);
  auto r = s->poll_read(buf, [] {});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 4u);
  s->shutdown_both();
}

}  // namespace
}  // namespace vesk_wuq
