#include "qor_installer/control/control.h"

#include <qrencode.h>

#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

#include "qor_installer/testing/qr_reader.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_installer {
namespace {

TEST(BindCode, TemplateWithAddressesAndToken) {
  const std::string code = bind_code({"192.168.1.5:1325", "127.0.0.1:1325", "[::1]:1325"}, "AbC123xyz789");
  EXPECT_EQ(code,
            "\n{\n"
            "    \"flag\":\"vesk\",\n"
            "    \"type\":\"bindQOR\",\n"
            "    \"data\":{\n"
            "      \"type\": \"QOR\",\n"
            "      \"ip\": [\"192.168.1.5:1325\",\"127.0.0.1:1325\",\"[::1]:1325\"],\n"
            "      \"access_token\": \"AbC123xyz789\"\n"
            "    }\n"
            "}\n");
  // The template itself: 150 bytes with both placeholders.
  EXPECT_EQ(bind_code({}, "${access_token}").size(), 150u - std::string_view("${ip_list}").size() + 2);
}

TEST(BindCode, DebugFormsOfTheOptions) {
  EXPECT_EQ(port_debug(std::nullopt), "None");
  EXPECT_EQ(port_debug(1325), "Some(1325)");
  EXPECT_EQ(host_debug(std::nullopt), "None");
  EXPECT_EQ(host_debug(BindHost{BindHostKind::Strict, "10.0.0.2"}), "Some(Strict(10.0.0.2))");
  EXPECT_EQ(host_debug(BindHost{BindHostKind::Default, "::1"}), "Some(Default(::1))");
}

class QrTest : public vesk_util::TempDirTest {};

TEST_F(QrTest, DenseDrawingHoldsLibqrencodesModulesAndDecodes) {
  const std::string code = bind_code({"192.168.1.5:1325", "[fe80::1]:1325"}, "tok3nTOK3N12");
  auto text = render_qr_dense(code);
  ASSERT_TRUE(text.has_value());
  auto rows = testing::modules_from_dense(*text);
  ASSERT_TRUE(rows.has_value());
  QRcode* qr = QRcode_encodeString(code.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  ASSERT_NE(qr, nullptr);
  const size_t w = static_cast<size_t>(qr->width);
  ASSERT_EQ((*rows)[0].size(), w + 8);
  ASSERT_GE(rows->size(), w + 8);
  for (size_t y = 0; y < rows->size(); ++y) {
    for (size_t x = 0; x < w + 8; ++x) {
      const bool inside = x >= 4 && y >= 4 && x < w + 4 && y < w + 4;
      const bool want = inside && (qr->data[(y - 4) * w + (x - 4)] & 1);
      ASSERT_EQ((*rows)[y][x], want) << x << "," << y;
    }
  }
  QRcode_free(qr);
  EXPECT_EQ(testing::zbar_decode(*text, dir_), code);
  EXPECT_NE(text->back(), '\n');
}

TEST(Qr, TooLongForAnyVersion) {
  EXPECT_FALSE(render_qr_dense(std::string(3000, 'x')).has_value());
  EXPECT_TRUE(render_qr_dense(std::string(2900, 'x')).has_value());
}

class FakeService final : public BindService {
 public:
  explicit FakeService(bool ok, std::vector<FailedAddr> failed = {}) : ok_(ok), failed_(std::move(failed)) {}
  std::vector<FailedAddr> failed_addrs() const override { return failed_; }
  vesk_runtime::Task<ZarvyResult<void>> start() override {
    if (!ok_) co_return ZarvyError(ZarvyErrorCode::Failed, "vesk-control bind local address failed!");
    co_return ZarvyResult<void>{};
  }
  std::vector<std::string> access_addrs() const override { return {"192.168.1.5:1325", "127.0.0.1:1325"}; }
  std::optional<std::string> access_token() const override { return "T0KEN"; }

 private:
  bool ok_;
  std::vector<FailedAddr> failed_;
};

class FakeState final : public BindState {
 public:
  bool is_bind() override {
    ++tests;
    return bound.load();
  }
  std::pair<std::string, std::string> bind_info() override { return {"DEV", "OWNER"}; }
  std::atomic<bool> bound{false};
  std::atomic<int> tests{0};
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { out_ = std::tmpfile(); }
  void TearDown() override { std::fclose(out_); }
  std::string output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  ZarvyResult<void> run(bool service_ok, int made_count_expected) {
    int made = 0;
    ActivateControl ctl(
        [&](const BindParams& p) {
          ++made;
          EXPECT_EQ(p.tcp_port, 1325);
          return std::make_unique<FakeService>(service_ok);
        },
        state_, ConsoleOut(out_));
    auto r = vesk_runtime::block_on(ctl.run(BindParams{}));
    EXPECT_EQ(made, made_count_expected);
    return r;
  }
  std::FILE* out_ = nullptr;
  FakeState state_;
};

TEST_F(ConsoleTest, AlreadyBoundOnlySaysSo) {
  state_.bound = true;
  ASSERT_TRUE(run(true, 0).has_value());
  EXPECT_EQ(output(), "device: DEV\nzone's owner: OWNER\nQOR bind already!\n");
}

TEST_F(ConsoleTest, ShowsTheAccessDataThenWaitsForTheBind) {
  std::thread binder([&] {
    while (state_.tests.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state_.bound = true;
  });
  ASSERT_TRUE(run(true, 1).has_value());
  binder.join();
  const std::string code = bind_code({"192.168.1.5:1325", "127.0.0.1:1325"}, "T0KEN");
  const std::string want = "will run qor activate control service... \nport: None, \nhost: None, \ntype: All\n"
                           "qor activate control service launched\n"
                           "access_token: T0KEN\n"
                           "bind connect addr: [192.168.1.5:1325, 127.0.0.1:1325]\n" +
                           code + "\n" + *render_qr_dense(code) + "\n" + std::string(kNextStep) + "\n" +
                           "device: DEV\nzone's owner: OWNER\nQOR bind success!\n";
  EXPECT_EQ(output(), want);
}

TEST_F(ConsoleTest, NoListenerStartedIsTheFailure) {
  auto r = run(false, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "vesk-control bind local address failed!");
  EXPECT_EQ(output().find("access_token"), std::string::npos);
}

// The closing line of a start in which no listener started: which addresses, why, and the
// options that choose others.
TEST_F(ConsoleTest, StartFailureLineNamesAddressesAndOptions) {
  const FailedAddr in_use_a{"127.0.0.1:1400", "Address already in use", true};
  const FailedAddr in_use_b{"[::1]:1400", "Address already in use", true};
  const FailedAddr not_here{"203.0.113.9:1400", "Cannot assign requested address", false};
  struct Case {
    std::vector<FailedAddr> failed;
    BindAddrType type;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {{in_use_a, in_use_b}, BindAddrType::All,
       "qor-installer failed: the bind service could not listen on 127.0.0.1:1400, [::1]:1400: port 1400 is in use "
       "there; choose another port with --port, or end the program that holds it"},
      {{in_use_a, not_here}, BindAddrType::All,
       "qor-installer failed: the bind service could not listen on 127.0.0.1:1400 (Address already in use), "
       "203.0.113.9:1400 (Cannot assign requested address); check --host and --strict-host, or choose another port "
       "with --port"},
      {{}, BindAddrType::V6,
       "qor-installer failed: this machine has no IPv6 address for the bind service; leave out --ipv6-only, or name "
       "an address with --strict-host"},
      {{}, BindAddrType::All, std::nullopt},
  };
  for (const auto& tc : cases) {
    ActivateControl ctl([&](const BindParams&) { return std::make_unique<FakeService>(false, tc.failed); }, state_,
                        ConsoleOut(out_));
    BindParams p;
    p.tcp_port = 1400;
    p.addr_type = tc.type;
    ASSERT_FALSE(vesk_runtime::block_on(ctl.run(p)).has_value());
    EXPECT_EQ(ctl.start_failure_line(), tc.line);
  }
}

}  // namespace
}  // namespace qor_installer
