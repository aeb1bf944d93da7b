#include "qor_control/request.h"

#include <gtest/gtest.h>

#include "qor_control/bind.h"
#include "qor_control/restore.h"
#include "vesk_base/codec/json_codec.h"

namespace qor_control {
namespace {

TEST(Records, ActivateInfoReading) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {R"({"owner":"a","index":-5,"desc":"b","sec":"c"})", true, ""},
      {R"( { "sec":"c" , "desc":"b", "index":-5, "owner":"a", "more":[1,{"x":2}] } )", true, ""},
      {R"(["a",-5,"b","c"])", true, ""},
      {R"(["a",-5,"b"])", false, "invalid length 3, expected 4 elements"},
      {R"({"owner":"a","index":1.5,"desc":"b","sec":"c"})", false,
       "invalid type: floating point, expected i32 for field `index`"},
      {R"({"owner":"a","index":2147483648,"desc":"b","sec":"c"})", false,
       "invalid value: integer `2147483648`, expected i32 for field `index`"},
      {R"({"owner":"a","index":-2147483649,"desc":"b","sec":"c"})", false,
       "invalid value: integer `-2147483649`, expected i32 for field `index`"},
      {R"({"owner":1,"index":1,"desc":"b","sec":"c"})", false, "invalid type: integer, expected a string for field `owner`"},
      // A syntax error names its kind and the offset of the byte at fault (from 1) only: the
      // parser's own text quotes what it read last, here the key.
      {R"({"owner":"a","index":1,"desc":"b","sec":"c0ffee"} x)", false, "invalid JSON: syntax error at byte 51"},
      {R"({"owner":"a","index":1,"desc":"b","sec":"c0ffee")", false, "invalid JSON: syntax error at byte 49"},
      {R"({"owner":"a","index":1,"desc":"b","sec":"c0ffee"}})", false, "invalid JSON: syntax error at byte 50"},
      {R"({"owner":"a","index":1,"desc":"b","sec":"c","more":{"k":1,"k":2}})", false, "duplicate field `k`"},
      {R"("text")", false, "invalid type: string, expected a map or a sequence"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = ActivateInfo::parse(tc.text);
    ASSERT_EQ(r.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(r->to_json(), R"({"owner":"a","index":-5,"desc":"b","sec":"c"})");
    } else if (tc.error) {
      EXPECT_EQ(r.error().msg(), tc.error);
    }
  }
}

TEST(Records, WrittenForms) {
  EXPECT_EQ(ActivateResult::from(vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidSignature, "x")).to_json(),
            R"({"result":32,"msg":"x"})");
  CheckResponse r;
  r.check_status["1.2.3.4"] = CheckStatus{2, 13442793005209808};
  r.access_info.addrs = {*vesk_base::SocketAddr::parse("192.168.1.5:1325"), *vesk_base::SocketAddr::parse("[fe80::1%2]:1325")};
  EXPECT_EQ(r.to_json(),
            R"({"activation":false,"check_status":{"1.2.3.4":{"access_count":2,"last_access":13442793005209808}},)"
            R"("device_info":{"mac_address":"","model":"Zarvy QOR type storage","device_sn":"","processor_brand":"",)"
            R"("total_memory":0,"ssd_total_disk_space":0,"ssd_available_disk_space":0,"hdd_total_disk_space":0,)"
            R"("hdd_available_disk_space":0,"private_ip_address":[]},)"
            R"("access_info":{"addrs":["192.168.1.5:1325","[fe80::1%2]:1325"],"access_token":null},"bind_info":null})");
  EXPECT_EQ((BindExtInfo{"00ab", -1}).to_json(), R"({"owner":"00ab","index":-1})");
}

// The /check answer writes its callers' names by hand: every byte, alone and between plain
// runs, must come out as the records' JSON writer gives it.
TEST(Records, HandWrittenJsonStringsMatchTheWriter) {
  for (int c = 0; c < 256; ++c) {
    for (std::string s : {std::string(1, char(c)), "ab" + std::string(1, char(c)) + "cd" + std::string(1, char(c))}) {
      std::string got;
      append_json_string(got, s);
      ASSERT_EQ(got, vesk_base::json_compact_text(nlohmann::ordered_json(s))) << c;
    }
  }
  std::string got = "x";
  append_json_string(got, "");
  EXPECT_EQ(got, "x\"\"");
}

TEST(Records, RestoreParamsReading) {
  auto p = parse_restore_params(R"({"remote_archive":"http://h/a","id":"t","vesk_root":null,"password":"pw"})");
  ASSERT_TRUE(p) << p.error().msg();
  EXPECT_EQ(p->id, "t");
  EXPECT_FALSE(p->vesk_root);
  EXPECT_EQ(p->password, "pw");
  // The array form: id, vesk_root, isolate, password, remote_archive.
  auto arr = parse_restore_params(R"(["t",null,"iso",null,"http://h/a"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->isolate, "iso");
  EXPECT_EQ(arr->remote_archive, "http://h/a");
  EXPECT_FALSE(arr->password);
  EXPECT_EQ(parse_restore_params(R"(["t",null,"iso",null])").error().msg(), "invalid length 4, expected 5 elements");
  // No parser text quotes the body, which holds the password.
  auto bad = parse_restore_params(R"({"id":"t","password":"s3cret)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg().find("s3cret"), std::string::npos) << bad.error().msg();
  EXPECT_EQ(parse_restore_params(R"({"id":"t"})").error().msg(), "missing field `remote_archive`");
  EXPECT_EQ(parse_restore_params(R"({"id":"t","remote_archive":"x","isolate":3})").error().msg(),
            "invalid type: integer, expected a string for field `isolate`");
}

}  // namespace
}  // namespace qor_control
