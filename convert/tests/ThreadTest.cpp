// Conversions from eight threads at once give the same results as one after the other, also
// while the program ends.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "merrow/ZorvConvert.h"
#include "testsupport/ExitRuns.h"

namespace {

struct Job {
  int id;
  const char* json;
};

const Job kJobs[] = {
    {0x8401, R"({"SETP":1,"PHIT":[{"Flag":2,"PHONE":"1","LIMN":"张三"}]})"},
    {0x8105, R"({"Command":2,"COCT":0,"AUT":"a","DINA":"b","DICT":"c","DIPWD":"d","ADD":"e","TCP":"1","UDP":"2",
                "LITI":"3"})"},
    {0x8606, R"({"ID":1,"ATTR":1,"BTM":"250131000000","ETM":"250131235959","PCT":2,"PAR":[{"LDA":3}]})"},
    {0x8701, R"({"CDID":130,"VIN":"LFV2A21K0A3123456","CARID":"粤B12345","SORT":"bus"})"},
    {0x8302, R"({"Flag":1,"QS":"Q","ANSL":[{"ASR":1,"TEXT":"Y"}]})"},
    {0x8500, R"({"CTLA":1,})"},
};

std::string ConvertAll(int round) {
  std::string all;
  for (const Job& job : kJobs) {
    std::vector<BYTE> body(kZorvConvertBodyCapacity, 0);
    int pos = 0;
    all += std::to_string(ZORVCONVERT_JsonConvert808(job.id, job.json, body.data(), &pos));
    all.append(reinterpret_cast<const char*>(body.data()), static_cast<std::size_t>(pos));
  }
  char text[kZorvConvertBodyCapacity];
  VehicleState state{};
  state.mileage = round;
  ZORVCONVERT_VehiStateConvertJson(&state, text, sizeof text);
  all += text;
  const BYTE tacho[] = {0x06, 0x55, 0x7A, 0x06, 0x00, 0x29, 0x00, 'V', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0,    0,    0xD4, 0xC1, 0x42, 0,   0,    0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ZORVCONVERT_TachographConvertJson(tacho, sizeof tacho, text, sizeof text);
  all += text;
  BYTE media[70] = {0, 0, 0, 1};
  ZORVCONVERT_MediaConvertJson(2, media, sizeof media, text, sizeof text);
  all += text;
  ZORVCONVERT_IntValueConvertJson(2, round, text, sizeof text);
  all += text;
  return all;
}

TEST(MerrowThreads, EightThreadsAgreeWithOne) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::string> expected;
  for (int r = 0; r < kRounds; ++r) expected.push_back(ConvertAll(r));
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) mismatches[t] += ConvertAll(r) != expected[r];
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Threads that convert while the program ends, stopped only where the device library's unload
// stops its own: the settings of the reader and the writer are still there. Each run a new program.
TEST(MerrowThreads, ConversionsWhileTheProgramEndsMeetNothingFreed) {
  const std::string complaint = testsupport::FirstUncleanEnd({MERROW_EXIT_HOST}, 12);
  EXPECT_TRUE(complaint.empty()) << complaint;
}

}  // namespace
