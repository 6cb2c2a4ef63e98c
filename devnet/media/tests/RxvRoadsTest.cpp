// The Rxv media roads end to end: the library's media service on a port the system chose, sessions
// opened through the exports, and the test peer (its own frame encoder, RxvPeer.h) connecting as a
// recorder does, or listening as a recorder's own media service does for device-server sessions.
// What the callbacks give must equal what the peer sent: pictures by ffmpeg's framemd5, files by
// sha256sum and cmp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLink.h"
#include "MediaStream.h"
#include "RoadsKit.h"
#include "RxvPeer.h"
#include "TestUtil.h"
#include "compat/Sync.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/Ports.h"
#include "testsupport/RunProgram.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;
using rxvpeer::Le16;
using rxvpeer::Le32;

// The same value as MediaScrambleMask in the settings text given to the environment below. The
// playback test computes its expected bytes with it, so the two must change together.
constexpr DWORD kMask = 0x5A5A1234;
constexpr std::uint32_t kHeartbeatMs = 3000;  // the media heartbeat's period

// An eight-byte time as the frames carry it, low word first and each word little-endian:
// Times(0x77, 0) gives 77 00 00 00 00 00 00 00.
std::string Times(std::uint32_t low, std::uint32_t high) { return Le32(low) + Le32(high); }

// Registered while statics are initialised, so gtest sets it up before the first test runs. gtest
// owns the object; this pointer is just for reading its port, directory, source frames and their
// sums, and must not be deleted.
roadskit::Env* const gRoads = static_cast<roadskit::Env*>(
    ::testing::AddGlobalTestEnvironment(new roadskit::Env("[CONFIG]\nMediaScrambleMask=5A5A1234\n")));

// One media connection of the peer: what it received, gathered by a reader thread.
class Peer {
 public:
  // Takes over the descriptor, which the destructor closes. The thread starts in the constructor's
  // body and not in the initialiser list, because it uses stop_, m_, got_ and closed_, which are
  // declared after reader_ and would not be constructed yet.
  explicit Peer(int fd) : fd_(fd) {
    reader_ = std::thread([this] {
      char chunk[8192];
      for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // A receive timeout does not end the connection, so the loop tries again. Once the
        // destructor has set stop_, the same error falls through and counts as the end.
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && !stop_) continue;
        // Locked after recv has returned, so Got() and Closed() never wait for the network.
        std::lock_guard lock(m_);
        // Zero is the other side's orderly end and a negative value a broken connection; both
        // count as closed. The bytes gathered before stay readable.
        if (n <= 0) {
          closed_ = true;
          return;
        }
        got_.append(chunk, static_cast<std::size_t>(n));
      }
    });
  }
  // A device connecting to the library's media service.
  static std::unique_ptr<Peer> Connect() {
    const int fd = tarnel_test::ConnectTo(gRoads->mediaPort);
    // A failed connect gives a null pointer instead of a Peer around a bad descriptor.
    return fd >= 0 ? std::make_unique<Peer>(fd) : nullptr;
  }
  ~Peer() {
    // The flag comes before the shutdown: the shutdown wakes a blocked recv, and a reader that
    // comes out of a timeout instead must already find the flag set or it would loop again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the close, since a descriptor closed under a running reader could be given to
    // another socket, whose bytes the reader would then take.
    reader_.join();
    ::close(fd_);
  }
  // Runs on the test's thread while the reader receives. A socket may be written and read at the
  // same time, so no lock is taken.
  bool Send(const std::string& bytes) { return tarnel_test::SendAll(fd_, bytes); }
  // Ends both directions but keeps the descriptor, so the reader thread notices the end and the
  // destructor still has something to close. Tests call it again on a peer that has already gone,
  // and its result is ignored.
  void Vanish() { ::shutdown(fd_, SHUT_RDWR); }
  std::string Got() {
    std::lock_guard lock(m_);
    return got_;
  }
  // True once the reader has met the end, whichever side caused it, so also after this peer's own
  // Vanish().
  bool Closed() {
    std::lock_guard lock(m_);
    return closed_;
  }
  // The frames received after the first `skip` bytes, in the form given.
  std::vector<rxvpeer::Got> Frames(bool shortForm, std::size_t skip = 0) {
    // Works on a copy: got_ keeps all that was received, and a later call parses again from the
    // same starting point. Callers that poll must therefore start their counts afresh each time.
    std::string bytes = Got();
    // With fewer than `skip` bytes received so far nothing is left to parse, which a polling
    // caller sees as no frames yet.
    bytes.erase(0, std::min(skip, bytes.size()));
    return rxvpeer::TakeFrames(&bytes, shortForm);
  }
  // Searches the whole history after `skip`, so a frame that came before the call also satisfies
  // it and the order of several awaited commands does not matter. It gives up with false after ten
  // seconds.
  bool WaitFrame(bool shortForm, std::uint16_t command, std::size_t skip = 0) {
    return testsupport::WaitFor(
        [&] {
          for (const auto& f : Frames(shortForm, skip))
            if (f.command == command) return true;
          return false;
        },
        10s);
  }

 private:
  int fd_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string got_;
  bool closed_ = false;
};

// A recorder's own media service: a listener on a loopback port the system chose.
class Listener {
 public:
  // Binds to port 0, which makes the system choose a free port, and reads the choice back with
  // getsockname. Tests can thus run side by side without agreeing on port numbers.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = tarnel_test::Loopback(0);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // The socket address holds the port in network byte order, while the opens take it in host
    // order.
    port = ntohs(sa.sin_port);
    // On Linux a receive timeout on a listening socket also bounds accept, so a session that never
    // connects makes Accept() return null instead of hanging the test.
    tarnel_test::SetTimeouts(fd_, 10000);
  }
  ~Listener() { ::close(fd_); }
  // Hands out one connection per call. A test that expects the session to connect again simply
  // calls it a second time on the same listener.
  std::unique_ptr<Peer> Accept() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return nullptr;
    // The accepted socket gets timeouts of its own; the reader thread takes their expiry as a
    // reason to try again, not as an end.
    tarnel_test::SetTimeouts(fd);
    return std::make_unique<Peer>(fd);
  }
  std::uint16_t port = 0;

 private:
  int fd_;
};

// What a session's callbacks saw.
struct Seen {
  // Callbacks append while the test's thread polls, so both vectors are touched only under this
  // lock.
  std::mutex m;
  std::vector<std::pair<int, std::string>> data;  // kind, bytes
  // Status and its parameter, in the order reported. Nothing is removed, so a test can check for
  // repeats as well as for presence.
  std::vector<std::pair<int, int>> statuses;

  // Static because the exports take a plain function and a user pointer. The Seen passed as `user`
  // must outlive the session it is registered with, which is why the tests declare it before the
  // open and close the session before it goes.
  static void CALLBACK Status(int status, int parameter, void* user) {
    auto* self = static_cast<Seen*>(user);
    std::lock_guard lock(self->m);
    self->statuses.emplace_back(status, parameter);
  }
  static void CALLBACK Data(const BYTE* d, int n, int kind, DWORD, DWORD, void* user) {
    static_cast<Seen*>(user)->Add(kind, d, n);
  }
  // Copies the bytes at once, so nothing here depends on the caller's buffer after the callback
  // returns. A length of zero or less is stored as an empty string, so the call still counts as a
  // delivery.
  void Add(int kind, const void* d, int n) {
    std::lock_guard lock(m);
    data.emplace_back(kind, std::string(static_cast<const char*>(d), n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  // Returns a copy, so that callers can walk it while further callbacks arrive.
  std::vector<std::pair<int, int>> Statuses() {
    std::lock_guard lock(m);
    return statuses;
  }
  // Looks at all statuses so far and not at the last one: once true it stays true, and it cannot
  // tell one report from two.
  bool HasStatus(int status) {
    for (const auto& s : Statuses())
      if (s.first == status) return true;
    return false;
  }
  std::vector<std::pair<int, std::string>> Data() {
    std::lock_guard lock(m);
    return data;
  }
  // Counts in a copy taken under the lock, so a callback is held up for the copy and not for the
  // counting.
  int Count(int kind) {
    int n = 0;
    for (const auto& d : Data()) n += d.first == kind ? 1 : 0;
    return n;
  }
};

// The key and predicted frames the data callback gave, written in order; their framemd5.
std::vector<std::string> VideoMd5s(Seen& seen, const std::string& name) {
  // Opening the file truncates it, so a test that loops over both forms may use the same name
  // again.
  const std::string path = gRoads->dir.Path() + name;
  {
    // The inner block matters: the stream is destroyed at its end, which flushes and closes the
    // file before H264FrameMd5s reads it. Other kinds, such as the head delivered as kind 1, are
    // left out because they are not part of the picture stream.
    std::ofstream out(path, std::ios::binary);
    for (const auto& [kind, bytes] : seen.Data())
      if (kind == ZORVPLAY_FRAME_KEY || kind == ZORVPLAY_FRAME_PREDICTED) out << bytes;
  }
  return testsupport::H264FrameMd5s(path);
}

// The source's frames as live chunks (0x6001) or as key and predicted frames (0x6011, 0x6012).
std::string VideoFrames(bool shortForm, bool chunks) {
  std::string out;
  // Advanced before use, so the first frame carries the time 41000, the second 81000, and so on.
  // Times rise strictly and stay far below the limit of the low word.
  std::uint32_t t = 1000;
  for (const devsim::VideoFrame& f : gRoads->frames) {
    const std::string data(f.bytes.begin(), f.bytes.end());
    t += 40000;
    // A live chunk tells its own type and size: a four-character tag, the data length, the
    // eight-byte time, then the data. A key frame of 500 bytes starts with "00dc" and F4 01 00 00,
    // sixteen bytes in front of the data in all.
    if (chunks) {
      out += rxvpeer::Frame(
          shortForm, 0x6001,
          std::string(f.key ? "00dc" : "01dc") + Le32(static_cast<std::uint32_t>(data.size())) + Times(t, 0) + data);
    } else {
      // Here the command itself says whether the frame is a key frame, and the payload is just the
      // time and the data, with no length of its own.
      out += rxvpeer::Frame(shortForm, f.key ? 0x6011 : 0x6012, Times(t, 0) + data);
    }
  }
  return out;
}

// How many bytes the library sends to a registering device before its first frame. Tests pass it
// as `skip`, since parsing frames from inside that answer would go wrong. Device-server sessions
// have no such answer; there the length of the text request is skipped instead.
std::size_t AckSize(bool shortForm) { return shortForm ? 16 : 32; }

// ---- Handles ----

TEST(RxvExports, NullHandleCodesOfEveryFamily) {
  // One real byte, passed with length 1, so that the refusal of a buffer call comes from the
  // handle and not from an empty buffer.
  const BYTE byte = 0;
  // One export per row with the code it must give for a handle that is not of its family.
  // Talkback, snapshot and the two parameter families answer 1, but 2 from their close; the
  // families from upgrade on answer 2 throughout. std::function lets lambdas with and without
  // captures share the array.
  struct Row {
    const char* name;
    std::function<int(ZorvSessionHandle)> call;
    int code;
  } rows[] = {
      {"SetVoiceComMsgCallBack", [](auto h) { return ZORVNET_SetVoiceComMsgCallBack(h, nullptr, nullptr); }, 1},
      {"SetVoiceDataCallBack", [](auto h) { return ZORVNET_SetVoiceDataCallBack(h, nullptr, nullptr); }, 1},
      {"StartVoiceCom", [](auto h) { return ZORVNET_StartVoiceCom(h); }, 1},
      {"StopVoiceCom", [](auto h) { return ZORVNET_StopVoiceCom(h); }, 1},
      {"SetVoiceDataHead", [&](auto h) { return ZORVNET_SetVoiceDataHead(h, &byte, 1); }, 1},
      {"AddVoiceDataBuf", [&](auto h) { return ZORVNET_AddVoiceDataBuf(h, &byte, 1, 0, 0); }, 1},
      {"CloseVoiceCom", [](auto h) { return ZORVNET_CloseVoiceCom(h); }, 2},
      {"SetSnapshotMsgCallBack", [](auto h) { return ZORVNET_SetSnapshotMsgCallBack(h, nullptr, nullptr); }, 1},
      {"SetSnapshotDataCallBack", [](auto h) { return ZORVNET_SetSnapshotDataCallBack(h, nullptr, nullptr); }, 1},
      {"StartSnapshot", [](auto h) { return ZORVNET_StartSnapshot(h); }, 1},
      {"StopSnapshot", [](auto h) { return ZORVNET_StopSnapshot(h); }, 1},
      {"CloseSnapshot", [](auto h) { return ZORVNET_CloseSnapshot(h); }, 2},
      {"SetGetParamsMsgCallBack", [](auto h) { return ZORVNET_SetGetParamsMsgCallBack(h, nullptr, nullptr); }, 1},
      {"SetGetParamsDataCallBack", [](auto h) { return ZORVNET_SetGetParamsDataCallBack(h, nullptr, nullptr); }, 1},
      {"StartGetParams", [](auto h) { return ZORVNET_StartGetParams(h); }, 1},
      {"StopGetParams", [](auto h) { return ZORVNET_StopGetParams(h); }, 1},
      {"CloseGetParams", [](auto h) { return ZORVNET_CloseGetParams(h); }, 2},
      {"SetSetParamsMsgCallBack", [](auto h) { return ZORVNET_SetSetParamsMsgCallBack(h, nullptr, nullptr); }, 1},
      {"StartSetParams", [](auto h) { return ZORVNET_StartSetParams(h); }, 1},
      {"StopSetParams", [](auto h) { return ZORVNET_StopSetParams(h); }, 1},
      {"AddSetParamsBuf", [&](auto h) { return ZORVNET_AddSetParamsBuf(h, &byte, 1, 0); }, 1},
      {"CloseSetParams", [](auto h) { return ZORVNET_CloseSetParams(h); }, 2},
      {"SetUpgradeMsgCallBack", [](auto h) { return ZORVNET_SetUpgradeMsgCallBack(h, nullptr, nullptr); }, 2},
      {"StartUpgrade", [](auto h) { return ZORVNET_StartUpgrade(h); }, 2},
      {"StopUgrade", [](auto h) { return ZORVNET_StopUgrade(h); }, 2},
      {"AddUpgradeBuf", [&](auto h) { return ZORVNET_AddUpgradeBuf(h, &byte, 1, 0); }, 2},
      {"CloseUpgrade", [](auto h) { return ZORVNET_CloseUpgrade(h); }, 2},
      {"SetUploadFileMsgCallBack", [](auto h) { return ZORVNET_SetUploadFileMsgCallBack(h, nullptr, nullptr); }, 2},
      {"StartUploadFile", [](auto h) { return ZORVNET_StartUploadFile(h); }, 2},
      {"StopUploadFile", [](auto h) { return ZORVNET_StopUploadFile(h); }, 2},
      {"AddUploadFileBuf", [&](auto h) { return ZORVNET_AddUploadFileBuf(h, &byte, 1, 0); }, 2},
      {"CloseUploadFile", [](auto h) { return ZORVNET_CloseUploadFile(h); }, 2},
      {"SetTransparentQueryMsgCallBack",
       [](auto h) { return ZORVNET_SetTransparentQueryMsgCallBack(h, nullptr, nullptr); }, 2},
      {"SetTransparentQueryDataCallBack",
       [](auto h) { return ZORVNET_SetTransparentQueryDataCallBack(h, nullptr, nullptr); }, 2},
      {"StartTransparentQuery", [](auto h) { return ZORVNET_StartTransparentQuery(h); }, 2},
      {"StopTransparentQuery", [](auto h) { return ZORVNET_StopTransparentQuery(h); }, 2},
      {"CloseTransparentQuery", [](auto h) { return ZORVNET_CloseTransparentQuery(h); }, 2},
      {"SetSearchMsgCallBack", [](auto h) { return ZORVNET_SetSearchMsgCallBack(h, nullptr, nullptr); }, 2},
      {"SetSearchFileCallBack", [](auto h) { return ZORVNET_SetSearchFileCallBack(h, nullptr, nullptr); }, 2},
      {"StartSearch", [](auto h) { return ZORVNET_StartSearch(h); }, 2},
      {"StopSearch", [](auto h) { return ZORVNET_StopSearch(h); }, 2},
      {"CloseSearch", [](auto h) { return ZORVNET_CloseSearch(h); }, 2},
      {"SetDownloadMsgCallBack", [](auto h) { return ZORVNET_SetDownloadMsgCallBack(h, nullptr, nullptr); }, 2},
      {"SetDownloadDataCallBack", [](auto h) { return ZORVNET_SetDownloadDataCallBack(h, nullptr, nullptr); }, 2},
      {"StartDownload", [](auto h) { return ZORVNET_StartDownload(h); }, 2},
      {"StopDownload", [](auto h) { return ZORVNET_StopDownload(h); }, 2},
      {"PauseDownload", [](auto h) { return ZORVNET_PauseDownload(h, 1); }, 2},
      {"ControlDownload", [](auto h) { return ZORVNET_ControlDownload(h, 1, 1); }, 2},
      {"CloseDownload", [](auto h) { return ZORVNET_CloseDownload(h); }, 2},
      {"SetPlaybackMsgCallBack", [](auto h) { return ZORVNET_SetPlaybackMsgCallBack(h, nullptr, nullptr); }, 2},
      {"SetPlaybackDataCallBack", [](auto h) { return ZORVNET_SetPlaybackDataCallBack(h, nullptr, nullptr); }, 2},
      {"StartPlayback", [](auto h) { return ZORVNET_StartPlayback(h); }, 2},
      {"StopPlayback", [](auto h) { return ZORVNET_StopPlayback(h); }, 2},
      {"PausePlayback", [](auto h) { return ZORVNET_PausePlayback(h, 1); }, 2},
      {"SetPlayIFrame", [](auto h) { return ZORVNET_SetPlayIFrame(h, 1); }, 2},
      {"SetPlayTime", [](auto h) { return ZORVNET_SetPlayTime(h, 1); }, 2},
      {"ClosePlayback", [](auto h) { return ZORVNET_ClosePlayback(h); }, 2},
      {"SetAlarmChannelMsgCallBack", [](auto h) { return ZORVNET_SetAlarmChannelMsgCallBack(h, nullptr, nullptr); }, 2},
      {"SetAlarmChannelDataCallBack", [](auto h) { return ZORVNET_SetAlarmChannelDataCallBack(h, nullptr, nullptr); },
       2},
      {"StartAlarmChannel", [](auto h) { return ZORVNET_StartAlarmChannel(h); }, 2},
      {"StopAlarmChannel", [](auto h) { return ZORVNET_StopAlarmChannel(h); }, 2},
      {"CloseAlarmChannel", [](auto h) { return ZORVNET_CloseAlarmChannel(h); }, 2},
  };
  // A live handle of another family is refused as a null one is, and stays open.
  ZorvSessionHandle other = nullptr;
  // Opened but not started: it only has to be a valid handle that belongs to none of the families
  // in the table.
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("dev-null", "KEY-NULL", 0, 0, &other), 0);
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(nullptr), r.code) << r.name;
    EXPECT_EQ(r.call(other), r.code) << r.name << " with a live video handle";
  }
  // The table's close functions were called with this handle too, so a 0 here shows that none of
  // them closed it.
  EXPECT_EQ(ZORVNET_CloseRealPlay(other), 0);

  // The opens: a null out handle, the parameter families' device-server opens.
  ZorvSessionHandle h = nullptr;
  // The first five opens get a null place for the handle and must answer 2 without trying to store
  // anything.
  EXPECT_EQ(ZORVNET_OpenVoiceComDevClientMode("d", "k", 0, nullptr), 2);
  EXPECT_EQ(ZORVNET_OpenVoiceComDevServerMode(0, "127.0.0.1", 1, "", "", nullptr), 2);
  EXPECT_EQ(ZORVNET_OpenRealPlayDevServerMode("127.0.0.1", 1, 0, 0, 0, "", "", "", nullptr), 2);
  EXPECT_EQ(ZORVNET_OpenRealAudioDevServerMode("127.0.0.1", 1, 0, 0, "", "", "", nullptr), 2);
  EXPECT_EQ(ZORVNET_OpenAlarmChannelDevServerMode("127.0.0.1", 1, nullptr), 2);
  // These get a valid place for the handle and are still refused, with 7, because the parameter
  // families have no device-server open. The check on h then shows that a refusal writes no
  // handle.
  EXPECT_EQ(ZORVNET_OpenGetParamsDevServerMode("127.0.0.1", 1, "", "", &h), 7);
  EXPECT_EQ(ZORVNET_OpenSetParamsDevServerMode("127.0.0.1", 1, "", "", &h), 7);
  EXPECT_EQ(h, nullptr);

  // A key open twice: talkback 6, the others 7; free again after the close.
  const struct {
    const char* name;
    std::function<int(ZorvSessionHandle*)> open;
    std::function<int(ZorvSessionHandle)> close;
    // The code expected from the second open while the first handle still holds the key.
    int twice;
  } opens[] = {
      {"talkback", [](auto* o) { return ZORVNET_OpenVoiceComDevClientMode("d", "k", 0, o); }, &ZORVNET_CloseVoiceCom,
       6},
      {"snapshot", [](auto* o) { return ZORVNET_OpenSnapshotDevClientMode("d", "k", 1, o); }, &ZORVNET_CloseSnapshot,
       7},
      {"search", [](auto* o) { return ZORVNET_OpenSearchDevClientMode("d", "k", o); }, &ZORVNET_CloseSearch, 7},
      {"download", [](auto* o) { return ZORVNET_OpenDownloadDevClientMode("d", "k", "f", 0, o); },
       &ZORVNET_CloseDownload, 7},
      {"playback", [](auto* o) { return ZORVNET_OpenPlaybackDevClientMode("d", "k", "r", o); }, &ZORVNET_ClosePlayback,
       7},
      {"upload", [](auto* o) { return ZORVNET_OpenUploadFileDevClientMode("d", "k", o); }, &ZORVNET_CloseUploadFile, 7},
  };
  // Each family is opened and closed within its own turn, so the device and key shared by the rows
  // never meet in two families at once.
  for (const auto& o : opens) {
    ZorvSessionHandle first = nullptr;
    ZorvSessionHandle second = nullptr;
    ASSERT_EQ(o.open(&first), 0) << o.name;
    EXPECT_EQ(o.open(&second), o.twice) << o.name;
    // The refused open must leave the caller's handle null, so there is nothing for it to close.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(o.close(first), 0);
    // Opening once more proves that the close released the key, and not merely that it returned 0.
    EXPECT_EQ(o.open(&second), 0) << o.name << " after the close";
    EXPECT_EQ(o.close(second), 0);
  }
}

// ---- Talkback ----

// The voice goes out behind the head in the connection's form; voice longer than a frame of that
// form can carry is refused with nothing written; the device's voice comes back as kind 2, and its
// end of the talk ends the session.
TEST(RxvRoads, TalkbackBothWaysInEitherForm) {
  // Both passes use the same device and key, so the second open works only because the first pass
  // closed its session.
  for (bool shortForm : {false, true}) {
    SCOPED_TRACE(shortForm ? "short form" : "long form");
    Seen seen;
    ZorvSessionHandle talk = nullptr;
    ASSERT_EQ(ZORVNET_OpenVoiceComDevClientMode("dev-talk", "KEY-TALK", 0, &talk), 0);
    ZORVNET_SetVoiceComMsgCallBack(talk, &seen, &Seen::Status);
    ZORVNET_SetVoiceDataCallBack(talk, &seen, &Seen::Data);
    const std::string head = std::string(8, 'H');
    EXPECT_EQ(ZORVNET_SetVoiceDataHead(talk, reinterpret_cast<const BYTE*>(head.data()), 8), 0);
    const std::string tooLongHead(2025, 'h');
    // 2025 is one byte more than the voice a long-form frame takes below. The refusal comes before
    // any device has connected, when the form is not yet known.
    EXPECT_EQ(ZORVNET_SetVoiceDataHead(talk, reinterpret_cast<const BYTE*>(tooLongHead.data()), 2025), 1);
    // Set again after the refusal; the payload check further down expects exactly these eight
    // bytes.
    EXPECT_EQ(ZORVNET_SetVoiceDataHead(talk, reinterpret_cast<const BYTE*>(head.data()), 8), 0);
    ASSERT_EQ(ZORVNET_StartVoiceCom(talk), 0);
    // The longest voice record each form carries. The application passes the same layout for both:
    // length, time, then voice.
    const int fits = shortForm ? 2044 : 2024;
    // Twelve bytes of length and time, then the voice: in the short form the length says 2032, and
    // 12 + 2032 = 2044.
    std::string record = Le32(static_cast<std::uint32_t>(fits - 12)) + Times(0x77, 0);
    // One byte longer than fits, so that the overlong call below passes memory that really exists.
    record.resize(static_cast<std::size_t>(fits + 1), 'v');
    const auto* voice = reinterpret_cast<const BYTE*>(record.data());
    EXPECT_EQ(ZORVNET_AddVoiceDataBuf(talk, voice, fits, 0, 0), 1) << "no connection yet";

    auto peer = Peer::Connect();
    ASSERT_TRUE(peer->Send(rxvpeer::Registration(105, "KEY-TALK", {{28, "dev-talk"}, {29, "V550"}}, shortForm)));
    // Status 0 reports the attachment. Voice added before it is refused, as the call above shows,
    // so the sends below must wait for it.
    ASSERT_TRUE(testsupport::WaitFor([&] { return seen.HasStatus(0); }, 10s));
    // Both bounds are refused with 1: no bytes at all, and one byte too many. The exact command
    // list below then shows that neither call put a frame on the wire.
    EXPECT_EQ(ZORVNET_AddVoiceDataBuf(talk, voice, 0, 0, 0), 1);
    EXPECT_EQ(ZORVNET_AddVoiceDataBuf(talk, voice, fits + 1, 0, 0), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ZORVNET_AddVoiceDataBuf(talk, voice, fits, 0, 0), 0);
    const std::uint16_t voiceCommand = shortForm ? 0x6411 : 0x6402;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          // The count starts at zero on each poll because Frames() parses everything again from
          // the beginning.
          int n = 0;
          for (const auto& f : peer->Frames(shortForm, AckSize(shortForm))) n += f.command == voiceCommand ? 1 : 0;
          return n == 4;
        },
        10s));
    std::vector<std::uint16_t> commands;
    for (const auto& f : peer->Frames(shortForm, AckSize(shortForm))) {
      // When heartbeats fall depends on timing, so they are dropped to let the rest be compared
      // exactly.
      if (f.command == 0x6403) continue;  // heartbeats
      commands.push_back(f.command);
      if (f.command == 0x6401) {
        EXPECT_EQ(f.payload, head);
      }
      if (f.command == voiceCommand) {
        // The short form leaves out the four-byte length and keeps the time: a record of 2044
        // bytes travels as 8 + 2032 = 2040. The long form carries the record unchanged, all 2024
        // bytes.
        EXPECT_EQ(f.payload, shortForm ? Times(0x77, 0) + record.substr(12, static_cast<std::size_t>(fits - 12))
                                       : record.substr(0, static_cast<std::size_t>(fits)));
      }
    }
    // The head comes first and once, then the four accepted records. A second head or a frame from
    // a refused call would make the list longer.
    EXPECT_EQ(commands, (std::vector<std::uint16_t>{0x6401, voiceCommand, voiceCommand, voiceCommand, voiceCommand}));

    // Head, voice and end of talk go out in one write, so the library has to separate them itself
    // and deliver the first two before it acts on the end.
    ASSERT_TRUE(peer->Send(rxvpeer::Frame(shortForm, 0x6401, "devhead") +
                           rxvpeer::Frame(shortForm, shortForm ? 0x6411 : 0x6402,
                                          shortForm ? Times(5, 0) + "abc" : Le32(3) + Times(5, 0) + "abc") +
                           rxvpeer::Frame(shortForm, 0x6404, "")));
    ASSERT_TRUE(testsupport::WaitFor([&] { return seen.HasStatus(-3); }, 10s));
    const auto data = seen.Data();
    // The end of talk shows as status -3 and not as data, so two deliveries are all there may be.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], std::make_pair(1, std::string("devhead")));
    // Both forms must reach the application alike: length, time and voice, 4 + 8 + 3 = 15 bytes.
    // The short frame did not carry the length, so the library has to put it back.
    EXPECT_EQ(data[1], std::make_pair(2, Le32(3) + Times(5, 0) + "abc"));
    // The session has already ended by the device's word; stopping it then still succeeds, and so
    // does the close after it.
    EXPECT_EQ(ZORVNET_StopVoiceCom(talk), 0);
    EXPECT_EQ(ZORVNET_CloseVoiceCom(talk), 0);
  }
}

// ---- Live video ----

TEST(RxvRoads, LiveVideoInEitherFormDecodesToTheSource) {
  for (bool shortForm : {false, true}) {
    SCOPED_TRACE(shortForm ? "short form" : "long form");
    Seen seen;
    ZorvSessionHandle live = nullptr;
    // The last two numbers, 2 and 1, come back as fields 30 and 31 of the device's registration
    // below. Keep them in step when changing either.
    ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("dev-live", "KEY-LIVE", 2, 1, &live), 0);
    ZORVNET_SetRealMsgCallBack(live, &seen, &Seen::Status);
    ZORVNET_SetRealDataCallBack(live, &seen, &Seen::Data);
    ASSERT_EQ(ZORVNET_StartRealPlay(live, nullptr), 0);
    auto peer = Peer::Connect();
    // The pictures follow the registration in the same write, so bytes already received behind the
    // registration must be passed on as frames and not lost.
    ASSERT_TRUE(peer->Send(rxvpeer::Registration(102, "KEY-LIVE", {{28, "dev-live"}, {30, "2"}, {31, "1"}}, shortForm) +
                           VideoFrames(shortForm, true)));
    const int frames = static_cast<int>(gRoads->frames.size());
    // Waits for the exact number of pictures; the sums afterwards check their content and order.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return seen.Count(ZORVPLAY_FRAME_KEY) + seen.Count(ZORVPLAY_FRAME_PREDICTED) == frames; }, 20s));
    EXPECT_EQ(VideoMd5s(seen, "live.h264"), gRoads->md5s);
    EXPECT_EQ(seen.Count(1), 1) << "the placeholder head, once";
    EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);
  }
}

// A recorder whose media attachment ended (its connection lost, or its close message) attaches
// again while the application still handles that end: its status callback takes `callbackMs` over
// it, and the recorder comes back `reattachMs` after the callback began. The new connection is an
// attachment of its own, with its own 0 and -2, and the session ticks for it, so requests made
// meanwhile and its heartbeats reach the recorder.
TEST(RxvRoads, AnAttachWhileItsEndIsHandledIsAFreshAttachment) {
  struct Watch {
    std::mutex m;
    std::condition_variable changed;
    std::vector<int> statuses;
    // Set before the callback is registered and not changed afterwards, so the callback reads it
    // without the lock.
    int callbackMs = 0;
    static void CALLBACK Status(int status, int, void* user) {
      auto* self = static_cast<Watch*>(user);
      {
        // The lock covers just the append. Held through the sleep below, it would block Seen() and
        // Statuses() for as long as the slow callback lasts, and the test could not reattach
        // meanwhile.
        std::lock_guard lock(self->m);
        self->statuses.push_back(status);
      }
      self->changed.notify_all();
      // Negative statuses are the ends, so the slow handling applies to them alone; the 0 of an
      // attachment returns at once.
      if (status < 0) std::this_thread::sleep_for(std::chrono::milliseconds(self->callbackMs));
    }
    bool Seen(std::size_t n) {
      // True as soon as at least n statuses have come in, false after ten seconds. Using the count
      // lets the test wait for the second 0, which a search by value could not tell from the
      // first.
      std::unique_lock lock(m);
      return changed.wait_for(lock, 10s, [&] { return statuses.size() >= n; });
    }
    std::vector<int> Statuses() {
      std::lock_guard lock(m);
      return statuses;
    }
  };
  // With {300, 50} the recorder is back while the callback has about 250 ms to go; with {50, 200}
  // the callback finished some 150 ms earlier; with {0, 0} the two run as close together as they
  // can.
  struct Case {
    int callbackMs;
    int reattachMs;
    bool closeMessage;  // the first attachment ends with the recorder's close message (-3), not a loss
  } cases[] = {{300, 50, false}, {0, 0, false}, {300, 0, false}, {50, 200, false}, {300, 50, true}, {0, 0, true}};
  // Built once and sent by both connections, so the second one presents the same key and fields as
  // the first.
  const std::string registration = rxvpeer::Registration(102, "KEY-AGAIN", {{28, "dev-again"}, {30, "1"}, {31, "0"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.closeMessage ? "close message" : "lost") + ", callback " +
                 std::to_string(c.callbackMs) + " ms, attached again after " + std::to_string(c.reattachMs) + " ms");
    // A new Watch for each case, so the counts awaited below start from zero.
    Watch watch;
    watch.callbackMs = c.callbackMs;
    ZorvSessionHandle live = nullptr;
    ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("dev-again", "KEY-AGAIN", 1, 0, &live), 0);
    ZORVNET_SetRealMsgCallBack(live, &watch, &Watch::Status);
    ASSERT_EQ(ZORVNET_StartRealPlay(live, nullptr), 0);
    auto first = Peer::Connect();
    ASSERT_TRUE(first->Send(registration));
    ASSERT_TRUE(watch.Seen(1));
    if (c.closeMessage) {
      ASSERT_TRUE(first->Send(rxvpeer::LongFrame(0x6105, "")));
    } else {
      first->Vanish();
    }
    // The status is recorded before the callback sleeps, so this returns at the callback's start
    // and the pause below counts from there.
    ASSERT_TRUE(watch.Seen(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.reattachMs));  // the recorder's own pace
    auto second = Peer::Connect();
    ASSERT_TRUE(second->Send(registration));
    // The third status is the new attachment's own 0. The requests follow only after it, so they
    // belong to the second connection.
    ASSERT_TRUE(watch.Seen(3));
    EXPECT_EQ(ZORVNET_RequireIFrame(live), 0);
    EXPECT_EQ(ZORVNET_RequireAudio(live, 1), 0);
    EXPECT_EQ(ZORVNET_RequireChangeStream(live, 1), 0);
    // One command for each of the three requests; WaitFrame() searches all that was received, so
    // they may arrive in any order.
    for (std::uint16_t command : {0x6002, 0x6004, 0x6007})
      EXPECT_TRUE(second->WaitFrame(false, command, AckSize(false))) << std::hex << command;
    // A heartbeat falls due: the session's ticks send it to the new connection.
    compat::StartTickAt(compat::GetTickCount() + kHeartbeatMs);
    EXPECT_TRUE(second->WaitFrame(false, 0x6403, AckSize(false))) << "no heartbeat to the new connection";
    second->Vanish();
    EXPECT_TRUE(watch.Seen(4));
    // The exact list: both attachments report their own beginning and end once. In the
    // close-message cases it is 0, -3, 0, -2, since the second connection always ends by loss.
    EXPECT_EQ(watch.Statuses(), (std::vector<int>{0, c.closeMessage ? -3 : -2, 0, -2}));
    EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);
  }
}

// A device-server session connects to the recorder, asks with the text command 508 (no key: none is
// set), takes its "@@" frames, and on its stop sends 0x6105 and closes. A refused port is a loss.
TEST(RxvRoads, DeviceServerLiveVideo) {
  // The roles are reversed here: the recorder listens and the session connects to it, so the
  // listener must exist before the session starts.
  Listener recorder;
  Seen seen;
  ZorvSessionHandle live = nullptr;
  // The numbers 3, 1 and 0 must turn up in this order near the end of the request, which is
  // checked below.
  ASSERT_EQ(ZORVNET_OpenRealPlayDevServerMode("127.0.0.1", recorder.port, 3, 1, 0, "", "n1", "n2", &live), 0);
  ZORVNET_SetRealMsgCallBack(live, &seen, &Seen::Status);
  ZORVNET_SetRealDataCallBack(live, &seen, &Seen::Data);
  ASSERT_EQ(ZORVNET_StartRealPlay(live, nullptr), 0);
  auto peer = recorder.Accept();
  ASSERT_NE(peer, nullptr);
  // The request ends with '#'. Waiting for it matters because the text may arrive in several
  // pieces.
  ASSERT_TRUE(testsupport::WaitFor([&] { return peer->Got().find('#') != std::string::npos; }, 10s));
  const std::string request = peer->Got();
  // Stops the test here if the text is too short, as the substr calls below would throw on a start
  // beyond the end.
  ASSERT_GE(request.size(), 9u);
  EXPECT_EQ(request.substr(0, 4), "$$dc");
  // The request is "$$dc", four decimal digits, the text and '#'. The digits count the text alone,
  // so the eight bytes in front and the closing '#' are taken off: size - 9.
  EXPECT_EQ(std::stoul(request.substr(4, 4)), request.size() - 9);
  EXPECT_EQ(request.substr(8, 10), ",0,C508,,,");
  EXPECT_EQ(request.substr(request.size() - 13), ",,1,3,1,0,,0#") << request;
  // Short frames without a registration before them, as the session itself made the connection and
  // already knows whom it reached.
  ASSERT_TRUE(peer->Send(VideoFrames(true, false)));
  const int frames = static_cast<int>(gRoads->frames.size());
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return seen.Count(ZORVPLAY_FRAME_KEY) + seen.Count(ZORVPLAY_FRAME_PREDICTED) == frames; }, 20s));
  EXPECT_EQ(VideoMd5s(seen, "server.h264"), gRoads->md5s);
  EXPECT_EQ(ZORVNET_StopRealPlay(live), 0);
  // After the library's close nothing more can arrive, so the command list taken next is complete.
  ASSERT_TRUE(testsupport::WaitFor([&] { return peer->Closed(); }, 10s));
  std::vector<std::uint16_t> commands;
  for (const auto& f : peer->Frames(true, request.size()))
    if (f.command != 0x6403) commands.push_back(f.command);
  EXPECT_EQ(commands, (std::vector<std::uint16_t>{0x6105}));
  EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);

  // A port nobody listens on: the refused connect is a loss.
  Seen lost;
  ZorvSessionHandle orphan = nullptr;
  // Starting succeeds even though nobody listens on the port; the failure is reported later
  // through the status callback.
  ASSERT_EQ(ZORVNET_OpenRealPlayDevServerMode("127.0.0.1", testsupport::FreeTcpUdpPort(), 0, 0, 0, "", "", "", &orphan),
            0);
  ZORVNET_SetRealMsgCallBack(orphan, &lost, &Seen::Status);
  ASSERT_EQ(ZORVNET_StartRealPlay(orphan, nullptr), 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return lost.HasStatus(-2); }, 20s));
  EXPECT_EQ(ZORVNET_CloseRealPlay(orphan), 0);
}

// A device-server session whose connection the recorder drops while the application takes its time
// over the loss: a request made meanwhile waits for the connection the session makes again.
TEST(RxvRoads, DeviceServerRequestDuringTheLossReachesTheNextConnection) {
  struct Slow {
    std::atomic<int> losses{0};
    // -1 means not asked yet, so the final check for 0 also proves that the callback ran and made
    // its request.
    std::atomic<int> asked{-1};
    // Filled by the open and read inside the callback; it is set before the session starts and can
    // lose a connection.
    ZorvSessionHandle live = nullptr;
    static void CALLBACK Status(int status, int, void* user) {
      auto* self = static_cast<Slow*>(user);
      if (status != -2) return;
      ++self->losses;
      // Asked from inside the loss callback, when the old connection is gone and the pause that
      // follows still holds up the handling. The result is kept because the callback has nobody to
      // report it to.
      self->asked = ZORVNET_RequireIFrame(self->live);
      std::this_thread::sleep_for(300ms);
    }
  } slow;
  Listener recorder;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevServerMode("127.0.0.1", recorder.port, 3, 1, 0, "", "", "", &slow.live), 0);
  ZORVNET_SetRealMsgCallBack(slow.live, &slow, &Slow::Status);
  ASSERT_EQ(ZORVNET_StartRealPlay(slow.live, nullptr), 0);
  auto first = recorder.Accept();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(testsupport::WaitFor([&] { return first->Got().find('#') != std::string::npos; }, 10s));
  first->Vanish();
  // The session connects again by itself, to the same listener; the test does nothing but accept.
  auto second = recorder.Accept();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(testsupport::WaitFor([&] { return second->Got().find('#') != std::string::npos; }, 10s));
  // Counts up to and including the '#'. The waiting request may follow so closely that its frame
  // is already in the buffer, so the buffer's size would be the wrong number to skip.
  const std::size_t request = second->Got().find('#') + 1;
  EXPECT_TRUE(second->WaitFrame(true, 0x6002, request));
  // One dropped connection, one loss: the reconnect must not report the same loss again.
  EXPECT_EQ(slow.losses.load(), 1);
  EXPECT_EQ(slow.asked.load(), 0);
  EXPECT_EQ(ZORVNET_CloseRealPlay(slow.live), 0);
}

// ---- Transfers ----

using FileSink = roadskit::FileSink<Seen>;

TEST(RxvRoads, RecordingDownloadWholeAndCut) {
  // Random content makes a piece that is missing, doubled or out of place show up in the
  // comparison.
  const std::string file = tarnel_test::RandomBytes(1 << 20, 7);
  const std::string source = gRoads->dir.Path() + "source.bin";
  testsupport::WriteFile(source, file);
  for (bool vanish : {false, true}) {
    SCOPED_TRACE(vanish ? "the peer vanishes halfway" : "whole");
    FileSink sink;
    // Each pass has file names of its own, so the finished file of the whole download cannot be
    // mistaken for a result of the one cut short.
    sink.part = gRoads->dir.Path() + (vanish ? "cut" : "got") + ".part";
    sink.final = gRoads->dir.Path() + (vanish ? "cut" : "got") + ".bin";
    ZorvSessionHandle down = nullptr;
    ASSERT_EQ(ZORVNET_OpenDownloadDevClientMode("dev-down", "KEY-DOWN", "/rec/a.avi", 0, &down), 0);
    ZORVNET_SetDownloadMsgCallBack(down, &sink, &FileSink::Status);
    ZORVNET_SetDownloadDataCallBack(down, &sink, &FileSink::Data);
    ASSERT_EQ(ZORVNET_StartDownload(down), 0);
    auto peer = Peer::Connect();
    ASSERT_TRUE(peer->Send(rxvpeer::Registration(103, "KEY-DOWN", {{28, "dev-down"}, {29, "1"}, {30, "/rec/a.avi"}})));
    // The transfer is sent after the attachment has been reported, so a later -2 or -3 can only
    // concern its end.
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.seen.HasStatus(0); }, 10s));
    // The cut pass sends the first 524288 of 1048576 bytes.
    const std::size_t end = vanish ? file.size() / 2 : file.size();
    std::string out;
    std::uint16_t sequence = 0;
    // Pieces of 30000 bytes with a shorter last one: 35 frames for the whole file, the last of
    // 28576 bytes, and 18 for half of it, the last of 14288.
    for (std::size_t at = 0; at < end; at += 30000) {
      const std::string piece = file.substr(at, std::min<std::size_t>(30000, end - at));
      // The payload is the piece's offset, its length and its bytes. The frames are numbered from
      // 1.
      out += rxvpeer::LongFrame(
          0x6102, Le32(static_cast<std::uint32_t>(at)) + Le32(static_cast<std::uint32_t>(piece.size())) + piece,
          ++sequence);
    }
    // This message is what tells a finished file from a broken one: with it the session ends with
    // -3, without it the end of the connection is a loss, -2.
    if (!vanish) out += rxvpeer::LongFrame(0x6105, "");
    ASSERT_TRUE(peer->Send(out));
    if (vanish) peer->Vanish();
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.seen.HasStatus(vanish ? -2 : -3); }, 20s));
    // Whatever else the connection would report, also at the peer's own close, came before the pool
    // released it; a finished download reports no loss of it.
    peer->Vanish();
    EXPECT_TRUE(testsupport::WaitFor([&] { return media_test::MediaConnectionsReleased("KEY-DOWN"); }, 20s));
    roadskit::ExpectDownloadEnd(vanish, [&](int status) { return sink.seen.HasStatus(status); }, sink.final, source);
    EXPECT_EQ(ZORVNET_CloseDownload(down), 0);
  }
}

TEST(RxvRoads, UploadReachesThePeerWholeAndItsAnswerEndsIt) {
  const std::string file = tarnel_test::RandomBytes(300000, 11);
  const std::string source = gRoads->dir.Path() + "upload.bin";
  testsupport::WriteFile(source, file);
  // The two fields of the device's answer and the status they must become: done 1 with code 0
  // gives (-3, 0), done 0 with code 5 gives (-1, 14).
  struct Answer {
    int done, code;
    std::pair<int, int> status;
  } answers[] = {{1, 0, {-3, 0}}, {0, 5, {-1, 14}}};
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.done);
    Seen seen;
    ZorvSessionHandle up = nullptr;
    ASSERT_EQ(ZORVNET_OpenUploadFileDevClientMode("dev-up", "KEY-UP", &up), 0);
    ZORVNET_SetUploadFileMsgCallBack(up, &seen, &Seen::Status);
    ASSERT_EQ(ZORVNET_StartUploadFile(up), 0);
    auto peer = Peer::Connect();
    ASSERT_TRUE(peer->Send(rxvpeer::Registration(111, "KEY-UP", {{28, "dev-up"}})));
    ASSERT_TRUE(testsupport::WaitFor([&] { return seen.HasStatus(0); }, 10s));
    // The offset moves on only when a piece is accepted, so a refused piece is offered again
    // unchanged. The 300000 bytes make 43 pieces, the last of 6000.
    for (std::size_t at = 0; at < file.size();) {
      const std::size_t n = std::min<std::size_t>(7000, file.size() - at);
      if (ZORVNET_AddUploadFileBuf(up, reinterpret_cast<const BYTE*>(file.data() + at), static_cast<int>(n),
                                   static_cast<DWORD>(at)) == 0) {
        at += n;
      } else {
        std::this_thread::sleep_for(5ms);  // the queue is full: the application retries
      }
    }
    // A null buffer with length 0 marks the end of the file. The peer sees it as a frame whose
    // length field is 0, which is what the wait below looks for.
    ASSERT_EQ(ZORVNET_AddUploadFileBuf(up, nullptr, 0, 0), 0);
    std::string got;
    bool ended = false;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          // Frames() returns everything from the start on each poll, so the bytes joined in the
          // previous poll have to go first or they would be doubled.
          got.clear();
          for (const auto& f : peer->Frames(false, AckSize(false))) {
            if (f.command != 0x6102) continue;
            // The layout is that of the download: offset, length at byte 4, data from byte 8.
            // Pieces are joined in the order of arrival, so one out of order makes cmp fail.
            const std::uint32_t n = rxvpeer::ReadLe32(f.payload, 4);
            if (n == 0) ended = true;
            got += f.payload.substr(8, n);
          }
          return ended;
        },
        20s));
    const std::string received = gRoads->dir.Path() + "uploaded.bin";
    testsupport::WriteFile(received, got);
    EXPECT_EQ(testsupport::RunProgram({"cmp", source, received}), 0);
    // Sent after the upload has been checked, because the answer ends the session.
    ASSERT_TRUE(peer->Send(rxvpeer::LongFrame(
        0x6501, Le16(static_cast<std::uint16_t>(a.done)) + Le16(static_cast<std::uint16_t>(a.code)))));
    ASSERT_TRUE(testsupport::WaitFor([&] { return seen.HasStatus(a.status.first); }, 10s));
    // The answer's status must be the last one reported, with its parameter; nothing may follow
    // it.
    EXPECT_EQ(seen.Statuses().back(), a.status);
    EXPECT_TRUE(peer->WaitFrame(false, 0x6105, AckSize(false))) << "the close goes to the device";
    EXPECT_EQ(ZORVNET_CloseUploadFile(up), 0);
  }
}

// Search records with the year from the name and '/' paths, then the end of the list; transparent
// answers until an all-zero one; the alarm channel of a recorder that serves media itself.
TEST(RxvRoads, SearchTransparentQueryAndAlarmChannel) {
  struct Found {
    std::mutex m;
    std::vector<MediaSearchRecord> records;
    static void CALLBACK Record(const MediaSearchRecord* r, void* user) {
      auto* self = static_cast<Found*>(user);
      std::lock_guard lock(self->m);
      // Stores a copy, so the test can read the record after the callback has returned.
      self->records.push_back(*r);
    }
  } found;
  Seen seen;
  ZorvSessionHandle search = nullptr;
  ASSERT_EQ(ZORVNET_OpenSearchDevClientMode("dev-s", "KEY-S", &search), 0);
  ZORVNET_SetSearchMsgCallBack(search, &seen, &Seen::Status);
  ZORVNET_SetSearchFileCallBack(search, &found, &Found::Record);
  ASSERT_EQ(ZORVNET_StartSearch(search), 0);
  auto peer = Peer::Connect();
  // Six date and time bytes, two single bytes, the duration and the size make 16 bytes. The zero
  // is added as a char, since in a string literal it would end the text. The year byte is 7, yet
  // 23 is expected below, from the 2023 in the file name.
  std::string record = std::string("\x07\x05\x06\x01\x02\x03", 6) + '\x00' + '\x02' + Le32(30) + Le32(4096);
  std::string name = "C:\\rec\\H20230506-010203N.kelv";
  // The name field has a fixed width of 244 bytes, filled with zeros. With the 12 bytes added
  // after it and the 16 before, the record is 272 bytes long.
  name.resize(244, '\0');
  record += name + std::string(4, '\0') + Le32(0) + Le32(0);
  // The second record has the same 272 bytes, all zero, and marks the end of the list.
  ASSERT_TRUE(peer->Send(rxvpeer::Registration(108, "KEY-S", {{28, "dev-s"}}, true) +
                         rxvpeer::ShortFrame(0x6101, record) +
                         rxvpeer::ShortFrame(0x6101, std::string(8, '\0') + std::string(264, '\0'))));
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.HasStatus(-3); }, 10s));
  {
    std::lock_guard lock(found.m);
    // The closing record gives the status -3 and must not be delivered as a file.
    ASSERT_EQ(found.records.size(), 1u);
    EXPECT_STREQ(found.records[0].fileName, "C:/rec/H20230506-010203N.kelv");
    EXPECT_EQ(found.records[0].year, 23);
    EXPECT_EQ(found.records[0].fileSize, 4096u);
    // The duration of 30 comes out as the distance between start and end.
    EXPECT_EQ(found.records[0].end - found.records[0].start, 30u);
  }
  EXPECT_EQ(ZORVNET_CloseSearch(search), 0);

  Seen query;
  ZorvSessionHandle tran = nullptr;
  ASSERT_EQ(ZORVNET_OpenTransparentQueryDevClientMode("dev-t", "KEY-T", &tran), 0);
  ZORVNET_SetTransparentQueryMsgCallBack(tran, &query, &Seen::Status);
  // This callback has no kind among its arguments, so Seen::Data does not fit. The lambda stores
  // the answers under 17, a number that serves only the comparison below.
  ZORVNET_SetTransparentQueryDataCallBack(
      tran, &query, [](const BYTE* d, int n, int, void* u) { static_cast<Seen*>(u)->Add(17, d, n); });
  ASSERT_EQ(ZORVNET_StartTransparentQuery(tran), 0);
  auto tpeer = Peer::Connect();
  ASSERT_TRUE(tpeer->Send(rxvpeer::Registration(110, "KEY-T", {{28, "dev-t"}}) + rxvpeer::LongFrame(0x6106, "answer") +
                          rxvpeer::LongFrame(0x6106, std::string(300, '\0'))));
  ASSERT_TRUE(testsupport::WaitFor([&] { return query.HasStatus(-3); }, 10s));
  // Just the real answer is delivered; the 300 zero bytes end the query and do not reach the
  // callback.
  EXPECT_EQ(query.Data(), (std::vector<std::pair<int, std::string>>{{17, "answer"}}));
  EXPECT_EQ(ZORVNET_CloseTransparentQuery(tran), 0);

  Listener recorder;
  struct Alarms {
    std::mutex m;
    std::vector<DevAlarmRecord> got;
    static void CALLBACK Record(const DevAlarmRecord* r, void* user) {
      auto* self = static_cast<Alarms*>(user);
      std::lock_guard lock(self->m);
      self->got.push_back(*r);
    }
    std::size_t Size() {
      std::lock_guard lock(m);
      return got.size();
    }
  } alarms;
  ZorvSessionHandle channel = nullptr;
  ASSERT_EQ(ZORVNET_OpenAlarmChannelDevServerMode("127.0.0.1", recorder.port, &channel), 0);
  ZORVNET_SetAlarmChannelDataCallBack(channel, &alarms, &Alarms::Record);
  ASSERT_EQ(ZORVNET_StartAlarmChannel(channel), 0);
  auto apeer = recorder.Accept();
  ASSERT_NE(apeer, nullptr);
  ASSERT_TRUE(testsupport::WaitFor([&] { return apeer->Got().find('#') != std::string::npos; }, 10s));
  const std::string request = apeer->Got();
  // Built like the live video request, with 530 in place of 508.
  EXPECT_EQ(request.substr(8, 10), ",0,C530,,,") << request;
  // Eight bytes in front, the ten checked above, thirteen more and the '#': 32 in all.
  EXPECT_EQ(request.size(), 8u + 10 + 13 + 1) << request;
  // Four 16-bit values and four 32-bit ones, 24 bytes. The type 33 is the first, subValue 4 the
  // third, and 40 the last of the four parameters, so the check covers both ends of the record.
  ASSERT_TRUE(apeer->Send(
      rxvpeer::ShortFrame(0x6801, Le16(33) + Le16(0) + Le16(4) + Le16(0) + Le32(10) + Le32(20) + Le32(30) + Le32(40))));
  ASSERT_TRUE(testsupport::WaitFor([&] { return alarms.Size() == 1; }, 10s));
  EXPECT_EQ(std::vector<int>({alarms.got[0].alarmType, alarms.got[0].subValue, alarms.got[0].param[3]}),
            std::vector<int>({33, 4, 40}));
  EXPECT_EQ(ZORVNET_StopAlarmChannel(channel), 0);
  EXPECT_EQ(ZORVNET_CloseAlarmChannel(channel), 0);
}

// The device's playback head comes as kind 2 and then as the player's stream head; a scrambled key
// frame is descrambled with the mask of libzorvnet.ini; the stop tells the device with 0x6707.
TEST(RxvRoads, PlaybackHeadsFramesAndItsStop) {
  // The playback data callback has an additional leading argument, so Seen::Data cannot be
  // registered for it.
  struct Played {
    std::mutex m;
    std::vector<std::pair<int, std::string>> got;
    static void CALLBACK Data(int, const BYTE* d, int n, int kind, DWORD, DWORD, void* user) {
      auto* self = static_cast<Played*>(user);
      std::lock_guard lock(self->m);
      self->got.emplace_back(kind, std::string(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n)));
    }
    std::vector<std::pair<int, std::string>> Got() {
      std::lock_guard lock(m);
      return got;
    }
  } played;
  Seen seen;
  ZorvSessionHandle play = nullptr;
  ASSERT_EQ(ZORVNET_OpenPlaybackDevClientMode("dev-p", "KEY-P", "/rec/b.avi", &play), 0);
  ZORVNET_SetPlaybackMsgCallBack(play, &seen, &Seen::Status);
  ZORVNET_SetPlaybackDataCallBack(play, &played, &Played::Data);
  ASSERT_EQ(ZORVNET_StartPlayback(play), 0);
  auto peer = Peer::Connect();
  std::string head(120, '\0');
  // The 7 at offset 36 must reappear in the stream head as its third word, and the 2 at offset 56
  // must be gone from the head when it is delivered.
  std::memcpy(head.data() + 36, Le32(7).data(), 4);
  std::memcpy(head.data() + 56, Le32(2).data(), 4);
  // The length is given to the constructor because the start code begins with zero bytes, which
  // would otherwise make an empty string. The word after it is the part the mask applies to.
  const std::string key = std::string("\0\0\0\1", 4) + Le32(0x11111111) + "rest";
  ASSERT_TRUE(peer->Send(rxvpeer::Registration(104, "KEY-P", {{28, "dev-p"}, {29, "1"}, {30, "/rec/b.avi"}}) +
                         rxvpeer::LongFrame(0x6701, head) + rxvpeer::LongFrame(0x6702, Times(1, 0) + Le32(0) + key)));
  // Two frames were sent, but three deliveries are expected, because the device's head produces
  // the stream head as well.
  ASSERT_TRUE(testsupport::WaitFor([&] { return played.Got().size() == 3; }, 10s));
  const auto got = played.Got();
  EXPECT_EQ(got[0].first, 2);
  EXPECT_EQ(got[0].second.substr(56, 4), Le32(0)) << "delivered with the flag cleared";
  EXPECT_EQ(got[1].first, 1);
  EXPECT_EQ(got[1].second.substr(0, 12), Le32(0x40000001) + Le32(0) + Le32(7));
  EXPECT_EQ(got[2].first, ZORVPLAY_FRAME_KEY);
  // Only the word after the start code changes: 0x11111111 ^ 0x5A5A1234 = 0x4B4B0325. The start
  // code and "rest" pass through as sent.
  EXPECT_EQ(got[2].second, std::string("\0\0\0\1", 4) + Le32(0x11111111 ^ kMask) + "rest");
  EXPECT_EQ(ZORVNET_StopPlayback(play), 0);
  EXPECT_TRUE(peer->WaitFrame(false, 0x6707, AckSize(false)));
  EXPECT_EQ(ZORVNET_ClosePlayback(play), 0);
}

// ---- Faults ----

// A frame announcing 5 MiB, and a frame cut short by the device's close, each end only their own
// session (-2 once) while another streams on; frames too short for their command are dropped and the
// stream goes on.
TEST(RxvRoads, FaultsEndOnlyTheirOwnSession) {
  // The first fault is a bare frame header whose announced length alone must end the session, as
  // the peer stays connected. The second is the first 300 bytes of a frame with 508 bytes of
  // payload, followed by the hang-up.
  struct Fault {
    const char* name;
    std::string bytes;
    bool hangUp;
  } faults[] = {
      {"5 MiB announced", "$$$$$$dc" + Le32(5u << 20) + Le16(0x6011), false},
      {"truncated, then closed", rxvpeer::LongFrame(0x6012, Times(0, 0) + std::string(500, 'x')).substr(0, 300), true},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // Separate records for the two sessions, so that a report reaching the wrong one would show.
    Seen bad, good;
    ZorvSessionHandle badLive = nullptr;
    ZorvSessionHandle goodLive = nullptr;
    ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("dev-bad", "KEY-BAD", 0, 0, &badLive), 0);
    ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode("dev-good", "KEY-GOOD", 0, 0, &goodLive), 0);
    ZORVNET_SetRealMsgCallBack(badLive, &bad, &Seen::Status);
    ZORVNET_SetRealDataCallBack(goodLive, &good, &Seen::Data);
    ZORVNET_SetRealMsgCallBack(goodLive, &good, &Seen::Status);
    ASSERT_EQ(ZORVNET_StartRealPlay(badLive, nullptr), 0);
    ASSERT_EQ(ZORVNET_StartRealPlay(goodLive, nullptr), 0);
    auto badPeer = Peer::Connect();
    auto goodPeer = Peer::Connect();
    ASSERT_TRUE(badPeer->Send(rxvpeer::Registration(102, "KEY-BAD", {{28, "dev-bad"}, {30, "0"}, {31, "0"}})));
    ASSERT_TRUE(goodPeer->Send(rxvpeer::Registration(102, "KEY-GOOD", {{28, "dev-good"}, {30, "0"}, {31, "0"}})));
    // Both sessions must be attached before the fault is sent, or the good one would not be
    // running beside it.
    ASSERT_TRUE(testsupport::WaitFor([&] { return bad.HasStatus(0) && good.HasStatus(0); }, 10s));
    ASSERT_TRUE(badPeer->Send(f.bytes));
    if (f.hangUp) badPeer->Vanish();
    // The good stream has short frames in it, which are dropped.
    std::string stream = rxvpeer::LongFrame(0x6011, "short") + VideoFrames(false, true);
    // The leading frame has 5 bytes of payload where the time alone takes 8. It must neither be
    // delivered nor end the stream, so the picture count below still has to match exactly.
    ASSERT_TRUE(goodPeer->Send(stream));
    const int frames = static_cast<int>(gRoads->frames.size());
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return good.Count(ZORVPLAY_FRAME_KEY) + good.Count(ZORVPLAY_FRAME_PREDICTED) == frames; }, 20s));
    ASSERT_TRUE(testsupport::WaitFor([&] { return bad.HasStatus(-2); }, 10s));
    // A second report of the loss would come from the connection, also at the peer's own close: once
    // the pool has released it, nothing of it reports any more.
    badPeer->Vanish();
    EXPECT_TRUE(testsupport::WaitFor([&] { return media_test::MediaConnectionsReleased("KEY-BAD"); }, 20s));
    // Counted by hand because HasStatus() cannot tell one loss from two.
    int losses = 0;
    for (const auto& s : bad.Statuses()) losses += s.first == -2 ? 1 : 0;
    EXPECT_EQ(losses, 1);
    EXPECT_FALSE(good.HasStatus(-2));
    EXPECT_EQ(VideoMd5s(good, "good.h264"), gRoads->md5s);
    // A session that ended by a fault still has an open handle, and closing it must succeed like
    // any other.
    EXPECT_EQ(ZORVNET_CloseRealPlay(badLive), 0);
    EXPECT_EQ(ZORVNET_CloseRealPlay(goodLive), 0);
  }
}

}  // namespace
