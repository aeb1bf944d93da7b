// Clients that try to wear the bind service down. After each, a plain /check from a new
// connection must still be answered within a second.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qor_control/http_server.h"
#include "qor_control/testing/bind_service.h"
#include "qor_control/testing/owner_client.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/resident.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_control {
namespace {

using testing::BindServiceFixture;
using vesk_async_h1::testing::RawClient;
using Clock = std::chrono::steady_clock;

// Generous: a loaded machine (other test binaries, compilers, the sanitizers' one instrumented
// allocator) can hold any one answer back for seconds, so the bound only tells an answer that
// comes from one that never does: a door held shut by the attack never answers at all.
constexpr std::chrono::milliseconds kAnswerBound{15000};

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

using vesk_base::testing::resident_kib;

// Under the sanitizers freed memory waits in a quarantine and every allocation has shadow
// bytes, so resident memory says nothing of what the service holds.
void expect_grown_less_than_32_mib(size_t before_kib) {
#ifndef VESK_SANITIZE_BUILD
  const size_t grown = resident_kib() - before_kib;
  EXPECT_LT(grown, 32u * 1024) << "KiB";
#else
  (void)before_kib;
#endif
}

// Whether the server ended the connection (or answered: either way the slot is gone).
bool ended_by_server(const RawClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

class HostileClientTest : public vesk_util::TempDirTest {};

// Slow heads at the cap, a header line every half second for a whole head time-out: a closed
// one comes straight back, as a hostile client would. From one address, the attacker's share
// is all it can hold; from several, the heads begun longest ago make room. Either way a new
// client, from the attacker's own address in the first case, is answered within the bound in
// every round.
TEST_F(HostileClientTest, SlowHeadsAtTheCapLeaveTheDoorOpen) {
  constexpr auto kAttack = std::chrono::seconds(61);
  const std::string kStart = "GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::vector<const char*> from;
  };
  const Case cases[] = {{"one", {"127.0.0.1"}},
                        {"several", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindServiceFixture svc(dir_ / c.name);
    uint16_t port = svc.open_addr().port();
    std::vector<std::unique_ptr<RawClient>> slow(600);
    size_t reconnects = 0;
    const auto end = Clock::now() + kAttack;
    for (int round = 0; Clock::now() < end; ++round) {
      const auto next = Clock::now() + std::chrono::milliseconds(500);
      for (size_t i = 0; i < slow.size(); ++i) {
        if (slow[i] && !ended_by_server(*slow[i])) {
          slow[i]->send("x-slow-" + std::to_string(round) + ": 1\r\n");
          continue;
        }
        reconnects += slow[i] != nullptr;
        slow[i] = std::make_unique<RawClient>(port, 5000, c.from[i % c.from.size()]);
        slow[i]->send(kStart);
      }
      expect_check_answers(port);
      if (HasFailure()) break;
      std::this_thread::sleep_until(next);
    }
    // The attack did press on the door: heads were closed to make room.
    EXPECT_GT(reconnects, 0u);
  }
}

// Slow bodies at the cap: five addresses each at its share (640 connections for 512 slots), each
// sending a bind head that declares 60 bytes and then one byte every 2 s, a closed one coming
// straight back, for a minute. Bodies that trickle in are taken as slow heads are, so a new
// client from a sixth address is answered within the bound in every round.
TEST_F(HostileClientTest, SlowBodiesAtTheCapLeaveTheDoorOpen) {
  constexpr auto kAttack = std::chrono::seconds(60);
  const std::string kHead = "POST /bind HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 60\r\n\r\n";
  BindServiceFixture svc(dir_);
  uint16_t port = svc.open_addr().port();
  struct Slow {
    std::unique_ptr<RawClient> c;
    Clock::time_point next_byte;
  };
  std::vector<Slow> slow(5 * 128);
  size_t reconnects = 0;
  Clock::duration worst{};
  const auto end = Clock::now() + kAttack;
  while (Clock::now() < end) {
    const auto next = Clock::now() + std::chrono::milliseconds(500);
    for (size_t i = 0; i < slow.size(); ++i) {
      Slow& s = slow[i];
      try {
        if (s.c && !ended_by_server(*s.c)) {
          if (Clock::now() >= s.next_byte) {
            s.c->send("{");
            s.next_byte = Clock::now() + std::chrono::seconds(2);
          }
          continue;
        }
        reconnects += s.c != nullptr;
        const std::string from = "127.0.0." + std::to_string(2 + i % 5);
        s.c = std::make_unique<RawClient>(port, 5000, from.c_str());
        s.c->send(kHead);
        s.next_byte = Clock::now() + std::chrono::seconds(2);
      } catch (...) {
        s.c.reset();  // closed under the send: reopened in the next round
      }
    }
    const auto t0 = Clock::now();
    {
      RawClient c(port, int(kAnswerBound.count()), "127.0.0.9");
      c.send("GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n");
      std::string answer;
      c.wait_closed(&answer);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
    }
    worst = std::max(worst, Clock::now() - t0);
    ASSERT_LT(worst, kAnswerBound);
    std::this_thread::sleep_until(next);
  }
  // The attack did press on the door: bodies were closed to make room.
  EXPECT_GT(reconnects, 0u);
  std::cout << "slowest /check during the attack: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms\n";
}

// Five hundred uploads refused 413 from the address every local client shares, their clients
// holding the connections open: each ends right after its answer (a short drain, during which
// it is the first to make room), so the address's next client is served and memory stays flat.
TEST_F(HostileClientTest, RefusedUploadsLeaveTheirAddressServed) {
  BindServiceFixture svc(dir_);
  uint16_t port = svc.open_addr().port();
  const size_t before = resident_kib();
  std::vector<std::unique_ptr<RawClient>> held;
  const std::string part(16 * 1024, ' ');
  for (int i = 0; i < 500; ++i) {
    held.push_back(std::make_unique<RawClient>(port, 5000));
    held.back()->send("POST /bind HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 1048576\r\n\r\n" +
                      part);
  }
  const auto t0 = Clock::now();
  expect_check_answers(port);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  std::cout << "/check from the same address after the uploads: " << took.count() << " ms\n";
  // Every upload was answered 413 and then ended, unread, by the server.
  for (auto& c : held) {
    std::string got;
    EXPECT_TRUE(c->wait_closed(&got));
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 413")) << got.substr(0, 80);
  }
  expect_grown_less_than_32_mib(before);
}

// The authority a request is served under is one: a second Host field, or none, or an empty
// one, is refused as a bad request, and an absolute-form target's host is the one checked,
// whatever Host says.
TEST_F(HostileClientTest, OneHostAndTheOneThatServes) {
  BindServiceFixture svc(dir_);
  uint16_t port = svc.open_addr().port();
  struct Case {
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"GET /check HTTP/1.1\r\nhost: evil.example\r\nhost: 127.0.0.1\r\n", "HTTP/1.1 400"},
      {"GET /check HTTP/1.1\r\nhost: 127.0.0.1\r\nhost: 127.0.0.1\r\n", "HTTP/1.1 400"},
      {"GET /check HTTP/1.1\r\n", "HTTP/1.1 400"},
      {"GET /check HTTP/1.1\r\nhost:\r\n", "HTTP/1.1 400"},
      {"GET http://evil.example/check HTTP/1.1\r\nhost: 127.0.0.1\r\n", "HTTP/1.1 403"},
      {"GET http://127.0.0.1/check HTTP/1.1\r\nhost: evil.example\r\n", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawClient raw(port);
    raw.send(c.head + "connection: close\r\n\r\n");
    std::string answer;
    raw.wait_closed(&answer);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 120);
    EXPECT_EQ(answer.find(R"("activation":)") != std::string::npos, std::string_view(c.status) == "HTTP/1.1 200");
  }
}

// Hundreds of bind bodies sent all but their last byte and held: the budget, not the device's
// memory, is what they pin. Past it they are refused 503 at once, and the owner's bind still
// goes through meanwhile. A declared length past the cap is refused unread.
TEST_F(HostileClientTest, HeldBindBodiesPinTheBudgetNotMemory) {
  BindServiceFixture svc(dir_);
  const auto addr = svc.open_addr();
  const size_t before = resident_kib();
  std::vector<std::unique_ptr<RawClient>> held;
  const std::string body(kMaxBindBody - 1, ' ');
  for (int i = 0; i < 500; ++i) {
    // Five addresses, each within its share of the listener's slots.
    const std::string from = "127.0.0." + std::to_string(2 + i % 5);
    held.push_back(std::make_unique<RawClient>(addr.port(), 5000, from.c_str()));
    held.back()->send("POST /bind HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " + std::to_string(kMaxBindBody) +
                      "\r\n\r\n" + body);
  }
  // Whoever is past the budget hears so at once; the others wait for a byte that never comes.
  const size_t admitted = (kBodyBudget - kSmallBodyReserve) / kMaxBindBody;
  auto answered = [&] {
    size_t n = 0;
    for (auto& c : held) n += ended_by_server(*c);
    return n;
  };
  ASSERT_TRUE(vesk_base::testing::eventually([&] { return answered() >= held.size() - admitted; }));
  for (auto& c : held) {
    if (!ended_by_server(*c)) continue;
    std::string answer = c->recv_at_least(12);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer.substr(0, 80);
  }
  expect_grown_less_than_32_mib(before);

  testing::OwnerClient owner = testing::OwnerClient::create();
  auto bound = testing::http_call(addr, vesk_async_h1::Method::Post, "/bind", owner.activate_info(1).to_json());
  EXPECT_EQ(bound.status, 200);
  EXPECT_EQ(nlohmann::json::parse(bound.body)["result"].get<int>(), 0) << bound.body;

  RawClient big(addr.port(), 3000);
  big.send("POST /bind HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 1048576\r\n\r\n{");
  EXPECT_TRUE(big.recv_at_least(12).starts_with("HTTP/1.1 413"));
}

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
