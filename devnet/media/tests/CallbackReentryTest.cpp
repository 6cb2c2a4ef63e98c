// Applications that call the library back from inside its callbacks, against the library's media
// service and plain sockets of the test standing for the recorders: a download's data callback that
// tries to stop the whole library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "RoadsKit.h"
#include "TestUtil.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;
using roadskit::Device;
using roadskit::RmFrame;

roadskit::Env* const gEnv = static_cast<roadskit::Env*>(::testing::AddGlobalTestEnvironment(new roadskit::Env));

// The library cannot stop from one of its own threads, where a download's data comes: the stop is
// refused, and the download goes on to its end.
TEST(CallbackReentry, AStopOfTheLibraryFromADownloadsDataIsRefused) {
  struct Seen {
    std::atomic<int> stop{1};  // the stop's answer, tried once
    std::atomic<bool> tried{false};
    std::atomic<int> bytes{0};
    std::atomic<bool> finished{false};
    static void CALLBACK Data(const BYTE*, int n, DWORD, void* user) {
      auto* self = static_cast<Seen*>(user);
      if (!self->tried.exchange(true)) self->stop = ZORVNET_UnInitialize();
      self->bytes += n;
    }
    static void CALLBACK Status(int status, int, void* user) {
      if (status == -3) static_cast<Seen*>(user)->finished = true;
    }
  } seen;
  ZorvSessionHandle down = nullptr;
  ASSERT_EQ(ZORVNET_OpenDownloadDevClientMode("dev-rmz", "KEY-Z", "/rec/z.avi", 0, &down), 0);
  ZORVNET_SetDownloadMsgCallBack(down, &seen, &Seen::Status);
  ZORVNET_SetDownloadDataCallBack(down, &seen, &Seen::Data);
  ASSERT_EQ(ZORVNET_StartDownload(down), 0);
  Device peer(gEnv->mediaPort);
  ASSERT_TRUE(peer.Send(RmFrame(3, "KEY-Z", {{22, "dev-rmz"}, {23, "20000"}, {25, "/rec/z.avi|1"}})));
  ASSERT_NE(roadskit::ReadRmFrame(peer.fd).find(",1,0,#"), std::string::npos);
  ASSERT_TRUE(peer.Send(std::string(10000, 'a')));
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.tried.load(); }, 10s));
  ASSERT_TRUE(peer.Send(std::string(10000, 'b')));
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen.finished.load(); }, 10s));
  EXPECT_NE(seen.stop.load(), 0);
  EXPECT_EQ(seen.bytes.load(), 20000);
  EXPECT_EQ(ZORVNET_CloseDownload(down), 0);
}

}  // namespace
