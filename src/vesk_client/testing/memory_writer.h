// A named-data writer for tests that keeps what a fetch writes in memory.
//
//   MemoryWriter out;
//   VESK_CO_TRY(co_await client->get_file_by_id(id, std::nullopt, out));
//   EXPECT_EQ(out.text(), content);
#pragma once

#include <string>

#include "vesk_client/named_cache_client.h"

namespace vesk_client::testing {

class MemoryWriter final : public NamedDataWriter {
 public:
  Task<ZarvyResult<void>> write(ByteSpan data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return ZarvyResult<void>{};
  }
  Task<ZarvyResult<void>> flush() override { co_return ZarvyResult<void>{}; }
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }

  vesk_base::Bytes bytes;
};

}  // namespace vesk_client::testing
