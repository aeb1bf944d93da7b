#include "vesk_base/base/error.h"

#include <cerrno>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vesk_base/base/log.h"
#include "vesk_base/codec/raw/raw_types.h"

namespace vesk_base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Tag = ZarvyErrorTag;

constexpr std::string_view kTarget = "vesk_base::base::error";

std::vector<std::string> error_logs(const log::ScopedCapture& cap) {
  return const_cast<log::ScopedCapture&>(cap).sink().messages(log::Level::Error, kTarget);
}

TEST(ErrorCodeNumbers, SubNumbersClampAndLogOnce) {
  struct Case {
    ZarvyErrorCode code;
    uint16_t number;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {ZarvyErrorCode::meta_error(0), 5000, {}},
      {ZarvyErrorCode::meta_error(999), 5999, {}},
      {ZarvyErrorCode::meta_error(1000), 5999, {"meta error code out of limit: 1000"}},
      {ZarvyErrorCode::dec_error(50535), 65535, {}},
      {ZarvyErrorCode::dec_error(50536), 65535, {"dec error code out of limit: 50536"}},
      {ZarvyErrorCode::dec_error(65535), 65535, {"dec error code out of limit: 65535"}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    EXPECT_EQ(c.code.into_u16(), c.number) << c.code.debug_name();
    EXPECT_EQ(error_logs(cap), c.logs) << c.code.debug_name();
  }
}

TEST(ErrorCodeNumbers, NumberToCode) {
  struct Case {
    uint16_t number;
    ZarvyErrorCode code;
    std::string log_prefix;  // empty: no record
  };
  const Case cases[] = {
      {0, ZarvyErrorCode::Ok, ""},
      {11, ZarvyErrorCode::InternalError, ""},
      {18, ZarvyErrorCode::AddrInUse, ""},
      {105, ZarvyErrorCode::RsaError, ""},
      {106, ZarvyErrorCode::HexError, ""},
      {262, ZarvyErrorCode::NotHandled, ""},
      {5000, ZarvyErrorCode::meta_error(0), ""},
      {5999, ZarvyErrorCode::meta_error(999), ""},
      {15000, ZarvyErrorCode::dec_error(0), ""},
      {65535, ZarvyErrorCode::dec_error(50535), ""},
      {17, ZarvyErrorCode::Unknown, "unknown system error code: 17 "},
      {36, ZarvyErrorCode::Unknown, "unknown system error code: 36 "},
      {112, ZarvyErrorCode::Unknown, "unknown system error code: 112 "},
      {263, ZarvyErrorCode::Unknown, "unknown system error code: 263 "},
      {4999, ZarvyErrorCode::Unknown, "unknown system error code: 4999 "},
      {6000, ZarvyErrorCode::Unknown, "unknown error code: 6000"},
      {14999, ZarvyErrorCode::Unknown, "unknown error code: 14999"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    EXPECT_EQ(ZarvyErrorCode::from_u16(c.number), c.code) << c.number;
    auto logs = error_logs(cap);
    if (c.log_prefix.empty()) {
      EXPECT_THAT(logs, IsEmpty()) << c.number;
    } else {
      ASSERT_EQ(logs.size(), 1u) << c.number;
      EXPECT_TRUE(logs[0].starts_with(c.log_prefix)) << logs[0];
      // The text of the "unknown error code" record is exact.
      if (c.number >= 5000) {
        EXPECT_EQ(logs[0], c.log_prefix);
      }
    }
  }
}

TEST(ErrorCodeNumbers, EveryPlainCodeRoundTripsAndTagDiffersFromNumberFrom17On) {
  log::ScopedCapture cap;
  for (uint8_t tag = 0; tag <= static_cast<uint8_t>(Tag::NotHandled); ++tag) {
    ZarvyErrorCode c{static_cast<Tag>(tag)};
    EXPECT_EQ(ZarvyErrorCode::from_u16(c.into_u16()), c) << c.debug_name();
    EXPECT_EQ(c.system_code(), c.into_u16());
    if (tag < 17) {
      EXPECT_EQ(c.into_u16(), tag);
    } else {
      EXPECT_NE(c.into_u16(), tag);
    }
  }
  EXPECT_THAT(error_logs(cap), IsEmpty());
  EXPECT_EQ(ZarvyErrorCode::meta_error(3).system_code(), 5000);
  EXPECT_EQ(ZarvyErrorCode::dec_error(3).system_code(), 15000);
}

TEST(ErrorCodeNumbers, SystemCode) {
  log::ScopedCapture cap;
  EXPECT_EQ(ZarvySystemErrorCode::from_u16(106).value(), 106);
  EXPECT_EQ(ZarvySystemErrorCode::from_u16(5000).to_code(), ZarvyErrorCode::meta_error(0));
  EXPECT_EQ(ZarvySystemErrorCode::from_u16(15000).to_code(), ZarvyErrorCode::dec_error(0));
  EXPECT_THAT(error_logs(cap), IsEmpty());
  EXPECT_EQ(ZarvySystemErrorCode::from_u16(5003).value(), 5000);
  EXPECT_EQ(ZarvySystemErrorCode::from_u16(15003).value(), 15000);
  EXPECT_EQ(ZarvySystemErrorCode::from_u16(17).value(), 255);
  EXPECT_EQ(ZarvySystemErrorCode::from_u16(7000).value(), 255);
  EXPECT_EQ(error_logs(cap).size(), 4u);
  EXPECT_EQ(ZarvySystemErrorCode::from_u16(105).to_code(), ZarvyErrorCode::RsaError);
  ZarvyError e(ZarvyErrorCodeEx::meta_error(7), "m");
  EXPECT_EQ(e.code(), ZarvyErrorCode::meta_error(7));
  ZarvyError s(ZarvyErrorCodeEx(ZarvySystemErrorCode::from_u16(4)), "m");
  EXPECT_EQ(s.code(), ZarvyErrorCode::NotFound);
}

TEST(ErrorForms, DisplayDebugTextAndJson) {
  EXPECT_EQ(ZarvyErrorCode::NotFound.to_string(), "4");
  EXPECT_EQ(ZarvyErrorCode::meta_error(3).to_string(), "5003");
  EXPECT_EQ(ZarvyErrorCode::NotFound.debug_name(), "NotFound");
  EXPECT_EQ(ZarvyErrorCode::meta_error(3).debug_name(), "MetaError(3)");
  EXPECT_EQ(ZarvyErrorCode::dec_error(12).debug_name(), "DecError(12)");

  ZarvyError e(ZarvyErrorCode::NotFound, "M");
  EXPECT_EQ(e.to_string(), "err: (NotFound, M, None)");
  EXPECT_EQ(ZarvyError(ZarvyErrorCode::Failed, "say \"hi\"\n").debug_string(),
            R"x("err: (Failed, say \"hi\"\n, None)")x");

  EXPECT_EQ(ZarvyError(ZarvyErrorCode::meta_error(3), "").encode_string(),
            R"({"code":"5003","msg":""})");
  EXPECT_EQ(ZarvyError(ZarvyErrorCode::NotFound, "a \"q\"").encode_string(),
            R"({"code":"4","msg":"a \"q\""})");
  auto j = ZarvyError(ZarvyErrorCode::HexError, "x").encode_json();
  EXPECT_TRUE(j["code"].is_string());
  EXPECT_EQ(j.begin().key(), "code");
  // A message that is not UTF-8 still gives JSON, never an exception.
  EXPECT_NO_THROW((void)ZarvyError(ZarvyErrorCode::Failed, "\xff").encode_string());
}

TEST(ErrorForms, OriginShowsInTextButNotJsonAndIsDroppedByCopies) {
  ZarvyError e = error_from_errno(ENOENT, "open /x");
  EXPECT_EQ(e.code(), ZarvyErrorCode::NotFound);
  EXPECT_TRUE(e.msg().starts_with("io_error: open /x: ")) << e.msg();
  ASSERT_TRUE(e.origin().has_value());
  EXPECT_EQ(e.origin()->kind, ZarvyOriginError::Kind::IoError);
  EXPECT_TRUE(e.to_string().starts_with("err: (NotFound, io_error: ")) << e.to_string();
  EXPECT_TRUE(e.to_string().find(", Some(IoError(") != std::string::npos) << e.to_string();
  EXPECT_EQ(e.encode_json().size(), 2u);

  ZarvyError copy = e;
  EXPECT_FALSE(copy.origin().has_value());
  EXPECT_TRUE(e.origin().has_value());
  EXPECT_EQ(copy.code(), e.code());
  EXPECT_EQ(copy.msg(), e.msg());
  EXPECT_TRUE(copy.to_string().ends_with(", None)"));
}

// An error stays two words, whatever it holds.
static_assert(sizeof(ZarvyError) == 2 * sizeof(void*));

// Errors made and dropped one after another on a thread reuse the storage of the ones that went,
// and each still reads as made: its own code and message, an origin only where given, copies
// without one, and the same forms whether the message came as a text, a view or a literal.
TEST(ErrorForms, ErrorsThatFollowOneAnotherReadAsMade) {
  const std::string long_msg(100, 'a');
  const char* first_storage = nullptr;
  {
    ZarvyError first(ZarvyErrorCode::InvalidData, long_msg,
                     ZarvyOriginError{ZarvyOriginError::Kind::ParseIntError, "debug", 7});
    first_storage = first.msg().data();
  }
  const std::string shorter(40, 'b');
  ZarvyError second(ZarvyErrorCode::NotFound, std::string_view(shorter));
  EXPECT_EQ(second.msg().data(), first_storage);  // no allocation for it
  EXPECT_EQ(second.code(), ZarvyErrorCode::NotFound);
  EXPECT_EQ(second.msg(), shorter);
  EXPECT_FALSE(second.origin().has_value());

  ZarvyError from_text(ZarvyErrorCode::NotFound, std::string(shorter));
  ZarvyError from_literal(ZarvyErrorCode::NotFound, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  for (const ZarvyError* e : {&from_text, &from_literal}) {
    EXPECT_EQ(e->to_string(), second.to_string());
    EXPECT_EQ(e->encode_string(), second.encode_string());
  }
  EXPECT_EQ(ZarvyError(ZarvyErrorCode::Failed, std::string_view()).to_string(), ZarvyError(ZarvyErrorCode::Failed).to_string());

  ZarvyError copy = second;
  EXPECT_NE(copy.msg().data(), second.msg().data());
  EXPECT_EQ(copy.msg(), shorter);
  copy = ZarvyError(ZarvyErrorCode::Timeout, long_msg, ZarvyOriginError{});
  EXPECT_EQ(copy.msg(), long_msg);
  ASSERT_TRUE(copy.origin().has_value());
  ZarvyError moved = std::move(copy);
  EXPECT_EQ(moved.msg(), long_msg);
  ASSERT_TRUE(moved.origin().has_value());
  moved = second;
  EXPECT_EQ(moved.msg(), shorter);
  EXPECT_FALSE(moved.origin().has_value());

  // A message past the kept bound, and errors made on one thread and dropped on another.
  { ZarvyError big(ZarvyErrorCode::Failed, std::string(100000, 'c')); }
  ZarvyError crossing(ZarvyErrorCode::Failed, long_msg);
  std::thread([&] {
    for (int i = 0; i < 10; ++i) {
      ZarvyError e(ZarvyErrorCode::Failed, std::to_string(i) + long_msg);
      EXPECT_EQ(e.msg(), std::to_string(i) + long_msg);
    }
    ZarvyError taken = std::move(crossing);
  }).join();
  EXPECT_EQ(ZarvyError(ZarvyErrorCode::Failed, long_msg).msg(), long_msg);
}

TEST(ErrorConversions, ErrnoTable) {
  const std::pair<int, ZarvyErrorCode> cases[] = {
      {EPERM, ZarvyErrorCode::PermissionDenied}, {EACCES, ZarvyErrorCode::PermissionDenied},
      {ENOENT, ZarvyErrorCode::NotFound},        {EINTR, ZarvyErrorCode::Interrupted},
      {EAGAIN, ZarvyErrorCode::WouldBlock},      {EEXIST, ZarvyErrorCode::AlreadyExists},
      {EINVAL, ZarvyErrorCode::InvalidInput},    {EPIPE, ZarvyErrorCode::BrokenPipe},
      {EADDRINUSE, ZarvyErrorCode::AddrInUse},   {EADDRNOTAVAIL, ZarvyErrorCode::AddrNotAvailable},
      {ECONNABORTED, ZarvyErrorCode::ConnectionAborted},
      {ECONNRESET, ZarvyErrorCode::ConnectionReset},
      {ENOTCONN, ZarvyErrorCode::NotConnected},  {ETIMEDOUT, ZarvyErrorCode::Timeout},
      {ECONNREFUSED, ZarvyErrorCode::ConnectionRefused},
      {ENOSPC, ZarvyErrorCode::UnknownIOError},  {EISDIR, ZarvyErrorCode::UnknownIOError},
      {EROFS, ZarvyErrorCode::UnknownIOError},   {0, ZarvyErrorCode::UnknownIOError},
      {99999, ZarvyErrorCode::UnknownIOError},
  };
  for (auto [err, code] : cases) {
    ZarvyError e = error_from_errno(err);
    EXPECT_EQ(e.code(), code) << err;
    EXPECT_TRUE(e.msg().starts_with("io_error: ")) << e.msg();
    EXPECT_EQ(e.origin()->number, err);
  }
}

TEST(ErrorConversions, HttpStatusAndLibraries) {
  ZarvyError h = error_from_http_status(404);
  EXPECT_EQ(h.code(), ZarvyErrorCode::HttpError);
  EXPECT_EQ(h.msg(), "http status code: 404");
  EXPECT_EQ(h.origin()->kind, ZarvyOriginError::Kind::HttpStatusCodeError);
  EXPECT_EQ(h.origin()->number, 404);

  using K = ZarvyOriginError::Kind;
  const std::tuple<K, ZarvyErrorCode, std::string> cases[] = {
      {K::HttpError, ZarvyErrorCode::HttpError, "http_error: t"},
      {K::StripPrefixError, ZarvyErrorCode::InvalidFormat, "strip_prefix_error: t"},
      {K::SqliteError, ZarvyErrorCode::SqliteError, "sqlite_error: t"},
      {K::ZipError, ZarvyErrorCode::ZipError, "zip_error: t"},
      {K::HexError, ZarvyErrorCode::HexError, "hex error: t"},
      {K::RsaError, ZarvyErrorCode::RsaError, "rsa error: t"},
  };
  for (const auto& [kind, code, msg] : cases) {
    ZarvyError e = error_from_library(kind, "t");
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.msg(), msg);
    ASSERT_TRUE(e.origin().has_value());
    EXPECT_EQ(e.origin()->kind, kind);
  }
}

// ---- Binary form ----------------------------------------------------------------------------

TEST(ErrorCodeBinary, Vectors) {
  const std::pair<ZarvyErrorCode, Bytes> cases[] = {
      {ZarvyErrorCode::Ok, {0x00}},
      {ZarvyErrorCode::NotFound, {0x04}},
      {ZarvyErrorCode::NotHandled, {0x40, 0x42}},
      {ZarvyErrorCode::dec_error(7), {0x40, 0x44, 0x00, 0x07}},
      {ZarvyErrorCode::meta_error(0xFFFF), {0x40, 0x43, 0xFF, 0xFF}},  // raw, never clamped
  };
  for (const auto& [code, bytes] : cases) {
    auto n = raw_measure(code);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, bytes.size()) << code.debug_name();
    Bytes out(*n);
    auto rest = raw_encode(code, out);
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(out, bytes) << code.debug_name();
    Bytes with_tail = bytes;
    with_tail.push_back(0xAA);
    auto back = raw_decode<ZarvyErrorCode>(with_tail);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, code);
    EXPECT_THAT(back->second, ElementsAre(0xAA));
  }
}

TEST(ErrorCodeBinary, Failures) {
  const Bytes tag69 = {0x40, 0x45};
  auto r = raw_decode<ZarvyErrorCode>(tag69);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ZarvyErrorCode::NotSupport);
  EXPECT_THAT(r.error().msg(),
              ::testing::MatchesRegex("file:src/vesk_base/base/error_code\\.cc line:[0-9]+ NotSupport"));
  EXPECT_FALSE(r.error().origin().has_value());

  const Bytes short_sub = {0x40, 0x44, 0x00};
  auto s = raw_decode<ZarvyErrorCode>(short_sub);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().msg(), "not enough buffer for u16");

  auto e = raw_decode<ZarvyErrorCode>(ByteSpan());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ZarvyErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "not enough buffer for u8");
}

}  // namespace
}  // namespace vesk_base
