#include "vesk_util/util/sn_dir.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk_base/base/atomic_file.h"
#include "vesk_base/base/hex.h"
#include "vesk_base/base/log.h"
#include "vesk_base/crypto/private_key.h"
#include "vesk_util/util/default_sn.h"

namespace vesk_util {
namespace {

using namespace vesk_base;
constexpr std::string_view kSnTarget = "vesk_util::util::sn_dir";

// A device with a fresh key that is dropped at once: nothing can sign as it.
Device make_device(std::string_view unique) {
  return Device::create(std::nullopt, UniqueId::create(Bytes(unique.begin(), unique.end())), {}, {}, {},
                        PrivateKey::generate_secp256k1().public_key(), Area{}, 0)
      .build();
}

ObjectId id_of(const Device& d) { return d.desc_device_id()->object_id(); }

// A folder listing `devices` by `names` (one name each) with their bytes in the body.
Dir make_dir(const std::vector<std::string>& names, const std::vector<Device>& devices) {
  NDNObjectList list;
  std::map<ObjectId, Bytes> objects;
  for (size_t i = 0; i < names.size(); ++i) {
    list.object_map[names[i]] = InnerNodeInfo{Attributes{}, InnerNode(id_of(devices[i]))};
    objects[id_of(devices[i])] = *devices[i].to_vec();
  }
  return NamedObjectBuilder<DirDescContent, DirBodyContent>(
             DirDescContent{Attributes{}, NDNObjectInfo(std::in_place_index<1>, std::move(list))},
             DirBodyContent{std::move(objects)})
      .build();
}

std::vector<ObjectId> ids(const DeviceObjectList& list) {
  std::vector<ObjectId> out;
  for (const auto& [id, dev] : list) out.push_back(id.object_id());
  return out;
}

TEST(SNDirParser, TakesListEntriesWithAnyLeadingSlashes) {
  Device a = make_device("sn-a"), b = make_device("sn-b"), c = make_device("sn-c");
  Device stray = make_device("stray"), bare = make_device("bare");
  Dir dir = make_dir({"list/" + id_of(a).to_string(), "/list/b", "//list/c", "other/x", "list"},
                     {a, b, c, stray, bare});
  // Skipped entries point at ids missing from the body: reading them would fail the parse.
  auto& objects = std::get<1>(dir.body->content.content);
  objects.erase(id_of(stray));
  objects.erase(id_of(bare));
  const Bytes bytes = *dir.to_vec();
  const ObjectId computed = *dir.desc.calculate_id();
  // The map's order is by name bytes: "//list/c" < "/list/b" < "list/...".
  const std::vector<ObjectId> want = {id_of(c), id_of(b), id_of(a)};

  log::ScopedCapture cap;
  auto plain = SNDirParser::parse(std::nullopt, bytes);
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(ids(*plain), want);
  std::vector<std::string> want_logs;
  for (const ObjectId& id : want) {
    want_logs.push_back("got sn device from dir config: dir=" + computed.to_string() + ", sn=" + id.to_string());
  }
  EXPECT_EQ(cap.sink().messages(log::Level::Info, kSnTarget), want_logs);

  // A given folder id only changes the texts.
  cap.sink().clear();
  const ObjectId given = id_of(a);
  auto named = SNDirParser::parse(given, bytes);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(ids(*named), want);
  EXPECT_EQ((*named)[0].second, (*plain)[0].second);
  auto logs = cap.sink().messages(log::Level::Info, kSnTarget);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "got sn device from dir config: dir=" + given.to_string() + ", sn=" + want[0].to_string());
}

TEST(SNDirParser, RefusesFoldersOfAnotherForm) {
  const Device dev = make_device("sn");
  const Device other = make_device("other");
  const ObjectId sn = id_of(dev);
  const ChunkId chunk = *ChunkId::calculate_sync(Bytes{1, 2, 3});
  const Bytes not_device = {0xde, 0xad};
  const std::string chunk_debug = chunk.debug_string();
  auto entry = [](Dir& d) -> InnerNodeInfo& {
    return std::get<1>(d.desc.desc_content.obj_list).object_map.at("list/sn");
  };
  auto body_map = [](Dir& d) -> std::map<ObjectId, Bytes>& { return std::get<1>(d.body->content.content); };
  struct Case {
    const char* name;
    std::function<void(Dir&)> mutate;
    ZarvyErrorCode code;
    // The whole text given the folder id text.
    std::function<std::string(const std::string&)> text;
  };
  const std::vector<Case> cases = {
      {"chunk object list",
       [&](Dir& d) { d.desc.desc_content.obj_list = NDNObjectInfo(std::in_place_index<0>, chunk); },
       ZarvyErrorCode::NotSupport, [](auto& id) { return "dir chunk mode for sn config not support! id=" + id; }},
      {"chunk node", [&](Dir& d) { entry(d).node = chunk; }, ZarvyErrorCode::NotSupport,
       [&](auto& id) {
         return "dir desc inner node format for sn config not support! id=" + id + ", node=Chunk(" + chunk_debug + ")";
       }},
      {"index node", [&](Dir& d) { entry(d).node = IndexInParentChunk{1, 2}; }, ZarvyErrorCode::NotSupport,
       [&](auto& id) {
         return "dir desc inner node format for sn config not support! id=" + id +
                ", node=IndexInParentChunk(IndexInParentChunk { first: 1, second: 2 })";
       }},
      {"no body", [&](Dir& d) { d.body.reset(); }, ZarvyErrorCode::InvalidData,
       [](auto& id) { return "dir body content not exists! id=" + id; }},
      {"chunk body", [&](Dir& d) { d.body->content.content = chunk; }, ZarvyErrorCode::NotSupport,
       [](auto& id) { return "dir body chunk content format for sn config not support! id=" + id; }},
      {"id missing from body", [&](Dir& d) { body_map(d).erase(sn); }, ZarvyErrorCode::NotFound,
       [&](auto& id) { return "load sn item from dir body but not found! id=" + id + ", sn=" + sn.to_string(); }},
      {"stored bytes not a device", [&](Dir& d) { body_map(d)[sn] = not_device; }, ZarvyErrorCode::InvalidData,
       [&](auto& id) {
         return "invalid sn device object: dir=" + id + ", sn=" + sn.to_string() + ", " +
                Device::raw_decode(not_device).error().to_string();
       }},
      {"stored device has another id", [&](Dir& d) { body_map(d)[sn] = *other.to_vec(); },
       ZarvyErrorCode::InvalidData,
       [&](auto& id) {
         return "sn device id not matched with configed in dir! dir=" + id + ", config=" + sn.to_string() +
                ", real=" + id_of(other).to_string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good entry comes first in map order: where the row fails on the second, nothing of the
    // first survives the failure.
    Dir dir = make_dir({"/list/0", "list/sn"}, {make_device("good"), dev});
    c.mutate(dir);
    const std::string id = dir.desc.calculate_id()->to_string();
    log::ScopedCapture cap;
    auto r = SNDirParser::parse(std::nullopt, *dir.to_vec());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.text(id));
    EXPECT_EQ(cap.sink().messages(log::Level::Error, kSnTarget), std::vector<std::string>{c.text(id)});
  }
}

TEST(SNDirParser, OtherObjectsFailWithTheDecoderError) {
  const Bytes device_bytes = *make_device("not a folder").to_vec();
  auto r = SNDirParser::parse(std::nullopt, device_bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Dir::clone_from_slice(device_bytes).error().code());
  EXPECT_FALSE(SNDirParser::parse(std::nullopt, Bytes{}).has_value());
}

// ---- The built-in lists -------------------------------------------------------------------------

constexpr VeskChannel kBuiltinChannels[] = {VeskChannel::Nightly, VeskChannel::Beta};

// The text of default_sn.cc holding `hex` per channel, split into lines of 96 digits.
std::string default_sn_source(const std::vector<std::string>& hex) {
  std::string out =
      "// Written by the test BuiltinSnLists.ParseAndRegenerate in sn_dir_test.cc: run it with\n"
      "// VESK_REGEN_FIXTURES=1 to replace the placeholder super nodes. Do not edit by hand.\n"
      "#include \"vesk_util/util/default_sn.h\"\n\n"
      "namespace vesk_util {\n"
      "namespace {\n\n"
      "// One placeholder super node per channel: a device without endpoints whose key was\n"
      "// dropped when it was made. Nothing can be reached through it.\n";
  const char* names[] = {"kNightly", "kBeta"};
  for (size_t i = 0; i < hex.size(); ++i) {
    out += std::string("constexpr std::string_view ") + names[i] + " =";
    for (size_t at = 0; at < hex[i].size(); at += 96) out += "\n    \"" + hex[i].substr(at, 96) + "\"";
    out += ";\n";
  }
  out +=
      "\n}  // namespace\n\n"
      "std::optional<std::string_view> builtin_sn_dir_hex(vesk_base::VeskChannel channel) {\n"
      "  switch (channel) {\n"
      "    case vesk_base::VeskChannel::Nightly: return kNightly;\n"
      "    case vesk_base::VeskChannel::Beta: return kBeta;\n"
      "    case vesk_base::VeskChannel::Stable: break;\n"
      "  }\n"
      "  return std::nullopt;\n"
      "}\n\n"
      "}  // namespace vesk_util\n";
  return out;
}

void expect_builtin_form(std::string_view hex) {
  auto bytes = hex_decode(hex);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(hex_encode(*bytes), hex) << "lower-case digits only";
  auto list = SNDirParser::parse(std::nullopt, *bytes);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_FALSE(list->empty());
  Dir dir = *Dir::clone_from_slice(*bytes);
  const auto& map = std::get<1>(dir.desc.desc_content.obj_list).object_map;
  EXPECT_EQ(map.size(), list->size());
  for (const auto& [id, dev] : *list) {
    EXPECT_TRUE(map.contains("list/" + id.to_string())) << id.to_string();
    ASSERT_NE(dev.connect_info(), nullptr);
    EXPECT_TRUE(dev.connect_info()->endpoints.empty()) << "placeholders name no address";
  }
}

TEST(BuiltinSnLists, ParseAndRegenerate) {
  if (std::getenv("VESK_REGEN_FIXTURES") != nullptr) {
    std::vector<std::string> hex;
    for (VeskChannel ch : kBuiltinChannels) {
      Device dev = make_device(std::string("sn-") + std::string(to_string(ch)));
      hex.push_back(hex_encode(*make_dir({"list/" + id_of(dev).to_string()}, {dev}).to_vec()));
      expect_builtin_form(hex.back());
    }
    const std::string src = default_sn_source(hex);
    const auto path = std::filesystem::path(VESK_SOURCE_DIR) / "src/vesk_util/util/default_sn.cc";
    ASSERT_TRUE(write_file_atomic(path, Bytes(src.begin(), src.end()), 0644).has_value());
    std::fprintf(stderr, "rewrote %s: rebuild to use the new lists\n", path.c_str());
  }
  for (VeskChannel ch : kBuiltinChannels) {
    SCOPED_TRACE(to_string(ch));
    auto hex = builtin_sn_dir_hex(ch);
    ASSERT_TRUE(hex.has_value());
    expect_builtin_form(*hex);
  }
  EXPECT_FALSE(builtin_sn_dir_hex(VeskChannel::Stable).has_value());
}

}  // namespace
}  // namespace vesk_util
