/*
 * Sends HTTP requests to a bind service on this machine and compares status, content type and body
 * with fixed expectations. Most tests build a fixture in their temp directory, take the address of
 * its open or token-checking listener, and pass rows of a table to one shared checker. The rows of
 * a table run in order against the same service, so a row can rely on the state an earlier one
 * left, such as a bound device or a started restore task. The token and Host rules are also called
 * directly as static functions, without a server.
 */
#include "qor_control/http_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qor_control/testing/bind_service.h"
#include "qor_control/testing/owner_client.h"
#include "vesk_async_h1/testing/loopback.h"
#include "vesk_base/testing/eventually.h"
#include "vesk_util/testing/temp_dir.h"

namespace qor_control {
namespace {

namespace fs = std::filesystem;
using testing::BindServiceFixture;
using testing::http_call;
using testing::HttpAnswer;
using testing::OwnerClient;
using vesk_async_h1::Method;
// The check, bind and system info answers carry this type although their bodies are JSON. Token
// refusals and the restore manager's own answers use kJson, while a restore body that fails to
// parse is answered as text.
constexpr std::string_view kText = "text/plain;charset=utf-8";
constexpr std::string_view kJson = "application/json";

// Escapes the first byte only: a token starting with 'a' (0x61) comes back starting with "%61".
// The cast to unsigned char keeps a byte above 0x7f at two hex digits, so "%", the digits and the
// final NUL fit the four bytes of buf. The token must not be empty, as substr(1) would throw.
std::string percent_first(const std::string& token) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(token[0]));
  return buf + token.substr(1);
}

class BindApiTest : public vesk_util::TempDirTest {};

// One request and the answer it must get. An empty content_type means the type is not checked.
// With `whole` false only the start of the body is compared, so an empty prefix then accepts any
// body, while an empty prefix with `whole` true demands an empty body.
struct Expect {
  const char* name;
  Method method;
  std::string target;
  std::string body;
  uint16_t status;
  std::string_view content_type;
  std::string body_prefix;  // the whole body when `whole`
  bool whole = true;
};

void expect_answer(const BindServiceFixture& svc, const vesk_base::SocketAddr& addr, const Expect& e) {
  // Adds the row's name to each failure below, which would otherwise point to this shared function
  // and not to the row.
  SCOPED_TRACE(e.name);
  HttpAnswer a = http_call(addr, e.method, e.target, e.body);
  EXPECT_EQ(a.status, e.status);
  if (!e.content_type.empty()) {
    EXPECT_EQ(a.content_type, e.content_type);
  }
  if (e.whole) {
    EXPECT_EQ(a.body, e.body_prefix);
  } else {
    EXPECT_TRUE(a.body.starts_with(e.body_prefix)) << a.body;
  }
  (void)svc;
}

// Follows one service from unbound to bound. Access counts and the binding carry over from request
// to request, so the steps can't be reordered.
TEST_F(BindApiTest, CheckBindAndRecordsOnTheOpenListener) {
  BindServiceFixture svc(dir_);
  auto addr = svc.open_addr();
  // The display list carries the bound ports, never 0.
  auto access = *svc.controller().access_info();
  ASSERT_EQ(access.addrs.size(), 3u);
  for (const auto& a : access.addrs) EXPECT_NE(a.port(), 0);
  EXPECT_NE(svc.printed().find("will display control address as [127.0.0.2:"), std::string::npos) << svc.printed();

  HttpAnswer check = http_call(addr, Method::Get, "/check", {}, {{"vesk-remote-device", "6.6.6.6"}});
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(check.content_type, kText);
  // ordered_json keeps the members as they were sent, so the device_info dump below checks their
  // order as well as their values.
  auto j = nlohmann::ordered_json::parse(check.body);
  EXPECT_EQ(j["activation"], false);
  ASSERT_EQ(j["check_status"].size(), 1u);
  EXPECT_EQ(j["check_status"]["127.0.0.1"]["access_count"], 1);
  EXPECT_EQ(j["device_info"].dump(),
            R"({"mac_address":"02:00:00:00:00:01","model":"Zarvy QOR type storage","device_sn":"","processor_brand":"","total_memory":0,"ssd_total_disk_space":0,"ssd_available_disk_space":0,"hdd_total_disk_space":0,"hdd_available_disk_space":0,"private_ip_address":["127.0.0.2"]})");
  EXPECT_EQ(j["access_info"]["access_token"], svc.token());
  EXPECT_EQ(j["access_info"]["addrs"].size(), 3u);
  // An unbound device reports index -1; the same field becomes 3 after the bind below.
  EXPECT_EQ(j["bind_info"]["index"], -1);
  // The trailing-slash form reaches the same handler and counts the same caller.
  HttpAnswer again = http_call(addr, Method::Get, "/check/");
  EXPECT_EQ(nlohmann::json::parse(again.body)["check_status"]["127.0.0.1"]["access_count"], 2);

  OwnerClient owner = OwnerClient::create();
  // The rows before "bind" must leave the device unbound, or "bind" would not get result 0. A body
  // that can't be parsed is answered 400, while a parsed one that the controller turns down is
  // answered 200 with a nonzero result. The out-of-range index 2147483648 is one more than a
  // signed 32-bit integer holds. "bind again" comes from a different owner and gets result 5.
  const std::vector<Expect> cases = {
      {"unknown path", Method::Get, "/nope", "", 404, "", ""},
      {"wrong method", Method::Post, "/check", "", 405, "", ""},
      {"not json", Method::Post, "/bind", "{", 400, kText, "parse bind info error: ", false},
      {"missing sec", Method::Post, "/bind", R"({"owner":"a","index":1,"desc":"b"})", 400, kText,
       "parse bind info error: missing field `sec`"},
      {"duplicate key", Method::Post, "/bind/", R"({"owner":"a","owner":"a","index":1,"desc":"b","sec":"c"})", 400,
       kText, "parse bind info error: duplicate field `owner`"},
      {"index out of range", Method::Post, "/activate", R"(["a",2147483648,"b","c"])", 400, kText,
       "parse bind info error: ", false},
      {"bad owner", Method::Post, "/activate/", R"({"owner":"zz","index":1,"desc":"b","sec":"c","extra":1})", 200,
       kText, R"({"result":8,"msg":"decode people error! buf=zz, )", false},
      {"bind", Method::Post, "/bind", owner.activate_info(3).to_json(), 200, kText, R"({"result":0,"msg":""})"},
      {"bind again", Method::Post, "/activate", OwnerClient::create().activate_info(4).to_json(), 200, kText,
       R"({"result":5,"msg":"device already been binded!"})"},
  };
  for (const auto& e : cases) expect_answer(svc, addr, e);

  // Reads the state back over HTTP: index 3 and the first owner's ids show that the refused second
  // bind, which carried index 4, replaced nothing.
  HttpAnswer bound = http_call(addr, Method::Get, "/check");
  auto b = nlohmann::json::parse(bound.body);
  EXPECT_EQ(b["activation"], true);
  EXPECT_EQ(b["bind_info"]["device_id"], owner.device_id());
  EXPECT_EQ(b["bind_info"]["owner_id"], owner.owner_id());
  EXPECT_EQ(b["bind_info"]["index"], 3);
  EXPECT_TRUE(svc.controller().is_bind());
  // The binding must also be on disk, not just in the controller's memory.
  EXPECT_TRUE(fs::exists(svc.desc_dir() / "zone_owner.desc"));
}

TEST_F(BindApiTest, BindWithCurl) {
  BindServiceFixture svc(dir_);
  OwnerClient owner = OwnerClient::create();
  fs::path body = dir_ / "bind.json";
  std::ofstream(body) << owner.activate_info(9).to_json();
  fs::path out = dir_ / "answer";
  // The body goes to `answer` through -o, while the status and type printed by -w go to standard
  // output and so into `code`. --data-binary sends the file's bytes unchanged.
  std::string cmd = "curl -s -o " + out.string() + " -w '%{http_code} %{content_type}' -H 'content-type: application/json' --data-binary @" +
                    body.string() + " http://" + svc.open_addr().to_string() + "/bind > " + (dir_ / "code").string();
  // Zero means only that curl ran and finished the transfer. Without -f it also exits with zero on
  // an HTTP error, so the status is compared separately below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream code_in(dir_ / "code");
  std::string code((std::istreambuf_iterator<char>(code_in)), {});
  EXPECT_EQ(code, "200 text/plain;charset=utf-8");
  std::ifstream ans_in(out);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ans_in)), {}), R"({"result":0,"msg":""})");
  EXPECT_TRUE(svc.controller().is_bind());
  EXPECT_EQ(svc.controller().fill_bind_info().index, 9);
}

TEST_F(BindApiTest, SystemInfoRecord) {
  BindServiceFixture svc(dir_);
  HttpAnswer a = http_call(svc.open_addr(), Method::Get, "/system_info");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, kText);
  auto j = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"name", "uptime", "boot_time", "cpu_usage", "total_memory", "used_memory",
                                         "received_bytes", "transmitted_bytes", "total_received_bytes",
                                         "total_transmitted_bytes", "ssd_disk_total", "ssd_disk_avail",
                                         "hdd_disk_total", "hdd_disk_avail"};
  // Only the names and their order are fixed; the values depend on the machine and the moment.
  EXPECT_EQ(keys, want);
}

TEST_F(BindApiTest, RestoreRoutes) {
  BindServiceFixture svc(dir_);
  auto addr = svc.open_addr();
  std::string root = dir_.string();
  // `extra` is spliced in just before the closing brace, so it must bring its own leading comma,
  // as in `,"isolate":"a/b"`.
  auto params = [&](std::string id, std::string extra = "") {
    return R"({"id":")" + id + R"(","remote_archive":"https://backup.example/a.zip")" + extra + "}";
  };
  // The rows up to "file url" must start nothing, as "start" still has to succeed; those after it
  // see t1 as the one task. "root escaping" begins with the allowed root as text but leaves it
  // through "..". "list" must reach the literal /restore/tasks route although /restore/:task_id
  // matches it too. That literal path is registered for GET only, so "abort unknown" takes "tasks"
  // as a task id and gets 404.
  const std::vector<Expect> before = {
      {"empty list", Method::Get, "/restore/tasks", "", 200, kJson, "[]"},
      {"missing archive", Method::Post, "/restore", R"({"id":"t1"})", 400, kText,
       "parse restore params error: missing field `remote_archive`"},
      {"bad id", Method::Post, "/restore", params("../t1"), 400, kJson, R"({"code":"2","msg":"invalid restore task id! id=../t1"})"},
      {"root outside", Method::Post, "/restore", params("t1", R"(,"vesk_root":"/etc")"), 400, kJson,
       R"({"code":"2","msg":"invalid restore root)", false},
      {"root escaping", Method::Post, "/restore", params("t1", R"(,"vesk_root":")" + root + R"(/../x")"), 400, kJson,
       R"({"code":"2","msg":"invalid restore root)", false},
      {"isolate path", Method::Post, "/restore", params("t1", R"(,"isolate":"a/b")"), 400, kJson,
       R"({"code":"2","msg":"invalid restore isolate! isolate=a/b"})"},
      {"file url", Method::Post, "/restore", R"({"id":"t1","remote_archive":"file:///etc/passwd"})", 400, kJson,
       R"({"code":"2","msg":"invalid remote archive url)", false},
      {"start", Method::Post, "/restore/", params("t1", R"(,"vesk_root":")" + root + R"(/data","isolate":"i1","password":null)"),
       200, "", ""},
      {"second start", Method::Post, "/restore", params("t2"), 409, kJson,
       R"({"code":"5","msg":"restore task already exists: [\"t1\"]"})"},
      {"list", Method::Get, "/restore/tasks/", "", 200, kJson, R"(["t1"])"},
      {"status init", Method::Get, "/restore/t1", "", 200, kJson,
       R"({"phase":"Init","result":null,"download_progress":null,"unpack_progress":null,"restore_status":null})"},
      {"unknown id", Method::Get, "/restore/nope", "", 404, kJson,
       R"({"code":"4","msg":"backup task not exists! task=nope"})"},
      {"abort unknown", Method::Delete, "/restore/tasks", "", 404, kJson,
       R"({"code":"4","msg":"backup task not exists! task=tasks"})"},
  };
  for (const auto& e : before) expect_answer(svc, addr, e);
  // Refused requests must not reach the restore manager: of all the POSTs above, only "start" is
  // recorded.
  ASSERT_EQ(svc.restore().started().size(), 1u);
  EXPECT_EQ(svc.restore().started()[0].isolate, "i1");
  // The JSON null sent as password must arrive as no password, not as an empty one.
  EXPECT_FALSE(svc.restore().started()[0].password.has_value());

  vesk_backup::RemoteRestoreStatus s;
  s.phase = vesk_backup::RemoteRestoreTaskPhase::Download;
  s.download_progress = nlohmann::ordered_json{{"total", 10}, {"completed", 4}, {"result", nullptr}, {"current", nullptr}};
  s.unpack_progress = nlohmann::ordered_json::object();  // a stale member is never shown
  ASSERT_TRUE(svc.restore().set_status("t1", s));
  expect_answer(svc, addr,
        {"downloading", Method::Get, "/restore/t1", "", 200, kJson,
         R"({"phase":"Download","result":null,"download_progress":{"total":10,"completed":4,"result":null,"current":null},"unpack_progress":null,"restore_status":null})"});
  // `s` is reused, so it still holds the download progress set above. The answer for the Complete
  // phase must show it as null all the same.
  s.phase = vesk_backup::RemoteRestoreTaskPhase::Complete;
  s.result = vesk_base::ZarvyResult<void>(vesk_base::ZarvyError(vesk_base::ZarvyErrorCode::InvalidData, "bad pack"));
  ASSERT_TRUE(svc.restore().set_status("t1", s));
  expect_answer(svc, addr,
        {"complete", Method::Get, "/restore/t1", "", 200, kJson,
         R"({"phase":"Complete","result":{"Err":{"code":"22","msg":"bad pack"}},"download_progress":null,"unpack_progress":null,"restore_status":null})"});
  // Even a finished task blocks a new one until it is deleted.
  expect_answer(svc, addr, {"still one", Method::Post, "/restore", params("t2"), 409, kJson, "", false});

  // Taken before the request is sent, on a clock that wall-time changes don't move. The answer to
  // the delete must take at least 300 ms.
  auto t0 = std::chrono::steady_clock::now();
  expect_answer(svc, addr, {"delete", Method::Delete, "/restore/t1/", "", 200, kJson, "null"});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // The task must be gone once the delete is answered. The same t2 request that got 409 before is
  // then accepted.
  expect_answer(svc, addr, {"empty again", Method::Get, "/restore/tasks", "", 200, kJson, "[]"});
  expect_answer(svc, addr, {"new start", Method::Post, "/restore", params("t2"), 200, "", ""});
}

// Uses a Controller built directly from options, without the service fixture. Only desc_dir is
// given, and the restore work directory is expected at tmp/restore under dir_, two levels above
// etc/desc.
TEST_F(BindApiTest, ProductRestoreManagerRunsInTheControllersRoot) {
  ControllerOptions o;
  o.desc_dir = dir_ / "etc" / "desc";
  o.device_info = [] { return DeviceInfo{}; };
  // The leftover directory must exist before the controller is created, because creating it is
  // what has to clear such leftovers.
  fs::create_directories(dir_ / "tmp" / "restore" / "stale");
  Controller c = Controller::create(std::move(o));
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "restore" / "stale"));
  auto& rc = c.impl().restore_controller();
  // Nothing is expected to listen on port 1 of the loopback address, so the download fails without
  // any outside network. The start itself must still succeed, as the failure shows up later in the
  // task's status.
  ASSERT_TRUE(rc.start_remote_restore({"t1", "http://127.0.0.1:1/a.zip", {}, {}, {}}));
  EXPECT_EQ(rc.manager().get_tasks(), std::vector<std::string>{"t1"});
  // The task runs in the background, so its end is polled for. Both conditions are required: the
  // phase must be Complete and the task's work directory must be removed.
  ASSERT_TRUE(vesk_base::testing::eventually([&] {
    auto s = rc.manager().get_task_status("t1");
    return s && s->phase == vesk_backup::RemoteRestoreTaskPhase::Complete && !fs::exists(dir_ / "tmp" / "restore" / "t1");
  }));
  auto s = rc.manager().get_task_status("t1");
  EXPECT_THAT(s->to_json(), ::testing::HasSubstr(R"("result":{"Err":{"code":"40",)"));
}

TEST_F(BindApiTest, TokenRules) {
  BindServiceFixture svc(dir_);
  std::string token = svc.token();
  ASSERT_EQ(token.size(), 12u);
  auto open = svc.open_addr();
  auto token_addr = svc.token_addr();
  // Skips the rest of the test, including the checks on the open listener further down.
  if (!token_addr) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string url_base = "http://" + token_addr->to_string();
  // A missing pair gives 400 and a wrong value 403. The name is case-sensitive, so Access_Token
  // counts as missing, while "access_token=" counts as present with an empty value. When the pair
  // is repeated the first one decides, whichever value follows. The "no query" row also fixes that
  // the client gets its full URL back.
  const std::vector<Expect> on_token_server = {
      {"no query", Method::Get, "/check", "", 400, kJson,
       R"({"code":"2","msg":"access token token query not found! url=)" + url_base + R"(/check"})"},
      {"name case", Method::Get, "/check?Access_Token=" + token, "", 400, kJson, R"({"code":"2",)", false},
      {"wrong", Method::Get, "/check?access_token=x" + token, "", 403, kJson,
       R"({"code":"12","msg":"invalid access token: x)" + token + R"("})"},
      {"empty", Method::Get, "/check?access_token=", "", 403, kJson, R"({"code":"12",)", false},
      {"right", Method::Get, "/check?access_token=" + token, "", 200, kText, R"({"activation":false,)", false},
      {"percent encoded", Method::Get, "/check?access_token=" + percent_first(token), "", 200, kText, "{", false},
      {"right first", Method::Get, "/check?access_token=" + token + "&access_token=no", "", 200, kText, "{", false},
      {"wrong first", Method::Get, "/check?access_token=no&access_token=" + token, "", 403, kJson, "", false},
      {"restore guarded", Method::Get, "/restore/tasks", "", 400, kJson, "", false},
  };
  for (const auto& e : on_token_server) expect_answer(svc, *token_addr, e);
  // The open server ignores the query.
  expect_answer(svc, open, {"open ignores", Method::Get, "/check?access_token=nonsense", "", 200, kText, "{", false});

  // A web page's request needs the token on every listener.
  HttpAnswer page = http_call(open, Method::Post, "/bind", "{}", {{"origin", "http://192.168.1.9"}});
  // A body of "{}" that reached the bind parser would be answered 400 too. The message checked
  // next is what shows that the token check refused the request first.
  EXPECT_EQ(page.status, 400);
  EXPECT_TRUE(page.body.starts_with(R"({"code":"2","msg":"access token token query not found!)")) << page.body;
  HttpAnswer page_ok =
      http_call(open, Method::Get, "/check?access_token=" + token, "", {{"origin", "http://192.168.1.9"}});
  EXPECT_EQ(page_ok.status, 200);
  // So does its preflight.
  const std::vector<std::pair<std::string, std::string>> preflight = {{"origin", "http://192.168.1.9"},
                                                                      {"access-control-request-method", "POST"}};
  // The preflight is judged by the same refusal rules as the POST it announces: 400 without the
  // token, 403 with a wrong one, 200 with the right one.
  HttpAnswer pre = http_call(open, Method::Options, "/bind", "", preflight);
  EXPECT_EQ(pre.status, 400) << pre.body;
  HttpAnswer pre_wrong = http_call(open, Method::Options, "/bind?access_token=x" + token, "", preflight);
  EXPECT_EQ(pre_wrong.status, 403) << pre_wrong.body;
  HttpAnswer pre_ok = http_call(open, Method::Options, "/bind?access_token=" + token, "", preflight);
  EXPECT_EQ(pre_ok.status, 200) << pre_ok.body;
  // None of the requests and preflights to /bind above may have bound the device.
  EXPECT_FALSE(svc.controller().is_bind());
}

// The token is read from the raw query in place; it must find what the form-decoded pairs hold.
TEST(CheckTokenTest, ReadsTheQueryAsItsFormDecodedPairs) {
  const std::string token = "aB3+x%y_Z9-.";  // '+' and '%' travel encoded
  struct Case {
    const char* query;
    bool ok;
  };
  const Case cases[] = {
      {"access_token=aB3%2Bx%25y_Z9-.", true},
      {"access%5Ftoken=aB3%2Bx%25y_Z9-.", true},        // an encoded name
      {"&&x=1&access_token=aB3%2Bx%25y_Z9-.&", true},   // empty pairs and others around it
      {"access_token=aB3+x%25y_Z9-.", false},           // '+' is a space
      {"access_token=aB3%2Bx%25y_Z9-.&access_token=no", true},
      {"access_token=no&access_token=aB3%2Bx%25y_Z9-.", false},
      {"access_token", false},                           // no value: the empty token
      {"access_tokenx=aB3%2Bx%25y_Z9-.", false},
      {"a%3D+=%2B&access_token=aB3%2Bx%25y_Z9-.", true},  // escapes on both sides of another pair
      {"access_token==aB3%2Bx%25y_Z9-.", false},        // the value runs from the first '='
      {"", false},
  };
  // Each query is judged twice: by the first access_token among the URL's own decoded pairs, and
  // by check_token. Both must match the row, so the in-place reader can't drift from the decoder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto url = vesk_async_h1::Url::parse(std::string("http://127.0.0.1/check?") + c.query);
    ASSERT_TRUE(url);
    std::optional<std::string> first;
    for (auto& [name, value] : url->query_pairs())
      if (!first && name == "access_token") first = value;
    // An empty optional never equals a string, so a query without the pair counts as false here,
    // just as check_token returns an error for it.
    EXPECT_EQ(first == token, c.ok);
    EXPECT_EQ(HandlerEndpoint::check_token(*url, token).has_value(), c.ok);
  }
  // This token has no '%' or '+', so check_token compares the query's own bytes without decoding a
  // copy.
  auto plain = vesk_async_h1::Url::parse("http://127.0.0.1/check?access_token=abcdefghijkl");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(HandlerEndpoint::check_token(*plain, "abcdefghijkl"));
  // Same length, and only the last character differs, so the length test passes and the byte
  // comparison has to find the difference.
  auto wrong = HandlerEndpoint::check_token(*plain, "abcdefghijkm");
  ASSERT_FALSE(wrong);
  // The client is told the value it sent back.
  EXPECT_EQ(wrong.error().msg(), "invalid access token: abcdefghijkl");
}

TEST_F(BindApiTest, HostHeaderMustBeAnAddressOrLocalhost) {
  BindServiceFixture svc(dir_);
  uint16_t port = svc.open_addr().port();
  struct Case {
    std::string host;
    bool allowed;
  };
  // The port in the header isn't compared with the listener's, so "[::1]:1325" passes.
  // "127.0.0.1.nip.io" starts like an address, but the whole name has to parse as one, so it is
  // refused.
  const Case cases[] = {{"127.0.0.1:" + std::to_string(port), true},
                        {"localhost:" + std::to_string(port), true},
                        {"LOCALHOST", true},
                        {"[::1]:1325", true},
                        {"rebind.example.com:" + std::to_string(port), false},
                        {"127.0.0.1.nip.io", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    vesk_async_h1::testing::RawClient raw(port);
    // "connection: close" makes the server end the connection after its answer; wait_closed below
    // depends on that to return with the full text.
    raw.send("GET /check HTTP/1.1\r\nhost: " + c.host + "\r\nconnection: close\r\n\r\n");
    std::string rest;
    raw.wait_closed(&rest);
    EXPECT_EQ(rest.starts_with("HTTP/1.1 200"), c.allowed) << rest.substr(0, 60);
    if (!c.allowed) {
      EXPECT_NE(rest.find(R"({"code":"12","msg":"request host not allowed! host=)"), std::string::npos);
    }
  }
  EXPECT_TRUE(HandlerEndpoint::host_allowed(""));
  // The first and last colon of "::1" are at different positions, which marks an unbracketed IPv6
  // address and is refused.
  EXPECT_FALSE(HandlerEndpoint::host_allowed("::1"));
  // The last answer is remembered: repeats and texts of the same length keep their own.
  const std::string long_name(70, 'a');
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(HandlerEndpoint::host_allowed("127.0.0.1:80"));
    EXPECT_TRUE(HandlerEndpoint::host_allowed("127.0.0.1:80"));
    EXPECT_FALSE(HandlerEndpoint::host_allowed("rebind.io:80"));
    EXPECT_FALSE(HandlerEndpoint::host_allowed("rebind.io:80"));
    EXPECT_FALSE(HandlerEndpoint::host_allowed(long_name));
    EXPECT_TRUE(HandlerEndpoint::host_allowed("localhost"));
  }
}

}  // namespace
}  // namespace qor_control
