#include "vesk_async_h1/io/stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "vesk_async_h1/testing/run.h"
#include "vesk_async_h1/testing/test_stream.h"

namespace vesk_async_h1 {
namespace {

ByteSpan span_of(const std::string& s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Short writes may end inside a buffer, on its edge, or take several buffers at once; empty
// buffers are skipped. The bytes must come out whole and in order whatever the split.
TEST(WriteAllVectored, ShortWritesKeepOrderAndLoseNothing) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n", body = "hello";
  struct Case {
    size_t limit;
    size_t writes;
  };
  for (Case c : {Case{1, 24}, Case{5, 5}, Case{19, 2}, Case{20, 2}, Case{1000, 1}}) {
    testing::ScriptedStream s;
    s.write_limit(c.limit);
    std::vector<ByteSpan> bufs = {span_of(head), ByteSpan(), span_of(body)};
    auto r = vesk_runtime::block_on(write_all_vectored(s, bufs));
    ASSERT_TRUE(r.has_value()) << c.limit;
    EXPECT_EQ(s.written(), head + body) << c.limit;
    EXPECT_EQ(s.writes(), c.writes) << c.limit;
  }
}

TEST(WriteAllVectored, AStreamThatTakesNothingFails) {
  testing::ScriptedStream s;
  s.write_zero();
  const std::string a = "a";
  std::vector<ByteSpan> bufs = {span_of(a)};
  auto r = vesk_runtime::block_on(write_all_vectored(s, bufs));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::WriteZero);
}

}  // namespace
}  // namespace vesk_async_h1
