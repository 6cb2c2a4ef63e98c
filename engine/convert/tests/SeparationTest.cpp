/*
 * Tests the extraction class directly, reading mkrec recordings through the built plug-in. Frames
 * and messages arrive by callback while the test thread polls counters, so each test sets its
 * callbacks, starts, waits for a condition and then compares what arrived with the counts mkrec
 * reported. Covered are a full pass, a stop with a later resume, and a stop made from inside a
 * callback.
 */
#include "convert/GPSDataSeparation.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "ConvertTestKit.h"

using namespace converttest;

namespace {

// Collects what the callbacks deliver. The atomics can be polled without the lock; the vectors
// need it.
struct Receiver {
  std::mutex lock;
  std::vector<int> types;
  std::vector<std::int64_t> infoTimes;
  std::vector<std::int64_t> audioTimes;
  std::atomic<int> messages{0};
  std::atomic<int> frames{0};
  std::atomic<bool> slow{false};

  static void CALLBACK Frame(int type, const std::uint8_t*, int, std::int64_t time, void* user) {
    auto* self = static_cast<Receiver*>(user);
    {
      std::lock_guard<std::mutex> guard(self->lock);
      // Every type other than BRINN_FRAME_INFO goes to audioTimes, so a stray type would upset the
      // audio count.
      self->types.push_back(type);
      (type == BRINN_FRAME_INFO ? self->infoTimes : self->audioTimes).push_back(time);
    }
    // Counted after the frame is stored, so a count seen by the test covers frames already in the
    // vectors.
    ++self->frames;
    if (self->slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  static void CALLBACK Message(int code, int, void* user) {
    if (code == 1) ++static_cast<Receiver*>(user)->messages;
  }
};

// Polls every 10 ms for about 30 seconds; false means the time ran out.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class SeparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body.
    ASSERT_TRUE(Plugin::Get().Loaded());
    Plugin::Get().Install();
  }
  Scratch scratch_;
};

// Every audio and information frame arrives in file order, then one end message; a second start
// without a stop is refused. The camera is channel 3: its sound is its file's first audio part all the same.
TEST_F(SeparationTest, DeliversEveryFrameThenEnds) {
  const std::string rec = scratch_.Path("3_rec.avi");
  const auto made = Mkrec(rec, {"--duration", "5", "--info", "gps", "--audio", "pcm", "--first-channel", "3"});
  // Mkrec returns an empty map when the tool fails; at() then throws instead of comparing with 0.
  ASSERT_GT(made.at("audio"), 0);
  CGPSDataSeparation s;
  ASSERT_EQ(s.Open(nullptr, rec.c_str(), 2, nullptr), 0);
  Receiver r;
  s.SetFrameCallBack(&r, &Receiver::Frame);
  s.SetMsgCallBack(&r, &Receiver::Message);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return r.messages > 0; }));
  // Refused even though the pass has already reached its end.
  EXPECT_EQ(s.Start(), 1);
  EXPECT_EQ(r.messages, 1);
  // Held until the test returns, through Stop and Close as well; a frame callback still running
  // then would block on it.
  std::lock_guard<std::mutex> guard(r.lock);
  EXPECT_EQ(static_cast<long long>(r.infoTimes.size()), made.at("info"));
  EXPECT_EQ(static_cast<long long>(r.audioTimes.size()), made.at("audio"));
  // Order is checked within each kind, not between the two, and equal times pass.
  EXPECT_TRUE(std::is_sorted(r.infoTimes.begin(), r.infoTimes.end()));
  EXPECT_TRUE(std::is_sorted(r.audioTimes.begin(), r.audioTimes.end()));
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_EQ(s.Close(), 0);
}

TEST_F(SeparationTest, StopSilencesTheEndAndStartResumes) {
  const std::string rec = scratch_.Path("1_rec.avi");
  const auto made = Mkrec(rec, {"--duration", "3", "--info", "gps", "--audio", "pcm"});
  CGPSDataSeparation s;
  ASSERT_EQ(s.Open(nullptr, rec.c_str(), 1, nullptr), 0);
  Receiver r;
  // Each frame now takes at least 20 ms, which leaves time to stop in mid-file.
  r.slow = true;
  s.SetFrameCallBack(&r, &Receiver::Frame);
  s.SetMsgCallBack(&r, &Receiver::Message);
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return r.frames >= 3; }));
  EXPECT_EQ(s.Stop(), 0);
  const int afterStop = r.frames;
  // Long enough for about five more slow frames, had the delivery gone on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r.frames, afterStop);
  EXPECT_EQ(r.messages, 0);

  // A new pass continues where the last one stopped.
  r.slow = false;
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return r.messages > 0; }));
  // The counter runs over both passes, so an exact total shows that no frame was lost or repeated
  // at the stop.
  EXPECT_EQ(r.frames, made.at("info") + made.at("audio"));
  EXPECT_EQ(s.Close(), 0);
}

TEST_F(SeparationTest, PasswordAndStopFromCallback) {
  const std::string rec = scratch_.Path("1_locked.avi");
  Mkrec(rec, {"--duration", "1", "--password", "pw"});
  CGPSDataSeparation s;
  // Without the password the open answers 2 and leaves nothing to start; the same object can then
  // be opened again.
  EXPECT_EQ(s.Open(nullptr, rec.c_str(), 1, nullptr), 2);
  EXPECT_EQ(s.Start(), 1);
  PasswordEntry entry{};
  std::memcpy(entry.password, "pw", 2);
  ASSERT_EQ(s.Open(nullptr, rec.c_str(), 1, &entry), 0);

  struct Self {
    CGPSDataSeparation* s;
    // -1 means that Stop has not been called yet, so only the first frame calls it.
    std::atomic<int> stop{-1};
    std::atomic<bool> ended{false};
  } self{&s};
  s.SetFrameCallBack(&self, [](int, const std::uint8_t*, int, std::int64_t, void* user) {
    auto* p = static_cast<Self*>(user);
    if (p->stop < 0) p->stop = p->s->Stop();
  });
  s.SetMsgCallBack(&self, [](int, int, void* user) { static_cast<Self*>(user)->ended = true; });
  ASSERT_EQ(s.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return self.ended.load(); }));
  // From inside the callback Stop answers 1 and the pass still runs to its end message. A
  // recording that gave no frame would leave -1 here.
  EXPECT_EQ(self.stop, 1);
  EXPECT_EQ(s.Close(), 0);
}

}  // namespace
