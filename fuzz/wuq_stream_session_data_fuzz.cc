// links: vesk_wuq
// A package stream fed SessionData of any positions, lengths, ranges, flags and probe ids,
// interleaved with reads, writes, closes and timer ticks. The payload at every position is the
// byte a fixed sender would have sent there, so whatever the reader hands out must be a prefix
// of that stream, however the packages were placed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vesk_base/base/log.h"
#include "vesk_wuq/stream/package/stream.h"
#include "wuq_fuzz_common.h"

using namespace vesk_wuq;
using protocol::SessionData;

namespace {
uint8_t sent_byte(uint64_t pos) { return static_cast<uint8_t>(pos * 131 + 7); }

class NullSender final : public SessionDataSender {
 public:
  ZarvyResult<size_t> send_session_data(const SessionData& p) override { return p.payload.size(); }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_base::log::set_max_level(vesk_base::log::Level::Off);
  wuq_fuzz::FuzzClock clock;
  NullSender sender;
  StreamConfig config;
  config.recv_buffer = 8192;  // small, so the window's edges are reached
  config.send_buffer = 8192;
  PackageStream stream(config, "F", IncreaseId(1), IncreaseId(2), sender, clock, 100);
  Reader in{data, size};
  uint64_t read_total = 0;
  bool read_pending = false;
  bool write_pending = false;
  Bytes buf(6000);
  while (in.n > 0) {
    switch (in.u8() % 6) {
      case 0:
      case 1: {
        SessionData d;
        // Positions near the window, sometimes anywhere.
        d.stream_pos = (in.u8() & 1) ? in.u32() : in.u16() % 20000;
        const size_t len = in.u16() % 1500;
        d.payload.resize(len);
        for (size_t i = 0; i < len; ++i) d.payload[i] = sent_byte(d.stream_pos + i);
        d.flags = in.u16();
        d.ack_stream_pos = in.u16() % 20000;
        d.send_time = in.u32();
        if (d.flags & (SessionData::kPackageId | SessionData::kAckPackageId)) {
          d.id_part = protocol::SessionDataPackageIdPart{IncreaseId(100 + in.u8() % 8), 0};
        }
        if (d.flags & SessionData::kSyn) d.syn_info = protocol::SessionSynInfo{};
        (void)stream.on_package(d);
        break;
      }
      case 2: {
        if (read_pending) break;
        const size_t want = 1 + in.u16() % buf.size();
        auto r = stream.read(MutByteSpan(buf).first(want), [&] { read_pending = false; });
        if (!r) {
          read_pending = true;
          break;
        }
        if (!r->has_value()) break;
        for (size_t i = 0; i < **r; ++i) {
          if (buf[i] != sent_byte(read_total + i)) std::abort();
        }
        read_total += **r;
        break;
      }
      case 3: {
        if (write_pending) break;
        Bytes w(in.u16() % 4000, 1);
        auto r = stream.write(w, [&] { write_pending = false; });
        if (!r) write_pending = true;
        break;
      }
      case 4:
        clock.advance(std::chrono::microseconds(in.u16() * 16));
        (void)stream.on_timer();
        break;
      case 5:
        if (in.u8() % 8 == 0) stream.shutdown(static_cast<ShutdownHow>(in.u8() % 3));
        break;
    }
  }
  return 0;
}
