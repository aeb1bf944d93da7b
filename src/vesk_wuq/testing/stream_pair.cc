/*
 * Opens stacks for tests and takes one stream from connect to a checked two-way transfer.
 * open_stream_pair turns callbacks into waits: each callback fills a promise, and the function
 * waits for the listener's stream, the connect and the confirm in that order, then reads the
 * answer off the connecting side. exchange works on the resulting guards, with a writer and a
 * reader thread for each direction.
 */
#include "vesk_wuq/testing/stream_pair.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vesk_wuq/testing/blocking_poll.h"
#include "vesk_wuq/testing/stack_open.h"
#include "vesk_wuq/testing/test_devices.h"

namespace vesk_wuq::testing {

vesk_base::Endpoint loopback_ep(vesk_base::Protocol p, uint8_t last, vesk_base::EndpointScope scope) {
  vesk_base::Endpoint e(p, vesk_base::IpAddr::v4({127, 0, 0, last}), 0);
  e.set_scope(scope);
  return e;
}

std::shared_ptr<Stack> open_stack(const TestDevice& t, std::vector<vesk_base::Endpoint> eps, StackOpenParams params) {
  auto opened = open_device(t, std::move(eps), std::move(params));
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a stack that opened.
  EXPECT_TRUE(opened) << opened.error().to_string();
  return opened ? *opened : nullptr;
}

std::shared_ptr<Stack> open_udp_stack(uint8_t n, vesk_base::IpAddr ip, std::optional<Device> known) {
  return open_udp_stack(n, ip, std::move(known), {});
}

std::shared_ptr<Stack> open_udp_stack(uint8_t n, vesk_base::IpAddr ip, std::optional<Device> known,
                                      const std::function<void(StackOpenParams&)>& tweak) {
  vesk_base::Endpoint e(vesk_base::Protocol::Udp, ip, 0);
  e.set_scope(vesk_base::EndpointScope::StaticWan);
  StackOpenParams params = StackOpenParams::create(known ? "a" : "b");
  if (known) params.known_device = std::vector<Device>{*known};
  params.config.stream.connect_timeout = std::chrono::seconds(60);
  auto& tc = params.config.tunnel.container;
  tc.connect_timeout = tc.udp_connect_timeout = std::chrono::seconds(60);
  if (tweak) tweak(params);
  auto s = open_device(secp_device(n), {e}, std::move(params));
  return s ? *s : nullptr;
}

ZarvyResult<StackStreamPair> open_stream_pair(Stack& a, Stack& b, uint16_t vport, std::chrono::seconds wait) {
  StackStreamPair out;
  VESK_TRY(out.listener, b.stream_manager()->listen(vport));
  // The promises are held by shared_ptr because a callback can fire after a timeout has already
  // returned from this function; it then still writes to a live promise.
  auto pre = std::make_shared<std::promise<std::optional<PreAcceptedStream>>>();
  // Listening and asking for the next stream come before the connect, so the listener is ready
  // when the stream arrives.
  out.listener.listener()->next([pre](std::optional<PreAcceptedStream> s) { pre->set_value(std::move(s)); });

  auto connected = std::make_shared<std::promise<ZarvyResult<std::shared_ptr<StreamContainer>>>>();
  const Device& remote = b.local_device();
  a.stream_manager()->connect(vport, Bytes{'h', 'i'}, BuildTunnelParams{remote.desc, std::nullopt, remote},
                              [connected](ZarvyResult<std::shared_ptr<StreamContainer>> r) {
                                connected->set_value(std::move(r));
                              });

  auto pre_f = pre->get_future();
  // Each of the three waits gets the full `wait`: with the default of 60 seconds they can add up
  // to 180.
  if (pre_f.wait_for(wait) != std::future_status::ready)
    return ZarvyError(ZarvyErrorCode::Timeout, "no stream reached the listener");
  std::optional<PreAcceptedStream> accepted = pre_f.get();
  if (!accepted) return ZarvyError(ZarvyErrorCode::NotFound, "the listener closed");
  if (accepted->question != Bytes{'h', 'i'}) return ZarvyError(ZarvyErrorCode::InvalidData, "the question changed");
  auto confirmed = std::make_shared<std::promise<ZarvyResult<void>>>();
  // Started before waiting on the connect, because the confirm supplies the answer; a connect that
  // completes only on that answer would otherwise run into the timeout.
  accepted->stream.stream()->confirm(Bytes{'o', 'k'}, [confirmed](ZarvyResult<void> r) { confirmed->set_value(r); });

  auto conn_f = connected->get_future();
  if (conn_f.wait_for(wait) != std::future_status::ready) return ZarvyError(ZarvyErrorCode::Timeout, "connect hung");
  VESK_TRY(auto stream, conn_f.get());
  auto conf_f = confirmed->get_future();
  if (conf_f.wait_for(wait) != std::future_status::ready) return ZarvyError(ZarvyErrorCode::Timeout, "confirm hung");
  VESK_TRY(conf_f.get());
  out.mine = StreamGuard::from(std::move(stream));
  out.theirs = std::move(accepted->stream);
  // The answer arrives as the first 2 bytes of the stream. Reading it here also clears the way for
  // exchange, whose pattern would otherwise start two bytes late.
  VESK_TRY(Bytes answer, read_exact(out.mine, 2));
  if (answer != Bytes{'o', 'k'}) return ZarvyError(ZarvyErrorCode::InvalidData, "the answer changed");
  return out;
}

namespace {

// Bytes that differ at every offset of a block and from one direction to the other, so a block
// landed at the wrong place, twice or from the other side shows.
Bytes pattern(size_t len, uint32_t seed) {
  Bytes data(len);
  uint32_t x = seed;
  for (size_t i = 0; i < len; ++i) {
    // Unsigned arithmetic wraps at 32 bits. The top byte is used because the low byte of such a
    // generator repeats after at most 256 steps. For example, seed 0 gives x = 0x3c6ef35f and the
    // first byte 0x3c.
    x = x * 1664525u + 1013904223u;
    data[i] = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

std::string receive(const StreamGuard& s, const Bytes& want) {
  Bytes got(want.size());
  size_t have = 0;
  while (have < got.size()) {
    // Reads of odd sizes, so reads cut blocks at every place.
    const size_t ask = std::min<size_t>(got.size() - have, 65521);
    // A read may return less than asked, so `have` advances by what came. If each read fills its
    // ask, 16777216 bytes take 256 reads of 65521 and a last one of 3840.
    auto n = read_some(s, MutByteSpan(got).subspan(have, ask));
    if (!n) return "read failed after " + std::to_string(have) + " bytes: " + n.error().to_string();
    // Zero bytes means the stream ended; without this return `have` would stop growing and the
    // loop would never finish.
    if (*n == 0) return "end of stream after " + std::to_string(have) + " bytes";
    have += *n;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) return "first difference at offset " + std::to_string(i);
  }
  return {};
}

}  // namespace

std::string exchange(const StreamGuard& x, const StreamGuard& y, size_t len) {
  const Bytes to_y = pattern(len, 0x9e3779b9u);
  const Bytes to_x = pattern(len, 0x7f4a7c15u);
  // One slot per thread, so the threads need no lock; the slots are read only after the joins.
  std::string errors[4];
  // Readers run beside the writers because a write larger than the stream can buffer needs someone
  // reading at the far end to make progress.
  std::thread threads[] = {
      std::thread([&] {
        auto r = write_all(x, to_y);
        if (!r) errors[0] = "write to y: " + r.error().to_string();
      }),
      std::thread([&] {
        auto r = write_all(y, to_x);
        if (!r) errors[1] = "write to x: " + r.error().to_string();
      }),
      std::thread([&] {
        if (auto e = receive(y, to_y); !e.empty()) errors[2] = "x to y: " + e;
      }),
      std::thread([&] {
        if (auto e = receive(x, to_x); !e.empty()) errors[3] = "y to x: " + e;
      }),
  };
  for (auto& t : threads) t.join();
  std::string all;
  for (const auto& e : errors) {
    // The separator goes in only between messages: errors in slots 0 and 2 give "write to y: ...;
    // x to y: ...".
    if (!e.empty()) all += (all.empty() ? "" : "; ") + e;
  }
  return all;
}

}  // namespace vesk_wuq::testing
