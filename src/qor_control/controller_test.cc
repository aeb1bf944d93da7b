#include "qor_control/controller.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor_control/testing/owner_client.h"
#include "vesk_backup/testing/fake_remote_restore.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/base/time.h"
#include "vesk_base/codec/json_codec.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_base/testing/manual_clock.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_control {
namespace {

namespace fs = std::filesystem;
using testing::OwnerClient;
using vesk_base::log::Level;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
std::string bytes_text(const vesk_base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Counts how often the bind event was raised.
struct CountingListener : vesk_util::EventListenerSyncRoutine<void, void> {
  explicit CountingListener(std::shared_ptr<std::atomic<int>> n) : count(std::move(n)) {}
  vesk_base::ZarvyResult<vesk_util::util_internal::None> on_event(const vesk_util::util_internal::None&) override {
    count->fetch_add(1);
    return vesk_util::util_internal::None{};
  }
  std::shared_ptr<std::atomic<int>> count;
};

using vesk_base::testing::eventually;

class ControllerTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    desc_dir_ = dir_ / "etc" / "desc";
  }
  Controller make(std::chrono::milliseconds monitor = std::chrono::milliseconds(50)) {
    ControllerOptions o;
    o.desc_dir = desc_dir_;
    o.restore_manager = std::make_shared<vesk_backup::testing::FakeRemoteRestoreManager>();
    o.device_info = [] { return DeviceInfo{}; };
    o.monitor_interval = monitor;
    return Controller::create(std::move(o));
  }
  // Writes a valid identity of `c` as another process would.
  void place_identity(const OwnerClient& c) {
    fs::create_directories(desc_dir_);
    write_file(desc_dir_ / "device.desc", bytes_text(*c.device.encode_to_vec()));
    write_file(desc_dir_ / "device.sec", "key");
  }
  fs::path desc_dir_;
};

TEST_F(ControllerTest, UnboundStartThenMonitorNoticesFilesAndRaisesEventOnce) {
  vesk_base::log::ScopedCapture cap(Level::Info);
  Controller c = make();
  EXPECT_FALSE(c.is_bind());
  EXPECT_EQ(mode_of(desc_dir_), 0700u);
  auto warns = cap.sink().messages(Level::Warn, "qor_control::bind");
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns[0], "desc_file or sec_file not exists! " + (desc_dir_ / "device.desc").string() + ", " +
                          (desc_dir_ / "device.sec").string());
  BindInfo unbound = c.fill_bind_info();
  EXPECT_EQ(vesk_base::json_compact_text(unbound.to_json()), std::string(R"({"area":"","owner_id":"","name":"","index":-1,"unique_id":"","device_id":"","device":""})"));

  auto count = std::make_shared<std::atomic<int>>(0);
  c.bind_event().add_listener(std::make_unique<CountingListener>(count));
  OwnerClient owner = OwnerClient::create();
  place_identity(owner);
  ASSERT_TRUE(eventually([&] { return c.is_bind(); }));
  ASSERT_TRUE(eventually([&] { return count->load() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto infos = cap.sink().messages(Level::Info, "qor_control::bind");
    return std::find(infos.begin(), infos.end(), "monitor bind success! now will stop monitor!") != infos.end();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count->load(), 1);
  BindInfo info = c.fill_bind_info();
  EXPECT_EQ(info.device_id, owner.device_id());
  EXPECT_EQ(info.owner_id, owner.owner_id());
  EXPECT_EQ(info.name, "qor-test");
  EXPECT_EQ(info.area, "156:5:2100:2");
  EXPECT_EQ(info.unique_id, owner.device.unique_id().to_string());
  EXPECT_EQ(info.index, -1);
  EXPECT_EQ(info.device, owner.device_hex());
}

TEST_F(ControllerTest, LoadCases) {
  OwnerClient owner = OwnerClient::create();
  std::string desc = bytes_text(*owner.device.encode_to_vec());
  struct Case {
    const char* name;
    std::optional<std::string> desc_file, sec_file, ext_info;
    bool bound;
    int32_t index;
  };
  const Case cases[] = {
      {"desc without sec", desc, std::nullopt, std::nullopt, false, -1},
      {"not a device", std::string("garbage"), std::string("k"), std::nullopt, false, -1},
      {"no ext_info", desc + "trailing", std::string("k"), std::nullopt, true, -1},
      {"ext_info object", desc, std::string("k"), std::string(R"( {"index":3,"x":1,"owner":"ab"} )"), true, 3},
      {"ext_info array", desc, std::string("k"), std::string(R"(["ab",4])"), true, 4},
      {"ext_info without index", desc, std::string("k"), std::string(R"({"owner":"ab"})"), true, -1},
      {"ext_info duplicate key", desc, std::string("k"), std::string(R"({"owner":"a","owner":"b","index":1})"), true,
       -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(desc_dir_);
    fs::create_directories(desc_dir_);
    if (tc.desc_file) write_file(desc_dir_ / "device.desc", *tc.desc_file);
    if (tc.sec_file) write_file(desc_dir_ / "device.sec", *tc.sec_file);
    if (tc.ext_info) write_file(desc_dir_ / "ext_info", *tc.ext_info);
    BindState state(desc_dir_ / "device.desc", desc_dir_ / "device.sec", desc_dir_ / "ext_info");
    auto r = state.load();
    EXPECT_EQ(state.is_bind(), tc.bound);
    if (std::string_view(tc.name) == "not a device") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().msg().starts_with("load device file error! file=" + (desc_dir_ / "device.desc").string()));
    }
    BindInfo info = state.fill_bind_info();
    EXPECT_EQ(info.index, tc.index);
    // Only the bytes the object used are kept.
    if (tc.bound) {
      EXPECT_EQ(info.device, owner.device_hex());
    }
  }
}

TEST_F(ControllerTest, BindWritesIdentityFilesWithModesAndMovesOldOnesAside) {
  // An old, undecodable identity: the device is not bound, and the bind moves it aside.
  fs::create_directories(desc_dir_);
  write_file(desc_dir_ / "device.desc", "old desc");
  write_file(desc_dir_ / "device.sec", "old sec");
  Controller c = make();
  ASSERT_FALSE(c.is_bind());
  auto count = std::make_shared<std::atomic<int>>(0);
  c.bind_event().add_listener(std::make_unique<CountingListener>(count));

  OwnerClient owner = OwnerClient::create();
  ActivateInfo info = owner.activate_info(7);
  auto r = c.bind(info);
  ASSERT_TRUE(r) << r.error().msg();
  EXPECT_TRUE(c.is_bind());
  ASSERT_TRUE(eventually([&] { return count->load() == 1; }));

  EXPECT_EQ(read_file(desc_dir_ / "device.desc"), bytes_text(*owner.device.encode_to_vec()));
  std::string sec = read_file(desc_dir_ / "device.sec");
  EXPECT_EQ(vesk_base::hex_encode(vesk_base::Bytes(sec.begin(), sec.end())), owner.device_key_hex());
  EXPECT_EQ(read_file(desc_dir_ / "zone_owner.desc"), bytes_text(*owner.owner.encode_to_vec()));
  EXPECT_EQ(read_file(desc_dir_ / "ext_info"), R"({"owner":")" + info.owner + R"(","index":7})");
  EXPECT_EQ(mode_of(desc_dir_ / "device.sec"), 0600u);
  EXPECT_EQ(mode_of(desc_dir_), 0700u);

  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(desc_dir_)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("device.desc.") || n.starts_with("device.sec.")) aside.push_back(n);
  }
  ASSERT_EQ(aside.size(), 2u);
  std::string suffix_a = aside[0].substr(aside[0].rfind('.'));
  std::string suffix_b = aside[1].substr(aside[1].rfind('.'));
  EXPECT_EQ(suffix_a, suffix_b);
  EXPECT_EQ(read_file(desc_dir_ / ("device.desc" + suffix_a)), "old desc");

  BindInfo bi = c.fill_bind_info();
  EXPECT_EQ(bi.index, 7);
  EXPECT_EQ(bi.device, info.desc);
  EXPECT_EQ(bi.device_id, owner.device_id());

  // A second bind touches nothing.
  auto again = c.bind(OwnerClient::create().activate_info(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), vesk_base::ZarvyErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().msg(), "device already been binded!");
  EXPECT_EQ(read_file(desc_dir_ / "device.desc"), bytes_text(*owner.device.encode_to_vec()));
}

TEST_F(ControllerTest, BindRefusals) {
  using vesk_base::ZarvyErrorCode;
  Controller c = make();
  OwnerClient good = OwnerClient::create();
  OwnerClient stranger = OwnerClient::create();

  OwnerClient unsigned_device = OwnerClient::create();
  unsigned_device.device.signs.mut_desc_signs().reset();
  OwnerClient signed_by_other = OwnerClient::create();
  signed_by_other.device.signs.mut_desc_signs().reset();
  signed_by_other.add_desc_sign(stranger.owner_key);
  OwnerClient empty_list = OwnerClient::create();
  empty_list.owner.body->content.qor_list.clear();

  struct Case {
    const char* name;
    ActivateInfo info;
    ZarvyErrorCode code;
    std::string msg_prefix;
  };
  ActivateInfo base = good.activate_info(1);
  auto with = [&](auto f) {
    ActivateInfo i = base;
    f(i);
    return i;
  };
  const Case cases[] = {
      {"owner not hex", with([](ActivateInfo& i) { i.owner = "zz"; }), ZarvyErrorCode::InvalidFormat,
       "decode people error! buf=zz, "},
      {"desc not a device", with([&](ActivateInfo& i) { i.desc = good.owner_hex(); }), ZarvyErrorCode::InvalidFormat,
       "decode device error! buf=" + good.owner_hex() + ", "},
      {"empty qor_list", with([&](ActivateInfo& i) { i.owner = empty_list.owner_hex(); }), ZarvyErrorCode::ErrorState,
       "device's owner's qor_list is empty! owner="},
      {"other owner", with([&](ActivateInfo& i) { i.owner = stranger.owner_hex(); }), ZarvyErrorCode::InvalidParam,
       "device's owner is unmatch! owner=" + stranger.owner_id() + ", device's owner=Some(" + good.owner_id() + ")"},
      {"empty sec", with([](ActivateInfo& i) { i.sec = ""; }), ZarvyErrorCode::InvalidFormat, "decode private_key error! "},
      {"odd sec", with([](ActivateInfo& i) { i.sec = "abc"; }), ZarvyErrorCode::InvalidFormat,
       "decode private_key error! "},
      {"key of another device", with([&](ActivateInfo& i) { i.sec = stranger.device_key_hex(); }),
       ZarvyErrorCode::InvalidParam, "device's private key unmatch device's public key!"},
      {"no signature", unsigned_device.activate_info(1), ZarvyErrorCode::InvalidSignature,
       "verify device sign by owner failed!"},
      {"signed by another key", signed_by_other.activate_info(1), ZarvyErrorCode::InvalidSignature,
       "verify device sign by owner failed!"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.bind(tc.info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), tc.code);
    EXPECT_TRUE(r.error().msg().starts_with(tc.msg_prefix)) << r.error().msg();
    EXPECT_FALSE(c.is_bind());
    EXPECT_FALSE(fs::exists(desc_dir_ / "device.desc"));
    EXPECT_FALSE(fs::exists(desc_dir_ / "zone_owner.desc"));
  }
  // The owner's list need not name this device, and only the last of several signatures
  // needs to be the owner's.
  OwnerClient late = OwnerClient::create({.name_device_in_qor_list = false});
  late.device.signs.mut_desc_signs().reset();
  late.add_desc_sign(stranger.owner_key);
  late.add_desc_sign(late.owner_key);
  auto ok = c.bind(late.activate_info(2));
  EXPECT_TRUE(ok) << ok.error().msg();
}

TEST_F(ControllerTest, FailedWriteLeavesTheOldIdentityWhole) {
  fs::create_directories(desc_dir_);
  write_file(desc_dir_ / "device.desc", "old desc");
  write_file(desc_dir_ / "device.sec", "old sec");
  write_file(desc_dir_ / "ext_info", "old ext");
  // zone_owner.desc cannot be replaced: it is a non-empty folder.
  fs::create_directories(desc_dir_ / "zone_owner.desc" / "x");
  Controller c = make();
  auto r = c.bind(OwnerClient::create().activate_info(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::IoError);
  EXPECT_TRUE(r.error().msg().starts_with("save zone_owner.desc to file error! file=")) << r.error().msg();
  EXPECT_FALSE(c.is_bind());
  EXPECT_EQ(read_file(desc_dir_ / "device.desc"), "old desc");
  EXPECT_EQ(read_file(desc_dir_ / "device.sec"), "old sec");
  EXPECT_EQ(read_file(desc_dir_ / "ext_info"), "old ext");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(desc_dir_)) ++files;
  EXPECT_EQ(files, 4u);
}

TEST_F(ControllerTest, ConcurrentBindsOneWins) {
  Controller c = make(std::chrono::milliseconds(5));
  std::vector<OwnerClient> owners;
  for (int i = 0; i < 4; ++i) owners.push_back(OwnerClient::create());
  std::vector<vesk_base::ZarvyResult<void>> results(owners.size());
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < owners.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) {
      }
      results[i] = c.bind(owners[i].activate_info(static_cast<int32_t>(i)));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int won = -1;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      EXPECT_EQ(won, -1) << "two binds succeeded";
      won = static_cast<int>(i);
    } else {
      auto code = results[i].error().code();
      EXPECT_TRUE(code == vesk_base::ZarvyErrorCode::ErrorState || code == vesk_base::ZarvyErrorCode::AlreadyExists);
    }
  }
  ASSERT_GE(won, 0);
  // Every file is the winner's.
  const OwnerClient& w = owners[won];
  EXPECT_EQ(read_file(desc_dir_ / "device.desc"), bytes_text(*w.device.encode_to_vec()));
  EXPECT_EQ(read_file(desc_dir_ / "zone_owner.desc"), bytes_text(*w.owner.encode_to_vec()));
  EXPECT_EQ(c.fill_bind_info().index, won);
}

TEST_F(ControllerTest, VerifyZoneWithoutDeviceOwnerAndRenameWithNothing) {
  vesk_base::log::ScopedCapture cap;
  Controller c = make();
  OwnerClient o = OwnerClient::create();
  vesk_base::Device orphan = o.device;
  orphan.desc.owner.reset();
  auto r = c.impl().verify_zone(o.owner, orphan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), vesk_base::ZarvyErrorCode::InvalidParam);
  EXPECT_TRUE(r.error().msg().ends_with(", device's owner=None"));

  cap.sink().clear();
  EXPECT_TRUE(c.impl().rename_current().empty());
  EXPECT_TRUE(cap.sink().messages(Level::Warn, "qor_control::controller").empty());
}

TEST_F(ControllerTest, CheckCountersPerCallerAndBounded) {
  ControllerOptions o;
  o.desc_dir = desc_dir_;
  o.device_info = [] { return DeviceInfo{}; };
  o.max_check_callers = 2;
  Controller c = Controller::create(std::move(o));
  vesk_base::testing::ManualClock clock;
  const uint64_t t0 = vesk_base::unix_time_to_zarvy_time(100);
  clock.set_system_now(vesk_base::zarvy_time_to_system_time(t0));
  vesk_base::set_test_clock(&clock);
  c.impl().on_check_request("10.0.0.1");
  clock.advance(std::chrono::microseconds(100));
  c.impl().on_check_request("10.0.0.1");
  c.impl().on_check_request("10.0.0.2");
  auto r = c.impl().check_response();
  ASSERT_EQ(r.check_status.size(), 2u);
  EXPECT_EQ(r.check_status["10.0.0.1"].access_count, 2u);
  EXPECT_EQ(r.check_status["10.0.0.1"].last_access, t0 + 100);
  // A third caller pushes out the one seen longest ago.
  clock.advance(std::chrono::microseconds(100));
  c.impl().on_check_request("10.0.0.3");
  vesk_base::set_test_clock(nullptr);
  r = c.impl().check_response();
  EXPECT_EQ(r.check_status.size(), 2u);
  EXPECT_EQ(r.check_status.count("10.0.0.3"), 1u);
  EXPECT_EQ(r.check_status.count("10.0.0.2"), 1u);
}

TEST_F(ControllerTest, CheckAnswerTextMatchesTheRecordWriter) {
  ControllerOptions o;
  o.desc_dir = desc_dir_;
  o.device_info = [] {
    DeviceInfo d;
    d.device_sn = "SN\n\"1\"\x01";
    d.processor_brand = "Ünïcode CPU";
    d.private_ip_address = {"192.168.1.5"};
    return d;
  };
  Controller c = Controller::create(std::move(o));
  auto same = [&] { EXPECT_EQ(c.impl().check_answer_json(), c.impl().check_response().to_json()); };
  c.impl().on_check_request("10.0.0.1");
  c.impl().on_check_request("odd \"caller\"\t\\");
  c.impl().on_check_request("broken \xff\xc3 utf-8 \xe2\x82");
  same();
  c.init_access_info(ControlInterfaceAccessInfo{{*vesk_base::SocketAddr::parse("[fe80::1%2]:1325")}, "tok"});
  same();
  ASSERT_TRUE(c.bind(OwnerClient::create().activate_info(5)));
  same();
  EXPECT_NE(c.impl().check_answer_json().find(R"("index":5)"), std::string::npos);
}

TEST_F(ControllerTest, CheckAnswerFollowsIdentityFilesReadFromDisk) {
  Controller c = make(std::chrono::hours(1));
  c.impl().on_check_request("10.0.0.1");
  std::string unbound = c.impl().check_answer_json();
  EXPECT_TRUE(unbound.starts_with(R"({"activation":false,)"));
  OwnerClient owner = OwnerClient::create();
  place_identity(owner);
  ASSERT_TRUE(c.impl().bind_state().load());
  std::string bound = c.impl().check_answer_json();
  EXPECT_EQ(bound, c.impl().check_response().to_json());
  EXPECT_TRUE(bound.starts_with(R"({"activation":true,)"));
  EXPECT_NE(bound.find(owner.device_id()), std::string::npos);
}

}  // namespace
}  // namespace qor_control
