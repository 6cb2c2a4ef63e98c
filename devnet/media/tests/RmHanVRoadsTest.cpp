// The RM and HanV media roads end to end: the library's media service on a port the system chose,
// sessions opened through the exports, and a plain socket of the test standing for the recorder with
// frames built here from the devices' descriptions. Pictures must give the source's framemd5, files
// the source's sha256sum; a recorder that vanishes halfway leaves no file under the final name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaStream.h"
#include "RoadsKit.h"
#include "TestUtil.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/Ports.h"
#include "testsupport/RunProgram.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;

roadskit::Env* const gEnv = static_cast<roadskit::Env*>(::testing::AddGlobalTestEnvironment(new roadskit::Env));

std::string Le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// The recorder's media connection.
struct Device {
  Device() : fd(tarnel_test::ConnectTo(gEnv->mediaPort)) { tarnel_test::SetTimeouts(fd, 10000); }
  ~Device() { ::close(fd); }
  bool Send(const std::string& bytes) const { return tarnel_test::SendAll(fd, bytes); }
  // An RM answer: up to its closing '#'.
  std::string ReadRmAnswer() const {
    std::string got;
    while (got.empty() || got.back() != '#') {
      const std::string more = tarnel_test::RecvUpTo(fd, 1);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  int fd;
};

std::string RmFrame(int command, const std::string& key, std::map<int, std::string> fields) {
  fields[0] = key;
  fields[2] = "V" + std::to_string(command);
  std::string body;
  for (int i = 0; i <= fields.rbegin()->first + 1; ++i) body += "," + (fields.count(i) ? fields[i] : "x");
  body += "#";
  char head[16];
  std::snprintf(head, sizeof head, "99dc%04zu", body.size());
  return head + body;
}

std::string HanVRegister(const std::string& key, int channel, int streamValue, std::uint32_t number) {
  std::string body(36, '\0');
  body.replace(0, key.size(), key);
  body.replace(20, 12, Le(static_cast<std::uint32_t>(channel), 4) + Le(static_cast<std::uint32_t>(streamValue), 4) +
                           Le(number, 4));
  return Le(0x20001002, 4) + Le(body.size() + 12, 4) + Le(0, 4) + body;
}
std::string HanVPacket(std::uint32_t command, const std::string& payload) {
  return Le(command, 4) + Le(payload.size() + 8, 4) + payload;
}

struct Seen {
  std::mutex m;
  std::vector<int> statuses;
  std::string video;
  int frames = 0;
  static void CALLBACK Status(int status, int, void* user) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard lock(self->m);
    self->statuses.push_back(status);
  }
  static void CALLBACK Data(const BYTE* d, int n, int kind, DWORD, DWORD, void* user) {
    auto* self = static_cast<Seen*>(user);
    if (kind != ZORVPLAY_FRAME_KEY && kind != ZORVPLAY_FRAME_PREDICTED) return;
    std::lock_guard lock(self->m);
    self->video.append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
    ++self->frames;
  }
  bool Has(int status) {
    std::lock_guard lock(m);
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  }
  int Frames() {
    std::lock_guard lock(m);
    return frames;
  }
};

// Opens live video on channel 2, stream 1, lets the device register and send, and compares what the
// data callback gave with the source, frame by frame.
void ExpectLiveVideo(const char* dev, const char* key, const std::function<void(Device&)>& device,
                     const std::string& name) {
  Seen seen;
  ZorvSessionHandle live = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(dev, key, 2, 1, &live), 0);
  ZORVNET_SetRealMsgCallBack(live, &seen, &Seen::Status);
  ZORVNET_SetRealDataCallBack(live, &seen, &Seen::Data);
  ASSERT_EQ(ZORVNET_StartRealPlay(live, nullptr), 0);
  Device peer;
  device(peer);
  const int frames = static_cast<int>(gEnv->frames.size());
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen.Frames() == frames; }, 20s));
  const std::string path = gEnv->dir.Path() + name;
  {
    std::lock_guard lock(seen.m);
    testsupport::WriteFile(path, seen.video);
  }
  EXPECT_EQ(testsupport::H264FrameMd5s(path), gEnv->md5s);
  EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);
}

TEST(RmHanVRoads, RmLiveVideoDecodesToTheSource) {
  ExpectLiveVideo("dev-rm", "KEY-RM", [](Device& peer) {
    // Channel 2 is bit 2 of the mask, its low byte written first; stream value 0 is stream 1.
    ASSERT_TRUE(peer.Send(RmFrame(2, "KEY-RM", {{22, "dev-rm"}, {24, "0400"}, {25, "0"}})));
    ASSERT_NE(peer.ReadRmAnswer().find(",1,#"), std::string::npos);
    std::string out;
    std::uint32_t t = 1000;
    for (const devsim::VideoFrame& f : gEnv->frames) {
      const std::string data(f.bytes.begin(), f.bytes.end());
      out += std::string(f.key ? "00dc" : "01dc") + "H264" + Le(data.size(), 4) + Le(0, 4) + Le(t += 40, 8) + data;
    }
    ASSERT_TRUE(peer.Send(out + "01wb" + Le(0, 4)));  // the last chunk goes on once a byte follows it
  }, "rm.h264");
}

TEST(RmHanVRoads, HanVLiveVideoDecodesToTheSource) {
  ExpectLiveVideo("77", "KEY-HV", [](Device& peer) {
    std::string out = HanVRegister("KEY-HV", 2, 0, 77);
    std::uint64_t t = 1000;
    for (const devsim::VideoFrame& f : gEnv->frames)
      out += HanVPacket(f.key ? 0x2001 : 0x2002, Le(t += 40, 8) + std::string(f.bytes.begin(), f.bytes.end()));
    ASSERT_TRUE(peer.Send(out));
  }, "hanv.h264");
}

using FileSink = roadskit::FileSink<Seen>;

// A random file sent whole or cut halfway by a device that vanishes: -3 and the same sha256sum, or
// -2 and no file under the final name.
void ExpectDownload(const char* dev, const char* key, const std::string& name,
                    const std::function<void(Device&, const std::string&)> registerAndSend) {
  const std::string file = tarnel_test::RandomBytes(300000, 11);
  const std::string source = gEnv->dir.Path() + name + ".src";
  testsupport::WriteFile(source, file);
  for (bool vanish : {false, true}) {
    SCOPED_TRACE(vanish ? "the device vanishes halfway" : "whole");
    FileSink sink;
    sink.part = gEnv->dir.Path() + name + (vanish ? "-cut" : "") + ".part";
    sink.final = gEnv->dir.Path() + name + (vanish ? "-cut" : "") + ".bin";
    ZorvSessionHandle down = nullptr;
    ASSERT_EQ(ZORVNET_OpenDownloadDevClientMode(dev, key, "/rec/a.avi", 0, &down), 0);
    ZORVNET_SetDownloadMsgCallBack(down, &sink, &FileSink::Status);
    ZORVNET_SetDownloadDataCallBack(down, &sink, &FileSink::Data);
    ASSERT_EQ(ZORVNET_StartDownload(down), 0);
    {
      Device peer;
      registerAndSend(peer, vanish ? file.substr(0, file.size() / 2) : file);
      ASSERT_TRUE(testsupport::WaitFor([&] { return sink.seen.Has(vanish ? -2 : -3); }, 20s));
    }
    roadskit::ExpectDownloadEnd(vanish, [&](int status) { return sink.seen.Has(status); }, sink.final, source);
    EXPECT_EQ(ZORVNET_CloseDownload(down), 0);
  }
}

TEST(RmHanVRoads, RmDownload) {
  ExpectDownload("dev-rmd", "KEY-RMD", "rm", [](Device& peer, const std::string& bytes) {
    ASSERT_TRUE(peer.Send(RmFrame(3, "KEY-RMD", {{22, "dev-rmd"}, {23, "300000"}, {25, "/rec/a.avi|1"}})));
    ASSERT_NE(peer.ReadRmAnswer().find(",1,0,#"), std::string::npos);
    ASSERT_TRUE(peer.Send(bytes));
    if (bytes.size() < 300000) ::shutdown(peer.fd, SHUT_RDWR);
  });
}

TEST(RmHanVRoads, HanVDownload) {
  ExpectDownload("78", "KEY-HVD", "hanv", [](Device& peer, const std::string& bytes) {
    std::string out = HanVRegister("KEY-HVD", 0, 0, 78) + HanVPacket(0x20000001, Le(300000, 4));
    for (std::size_t at = 0; at < bytes.size(); at += 30000) out += HanVPacket(0x2004, bytes.substr(at, 30000));
    ASSERT_TRUE(peer.Send(out));
    if (bytes.size() < 300000) ::shutdown(peer.fd, SHUT_RDWR);
  });
}

}  // namespace
