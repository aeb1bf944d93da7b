/*
 * Checks digests against fixed SHA-256 values, then the text, binary and file paths of HashValue.
 * Text and codec faults are checked by error code, message and captured log lines, so rewording a
 * message breaks these tests. The file tests use hash_data over the same bytes as the reference,
 * which the fixed digests in the first test anchor. The last test also needs two helper threads
 * and process-wide signal handlers, which it must put back in a set order.
 */
#include "vesk_base/crypto/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <fstream>
#include <unordered_set>

#include <gtest/gtest.h>

#include "vesk_base/base/base58.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/logged_error.h"

namespace vesk_base {
namespace {

// The SHA-256 of zero bytes of input.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kTarget = "vesk_base::crypto::hash";

// Gives 1, 10, 19 and so on, wrapping modulo 256: index 28 gives 253 and index 29 gives 6. As 9 is
// odd, all 32 bytes differ, so a swapped or misplaced byte shows up.
HashValue sample() {
  HashValue::Array a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 9 + 1);
  return HashValue(a);
}

TEST(HashValueTest, DigestsAndTextForms) {
  EXPECT_EQ(hash_data(ByteSpan{}).to_string(), kEmptyDigest);
  EXPECT_EQ(hash_data("abc").to_string(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_data(ByteSpan{}).debug_string(), std::string("HashValue: ") + std::string(kEmptyDigest));
  EXPECT_EQ(fmt::format("{}", hash_data(ByteSpan{})), kEmptyDigest);

  const HashValue h = sample();
  std::string upper = h.to_string();
  // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
  // the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Lower-case hex, upper-case hex and Base58 must all lead back to the same value, and the output
  // is lower case whichever form was read.
  for (const std::string& text : {h.to_string(), upper, base58_encode(h.as_slice())}) {
    auto back = HashValue::from_str(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, h);
    EXPECT_EQ(back->to_string(), h.to_string());
  }
}

TEST(HashValueTest, TextFaults) {
  const std::string hex = sample().to_string();
  struct Case {
    std::string text;
    ZarvyErrorCode code;
    std::string msg;
    // A Base58 text that decodes to the wrong length is returned without a log line, unlike one
    // that does not decode.
    bool logged;
  };
  const Case cases[] = {
      // 64 characters always go to hex.
      {std::string(63, 'a') + "g", ZarvyErrorCode::InvalidFormat,
       "invalid hash value hex string: " + std::string(63, 'a') + "g, ", true},
      // 65 hex digits go to Base58, whose alphabet has no 0.
      {hex + "0", ZarvyErrorCode::InvalidFormat, "convert base58 str to hashvalue failed, str=" + hex + "0, InvalidBase58", true},
      {base58_encode(Bytes(31, 7)), ZarvyErrorCode::InvalidFormat,
       "convert base58 str to hashvalue failed, len unmatch: str=" + base58_encode(Bytes(31, 7)), false},
      {base58_encode(Bytes(33, 7)), ZarvyErrorCode::InvalidFormat,
       "convert base58 str to hashvalue failed, len unmatch: str=" + base58_encode(Bytes(33, 7)), false},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the count below sees only the lines of that case.
    log::ScopedCapture cap;
    auto r = HashValue::from_str(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), c.code);
    // Only the start is compared, because the decoder's own text follows it in some messages.
    EXPECT_EQ(r.error().msg().substr(0, c.msg.size()), c.msg);
    auto logs = cap.sink().messages(log::Level::Error, kTarget);
    if (c.logged) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], r.error().msg());
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }
  // Called directly, a hex text of another length decodes, then fails the length check.
  auto r = HashValue::from_hex_string("abcd");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "HashValue expected bytes of length 32 but it was 2");
  // An odd number of digits fails in the hex decoder itself, before the length check, hence the
  // different code from "abcd".
  EXPECT_EQ(HashValue::from_hex_string("abc").error().code(), ZarvyErrorCode::InvalidFormat);
}

TEST(HashValueTest, BinaryForm) {
  const HashValue h = sample();
  // 40 bytes leave a tail of 40 - 32 = 8, and the 0xee fill makes stray writes visible.
  Bytes buf(40, 0xee);
  auto tail = h.raw_encode(buf, std::nullopt);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 8u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 32, h.as_slice().begin()));
  EXPECT_EQ(*raw_measure(h), 32u);

  auto dec = HashValue::raw_decode(buf);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->first, h);
  EXPECT_EQ(dec->second.size(), 8u);
  // The rest must point into the caller's buffer right after the digest, not at a copy.
  EXPECT_EQ(dec->second.data(), buf.data() + 32);

  log::ScopedCapture cap;
  // One byte too few, the nearest length that must fail.
  Bytes short_buf(31, 0xee);
  auto e = h.raw_encode(short_buf, std::nullopt);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode HashValue, except=32, got=31");
  // A refused encode must not leave a partial digest behind.
  EXPECT_EQ(short_buf, Bytes(31, 0xee));
  auto d = HashValue::raw_decode(short_buf);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(d.error().msg(), "not enough buffer for decode HashValue, except=32, got=31");
  // One line from the failed encode and one from the failed decode.
  EXPECT_EQ(cap.sink().messages(log::Level::Error, kTarget).size(), 2u);
}

TEST(HashValueTest, FromBytes) {
  vesk_base::ScopedUnlimitedLines unlimited;  // checks each line, whatever came before
  const HashValue h = sample();
  EXPECT_EQ(*HashValue::try_from(h.to_vec()), h);
  log::ScopedCapture cap;
  auto r = HashValue::try_from(Bytes(33, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::InvalidData);
  EXPECT_EQ(r.error().msg(), "HashValue expected bytes of length 32 but it was 33");
  EXPECT_EQ(cap.sink().messages(log::Level::Error, kTarget), std::vector<std::string>{r.error().msg()});

  // The repeated `h` must collapse into one entry, which needs std::hash and equality to agree.
  std::unordered_set<HashValue> set{h, h, hash_data("x")};
  EXPECT_EQ(set.size(), 2u);
}

// Gives each test its own temporary folder and removes it with everything in it afterwards.
class HashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vesk_hash_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const Bytes& data) {
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(HashFileTest, MatchesHashOfSameBytesAcrossBufferBoundary) {
  // Covers an empty file, a single byte, exactly one buffer, one byte more, and several buffers:
  // 200000 is 3 * 65536 + 3392.
  for (size_t len : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    Bytes data(len);
    // `i * 31` alone repeats every 256 bytes, which would make all full buffers identical. The
    // shifted term moves on by 32 from one buffer to the next, so hashing them out of order or
    // twice changes the digest.
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
    auto r = hash_file_sync(write("f" + std::to_string(len), data));
    ASSERT_TRUE(r.has_value()) << len;
    EXPECT_EQ(r->first, hash_data(data)) << len;
    EXPECT_EQ(r->second, len);
  }
}

TEST_F(HashFileTest, OsErrorsComeBack) {
  auto missing = hash_file_sync(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  // A folder opens but cannot be read.
  auto folder = hash_file_sync(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().code(), ZarvyErrorCode::Ok);
}

TEST_F(HashFileTest, ClosesTheFileOnEveryPath) {
  auto p = write("a", Bytes(10, 1));
  // The iterator's own descriptor is counted too, but equally in both counts, so it cancels out.
  auto count_fds = [] {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  };
  const size_t before = count_fds();
  // Each round takes one successful path and one that fails after opening, so a leak on either
  // adds 20 descriptors.
  for (int i = 0; i < 20; ++i) {
    (void)hash_file_sync(p);
    (void)hash_file_sync(dir_);
  }
  EXPECT_EQ(count_fds(), before);
}

// Reads interrupted by a signal are retried: a slow writer feeds a pipe while the reading
// thread is hit by a signal whose handler does not restart system calls.
TEST_F(HashFileTest, InterruptedReadsAreRetried) {
  const auto fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction sa {};
  struct sigaction old {};
  // An empty handler is still needed: the default action of SIGUSR1 ends the process, and an
  // ignored signal would not interrupt a read.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  // A reader that gave up must fail the test, not kill the writer.
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  Bytes data(50000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::atomic<bool> opened{false}, done{false};
  // Taken here because pthread_self inside the kicker would name the kicker's own thread.
  const pthread_t reader = pthread_self();
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    // Opening a FIFO for writing waits for a reader. Signals are held back until then because
    // hash_file_sync retries an interrupted read but not an interrupted open.
    opened = true;
    // Ten writes at least 5 ms apart keep the reader waiting for 50 ms or more, while signals
    // arrive about every millisecond.
    for (size_t off = 0; off < data.size(); off += 5000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (::write(fd, data.data() + off, 5000) != 5000) break;
    }
    ::close(fd);
  });
  std::thread kicker([&] {
    while (!opened) std::this_thread::yield();
    // Give the reader time to get past open and into a read before the first signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (!done) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = hash_file_sync(fifo);
  // Must come before joining the kicker, which loops until it sees this flag.
  done = true;
  writer.join();
  // Both threads end before the old handlers return; a late SIGUSR1 under the default action would
  // kill the process.
  kicker.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // Checked only after the joins, since a failed ASSERT returns at once and destroying a joinable
  // thread terminates the program.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->first, hash_data(data));
  EXPECT_EQ(r->second, data.size());
}

}  // namespace
}  // namespace vesk_base
