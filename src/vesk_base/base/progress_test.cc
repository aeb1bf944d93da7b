/*
 * Checks the exact text and number of progress lines, using a manual clock and an output that
 * records its writes. download() feeds the same steady transfer to a terminal and to a plain
 * output, so those two tests differ only in the kind of output.
 */
#include "vesk_base/base/progress.h"

#include <gtest/gtest.h>

#include "vesk_base/testing/manual_clock.h"

namespace vesk_base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FakeOutput final : public ProgressOutput {
 public:
  explicit FakeOutput(bool terminal) : terminal_(terminal) {}
  bool is_terminal() const override { return terminal_; }
  void write(std::string_view text) override { writes.emplace_back(text); }
  std::vector<std::string> writes;

 private:
  bool terminal_;
};

constexpr uint64_t kMiB = 1 << 20;

// 100 MiB at 10 MiB/s, reported every 100 ms of the manual clock.
void download(ProgressWriter& p, testing::ManualClock& clock) {
  for (int i = 0; i < 100; ++i) {
    // The clock moves before the bytes are counted, so call n sees n MiB after n * 100 ms, exactly
    // 10 MiB/s.
    clock.advance(milliseconds(100));
    p.advance(kMiB);
  }
  p.finish();
}

TEST(ProgressWriterTest, TerminalRedrawsOneLineInPlace) {
  testing::ManualClock clock;
  FakeOutput out(true);
  ProgressWriter p("fetch P.zip", 100 * kMiB, clock, out);
  download(p, clock);
  // The first update draws at once, then at most every 250 ms: 10 s give 34 redraws.
  ASSERT_EQ(out.writes.size(), 35u);
  // Only 100 ms have passed, so neither rate nor time left is shown.
  EXPECT_EQ(out.writes[0], "\rfetch P.zip: 1.0 MiB of 100.0 MiB (1%)\x1b[K");
  // With calls every 100 ms, the 250 ms period is met on each third one: draws fall on calls 1, 4,
  // 7 and so on, which makes index 10 call 31.
  EXPECT_EQ(out.writes[10], "\rfetch P.zip: 31.0 MiB of 100.0 MiB (31%), 10.0 MiB/s, 7 s left\x1b[K");
  for (size_t i = 0; i + 1 < out.writes.size(); ++i) {
    EXPECT_EQ(out.writes[i].find('\n'), std::string::npos) << i;
  }
  EXPECT_EQ(out.writes.back(), "\rfetch P.zip: 100.0 MiB in 10 s (10.0 MiB/s), done\x1b[K\n");
}

TEST(ProgressWriterTest, PipeGetsALineEveryFewSecondsAndOneAtTheEnd) {
  testing::ManualClock clock;
  FakeOutput out(false);
  ProgressWriter p("fetch P.zip", 100 * kMiB, clock, out);
  download(p, clock);
  // Lines fall due at 5 s and 10 s. The second has nothing left to transfer, so it shows no time
  // left.
  const std::vector<std::string> want = {
      "fetch P.zip: 50.0 MiB of 100.0 MiB (50%), 10.0 MiB/s, 5 s left\n",
      "fetch P.zip: 100.0 MiB of 100.0 MiB (100%), 10.0 MiB/s\n",
      "fetch P.zip: 100.0 MiB in 10 s (10.0 MiB/s), done\n",
  };
  EXPECT_EQ(out.writes, want);
}

TEST(ProgressWriterTest, FilesUnknownTotalsAndStops) {
  testing::ManualClock clock;
  {
    FakeOutput out(false);
    {
      ProgressWriter p("fetch x", 10, clock, out);
      // No time has passed, so no line is due, and the destructor then finds nothing shown to
      // close.
      p.advance(5);
    }
    EXPECT_TRUE(out.writes.empty()) << "a short failure on a pipe is told by its own lines";
  }
  FakeOutput out(true);
  {
    ProgressWriter p("fetch app_repo", std::nullopt, clock, out);
    p.set_files(1, 3);
    clock.advance(seconds(2));
    // 3 MiB over 2 s is 1.5 MiB/s; without a total there is no percentage.
    p.advance(3 * kMiB);
  }
  const std::vector<std::string> want = {
      "\rfetch app_repo: 3.0 MiB, 1.5 MiB/s, file 2 of 3\x1b[K",
      "\rfetch app_repo: 3.0 MiB, 1.5 MiB/s, file 2 of 3, stopped\x1b[K\n",
  };
  EXPECT_EQ(out.writes, want);
}

TEST(ProgressWriterTest, SizesAndDurations) {
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536 * 1024, "1.5 MiB"}, {5ull << 30, "5.0 GiB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(ProgressWriter::size_text(n), text);
  const std::pair<int, const char*> times[] = {{0, "0 s"}, {59, "59 s"}, {200, "3 min 20 s"}, {3900, "1 h 5 min"}};
  for (const auto& [n, text] : times) EXPECT_EQ(ProgressWriter::duration_text(seconds(n)), text);
}

}  // namespace
}  // namespace vesk_base
