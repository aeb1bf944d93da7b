#include "vesk_util/util/local_device_manager.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vesk_base/objects/people.h"
#include "vesk_base/testing/isolated.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util/util/wuq_util.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;
using vesk_base::ZarvyErrorCode;

vesk_base::Bytes bytes_of(std::string_view s) { return vesk_base::Bytes(s.begin(), s.end()); }

vesk_base::Device make_device(const vesk_base::PrivateKey& key, std::string_view unique) {
  return vesk_base::Device::create(std::nullopt, vesk_base::UniqueId::create(bytes_of(unique)), {}, {}, {},
                                   key.public_key(), vesk_base::Area{86, 1, 20, 9}, 2)
      .build();
}

void write(const fs::path& p, const vesk_base::Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

vesk_base::Bytes key_bytes(const vesk_base::PrivateKey& key) {
  vesk_base::Bytes b(*key.raw_measure());
  (void)key.raw_encode(vesk_base::MutByteSpan(b.data(), b.size()));
  return b;
}

class IdentityFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk_id_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::path(tmpl) / "etc" / "desc";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_.parent_path().parent_path()); }
  fs::path dir_;
  vesk_base::PrivateKey key_ = vesk_base::PrivateKey::generate_secp256k1();
};

TEST_F(IdentityFilesTest, ManagerCachesAndKeyIsOptional) {
  vesk_base::Device dev = make_device(key_, "dev-1");
  write(dir_ / "device.desc", *dev.to_vec());
  LocalDeviceManager m(dir_);
  auto info = m.load("device");
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  EXPECT_EQ(*info->device.desc_device_id(), *dev.desc_device_id());
  EXPECT_FALSE(info->private_key.has_value()) << "device.sec missing: loaded without a key";
  EXPECT_EQ(wuq_util::get_device_from_file(dir_ / "device.desc", dir_ / "device.sec").error().code(),
            ZarvyErrorCode::NotFound);

  write(dir_ / "device.sec", key_bytes(key_));
  fs::remove(dir_ / "device.desc");
  auto cached = m.load("device");
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->private_key.has_value()) << "the first load stays for the life of the process";

  auto missing = m.load("other");
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "desc file not exists! file=" + (dir_ / "other.desc").string());
  write(dir_ / "other.desc", bytes_of("garbage"));
  EXPECT_EQ(m.load("other").error().code(), ZarvyErrorCode::InvalidFormat);
  write(dir_ / "other.desc", *make_device(key_, "dev-2").to_vec());
  write(dir_ / "other.sec", key_bytes(key_));
  auto fixed = m.load("other");  // a failed load was not cached
  ASSERT_TRUE(fixed.has_value());
  EXPECT_TRUE(fixed->private_key.has_value());
}

TEST_F(IdentityFilesTest, NonDeviceDescriptions) {
  vesk_base::People p =
      vesk_base::NamedObjectBuilder<vesk_base::PeopleDescContent, vesk_base::PeopleBodyContent>({}, {}).build();
  p.desc.public_key = key_.public_key();
  write(dir_ / "owner.desc", *p.to_vec());
  write(dir_ / "owner.sec", key_bytes(key_));
  auto r = LocalDeviceManager(dir_).load("owner");
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::UnSupport);
  EXPECT_TRUE(r.error().msg().starts_with("unsupport desc type! file=")) << r.error().msg();
  auto d = wuq_util::get_device_from_file(dir_ / "owner.desc", dir_ / "owner.sec");
  EXPECT_EQ(d.error().code(), ZarvyErrorCode::NotMatch);
  EXPECT_EQ(d.error().msg(), "not device desc");
}

TEST_F(IdentityFilesTest, SuperNodeListsFromFolderOrFile) {
  fs::path root = dir_.parent_path().parent_path();
  vesk_base::Device a = make_device(key_, "sn-a");
  vesk_base::Device b = make_device(key_, "sn-b");
  write(dir_ / "sn" / "a.desc", *a.to_vec());
  write(dir_ / "sn" / "deep" / "b.desc", *b.to_vec());
  write(dir_ / "sn" / "junk.desc", bytes_of("not a device"));
  write(dir_ / "sn.desc", *make_device(key_, "ignored").to_vec());
  auto body = [root, a, b] {
    bind_vesk_root_path(root);
    auto list = wuq_util::load_local_sn_desc();
    ASSERT_EQ(list.size(), 2u) << "the folder wins over sn.desc; junk is left out";
    EXPECT_EQ(list[0].first, *a.desc_device_id());
    EXPECT_EQ(list[1].first, *b.desc_device_id());
    fs::remove_all(root / "etc/desc/sn");
    auto single = wuq_util::load_local_sn_desc();
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(wuq_util::load_device_object(root / "etc/desc/missing.desc").size(), 0u);
  };
  VESK_ISOLATED(body());
}

}  // namespace
}  // namespace vesk_util
