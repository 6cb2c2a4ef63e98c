/*
 * Checks the exported calls from the caller's side. The fixture's tests put a recording opener in
 * place of the real one: it notes its arguments, opens nothing and answers 7, so a 7 from a call
 * means its arguments got through to the opener, and a 1 means the call refused by itself. The
 * last test binds the built plug-in instead and takes one mkrec recording through conversion and
 * then extraction, waiting for each end message through an atomic flag.
 */
#include <cstring>
#include <mutex>

#include "ConvertTestKit.h"
#include "kestra/Kestra.h"

using namespace converttest;

namespace {

// What the text form of the open handed on, caught at the sources' opener.
struct Seen {
  std::vector<std::string> plugins, paths;
  std::vector<int> channels, passwordCounts;
  std::vector<std::string> firstPasswords;
};

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestra::SetSrcOpener([this](const char* name, const char* path, int channel, PasswordEntry* passwords, int count,
                                int, int* result) -> std::unique_ptr<kestra::CSrcReader> {
      seen_.plugins.push_back(name ? name : "(null)");
      seen_.paths.push_back(path);
      seen_.channels.push_back(channel);
      seen_.passwordCounts.push_back(count);
      // The entry is read as plain characters, stopping at 40 bytes in case it has no terminator.
      seen_.firstPasswords.push_back(passwords ? std::string(reinterpret_cast<const char*>(passwords),
                                                             strnlen(reinterpret_cast<const char*>(passwords), 40))
                                               : "(none)");
      *result = 7;  // an answer the opens must pass through unchanged
      return nullptr;
    });
  }
  // The opener captured this fixture, so it is taken out before the fixture is destroyed.
  void TearDown() override { kestra::SetSrcOpener(nullptr); }
  Seen seen_;
};

TEST_F(ExportsTest, TextOpenParsesItsLists) {
  ConvertHandle h = nullptr;
  int widths[16] = {}, heights[16] = {};
  const std::string longName(40, 'n');
  const std::string longPassword(45, 'p');
  // Each list is split at its semicolons and its first item goes to the opener: 40 letters of name
  // arrive as 31, 45 of password as 39, and "3;4" as channel 3.
  EXPECT_EQ(KESTRA_OpenConvertEx((longName + ";second").c_str(), "/a.avi;/b.avi", "3;4", 2, 1, 0,
                                 (longPassword + ";two").c_str(), 2, widths, heights, &h),
            7);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(seen_.paths.size(), 1u);  // the first failure ends the open
  EXPECT_EQ(seen_.plugins[0], std::string(31, 'n'));
  EXPECT_EQ(seen_.paths[0], "/a.avi");
  EXPECT_EQ(seen_.channels[0], 3);
  EXPECT_EQ(seen_.passwordCounts[0], 2);
  EXPECT_EQ(seen_.firstPasswords[0], std::string(39, 'p'));

  // Passwords are read only with a count.
  seen_ = {};
  // The records were cleared above, so index 0 is this call: the password text is dropped and the
  // opener gets a null list with count 0.
  EXPECT_EQ(KESTRA_OpenConvertEx("libbrinn_zuv.so", "/a.avi", "1", 1, 0, 0, "ignored", 0, widths, heights, &h), 7);
  EXPECT_EQ(seen_.firstPasswords[0], "(none)");
  EXPECT_EQ(seen_.passwordCounts[0], 0);
}

TEST_F(ExportsTest, TextOpenRefusals) {
  ConvertHandle h = nullptr;
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "/p" + std::to_string(i) + ".avi;";
  // This makes 260 characters, or 261 bytes with the terminator.
  const std::string tooLong = "/" + std::string(259, 'x');
  struct Row {
    const char *names, *paths, *channels;
    int count;
    const char* passwords;
  } rows[] = {
      {nullptr, "/a.avi", "1", 1, ""},
      {"x", nullptr, "1", 1, ""},
      {"x", "/a.avi", nullptr, 1, ""},
      {"x", "/a.avi", "1", 1, nullptr},
      {"x", seventeen.c_str(), "1", 17, ""},  // at most 16 paths
      {"x", tooLong.c_str(), "1", 1, ""},     // never cut to fit its slot
      {"x", "/a.avi;/b.avi", "1;2", 3, ""},   // more sources than paths
  };
  // The null password text is refused even though the loop passes a password count of 0.
  for (const Row& r : rows) {
    EXPECT_EQ(KESTRA_OpenConvertEx(r.names, r.paths, r.channels, r.count, 1, 0, r.passwords, 0, nullptr, nullptr, &h),
              1);
  }
  // The refusals come before any source is opened, so the recorder has seen nothing.
  EXPECT_TRUE(seen_.paths.empty());
  EXPECT_EQ(h, nullptr);
}

TEST_F(ExportsTest, NullHandlesAndPassThrough) {
  EXPECT_EQ(KESTRA_SetConvertCallBack(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(KESTRA_StartConvert(nullptr, 0, 1000, "/tmp/x.avi", 0), 1);
  EXPECT_EQ(KESTRA_StopConvert(nullptr), 1);
  EXPECT_EQ(KESTRA_CloseConvert(nullptr), 1);
  EXPECT_EQ(KESTRA_SetGPSDataMsgCallBack(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(KESTRA_SetGPSDataFrameCallBack(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(KESTRA_StartSeparation(nullptr), 1);
  EXPECT_EQ(KESTRA_StopSeparation(nullptr), 1);
  EXPECT_EQ(KESTRA_CloseSeparation(nullptr), 1);

  KestraPathSlot slots[2] = {"/a.avi", "/b.avi"};
  const std::int32_t channels[2] = {1, 2};
  ConvertHandle c = nullptr;
  EXPECT_EQ(KESTRA_OpenConvert("p", slots, channels, 1, 0, 0, nullptr, 0, nullptr, nullptr, &c), 7);
  // Two sources with a 0 after the count are refused; the text form in the first test had a 1
  // there and reached the opener with two.
  EXPECT_EQ(KESTRA_OpenConvert("p", slots, channels, 2, 0, 0, nullptr, 0, nullptr, nullptr, &c), 1);
  EXPECT_EQ(KESTRA_OpenConvertMerge("p", slots, 1, 2, 0, nullptr, 0, &c), 7);
  EXPECT_EQ(c, nullptr);
  SeparationHandle s = nullptr;
  // Zeroed first, so the three copied bytes are followed by a terminator.
  PasswordEntry pw{};
  std::memcpy(pw.password, "abc", 3);
  EXPECT_EQ(KESTRA_OpenGPSDataSeparation("p", "/a.avi", 2, &pw, &s), 7);
  // The call takes one entry and no count, and the opener is told 1. The opens above were recorded
  // too, hence back().
  EXPECT_EQ(seen_.passwordCounts.back(), 1);
  EXPECT_EQ(seen_.firstPasswords.back(), "abc");
  EXPECT_EQ(s, nullptr);
}

// A whole export through the calls: open, callback, start, natural end, close.
TEST(ExportsFlow, ConvertAndExtractThroughTheCalls) {
  ASSERT_TRUE(Plugin::Get().Loaded());
  Plugin::Get().Install();
  Scratch scratch;
  const std::string rec = scratch.Path("1_rec.avi");
  Mkrec(rec, {"--duration", "2", "--info", "gps"});
  KestraPathSlot slot = {};
  std::strcpy(slot, rec.c_str());
  const std::int32_t channel = 1;
  ConvertHandle c = nullptr;
  ASSERT_EQ(KESTRA_OpenConvert("libbrinn_zuv.so", &slot, &channel, 1, 0, 0, nullptr, 0, nullptr, nullptr, &c), 0);
  // Set by the callback while this thread polls it, hence atomic. The handle keeps its address, so
  // it must outlive the close below.
  std::atomic<bool> ended{false};
  // The lambda captures nothing, so it converts to a plain function pointer, and the flag travels
  // as the user argument. Code 1 reports the end.
  ASSERT_EQ(KESTRA_SetConvertCallBack(c, &ended,
                                      [](int code, int, void* user) {
                                        if (code == 1) static_cast<std::atomic<bool>*>(user)->store(true);
                                      }),
            0);
  const std::string out = scratch.Path("out.mp4");  // always an AVI, whatever the name
  ASSERT_EQ(KESTRA_StartConvert(c, 0, 2000, out.c_str(), 0), 0);
  // No stop has come in between, so the second start is refused.
  EXPECT_EQ(KESTRA_StartConvert(c, 0, 2000, out.c_str(), 0), 1);
  // Waits at most 3000 times 10 ms, about 30 seconds, so a lost end message fails the test instead
  // of hanging it.
  for (int i = 0; i < 3000 && !ended; ++i) usleep(10000);
  EXPECT_TRUE(ended);
  EXPECT_EQ(KESTRA_StopConvert(c), 0);
  EXPECT_EQ(KESTRA_CloseConvert(c), 0);
  const Bytes f = ReadAll(out);
  // Also keeps the read of bytes 8 to 11 below inside the file.
  ASSERT_GT(f.size(), 2048u);
  EXPECT_EQ(Id(f, 8), "AVI ");

  SeparationHandle s = nullptr;
  ASSERT_EQ(KESTRA_OpenGPSDataSeparation("libbrinn_zuv.so", rec.c_str(), 1, nullptr, &s), 0);
  std::atomic<int> infos{0};
  std::atomic<bool> done{false};
  // Both callbacks are set before the start, so no early frame or message can be missed.
  KESTRA_SetGPSDataFrameCallBack(s, &infos, [](int type, const std::uint8_t*, int, std::int64_t, void* user) {
    if (type == BRINN_FRAME_INFO) ++*static_cast<std::atomic<int>*>(user);
  });
  KESTRA_SetGPSDataMsgCallBack(s, &done, [](int code, int, void* user) {
    if (code == 1) static_cast<std::atomic<bool>*>(user)->store(true);
  });
  ASSERT_EQ(KESTRA_StartSeparation(s), 0);
  for (int i = 0; i < 3000 && !done; ++i) usleep(10000);
  EXPECT_TRUE(done);
  // The two seconds recorded above are expected to hold 2 information frames.
  EXPECT_EQ(infos, 2);
  // Closed straight after the natural end, without the stop that the conversion above made first.
  EXPECT_EQ(KESTRA_CloseSeparation(s), 0);
}

}  // namespace
