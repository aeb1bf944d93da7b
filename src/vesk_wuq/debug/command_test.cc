// The console's command language: how a line becomes words, which lines the table refuses and
// with what, the defaults of the optional arguments, and the order in which failed conversions
// are answered.
#include "vesk_wuq/debug/command.h"

#include <gtest/gtest.h>

#include "vesk_base/base/hex.h"
#include "vesk_base/objects/named_object.h"

namespace vesk_wuq::debug {
namespace {

using vesk_base::Bytes;

const std::string kChunk = [] { return vesk_base::ChunkId::calculate_sync(Bytes{1, 2, 3})->to_string(); }();

std::string answer_of(std::string_view line) {
  ParsedDebugLine parsed = parse_debug_line(line);
  if (auto* a = std::get_if<std::string>(&parsed)) return *a;
  return std::get<ParsedDebugCommand>(parsed).answer.value_or("<runs>");
}

TEST(DebugCommandTest, LinesAndTheirAnswers) {
  struct Case {
    std::string line;
    std::string answer;  // "<runs>": parses into a command with nothing to answer
  };
  const Case cases[] = {
      {"wuq-debug test", "<runs>"},
      {"any-name test", "<runs>"},  // the first word is never matched
      {"test", "no subcommand\r\n"},
      {"", "no subcommand\r\n"},
      {"wuq-debug", "no subcommand\r\n"},
      {"wuq-debug -h 10.0.0.1 -p 1 test", "<runs>"},  // -h is the host, not help
      {"wuq-debug put_file a", "<runs>"},
      {"wuq-debug sn_conn_status +5", "<runs>"},
      {"wuq-debug nc A.desc 80", "<runs>"},
      {"wuq-debug get_chunk A.desc 60 " + kChunk, "<runs>"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_of(c.line), c.answer) << c.line;
}

TEST(DebugCommandTest, RefusedLinesGiveTheParsersOwnMessage) {
  for (std::string_view line : {"wuq-debug  test", "wuq-debug nosuch", "wuq-debug ping A.desc 3",
                                "wuq-debug test extra", "wuq-debug test\r\n", "wuq-debug put_chunk"}) {
    ParsedDebugLine parsed = parse_debug_line(line);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << line;
    EXPECT_FALSE(std::get<std::string>(parsed).empty()) << line;
    EXPECT_NE(std::get<std::string>(parsed), "no subcommand\r\n") << line;
  }
  std::string help = answer_of("wuq-debug --help");
  EXPECT_NE(help.find("wuq stack debug"), std::string::npos) << help;
  EXPECT_NE(help.find("connect remote host"), std::string::npos) << help;
}

TEST(DebugCommandTest, WordsAreCutAtEverySingleSpaceOnly) {
  EXPECT_EQ(split_debug_words("a  b\tc\r\n"), (std::vector<std::string>{"a", "", "b\tc\r\n"}));
  EXPECT_EQ(split_debug_words(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_debug_words("x,y,", ','), (std::vector<std::string>{"x", "y", ""}));
}

TEST(DebugCommandTest, DecimalNumbers) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> u32;
    std::optional<uint16_t> u16;
  };
  const Case cases[] = {
      {"0", 0, 0},         {"+7", 7, 7},          {"65535", 65535, 65535}, {"65536", 65536, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt},   {"4294967296", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},            {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},         {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},          {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},        {"5\r\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_debug_number<uint32_t>(c.text), c.u32) << c.text;
    EXPECT_EQ(parse_debug_number<uint16_t>(c.text), c.u16) << c.text;
  }
  EXPECT_EQ(parse_debug_number<uint64_t>("18446744073709551615"), UINT64_MAX);
}

TEST(DebugCommandTest, OptionalArgumentsTakeTheirDefaults) {
  auto nc = std::get<ParsedDebugCommand>(parse_debug_line("wuq-debug nc A.desc +80"));
  const auto& c = std::get<DebugCommandNc<std::string>>(nc.command);
  EXPECT_EQ(c.remote, "A.desc");
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.bench, 0u);
  EXPECT_EQ(c.task, 1u);

  auto gc = std::get<ParsedDebugCommand>(parse_debug_line("wuq-debug get_chunk a,b 60 " + kChunk));
  const auto& g = std::get<DebugCommandGetChunk<std::string>>(gc.command);
  EXPECT_EQ(g.remotes, "a,b");
  EXPECT_EQ(g.local_path, "default");
  EXPECT_EQ(g.chunk_id.to_string(), kChunk);
  EXPECT_EQ(g.timeout, 60u);

  for (auto [text, want] : {std::pair{"2", true}, std::pair{"0", false}}) {
    auto bd = std::get<ParsedDebugCommand>(parse_debug_line(std::string("wuq-debug bench_datagram A.desc ") + text + " 5"));
    EXPECT_EQ(std::get<DebugCommandBenchDatagram<std::string>>(bd.command).plaintext, want) << text;
  }
}

TEST(DebugCommandTest, ConversionFailuresAnswerTheFirstBadArgument) {
  // The remote text stays for the resolver, which answers for it first.
  auto bad = std::get<ParsedDebugCommand>(parse_debug_line("wuq-debug get_chunk A.desc x nochunk"));
  EXPECT_EQ(std::get<DebugCommandGetChunk<std::string>>(bad.command).remotes, "A.desc");
  ASSERT_TRUE(bad.answer);
  EXPECT_EQ(bad.answer->rfind("load chunk_id nochunk fail: err: (", 0), 0u) << *bad.answer;
  EXPECT_EQ(bad.answer->substr(bad.answer->size() - 2), "\r\n");

  // sn_conn_status with the line end the tool may send in its last word.
  EXPECT_NE(answer_of("wuq-debug sn_conn_status 5\r\n"), "<runs>");
  EXPECT_NE(answer_of("wuq-debug ping A.desc 3 -5"), "<runs>");
  EXPECT_NE(answer_of("wuq-debug nc A.desc 65536"), "<runs>");

  std::string hex = answer_of("wuq-debug get_file A.desc 60 zz out");
  EXPECT_EQ(hex.rfind("load file_id zz fail: ", 0), 0u) << hex;
  EXPECT_NE(hex.back(), '\n') << "this answer has no line end";
}

TEST(DebugCommandTest, FileIdIsAHexEncodedFileAndTrailingBytesAreIgnored) {
  vesk_base::ChunkId chunk = *vesk_base::ChunkId::calculate_sync(Bytes{1, 2, 3});
  vesk_base::FileDescContent desc;
  desc.len = 3;
  vesk_base::FileBodyContent body{std::vector<vesk_base::ChunkId>{chunk}};
  vesk_base::File file =
      vesk_base::NamedObjectBuilder<vesk_base::FileDescContent, vesk_base::FileBodyContent>(desc, body).build();
  Bytes encoded = *file.to_vec();
  encoded.push_back(0xEE);
  for (std::string hex : {vesk_base::hex_encode(encoded), [&] {
         std::string upper = vesk_base::hex_encode(encoded);
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }()}) {
    auto parsed = std::get<ParsedDebugCommand>(parse_debug_line("wuq-debug get_file A.desc 60 " + hex + " out"));
    ASSERT_FALSE(parsed.answer) << *parsed.answer;
    const auto& c = std::get<DebugCommandGetFile<std::string>>(parsed.command);
    ASSERT_TRUE(c.file.body);
    EXPECT_EQ(*c.file.body->content.inner_chunk_list(), std::vector<vesk_base::ChunkId>{chunk});
    EXPECT_EQ(c.local_path, "out");
  }
}

}  // namespace
}  // namespace vesk_wuq::debug
