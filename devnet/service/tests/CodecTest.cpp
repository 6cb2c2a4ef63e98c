// The codec utilities against independent references (coreutils base64, the CRC-16/X-25 check
// value), and the byte reader the device parsers read packets with.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/ByteReader.h"
#include "service/CodecUtil.h"
#include "support/TestDir.h"
#include "testsupport/RunProgram.h"

namespace {

std::string AsText(const std::vector<BYTE>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64Decode, AgreesWithCoreutilsOverRandomInputs) {
  constexpr int kInputs = 1000, kWorkers = 4;
  std::mt19937 random(20240302);
  std::vector<std::string> inputs(kInputs), encoded(kInputs);
  for (int i = 0; i < kInputs; ++i) {
    inputs[i].resize(random() % 200);
    for (char& c : inputs[i]) c = static_cast<char>(random());
    // Some inputs end in zero bytes, which only the untrimmed result keeps.
    if (i % 7 == 0 && !inputs[i].empty()) inputs[i].back() = '\0';
  }
  // Starting a program is the slow part: a few at a time.
  testsupport::TestDir dir;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string file = dir.Path() + "input" + std::to_string(w);
      for (int i = w; i < kInputs; i += kWorkers) {
        testsupport::WriteFile(file, inputs[i]);
        if (testsupport::RunProgram({"base64", "-w0", file}, &encoded[i]) != 0) encoded[i] = "<base64 failed>";
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int i = 0; i < kInputs; ++i) {
    const std::string& data = inputs[i];
    const auto whole = Base64Decode(encoded[i], false);
    // Without trim a padded tail gives its zero bytes too: whole groups of three.
    ASSERT_EQ(whole.size(), encoded[i].size() / 4 * 3) << encoded[i];
    EXPECT_EQ(AsText(whole).substr(0, data.size()), data) << "input " << i;
    std::string trimmed = data;
    while (!trimmed.empty() && trimmed.back() == '\0') trimmed.pop_back();
    EXPECT_EQ(AsText(Base64Decode(encoded[i], true)), trimmed) << "input " << i;
  }
}

TEST(Base64Decode, GroupsAndTail) {
  struct Case {
    const char* text;
    bool trim;
    std::string bytes;
  } cases[] = {
      {"eA==", true, "x"},
      {"eA==", false, std::string("x\0\0", 3)},
      {"TWFuTWE", false, "Man"},  // 7 characters: the first four only
      {"TWF", false, ""},
      {"", true, ""},
      {"AAAA", true, ""},                         // real zero bytes go too
      {"T!Fu", false, std::string("L\x01n", 3)},  // '!' counts as 0
  };
  for (const Case& c : cases) EXPECT_EQ(AsText(Base64Decode(c.text, c.trim)), c.bytes) << c.text;
}

TEST(GetCrc16, CheckValueAndEmptyInput) {
  const char* digits = "123456789";
  EXPECT_EQ(GetCrc16(reinterpret_cast<const BYTE*>(digits), 9), 0x906E);
  EXPECT_EQ(GetCrc16(reinterpret_cast<const BYTE*>(digits), 0), 0x0000);
  EXPECT_EQ(GetCrc16(reinterpret_cast<const BYTE*>(digits), -1), 0x0000);
}

TEST(StringHelpers, CopyAndAllocate) {
  EXPECT_EQ(DupString(nullptr), nullptr);
  EXPECT_EQ(AllocStringBuffer(nullptr), nullptr);
  auto copy = DupString("abc");
  EXPECT_STREQ(copy.get(), "abc");
  auto buffer = AllocStringBuffer("abcd");
  std::memset(buffer.get(), 'x', 5);  // length + 1 bytes are ours (ASan would say otherwise)
}

TEST(ByteReader, ReadsPastTheEndGiveZeroAndRaiseTheFlag) {
  const BYTE data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  ByteReader r(data, sizeof data);
  EXPECT_EQ(r.Be16(), 0x1234);
  EXPECT_EQ(r.Le16(), 0x7856);
  EXPECT_FALSE(r.Overread());
  EXPECT_EQ(r.Be32(), 0u) << "only one byte left";
  EXPECT_TRUE(r.Overread());
  EXPECT_EQ(r.Left(), 0u);
  EXPECT_EQ(r.U8(), 0);

  ByteReader s(data, sizeof data);
  EXPECT_EQ(s.Le32(), 0x78563412u);
  BYTE out[4] = {1, 1, 1, 1};
  s.Bytes(out, 4);
  EXPECT_EQ(out[0], 0x9A);
  EXPECT_EQ(out[1], 0) << "the missing bytes are zero";
  EXPECT_TRUE(s.Overread());
  EXPECT_TRUE(ByteReader(nullptr, 10).Take(1).empty());
}

}  // namespace
