#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "compat/CodePage.h"

using compat::CodePage;

TEST(CodePage, ChineseCodePagesAndReplacements) {
  bool lossless = true;
  EXPECT_EQ(compat::FromUtf16(u"中文", CodePage::Gbk, &lossless), "\xD6\xD0\xCE\xC4");
  EXPECT_TRUE(lossless);
  EXPECT_EQ(compat::FromUtf16(u"中文", CodePage::Big5), "\xA4\xA4\xA4\xE5");
  EXPECT_EQ(compat::FromUtf16(u"€", CodePage::Gbk), "\x80");
  EXPECT_EQ(compat::FromUtf16(u"a\U0001F600b", CodePage::Gbk, &lossless), "a?b");
  EXPECT_FALSE(lossless);
  EXPECT_EQ(compat::FromUtf16(u"\U0001F600", CodePage::Big5), "?");
  EXPECT_EQ(compat::ToUtf16("\xD6\xD0\xCE\xC4", CodePage::Gbk), u"中文");
  EXPECT_EQ(compat::ToUtf16("\xA4\xA4\xA4\xE5", CodePage::Big5), u"中文");
  // A lead byte without a valid trail gives one replacement and decoding goes on.
  EXPECT_EQ(compat::ToUtf16("\x81" "\x7F" "A", CodePage::Gbk), u"\uFFFD\x7F" u"A");
  EXPECT_EQ(compat::ToUtf16("A\x81", CodePage::Gbk), u"A\uFFFD");  // cut before the trail byte
}

TEST(CodePage, Utf8Rules) {
  EXPECT_EQ(compat::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(compat::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(compat::Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(compat::Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(compat::Utf16ToUtf8(u"\U0001F600中"), "\xF0\x9F\x98\x80\xE4\xB8\xAD");
  const char16_t lone[] = {u'x', 0xD800, 0};
  EXPECT_EQ(compat::Utf16ToUtf8(lone), "x\xEF\xBF\xBD");
  EXPECT_TRUE(compat::IsValidUtf8("中文"));
  EXPECT_FALSE(compat::IsValidUtf8("\xD6\xD0"));
  EXPECT_EQ(compat::DeviceTextToUtf8("\xD6\xD0\xCE\xC4"), "中文");
  EXPECT_EQ(compat::DeviceTextToUtf8("中文"), "中文");
}

// A child forked while other threads convert converts too: the idle descriptors are shared by all
// threads, and a fork in the middle of another thread's turn at them must not leave the child waiting.
TEST(CodePage, ChildForkedDuringConversionsConverts) {
  // Every descriptor is opened before the first fork: the C library's own lock for opening one is
  // not the subject here.
  ASSERT_EQ(compat::FromUtf16(u"中", CodePage::Gbk), "\xD6\xD0");
  std::atomic<bool> stop{false};
  std::atomic<int> warm{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      compat::ToUtf16("\xD6\xD0", CodePage::Gbk);
      ++warm;
      while (!stop) compat::ToUtf16("\xD6\xD0", CodePage::Gbk);
    });
  }
  while (warm < 4) std::this_thread::yield();
  int hung = 0, wrong = 0;
  for (int i = 0; i < 20 && hung == 0; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(compat::FromUtf16(u"中文", CodePage::Gbk) == "\xD6\xD0\xCE\xC4" ? 0 : 1);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!hung && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ++wrong;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(hung, 0) << "a child waited for ever on the descriptors' lock";
  EXPECT_EQ(wrong, 0);
}

// A module's unload closes the idle descriptors while threads may still convert (another module's,
// or its own ones at an exit, before that unload ended them): conversions during and after go on.
TEST(CodePage, ConversionsGoOnAcrossTheRelease) {
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        if (compat::ToUtf16("\xD6\xD0", CodePage::Gbk) != u"中" ||
            compat::FromUtf16(u"中文", CodePage::Big5) != "\xA4\xA4\xA4\xE5")
          ++wrong;
        ++done;
      }
    });
  }
  while (done < 2000) compat::ReleaseCodePages();
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  compat::ReleaseCodePages();
  EXPECT_EQ(compat::FromUtf16(u"中文", CodePage::Gbk), "\xD6\xD0\xCE\xC4");
}
