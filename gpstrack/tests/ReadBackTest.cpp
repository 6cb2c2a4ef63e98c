// Reading an NMEA track back on the reader thread.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <mutex>

#include "TrackFixtures.h"
#include "TrackFormat.h"

using namespace fennick_test;
using namespace std::chrono_literals;

namespace {

// What the callbacks saw.
struct Received {
  // Guards the points and the end count, which the reader thread writes while the test thread
  // looks at them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<_tagBRINNGPSInfo_S> points;
  int ends = 0;
  long endHandle = 0;
  bool closeOnEnd = false;
  int closeResult = -1;

  static void CALLBACK OnPoint(char* info, long size, std::uint64_t time, void* user) {
    auto* self = static_cast<Received*>(user);
    // The record arrives as plain bytes of a fixed size, and memcpy takes it out without relying
    // on the buffer's alignment.
    EXPECT_EQ(size, 44);
    EXPECT_EQ(time, 0u);
    _tagBRINNGPSInfo_S p;
    std::memcpy(&p, info, sizeof p);
    std::lock_guard g(self->m);
    self->points.push_back(p);
  }
  static void CALLBACK OnEnd(int zero, long handle, void* user) {
    auto* self = static_cast<Received*>(user);
    EXPECT_EQ(zero, 0);
    // Closes on the thread that runs the callback. The result is stored before the count goes up
    // under the lock, so a test woken by WaitEnds sees it.
    if (self->closeOnEnd) self->closeResult = FENNICK_CloseRead(handle);
    std::lock_guard g(self->m);
    ++self->ends;
    self->endHandle = handle;
    self->cv.notify_all();
  }
  // Waits for a total since the start, not for the next end, so an end that came before the call
  // still counts. Gives false after ten seconds instead of hanging the test.
  bool WaitEnds(int n) {
    std::unique_lock g(m);
    return cv.wait_for(g, 10s, [&] { return ends >= n; });
  }
  // Takes both numbers under one lock so that they belong to the same moment.
  std::pair<std::size_t, int> Counts() {
    std::lock_guard g(m);
    return {points.size(), ends};
  }
};

// Sets both callbacks before the caller starts the reading. The handle starts paused, so no point
// can go by before they are in place.
long OpenRead(const std::u16string& path, Received& rx) {
  long h = 0;
  EXPECT_EQ(FENNICK_OpenRead(FENNICK_MODE_NMEA, path.c_str(), &h), 0);
  EXPECT_EQ(FENNICK_SetGPSDataCB(h, &rx, &Received::OnPoint), 0);
  EXPECT_EQ(FENNICK_ReadEnd(h, &rx, &Received::OnEnd), 0);
  return h;
}

// Without the right to pass over file permissions while it lives, so that even root meets a
// read-only file as read-only. Capabilities are per thread; only the calling thread changes.
class NoPermissionOverride {
 public:
  // The header's pid stays 0, which means the calling thread. If either call fails, changed_ stays
  // false and the destructor leaves the capabilities alone.
  NoPermissionOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Clears the effective bits but keeps the permitted ones, without which the destructor could
    // not raise them again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    changed_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoPermissionOverride() {
    if (changed_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  // Version 3 of the interface passes 64 capability bits as two 32-bit structures, so the kernel
  // fills two elements.
  __user_cap_data_struct saved_[2]{};
  bool changed_ = false;
};

// Takes the sentence out of the optional unchecked, so the points must have finite coordinates.
std::string Lines(const std::vector<_tagBRINNGPSInfo_S>& points) {
  std::string text;
  for (const auto& p : points) text += *fennick::NmeaSentence(p, 1709618828);
  return text;
}

}  // namespace

TEST(FennickRead, PointsOnceThenPaused) {
  ScratchDir dir;
  const std::vector<_tagBRINNGPSInfo_S> written = {
      Point(-22.5, 113.5, 1, 1852, BRINN_SPEED_KMH, 90), Point(-33.856784, -151.215297, 1, 4321),
      Point(51.477928, -0.001545, 0), Point(40.7128, -74.006, 1, 100, BRINN_SPEED_KMH, 180)};
  long w = 0;
  ASSERT_EQ(FENNICK_OpenSave(FENNICK_MODE_NMEA, dir.File16("t.txt").c_str(), &w), 0);
  for (auto p : written) ASSERT_EQ(FENNICK_InputGPSData(w, &p, 1709618828), 0);
  ASSERT_EQ(FENNICK_CloseSave(w), 0);
  // The reader must ask for read access only: an open for writing would now fail.
  ASSERT_EQ(chmod(dir.File("t.txt").c_str(), 0444), 0);

  Received rx;
  long h = 0;
  {
    // File permissions are checked at the open, so the guard need not outlive this block.
    NoPermissionOverride readOnly;
    h = OpenRead(dir.File16("t.txt"), rx);
  }
  ASSERT_NE(h, 0);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(rx.Counts(), (std::pair<std::size_t, int>{0, 0})) << "a new read handle starts paused";

  ASSERT_EQ(FENNICK_StartRead(h), 0);
  ASSERT_TRUE(rx.WaitEnds(1));
  // Leaves time for a second end or a late point, which the exact counts below would show.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard g(rx.m);
    EXPECT_EQ(rx.ends, 1);
    EXPECT_EQ(rx.endHandle, h);
    // The point without a fix counts too: NMEA keeps it as a V sentence, and it comes back with
    // valid 0.
    ASSERT_EQ(rx.points.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rx.points[i].valid, written[i].valid);
      EXPECT_NEAR(rx.points[i].latitude, written[i].latitude, 1e-9);
      EXPECT_NEAR(rx.points[i].longitude, written[i].longitude, 1e-9);
      EXPECT_EQ(rx.points[i].course, written[i].course);
    }
  }
  // Started again at the end: one more end and no point delivered twice.
  ASSERT_EQ(FENNICK_StartRead(h), 0);
  ASSERT_TRUE(rx.WaitEnds(2));
  EXPECT_EQ(rx.Counts().first, written.size());
  EXPECT_EQ(FENNICK_InputGPSData(h, &rx.points[0], 0), 1);  // not open for writing
  EXPECT_EQ(FENNICK_CloseRead(h), 0);
  // The first close removed the handle, so closing or starting it again reports 1.
  EXPECT_EQ(FENNICK_CloseRead(h), 1);
  EXPECT_EQ(FENNICK_StartRead(h), 1);
}

TEST(FennickRead, SkipsWhatIsNotAPoint) {
  ScratchDir dir;
  const auto a = Point(10.5, 20.25), b = Point(-1.5, -2.75);
  std::string good = Lines({a});
  std::string text = good;
  text += "$GPRMC,060708,A,1030.000000000,N,02015.000000000,E,0.0,0,050324,,*00\r\n";  // checksum
  text += "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
  // A line far longer than a sentence must be passed over without losing the place of the next
  // line.
  text += std::string(3000, 'x') + "\r\n";
  text += "\r\n";
  text += Lines({b});
  // The point at the end of the file must be delivered although no line end closes it.
  text.resize(text.size() - 2);  // the last line has no CR LF
  for (bool bom : {true, false}) {
    SCOPED_TRACE(bom ? "with mark" : "without mark");
    WriteFile(dir.File("mixed.txt"), Utf16File(text, bom));
    Received rx;
    const long h = OpenRead(dir.File16("mixed.txt"), rx);
    FENNICK_StartRead(h);
    ASSERT_TRUE(rx.WaitEnds(1));
    EXPECT_EQ(FENNICK_CloseRead(h), 0);
    // Two of the six lines are points. The list is read without the lock because the reader has
    // been closed.
    ASSERT_EQ(rx.points.size(), 2u);
    EXPECT_NEAR(rx.points[0].latitude, 10.5, 1e-9);
    EXPECT_NEAR(rx.points[1].longitude, -2.75, 1e-9);
    EXPECT_EQ(rx.ends, 1);
  }
}

// The close comes from inside the reader's own callback, so waiting there for that callback to
// finish would never end. It must return 0 and still remove the handle, as the last close shows.
TEST(FennickRead, ClosingFromTheEndCallback) {
  ScratchDir dir;
  WriteFile(dir.File("t.txt"), Utf16File(Lines({Point(1, 2)})));
  Received rx;
  rx.closeOnEnd = true;
  const long h = OpenRead(dir.File16("t.txt"), rx);
  FENNICK_StartRead(h);
  ASSERT_TRUE(rx.WaitEnds(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rx.closeResult, 0);
  EXPECT_EQ(rx.Counts(), (std::pair<std::size_t, int>{1, 1}));
  EXPECT_EQ(FENNICK_CloseRead(h), 1);
}

// The file is long enough that pause, start and close are likely to meet a reader in mid-file. How
// many points arrive depends on timing, so the test compares only the counts right after the close
// and a little later.
TEST(FennickRead, CloseStopsAReaderAtWork) {
  ScratchDir dir;
  std::vector<_tagBRINNGPSInfo_S> many(20000, Point(1, 2));
  WriteFile(dir.File("big.txt"), Utf16File(Lines(many)));
  Received rx;
  const long h = OpenRead(dir.File16("big.txt"), rx);
  FENNICK_StartRead(h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FENNICK_PauseRead(h), 0);
  EXPECT_EQ(FENNICK_StartRead(h), 0);
  EXPECT_EQ(FENNICK_CloseRead(h), 0);
  const auto afterClose = rx.Counts();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rx.Counts(), afterClose) << "no callback after the close returned";
}

TEST(FennickRead, RefusesWhatItCannotOpen) {
  ScratchDir dir;
  // Starts at 9 so that the check below shows a failed open setting the handle to 0.
  long h = 9;
  EXPECT_EQ(FENNICK_OpenRead(FENNICK_MODE_NMEA, dir.File16("missing.txt").c_str(), &h), 1);
  EXPECT_EQ(h, 0);
  // An empty name leaves the folder's own path, which can be opened as a directory but is no
  // track.
  EXPECT_EQ(FENNICK_OpenRead(FENNICK_MODE_NMEA, dir.File16("").c_str(), &h), 1);
  EXPECT_EQ(FENNICK_OpenRead(FENNICK_MODE_NMEA, u"", &h), 1);
  EXPECT_EQ(FENNICK_OpenRead(FENNICK_MODE_NMEA, nullptr, &h), 1);
  EXPECT_EQ(FENNICK_OpenRead(FENNICK_MODE_NMEA, dir.File16("x").c_str(), nullptr), 1);
}
