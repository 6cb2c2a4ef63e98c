/*
 * Lets two threads write 1000 lines each through one writer and then checks that the single file
 * holds every line unbroken, none lost, and each thread's lines in order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "LogTestSupport.h"

TEST(LogThreadTest, TwoThreadsLeaveOnlyWholeLines) {
  testsupport::TestDir dir;
  logtest::Clock clock;
  const std::string app = dir.Sub("app");
  {
    LogWriter w(kCanonicalProfile, logtest::MakeSetup(app, &clock));
    auto writer = [&w](int id) {
      // Forty equal letters per thread make a mix of two lines fail the pattern.
      for (int i = 0; i < 1000; ++i) w.WriteLog(2, "thread %d line %d %s", id, i, std::string(40, 'a' + char(id)).c_str());
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
  }
  const auto files = testsupport::ListFolder(app + "Log");
  ASSERT_EQ(files.size(), 1u);
  std::istringstream in(testsupport::ReadFile(app + "Log/" + files[0]));
  const std::regex shape(R"(2024-03-05   07:08:09   thread ([01]) line (\d+) (a{40}|b{40})\r)");
  int count[2] = {0, 0};
  // getline drops the LF but keeps the CR, which the pattern therefore demands.
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int id = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), count[id]++);  // each thread's lines in its own order
    EXPECT_EQ(m[3].str()[0], char('a' + id));
  }
  EXPECT_EQ(count[0], 1000);
  EXPECT_EQ(count[1], 1000);
}
