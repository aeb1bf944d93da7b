// links: vesk_client vesk_async_h1_testing
// A chunk source's answer as the named-data client reads it: any status line, head, framing and
// body, cut into reads at any points. What the client keeps is never longer than the chunk
// asked for, and its id is the hash of exactly the bytes kept; a body past the chunk's length
// is refused, however it is framed.
// Input: 3 bytes of the chunk's length (at most 2 MiB), 1 byte of the read size, the answer.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vesk_async_h1/client.h"
#include "vesk_async_h1/testing/test_stream.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/sha2.h"
#include "vesk_client/named_data_client.h"
#include "vesk_runtime/runtime.h"

namespace {
// A named coroutine, not a lambda in the entry point: g++ gives a coroutine lambda inside an
// extern "C" function a symbol name twice.
vesk_runtime::Task<void> check_answer(std::shared_ptr<vesk_async_h1::testing::ScriptedStream> stream,
                                      uint32_t len) {
  auto url = vesk_async_h1::Url::parse("http://127.0.0.1:5310/get_chunk");
  if (!url) std::abort();
  vesk_async_h1::Request req(vesk_async_h1::Method::Post, std::move(*url));
  auto res = co_await vesk_async_h1::client::connect(stream, std::move(req));
  if (!res) co_return;
  auto got = co_await vesk_client::internal::read_chunk_answer(res->body, len);
  if (!got) co_return;
  const auto& [bytes, id] = *got;
  if (bytes.size() > len || id.len() != bytes.size()) std::abort();
  vesk_base::Sha256 sha;
  sha.input(std::span<const uint8_t>(bytes.data(), bytes.size()));
  const auto digest = std::move(sha).fixed_result();
  auto h = vesk_base::HashValue::try_from(vesk_base::ByteSpan(digest.data(), digest.size()));
  if (!h || vesk_base::ChunkId(*h, static_cast<uint32_t>(bytes.size())) != id) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  if (size < 4) return 0;
  const uint32_t len = (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16) % (2u << 20);
  const size_t cut = 1 + data[3];
  std::vector<std::string> pieces;
  for (size_t at = 4; at < size; at += cut) {
    pieces.emplace_back(reinterpret_cast<const char*>(data + at), std::min(cut, size - at));
  }
  auto stream = std::make_shared<vesk_async_h1::testing::ScriptedStream>(std::move(pieces));
  (void)vesk_runtime::block_on(check_answer(std::move(stream), len));
  return 0;
}
