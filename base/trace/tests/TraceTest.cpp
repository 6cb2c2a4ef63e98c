/*
 * Points the trace sink at a file in a test directory and compares what arrives there, character
 * by character or by pattern. Console output goes to the descriptor itself, so that test redirects
 * standard output to a file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "base/Trace.h"
#include "compat/Sync.h"
#include "compat/Trace.h"
#include "support/TestDir.h"

namespace {

class TraceTest : public ::testing::Test {
 protected:
  testsupport::TestDir dir;
  // Uses dir, so it must be declared after it.
  std::string sink = dir.Path() + "trace.txt";
  void SetUp() override { compat::SetTraceTarget(sink.c_str()); }
  void TearDown() override { compat::SetTraceTarget(""); }
  std::string Sink() { return testsupport::ReadFile(sink); }
};

TEST_F(TraceTest, LinesAreCutAndEndInALineFeed) {
  DebugTrace("%s", std::string(600, 'x').c_str());
  DebugTrace("ends in its own\n");
  DebugTrace(u"%s %d", u"wide", 7);
  EXPECT_EQ(Sink(), std::string(510, 'x') + "\nends in its own\n\nwide 7\n");
}

TEST_F(TraceTest, Stopwatches) {
  // The wrap comes after 256 ms, inside the first lap of 300.
  compat::ManualTick tick(0xFFFFFF00u);  // laps across the wrap of the counter
  tick.Install();
  CTimeStat stat;
  stat.End("never started", 1);
  stat.Begin("a");
  tick.Advance(300);
  stat.End("a", 0);  // lap: restarts
  tick.Advance(20);
  // Drops the 20 ms already run, so the next report is 5 ms and not 25.
  stat.Begin("a");  // restart
  tick.Advance(5);
  stat.End("a", 1);
  stat.End("a", 1);  // ended already
  stat.Begin(nullptr);
  stat.End(nullptr, 1);
  EXPECT_EQ(Sink(), "a: 300 ms\na: 5 ms\n: 0 ms\n");
}

TEST_F(TraceTest, ConsolePrintsTheTextAsItIs) {
  const std::string out = dir.Path() + "stdout.txt";
  fflush(stdout);
  // Keeps the real standard output to restore before the checks, so that their messages reach the
  // terminal. The flush above keeps earlier buffered output out of the file.
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ConsoleLog("%s", "100% %d done");
  ConsoleLog("%s", std::string(600, 'c').c_str());
  const BYTE bytes[] = {0xAB, 0x01};
  ConsoleLogHex(bytes, 2);
  ::dup2(saved, STDOUT_FILENO);
  ::close(fd);
  ::close(saved);
  const std::regex shape(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] 100% %d done\r\n)"
      R"(\[[^\]]{23}\] c{511}\r\n)"
      R"(\[[^\]]{23}\] AB 01 \r\n)");
  const std::string got = testsupport::ReadFile(out);
  EXPECT_TRUE(std::regex_match(got, shape)) << got;
}

TEST_F(TraceTest, HexLine) {
  const BYTE bytes[] = {0x00, 0x7F, 0xFF};
  DebugTraceHex(bytes, 3);
  const std::string got = Sink();
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\[[^\]]{23}\] 00 7F FF \n)"))) << got;
}

}  // namespace
