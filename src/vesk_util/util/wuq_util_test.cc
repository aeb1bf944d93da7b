/*
 * Checks that get_sn_desc picks the right list, loads it once and gives concurrent callers the
 * same object. Each case prepares a desc folder, then an isolated body sets the channel, binds the
 * root and calls get_sn_desc from eight threads. The captured log messages serve as load counters,
 * so the test depends on the wording and number of those messages.
 */
#include "vesk_util/util/wuq_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_base/testing/isolated.h"
#include "vesk_util/util/default_sn.h"
#include "vesk_util_core/util/path_util.h"
#include "vesk_util/util/sn_dir.h"
#include "vesk_util/testing/temp_dir.h"

namespace vesk_util {
namespace {

namespace fs = std::filesystem;
using namespace vesk_base;

void write(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a caller reads it.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A new key is generated on each call, so expected ids must be taken from the same Device object
// that was written to disk.
Device make_device(std::string_view unique) {
  return Device::create(std::nullopt, UniqueId::create(Bytes(unique.begin(), unique.end())), {}, {}, {},
                        PrivateKey::generate_secp256k1().public_key(), Area{}, 0)
      .build();
}

// Keeps the list order, so comparing two results checks the order as well as the members.
std::vector<ObjectId> ids(const DeviceObjectList& list) {
  std::vector<ObjectId> out;
  for (const auto& [id, dev] : list) out.push_back(id.object_id());
  return out;
}

size_t count(const std::vector<std::string>& messages, std::string_view prefix) {
  return static_cast<size_t>(
      std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

class SnListTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because dir_ is used on the next line.
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "etc" / "desc");
  }
  fs::path desc() const { return dir_ / "etc" / "desc"; }
};

// The channel and both lists are fixed for the life of a process: each case runs in a child,
// with several threads asking at once.
TEST_F(SnListTest, LocalListElseBuiltinLoadedOnce) {
  const Device local = make_device("local-sn");
  struct Case {
    const char* name;
    const char* channel;
    std::function<void(const fs::path&)> setup;
    std::vector<ObjectId> want_local;  // empty: the built-in list of the channel
  };
  const std::vector<Case> cases = {
      {"no local files", "nightly", [](const fs::path&) {}, {}},
      {"sn folder without devices", "beta",
       [](const fs::path& d) {
         // These three bytes are expected to fail decoding, and notes.txt lacks the .desc ending,
         // so the folder exists but yields no device and the built-in list is expected.
         write(d / "sn" / "junk.desc", Bytes{1, 2, 3});
         write(d / "sn" / "notes.txt", Bytes{'x'});
       },
       {}},
      {"sn.desc", "nightly", [&](const fs::path& d) { write(d / "sn.desc", *local.to_vec()); },
       {local.desc_device_id()->object_id()}},
      {"stable, nothing local", "stable", [](const fs::path&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share dir_, so the files of the previous case are removed first.
    fs::remove_all(desc());
    fs::create_directories(desc());
    c.setup(desc());
    auto body = [&] {
      ::setenv("VESK_CHANNEL", c.channel, 1);
      bind_vesk_root_path(dir_);
      // Capturing has to start before the first get_sn_desc call, or the load messages counted
      // below would be missed.
      log::ScopedCapture cap;
      ASSERT_EQ(to_string(get_channel()), c.channel);
      // Sized up front: the threads hold references to the elements, so the vector must not grow
      // while they run.
      std::vector<const DeviceObjectList*> seen(8);
      std::vector<std::thread> threads;
      for (auto& s : seen) threads.emplace_back([&s] { s = &wuq_util::get_sn_desc(); });
      // Each thread writes its own element, and the joins make those writes visible to the checks
      // below.
      for (auto& t : threads) t.join();
      const DeviceObjectList& got = wuq_util::get_sn_desc();
      // Compares addresses, not contents: equal lists loaded twice would fail here.
      for (const DeviceObjectList* s : seen) EXPECT_EQ(s, &got) << "one list for every caller";
      const auto wuq_info = cap.sink().messages(log::Level::Info, "vesk_util::util::wuq_util");
      // Taken before the test parses the built-in list itself further down, so messages from that
      // second parse are not counted.
      const auto sn_info = cap.sink().messages(log::Level::Info, "vesk_util::util::sn_dir");

      if (!c.want_local.empty()) {
        EXPECT_EQ(ids(got), c.want_local);
        EXPECT_EQ(count(wuq_info, "load local device object: "), 1u) << "the local list is read once";
        EXPECT_TRUE(sn_info.empty()) << "the built-in list is never loaded while a local list exists";
        return;
      }
      auto hex = builtin_sn_dir_hex(get_channel());
      if (!hex) {
        EXPECT_TRUE(got.empty());
        // Nine calls were made in this process, yet one warning is expected, which shows that the
        // empty result is kept too.
        EXPECT_EQ(count(cap.sink().messages(log::Level::Warn, "vesk_util::util::wuq_util"), "no built-in sn list"), 1u);
        return;
      }
      auto want = SNDirParser::parse(std::nullopt, *hex_decode(*hex));
      ASSERT_TRUE(want.has_value());
      EXPECT_FALSE(got.empty());
      EXPECT_EQ(ids(got), ids(*want));
      // Relies on the parser logging one info message per list entry; a second load would double
      // the count.
      EXPECT_EQ(sn_info.size(), got.size()) << "the built-in list is parsed once";
    };
    VESK_ISOLATED(body());
  }
}

}  // namespace
}  // namespace vesk_util
