/*
 * Drives MetaClient through whole calls against a ChainDouble and compares each result with what
 * the double recorded or was told to answer. A typical test puts an object, a nonce or a fault
 * into its own double, builds a client on the double's URL, and runs the client's task to its end
 * with run_r. The URL, target and frame tests need no service and check their values directly. Two
 * settings here belong to the whole process, the chain URL variable and the time-out cap, so the
 * tests that set them also clear them.
 */
#include "vesk_meta_lib/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vesk_async_h1/testing/loopback.h"
#include "vesk_async_h1/testing/run.h"
#include "vesk_base/base/hex.h"
#include "vesk_base_meta/testing/fixtures.h"
#include "vesk_meta_lib/testing/chain_double.h"

namespace vesk_meta_lib {
namespace {

using vesk_async_h1::testing::run;
using vesk_base_meta::testing::saved_device;
using vesk_base_meta::testing::test_device;
using vesk_base_meta::testing::test_key;
using testing::ChainDouble;
using Kind = ChainDouble::Kind;
using Fault = ChainDouble::Fault;

// Blocks the test until the task ends and hands a failure back as a plain result, so a test can
// check the error's code and text without being a coroutine.
template <class T>
ZarvyResult<T> run_r(Task<ZarvyResult<T>> t) {
  auto r = vesk_runtime::block_on(std::move(t));
  if (!r.has_value()) return r.error();
  return std::move(r).value();
}

// Follows one write from end to end: the chain holds nonce 41, so the transaction must carry 42,
// and the chain's own count must stand at 42 once the commit is accepted.
TEST(MetaClientTest, CreateDescSendsOneNonceAndOneSignedCommitThenReadsBack) {
  ChainDouble chain;
  const PrivateKey key = test_key(1);
  const vesk_base::Device dev = test_device(key, 1);
  const ObjectId dev_id = *dev.desc.calculate_id();
  chain.set_nonce(dev_id, 41);
  const MetaClient client = MetaClient::create(chain.url());

  // Alternative 0 of StandardObject is the device. The owner and the described object are the same
  // device here, so the nonce is looked up under dev_id.
  auto tx_id = run_r(client.create_desc(StandardObject(StandardObject::Value(std::in_place_index<0>, dev)),
                                        saved_device(dev), 0, 0, 0, key));
  ASSERT_TRUE(tx_id.has_value()) << tx_id.error().to_string();
  EXPECT_EQ(chain.count(Kind::Nonce), 1u);
  EXPECT_EQ(chain.count(Kind::Commit), 1u);
  EXPECT_EQ(chain.nonce(dev_id), 42);

  const auto commits = chain.commits();
  ASSERT_EQ(commits.size(), 1u);
  const MetaTx& tx = commits[0];
  // The id the chain answers with must equal the id calculated from the transaction it received.
  EXPECT_EQ(*tx.desc.calculate_id(), tx_id->object_id());
  const auto& d = tx.desc.desc_content;
  EXPECT_EQ(d.nonce, 42);
  EXPECT_EQ(d.gas_coin_id, 0);
  EXPECT_EQ(d.gas_price, 10);
  EXPECT_EQ(d.max_fee, 10);
  EXPECT_EQ(d.caller.tag(), 1u);  // the owner's own description
  EXPECT_EQ(*d.caller.caller_id(), dev_id);
  ASSERT_EQ(d.body.value().size(), 1u);
  const auto& body = d.body.value()[0];
  ASSERT_EQ(body.tag(), MetaTxBody::kCreateDesc);
  const auto& create = std::get<MetaTxBody::kCreateDesc>(body.value);
  // The body carries only the description's hash; the full encoding travels as the transaction's
  // data, checked below.
  EXPECT_EQ(create.desc_hash, *saved_device(dev).hash());
  EXPECT_FALSE(create.from.has_value());
  EXPECT_EQ(tx.body->content.data, *saved_device(dev).to_vec());
  ASSERT_TRUE(tx.signs.desc_signs() && tx.signs.desc_signs()->size() == 1);
  ASSERT_TRUE(tx.signs.body_signs() && tx.signs.body_signs()->size() == 1);
  EXPECT_EQ(tx.signs.desc_signs()->front().sign_source, vesk_base::SignatureSource::ref_index(0));
  // Description and body are signed separately, each over its own raw hash, so each signature is
  // checked against its own part.
  EXPECT_TRUE(key.public_key().verify(tx.desc.raw_hash_value()->as_slice(), tx.signs.desc_signs()->front()));
  EXPECT_TRUE(key.public_key().verify(tx.body->raw_hash_value()->as_slice(), tx.signs.body_signs()->front()));

  auto back = run_r(client.get_desc(dev_id));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back->object_id(), dev_id);
  EXPECT_EQ(*back, saved_device(dev));

  // The raw read gives the device's own encoding, while the commit's data above was the encoding
  // of the saved object that wraps it.
  auto raw = run_r(client.get_raw_data(dev_id));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, *dev.to_vec());
}

// Renaming changes only the device's body, so the id taken from its description stays dev_id and
// the update lands on the object stored before. No nonce was set for the account, and its first
// transaction goes out on nonce 0 + 1 = 1.
TEST(MetaClientTest, UpdateDescReplacesTheStoredDescriptionOnTheNextNonce) {
  ChainDouble chain;
  const PrivateKey key = test_key(2);
  vesk_base::Device dev = test_device(key, 2);
  const ObjectId dev_id = chain.put_desc(saved_device(dev));
  dev.body->content.name = "renamed";
  const MetaClient client = MetaClient::create(chain.url());
  auto r = run_r(client.update_desc(StandardObject(StandardObject::Value(std::in_place_index<0>, dev)),
                                    saved_device(dev), MetaPrice{0, 10}, key));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(chain.nonce(dev_id), 1);
  EXPECT_EQ(*chain.stored(dev_id), saved_device(dev));
}

TEST(MetaClientTest, NonceAnswerAndTheRequestItCameFrom) {
  ChainDouble chain;
  const ObjectId id = *test_device(test_key(3), 3).desc.calculate_id();
  chain.set_nonce(id, 41);
  const MetaClient client = MetaClient::create(chain.url());
  // Building the request sends nothing, so its path and query can be checked before the real call.
  auto req = client.get_nonce_request(id);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->url.path(), "/nonce");
  EXPECT_EQ(*req->url.query(), "id=" + id.to_string());
  auto n = run_r(client.get_nonce(id));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 41);
}

// Both spellings of the base must give one address, since the request path is appended to it: a
// missing slash or a doubled one would change "/view".
TEST(MetaClientTest, BaseUrlGetsExactlyOneSlash) {
  for (const char* text : {"http://127.0.0.1:1423", "http://127.0.0.1:1423/"}) {
    auto base = MetaClient::create(text).base_url();
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->to_string(), "http://127.0.0.1:1423/");
    auto commit = MetaClient::create(text).get_desc_request(ObjectId());
    EXPECT_EQ(commit->url.to_string(), "http://127.0.0.1:1423/view");
  }
  // The miner URL drops both trailing slashes and the client puts one back, while to_string shows
  // the URLs as they were given.
  auto other = MetaMinerTarget::other(*Url::parse("http://10.0.0.1:1423//"), *Url::parse("http://10.0.0.1:1/"));
  EXPECT_EQ(*other.miner_url(), "http://10.0.0.1:1423");
  EXPECT_EQ(MetaClient::new_target(other).base_url()->to_string(), "http://10.0.0.1:1423/");
  EXPECT_EQ(other.to_string(), "meta: http://10.0.0.1:1423//, spv: http://10.0.0.1:1/");
}

// new_target itself reports nothing: the refusal is kept in the client and comes out of the first
// call, with the channel and the variable to set in its text.
TEST(MetaClientTest, StableChannelRefusesAtTheFirstCallNamingTheSetting) {
  const MetaClient client = MetaClient::new_target(MetaMinerTarget::formal());
  auto r = run_r(client.get_desc(ObjectId()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotImplement);
  EXPECT_NE(r.error().msg().find("stable"), std::string::npos);
  EXPECT_NE(r.error().msg().find(kMetaUrlEnv), std::string::npos);
}

TEST(MetaClientTest, ChainUrlSettingOverridesTheChannel) {
  ::setenv(kMetaUrlEnv, "http://127.0.0.1:9/", 1);
  // The variable is set at this point and wins over the configured URL. It is unset right after,
  // before any check, so the second select below sees the configured URL alone.
  auto t = MetaMinerTarget::select("http://10.1.1.1:1423/");
  ::unsetenv(kMetaUrlEnv);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t->miner_url(), "http://127.0.0.1:9");
  auto configured = MetaMinerTarget::select("http://10.1.1.1:1423/");
  EXPECT_EQ(*configured->miner_url(), "http://10.1.1.1:1423");
  EXPECT_FALSE(MetaMinerTarget::select("not a url").has_value());
}

// Each fault of the service maps onto its error.
TEST(MetaClientTest, AnswerFramesMapToTheirErrors) {
  ChainDouble chain;
  const MetaClient client = MetaClient::create(chain.url());
  const ObjectId id = chain.put_desc(saved_device(test_device(test_key(4), 4)));
  // chain_code matters only to Fault::ChainError, and a null msg means that only the error code is
  // compared.
  struct Case {
    Fault fault;
    uint16_t chain_code;
    ZarvyErrorCode code;
    const char* msg;
  };
  const Case cases[] = {
      {Fault::ChainError, 1, ZarvyErrorCode::NotFound, "NotFound"},
      {Fault::ChainError, 5, ZarvyErrorCode::meta_error(5), "meta err"},
      {Fault::BadResultTag, 0, ZarvyErrorCode::NotSupport, "NotSupport"},
      {Fault::OddHex, 0, ZarvyErrorCode::HexError, nullptr},
      {Fault::NonHex, 0, ZarvyErrorCode::HexError, nullptr},
      {Fault::WrongVariant, 0, ZarvyErrorCode::Unknown, "get desc failed"},
      {Fault::BadCharset, 0, ZarvyErrorCode::HttpError, nullptr},
      {Fault::Oversized, 0, ZarvyErrorCode::HttpError, nullptr},
  };
  for (const Case& c : cases) {
    // A fault stays set until the next one replaces it. The client is the same throughout, so
    // these rounds also show that a failed call leaves nothing behind in it.
    chain.set_fault(c.fault);
    chain.set_chain_error_code(c.chain_code);
    auto r = run_r(client.get_desc(id));
    ASSERT_FALSE(r.has_value()) << static_cast<int>(c.fault);
    EXPECT_EQ(r.error().code(), c.code) << static_cast<int>(c.fault) << " " << r.error().to_string();
    if (c.msg) {
      EXPECT_EQ(r.error().msg(), c.msg);
    }
  }
  // A status other than 200 leaves the decoding as it is, and is named where that fails.
  chain.set_fault(Fault::Status500);
  // The body is still a valid answer here, so the call succeeds in spite of the status.
  EXPECT_TRUE(run_r(client.get_desc(id)).has_value());
  chain.set_fault(Fault::Status500Text);
  auto failed = run_r(client.get_desc(id));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ZarvyErrorCode::HexError);
  EXPECT_TRUE(failed.error().msg().starts_with("chain node answered HTTP 500: ")) << failed.error().msg();
  chain.set_fault(Fault::OddHex);
  // The same kind of hex failure without an error status must not mention HTTP, so the prefix
  // above comes from the status and not from the decoding.
  EXPECT_EQ(run_r(client.get_desc(id)).error().msg().find("HTTP"), std::string::npos);
  chain.set_fault(Fault::None);
  // With no fault set, the NotFound comes from the chain having no object under this id.
  auto missing = run_r(client.get_desc(ObjectId()));
  EXPECT_EQ(missing.error().code(), ZarvyErrorCode::NotFound);
}

// Byte 00 means success and the rest, aa, is the value. In 010005, byte 01 means failure and 0005
// is the big-endian code 5. An unknown result byte such as 02 is NotSupport, while an empty
// answer, or 0100 with only half of its code, runs out of bytes and gives OutOfLimit.
TEST(MetaClientTest, AnswerFrameDecoding) {
  struct Case {
    const char* hex;
    bool ok;
    ZarvyErrorCode code;
  };
  for (const Case& c : {Case{"00aa", true, ZarvyErrorCode::Ok}, Case{"010001", false, ZarvyErrorCode::NotFound},
                        Case{"010005", false, ZarvyErrorCode::meta_error(5)}, Case{"02", false, ZarvyErrorCode::NotSupport},
                        Case{"", false, ZarvyErrorCode::OutOfLimit}, Case{"0100", false, ZarvyErrorCode::OutOfLimit}}) {
    Bytes b = *vesk_base::hex_decode(c.hex);
    auto r = internal::decode_answer_frame(b);
    EXPECT_EQ(r.has_value(), c.ok) << c.hex;
    if (!c.ok) {
      EXPECT_EQ(r.error().code(), c.code) << c.hex;
    }
  }
}

// get_nonce is a single exchange, so one 800 ms bound covers the whole call.
TEST(MetaClientTest, SilentServiceTimesOutAfterTheBound) {
  ChainDouble chain;
  chain.set_fault(Fault::Silent);
  const MetaClient client = MetaClient::create(chain.url()).with_timeout(std::chrono::milliseconds(800));
  auto r = run_r(client.get_nonce(ObjectId()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  EXPECT_EQ(r.error().msg(), "meta request timeout!");
}

// The shorter bound applies: 500 ms for the client with no time-out of its own, and 500 ms again
// for the one that allows an hour.
TEST(MetaClientTest, TheProcessCapBoundsClientsWithoutOrWithLongerTimeOuts) {
  ChainDouble chain;
  chain.set_fault(Fault::Silent);
  set_request_timeout_cap(std::chrono::milliseconds(500));
  for (const MetaClient& client : {MetaClient::create(chain.url()),
                                   MetaClient::create(chain.url()).with_timeout(std::chrono::hours(1))}) {
    auto r = run_r(client.get_nonce(ObjectId()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ZarvyErrorCode::Timeout);
  }
  // The cap would otherwise go on bounding the clients of later tests in this process.
  set_request_timeout_cap(std::nullopt);
}

// 65536 bytes is the shortest length refused. The view count of 0 shows that the failure comes
// from encoding the request, before any exchange.
TEST(MetaClientTest, NameLongerThanTheTextLimitSendsNothing) {
  ChainDouble chain;
  const MetaClient client = MetaClient::create(chain.url());
  auto r = run_r(client.get_name(std::string(65536, 'a')));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(chain.count(Kind::View), 0u);
  // A name the chain does not hold is a success with none inside, not a NotFound error.
  auto none = run_r(client.get_name("abc"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The port is free, so no service answers there, and the failed connection must come back as an
// error of the call.
TEST(MetaClientTest, UnreachableServiceIsAnHttpError) {
  const MetaClient client =
      MetaClient::create("http://127.0.0.1:" + std::to_string(vesk_async_h1::testing::free_port()) + "/");
  auto r = run_r(client.get_nonce(ObjectId()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::HttpError);
}

}  // namespace
}  // namespace vesk_meta_lib
