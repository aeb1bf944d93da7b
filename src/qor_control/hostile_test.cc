// Clients that try to wear the bind service down. After each, a plain /check from a new
// connection must still be answered within a second.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qor_control/testing/bind_service.h"
#include "qor_control/testing/owner_client.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_control {
namespace {

using testing::BindServiceFixture;
using vesk_async_h1::testing::RawClient;
using Clock = std::chrono::steady_clock;

// Within a second, as the service promises. Under the sanitizers every allocation of every
// worker goes through one instrumented allocator, and admitting 2,000 connections alone can
// take longer than that on a loaded machine: there the bound only tells an answer that comes
// from one that never does.
#ifdef VESK_SANITIZE_BUILD
constexpr std::chrono::milliseconds kAnswerBound{15000};
#else
constexpr std::chrono::milliseconds kAnswerBound{1000};
#endif

// A /check on a connection of its own, answered in full within the bound.
void expect_check_answers(uint16_t port) {
  auto t0 = Clock::now();
  RawClient c(port, int(kAnswerBound.count()));
  c.send("GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n");
  std::string answer;
  c.wait_closed(&answer);
  auto took = Clock::now() - t0;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
  EXPECT_NE(answer.find(R"("activation":)"), std::string::npos);
  EXPECT_LT(took, kAnswerBound);
}

class HostileClientTest : public vesk_util::TempDirTest {};

TEST_F(HostileClientTest, SlowlorisHeadsDoNotStarveOthers) {
  BindServiceFixture svc(dir_);
  uint16_t port = svc.open_addr().port();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    slow.back()->send("GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\n");
  }
  for (int round = 0; round < 5; ++round) {
    for (auto& c : slow) c->send("x-slow: 1\r\n");
    expect_check_answers(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(HostileClientTest, TwoThousandIdleConnections) {
  BindServiceFixture svc(dir_);
  uint16_t port = svc.open_addr().port();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<RawClient>(port));
  expect_check_answers(port);
}

TEST_F(HostileClientTest, DeclaredGigabyteBodyIsRefusedUnread) {
  BindServiceFixture svc(dir_);
  uint16_t port = svc.open_addr().port();
  for (const char* path : {"/bind", "/restore"}) {
    SCOPED_TRACE(path);
    RawClient c(port, 3000);
    c.send(std::string("POST ") + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 1073741824\r\n\r\n{\"owner\":");
    std::string answer = c.recv_at_least(12);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    expect_check_answers(port);
  }
}

TEST_F(HostileClientTest, EndlessChunkedBodyIsCutOff) {
  BindServiceFixture svc(dir_);
  uint16_t port = svc.open_addr().port();
  RawClient c(port, 5000);
  c.send("POST /bind HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    auto end = Clock::now() + std::chrono::seconds(8);
    try {
      while (!stop.load() && Clock::now() < end) c.send(chunk);
    } catch (...) {
    }
  });
  std::string answer = c.recv_at_least(12);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 80);
  expect_check_answers(port);
  stop = true;
  feeder.join();
  expect_check_answers(port);
}

TEST_F(HostileClientTest, TwoBindsAtTheSameMoment) {
  BindServiceFixture svc(dir_);
  auto addr = svc.open_addr();
  testing::OwnerClient a = testing::OwnerClient::create();
  testing::OwnerClient b = testing::OwnerClient::create();
  testing::HttpAnswer ra, rb;
  std::atomic<int> ready{0};
  auto go = [&](const testing::OwnerClient& o, testing::HttpAnswer& out) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    out = testing::http_call(addr, vesk_async_h1::Method::Post, "/bind", o.activate_info(1).to_json());
  };
  std::thread ta(go, std::cref(a), std::ref(ra));
  std::thread tb(go, std::cref(b), std::ref(rb));
  ta.join();
  tb.join();
  auto result = [](const testing::HttpAnswer& h) { return nlohmann::json::parse(h.body)["result"].get<int>(); };
  int x = result(ra), y = result(rb);
  EXPECT_TRUE((x == 0) != (y == 0)) << ra.body << " / " << rb.body;
  int loser = x == 0 ? y : x;
  EXPECT_TRUE(loser == 5 || loser == 7) << loser;
  const testing::OwnerClient& winner = x == 0 ? a : b;
  EXPECT_EQ(svc.controller().fill_bind_info().device_id, winner.device_id());
  expect_check_answers(addr.port());
}

}  // namespace
}  // namespace qor_control
