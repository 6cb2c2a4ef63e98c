// Concurrency of the plug-in: two searches at once (the program's two recording lists), and a seek
// thread against a reading thread on one handle (the channel thread and the user interface).
#include <atomic>
#include <thread>

#include "ZuvTestSupport.h"

namespace zuvtest {
namespace {

// Calls the plug-in from two threads at a time and checks that neither disturbs the other. The
// first test compares two parallel folder searches with one made alone; the second seeks on a
// handle while another thread reads from it, then reads the file through once more. Both need
// their recordings made by mkrec before a thread starts, and join the threads before looking at
// the results.
class ZuvThreadTest : public ScratchTest {};

// Keeps only the first path of a group. Each search passes its own vector as user, so the callback
// needs no lock.
void CALLBACK CountGroup(FileGroupInfo* group, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(group->paths[0]);
}

TEST_F(ZuvThreadTest, TwoSearchesAtOnce) {
  for (const char* start : {"20150109-104929", "20150109-110000", "20150109-120000"}) {
    Mkrec({"--dir", Path("rec"), "--start", start, "--channels", "2", "--size", "64x64", "--duration", "1",
           "--audio", "none"});
  }
  // The result of an undisturbed search is the yardstick for the parallel ones.
  std::vector<std::string> alone;
  ASSERT_EQ(Zuv().BRINN_SearchFile(Path("rec").c_str(), &alone, &CountGroup), BRINN_OK);
  ASSERT_EQ(alone.size(), 3u);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> a, b;
    int rcA = -1, rcB = -1;
    std::thread ta([&] { rcA = Zuv().BRINN_SearchFile(Path("rec").c_str(), &a, &CountGroup); });
    std::thread tb([&] { rcB = Zuv().BRINN_SearchFile(Path("rec").c_str(), &b, &CountGroup); });
    // Both threads write to variables of this round, so they must end before those are read or go
    // out of scope.
    ta.join();
    tb.join();
    EXPECT_EQ(rcA, BRINN_OK);
    EXPECT_EQ(rcB, BRINN_OK);
    // Vectors compare element by element, so the order of the groups must agree as well.
    EXPECT_EQ(a, alone);
    EXPECT_EQ(b, alone);
  }
}

TEST_F(ZuvThreadTest, SeekingWhileReading) {
  const std::vector<Made> made =
      Mkrec({"-o", Path("rec.avi"), "--size", "64x64", "--duration", "4", "--gop", "10", "--info", "sensor"});
  ASSERT_EQ(made.size(), 1u);
  Handle h(made[0].path);
  ASSERT_EQ(h.rc(), BRINN_OK);
  RecFileInfo info{};
  Zuv().BRINN_FEGetFileInfo(h.get(), &info);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    FrameRecord f{}, req{};
    for (int i = 0; i < 2000; ++i) {
      // A failed read, as at the end of the file, rewinds, so 2000 reads pass over the short
      // recording again and again.
      if (Zuv().BRINN_FEReadFrame(h.get(), &f, &req) != BRINN_OK) Zuv().BRINN_FESeekBegin(h.get());
    }
    done = true;
  });
  FrameRecord f{}, req{}, infoOnly{};
  infoOnly.type = FRAME_READ_INFO_ONLY;
  for (int i = 0; !done; ++i) {
    // Steps through sevenths of the recording, 0/7 to 6/7, and so stays before the stop time; over
    // four seconds, i % 7 == 3 aims about 1.7 seconds in. Results are ignored because the reader
    // moves the same position meanwhile.
    Zuv().BRINN_FESeekIFrame(h.get(), info.startUs + (info.stopUs - info.startUs) * (i % 7) / 7);
    Zuv().BRINN_FEBackwardIFrame(h.get(), &f, &req);
    Zuv().BRINN_FEForwardIFrame(h.get(), &f, &req);
    Zuv().BRINN_FEReadFrame(h.get(), &f, &infoOnly);
  }
  reader.join();
  // Whatever happened in between, reading from the start still gives the whole file.
  ASSERT_EQ(Zuv().BRINN_FESeekBegin(h.get()), BRINN_OK);
  std::vector<Frame> frames = ReadAllFrames(h.get());
  // Types 0 and 1 are the video frames; the information frames asked for above must not count
  // against mkrec's video total.
  EXPECT_EQ(int(std::count_if(frames.begin(), frames.end(), [](const Frame& x) { return x.type <= 1; })),
            made[0].counts.at("video"));
}

}  // namespace
}  // namespace zuvtest
