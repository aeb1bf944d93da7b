#include "qor_installer/desc/desc_gen.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_base/codec/raw/raw_util.h"
#include "vesk_base/objects/identity_file.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_installer {
namespace {

namespace fs = std::filesystem;
using vesk_base::Device;
using vesk_base::PrivateKey;

constexpr MacAddress kMac = {0x02, 0x42, 0xac, 0x11, 0x00, 0x0f};

// Keeps what it was asked to register; fails when told to.
class FakeRegistrar final : public DescRegistrar {
 public:
  vesk_runtime::Task<ZarvyResult<std::string>> create_desc(const Device& device, const PrivateKey&) override {
    registered.push_back(device.desc_device_id()->to_string());
    if (fail) co_return ZarvyError(ZarvyErrorCode::HttpError, "connect refused");
    co_return std::string("tx1");
  }
  vesk_runtime::Task<ZarvyResult<bool>> holds_desc(const Device&) override { co_return false; }
  std::vector<std::string> registered;
  bool fail = false;
};

class DescGenTest : public vesk_util::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    desc_ = dir_ / "etc/desc";
  }
  // The key size is the smallest one so that the many identities of these tests come quickly;
  // the installer's own size is checked once, below.
  DeviceDescGenerator gen(std::optional<MacAddress> mac = kMac, uint32_t bits = 1024) {
    return DeviceDescGenerator(
        desc_, [mac]() -> ZarvyResult<std::optional<MacAddress>> { return mac; }, bits);
  }
  ZarvyResult<void> step(bool force, std::optional<MacAddress> mac = kMac) {
    DeviceDescGenerator g = gen(mac);
    auto r = vesk_runtime::block_on(run_identity_step(force, g, reg_));
    if (r) id_ = g.get_device_id();
    return r;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t file_count() const {
    size_t n = 0;
    if (fs::exists(desc_)) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(desc_)) ++n;
    }
    return n;
  }

  fs::path desc_;
  FakeRegistrar reg_;
  std::string id_;
};

TEST_F(DescGenTest, NewIdentityFromTheMacAddressIsWrittenAndRegistered) {
  DeviceDescGenerator g = gen(kMac, kDeviceKeyBits);
  ASSERT_TRUE(vesk_runtime::block_on(run_identity_step(false, g, reg_)).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((desc_ / "device.sec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = vesk_base::load_device_identity(desc_);
  ASSERT_TRUE(loaded.has_value());
  const Device& d = loaded->first;
  const std::string uid(reinterpret_cast<const char*>(d.unique_id().as_slice().data()), 16);
  EXPECT_EQ(uid, std::string("0242ac11000f") + std::string(4, '\0'));
  EXPECT_EQ(d.desc.area->inner, 0);
  EXPECT_EQ(d.desc.area->country, 0);
  EXPECT_EQ(loaded->second.kind(), PrivateKey::Kind::Rsa);
  EXPECT_EQ(vesk_base::to_vec(loaded->second.public_key())->size(), 295u);  // RSA 2048
  EXPECT_EQ(reg_.registered, std::vector<std::string>{g.get_device_id()});
  EXPECT_EQ(d.desc_device_id()->to_string(), g.get_device_id());
  EXPECT_EQ(file_count(), 2u);
}

TEST_F(DescGenTest, SecondRunKeepsAndRegistersTheSameIdentity) {
  ASSERT_TRUE(step(false).has_value());
  const std::string first = id_;
  const std::string bytes = read(desc_ / "device.desc");
  ASSERT_TRUE(step(false).has_value());
  EXPECT_EQ(id_, first);
  EXPECT_EQ(read(desc_ / "device.desc"), bytes);
  EXPECT_EQ(reg_.registered, (std::vector<std::string>{first, first}));
}

TEST_F(DescGenTest, ForceMovesTheOldPairAsideUnderOneTimestamp) {
  ASSERT_TRUE(step(false).has_value());
  const std::string old_id = id_;
  const std::string old_sec = read(desc_ / "device.sec");
  ASSERT_TRUE(step(true).has_value());
  EXPECT_NE(id_, old_id);
  EXPECT_EQ(reg_.registered.back(), id_);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(desc_)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("device_", 0) == 0) aside.push_back(n);
  }
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 2u);
  const std::string t = aside[0].substr(7, aside[0].size() - 7 - 5);
  EXPECT_EQ(aside[0], "device_" + t + ".desc");
  EXPECT_EQ(aside[1], "device_" + t + ".sec");
  EXPECT_EQ(read(desc_ / aside[1]), old_sec);
}

TEST_F(DescGenTest, CorruptDescriptionIsReplacedWithoutForce) {
  ASSERT_TRUE(step(false).has_value());
  const std::string old_id = id_;
  { std::ofstream(desc_ / "device.desc") << "garbage"; }
  ASSERT_TRUE(step(false).has_value());
  EXPECT_NE(id_, old_id);
  EXPECT_EQ(file_count(), 4u);  // the new pair and the pair moved aside
}

TEST_F(DescGenTest, HalfPresentIdentityIsRefusedWithoutForce) {
  ASSERT_TRUE(step(false).has_value());
  fs::remove(desc_ / "device.desc");
  const std::string sec = read(desc_ / "device.sec");
  auto r = step(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "device.desc or device.sec already exists! " + (desc_ / "device.desc").string() + ", " +
                                 (desc_ / "device.sec").string() +
                                 "\nto overwrite, use --force arg\nto ignore this phase, use --ignore\nand retry!!!");
  EXPECT_EQ(read(desc_ / "device.sec"), sec);
  EXPECT_EQ(file_count(), 1u);
  // With force the missing description's move fails (the description is moved first).
  r = step(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().msg().find("rename file error! " + (desc_ / "device.desc").string()), std::string::npos);
  EXPECT_EQ(read(desc_ / "device.sec"), sec);
}

TEST_F(DescGenTest, NoMacAddressWritesNothing) {
  auto r = step(false, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "get mac is none!");
  EXPECT_EQ(file_count(), 0u);
  EXPECT_TRUE(reg_.registered.empty());
}

TEST_F(DescGenTest, RegistrationFailureKeepsTheFiles) {
  reg_.fail = true;
  auto r = step(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Unknown);
  EXPECT_EQ(r.error().msg().rfind("create desc on meta error! peerid=", 0), 0u);
  EXPECT_NE(r.error().msg().find("connect refused"), std::string::npos);
  EXPECT_EQ(file_count(), 2u);
  reg_.fail = false;
  ASSERT_TRUE(step(false).has_value());
  EXPECT_EQ(reg_.registered[0], reg_.registered[1]);
}

// A crash leaves at most the pending pair of a commit; the next generator finishes or drops it.
TEST_F(DescGenTest, InterruptedCommitIsFinishedOrDropped) {
  ASSERT_TRUE(step(false).has_value());
  const std::string id = id_;
  // Killed after the key's rename: finished.
  fs::rename(desc_ / "device.desc", desc_ / "device.desc.pending");
  EXPECT_TRUE(gen().exists());
  ASSERT_TRUE(step(false).has_value());
  EXPECT_EQ(id_, id);
  // Killed before the renames: dropped, and a fresh identity made.
  fs::rename(desc_ / "device.desc", desc_ / "device.desc.pending");
  fs::rename(desc_ / "device.sec", desc_ / "device.sec.pending");
  EXPECT_FALSE(gen().exists());
  EXPECT_EQ(file_count(), 0u);
  ASSERT_TRUE(step(false).has_value());
  EXPECT_NE(id_, id);
}

}  // namespace
}  // namespace qor_installer
