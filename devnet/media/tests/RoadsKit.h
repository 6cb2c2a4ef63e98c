// What the roads tests share: the library's media service on a port the system chose, the source
// clip with its framemd5, and the file checks of downloads.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MediaStream.h"
#include "TestUtil.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "compat/Platform.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/Ports.h"
#include "testsupport/RunProgram.h"
#include "zorvnet/ZorvNet.h"

namespace roadskit {

// The port the media service listens on, or 0 when none could be had.
inline std::uint16_t StartMediaService() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = testsupport::FreeTcpUdpPort();
    if (ZORVNET_StartMediaService(port, 0) == 0) return port;
  }
  return 0;
}

// The terminal's source clip in `dir`, its frames and their framemd5.
inline bool LoadSource(const std::string& dir, std::vector<devsim::VideoFrame>* frames, std::vector<std::string>* md5s,
                       std::string* why) {
  if (!testsupport::MakeTerminalSources(dir + "v.h264", dir + "a.alaw")) {
    *why = "no source clip";
    return false;
  }
  if (!devsim::LoadH264(dir + "v.h264", frames, why)) return false;
  *md5s = testsupport::H264FrameMd5s(dir + "v.h264");
  return true;
}

// Bytes of a download written where their offset says, the file made when missing.
inline void WriteAt(const std::string& path, const BYTE* d, int n, DWORD offset) {
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!out) out.open(path, std::ios::out | std::ios::binary);
  out.seekp(offset);
  out.write(reinterpret_cast<const char*>(d), n);
}

inline std::string Sha256(const std::string& path) {
  std::string out;
  testsupport::RunProgram({"sha256sum", path}, &out);
  return out.substr(0, 64);
}

// A download's data written to its .part name, renamed to the final name on status -3 alone; the
// statuses go to `seen` (a type with a static Status callback).
template <typename Seen>
struct FileSink {
  std::string part;
  std::string final;
  std::mutex m;
  Seen seen;
  static void CALLBACK Data(const BYTE* d, int n, DWORD offset, void* user) {
    auto* self = static_cast<FileSink*>(user);
    std::lock_guard lock(self->m);
    WriteAt(self->part, d, n, offset);
  }
  static void CALLBACK Status(int status, int parameter, void* user) {
    auto* self = static_cast<FileSink*>(user);
    // The file has its final name before the end is seen: a test that waits for -3 then reads it.
    if (status == -3) std::filesystem::rename(self->part, self->final);
    Seen::Status(status, parameter, &self->seen);
  }
};

// How a download ended: whole (-3 without -2, the final file equal to the source) or cut (-2, no -3,
// and nothing under the final name). `has` tells whether a status was seen.
template <typename HasStatus>
void ExpectDownloadEnd(bool cut, HasStatus has, const std::string& final, const std::string& source) {
  if (cut) {
    EXPECT_FALSE(has(-3));
    EXPECT_FALSE(std::filesystem::exists(final));
  } else {
    EXPECT_EQ(Sha256(final), Sha256(source));
    EXPECT_FALSE(has(-2));
  }
}

// The roads' environment: settings in a folder of its own (`settings` written there as the library's
// settings file when not empty), the media service, and the source clip.
class Env : public ::testing::Environment {
 public:
  explicit Env(std::string settings = "") : settings_(std::move(settings)) {}
  void SetUp() override {
    CSignalServ::GetInstance()->SetSettingsFolder(dir.Path());
    if (!settings_.empty()) testsupport::WriteFile(dir.Path() + "libzorvnet.ini", settings_);
    mediaPort = StartMediaService();
    ASSERT_NE(mediaPort, 0);
    std::string why;
    ASSERT_TRUE(LoadSource(dir.Path(), &frames, &md5s, &why)) << why;
  }
  void TearDown() override { EXPECT_EQ(ZORVNET_UnInitialize(), 0); }

  testsupport::TestDir dir;
  std::uint16_t mediaPort = 0;
  std::vector<devsim::VideoFrame> frames;
  std::vector<std::string> md5s;

 private:
  const std::string settings_;
};

// The recorder's media connection: a plain socket of the test.
struct Device {
  explicit Device(std::uint16_t port) : fd(tarnel_test::ConnectTo(port)) { tarnel_test::SetTimeouts(fd, 10000); }
  ~Device() { ::close(fd); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  bool Send(const std::string& bytes) const { return tarnel_test::SendAll(fd, bytes); }
  // Exactly n bytes, or fewer when the connection ended or went quiet.
  std::string Read(std::size_t n) const {
    std::string got;
    while (got.size() < n) {
      const std::string more = tarnel_test::RecvUpTo(fd, n - got.size());
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  int fd;
};

// v in n little-endian bytes (zeros past its 8).
inline std::string Le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(i < 8 ? v >> (8 * i) : 0);
  return out;
}

// What a session's callbacks gave: its statuses and every data record with its kind and times.
struct Seen {
  struct Record {
    int kind;
    std::string data;
    DWORD timeLow;
    DWORD timeHigh;
  };
  std::mutex m;
  std::vector<int> statuses;
  std::vector<Record> records;

  static void CALLBACK Status(int status, int, void* user) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard lock(self->m);
    self->statuses.push_back(status);
  }
  static void CALLBACK Data(const BYTE* d, int n, int kind, DWORD timeLow, DWORD timeHigh, void* user) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard lock(self->m);
    self->records.push_back({kind, std::string(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n)),
                             timeLow, timeHigh});
  }
  bool Has(int status) {
    std::lock_guard lock(m);
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  }
  std::vector<int> Statuses() {
    std::lock_guard lock(m);
    return statuses;
  }
  std::vector<Record> Of(std::initializer_list<int> kinds) {
    std::lock_guard lock(m);
    std::vector<Record> out;
    for (const Record& r : records)
      if (std::find(kinds.begin(), kinds.end(), r.kind) != kinds.end()) out.push_back(r);
    return out;
  }
  int Count(std::initializer_list<int> kinds) { return static_cast<int>(Of(kinds).size()); }
  // The records of these kinds one after the other, each with its first `skip` bytes left out.
  std::string Joined(std::initializer_list<int> kinds, std::size_t skip = 0) {
    std::string out;
    for (const Record& r : Of(kinds)) out += r.data.substr(std::min(skip, r.data.size()));
    return out;
  }
  std::size_t Bytes(std::initializer_list<int> kinds, std::size_t skip = 0) { return Joined(kinds, skip).size(); }
};

// A live session of the exports whose callbacks fill `seen`, started without a window.
inline ZorvSessionHandle OpenLive(const char* dev, const char* key, int channel, int stream, Seen& seen) {
  ZorvSessionHandle live = nullptr;
  EXPECT_EQ(ZORVNET_OpenRealPlayDevClientMode(dev, key, channel, stream, &live), 0);
  ZORVNET_SetRealMsgCallBack(live, &seen, &Seen::Status);
  ZORVNET_SetRealDataCallBack(live, &seen, &Seen::Data);
  EXPECT_EQ(ZORVNET_StartRealPlay(live, nullptr), 0);
  return live;
}

// The live frames ("00dc" and "01dc") that a session gave, written to `path` and decoded: their
// framemd5 must be the source's.
inline void ExpectPicturesOf(Seen& seen, const std::string& path, const std::vector<std::string>& md5s) {
  testsupport::WriteFile(path, seen.Joined({ZORVPLAY_FRAME_KEY, ZORVPLAY_FRAME_PREDICTED}));
  EXPECT_EQ(testsupport::H264FrameMd5s(path), md5s);
}

// An RM frame: up to its closing '#'.
inline std::string ReadRmFrame(int fd) {
  std::string got;
  while (got.empty() || got.back() != '#') {
    const std::string more = tarnel_test::RecvUpTo(fd, 1);
    if (more.empty()) break;
    got += more;
  }
  return got;
}
// An RM frame of the command with the fields given (the key in field 0, "x" for those not given).
inline std::string RmFrame(int command, const std::string& key, std::map<int, std::string> fields) {
  fields[0] = key;
  fields[2] = "V" + std::to_string(command);
  std::string body;
  for (int i = 0; i <= fields.rbegin()->first + 1; ++i) body += "," + (fields.count(i) ? fields[i] : "x");
  body += "#";
  char head[16];
  std::snprintf(head, sizeof head, "99dc%04zu", body.size());
  return head + body;
}
inline std::string RmAudio(const std::string& data) { return "01wb" + Le(data.size(), 2) + Le(0, 2) + data; }

// A HanV media connection's registration in its 36-byte layout, and a packet of its media.
inline std::string HanVRegister(const std::string& key, int channel, int streamValue, std::uint32_t number) {
  std::string body(36, '\0');
  body.replace(0, key.size(), key);
  body.replace(20, 12, Le(static_cast<std::uint32_t>(channel), 4) + Le(static_cast<std::uint32_t>(streamValue), 4) +
                           Le(number, 4));
  return Le(0x20001002, 4) + Le(body.size() + 12, 4) + Le(0, 4) + body;
}
inline std::string HanVPacket(std::uint32_t command, const std::string& payload) {
  return Le(command, 4) + Le(payload.size() + 8, 4) + payload;
}

}  // namespace roadskit
