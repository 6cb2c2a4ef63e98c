// The media session registry over the real session classes and bare connections: each kind's open,
// key, close, existence test and attach; the live-video GUID lookup; playback's second key; the
// download and playback refusals; texts too long to keep; and many threads opening, attaching and
// closing at once, some closes from inside a session's own status callback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaTestKit.h"
#include "ZorvTestLog.h"
#include "media/DevMgr.h"
#include "media/MediaSessReal.h"
#include "media/MediaSessTransfer.h"

namespace {

using mediatest::StatusLog;
using mediatest::TestHost;
using Statuses = std::vector<std::pair<int, int>>;

// Sessions run on a host without a pool, so nothing but the test steps them. The connections are
// bare (never connected) and outlive the registry, which may still hold them at its end.
struct Registry {
  CMediaConnect* Connection() {
    std::lock_guard<std::mutex> lock(m);
    connections.push_back(std::make_unique<CMediaConnect>(log.Writer()));
    return connections.back().get();
  }
  TestLog log;
  TestHost host;
  std::mutex m;
  std::vector<std::unique_ptr<CMediaConnect>> connections;
  CDevMgr mgr{&host, log.Writer()};
};

constexpr char kGuid[] = "G";
constexpr int kChannel = 1;
// Eleven fields: the channel is the last.
constexpr char kRecord[] = "0;1;2;3;4;5;6;7;8;9;3";

// One kind, driven with GUID kGuid, channel kChannel and stream 0 under the given device id.
struct KindRow {
  const char* name;
  std::function<CMediaSession*(CDevMgr&, const char* deviceId)> open;
  std::function<int(CDevMgr&, const char* deviceId)> close;
  std::function<int(CDevMgr&, const char* deviceId)> test;
  std::function<int(CDevMgr&, const char* deviceId, CMediaConnect*)> attach;
  bool testReadsStarted;
  // Opens differing only in what the key leaves out: refused while the first is open.
  std::function<CMediaSession*(CDevMgr&)> openSameKey;
  bool deviceIdInKey = true;
};

std::vector<KindRow> KindRows() {
  auto byId = [](auto open, auto close, auto test, auto attach, bool started) {
    return KindRow{"", [=](CDevMgr& m, const char* d) -> CMediaSession* { return (m.*open)(d, kGuid); },
                   [=](CDevMgr& m, const char* d) { return (m.*close)(d, kGuid); },
                   [=](CDevMgr& m, const char* d) { return (m.*test)(d, kGuid); },
                   [=](CDevMgr& m, const char* d, CMediaConnect* c) { return (m.*attach)(d, kGuid, c); },
                   started, nullptr};
  };
  std::vector<KindRow> rows = {
      {"live video", [](CDevMgr& m, const char* d) -> CMediaSession* { return m.OpenRealPlay(d, kGuid, kChannel, 0); },
       [](CDevMgr& m, const char* d) { return m.CloseRealPlay(d, kGuid, kChannel, 0); },
       [](CDevMgr& m, const char* d) { return m.IsVideoStarted(d, kGuid, kChannel, 0, 0); },
       [](CDevMgr& m, const char* d, CMediaConnect* c) { return m.OnVideoConnect(d, kGuid, kChannel, 0, c, 0); }, true,
       nullptr},
      {"live audio", [](CDevMgr& m, const char* d) -> CMediaSession* { return m.OpenRealAudio(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d) { return m.CloseRealAudio(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d) { return m.IsAudioStarted(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d, CMediaConnect* c) { return m.OnAudioConnect(d, kGuid, kChannel, c); }, true,
       [](CDevMgr& m) -> CMediaSession* { return m.OpenRealAudio("other device", kGuid, kChannel); }, false},
      {"talkback", [](CDevMgr& m, const char* d) -> CMediaSession* { return m.OpenVoiceCom(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d) { return m.CloseVoiceCom(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d) { return m.IsVoiceStarted(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d, CMediaConnect* c) { return m.OnVoiceConnect(d, kGuid, kChannel, c, 0, 0); }, true,
       [](CDevMgr& m) -> CMediaSession* { return m.OpenVoiceCom("other device", kGuid, kChannel); }, false},
      {"snapshot", [](CDevMgr& m, const char* d) -> CMediaSession* { return m.OpenSnapshot(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d) { return m.CloseSnapshot(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d) { return m.IsSnapshotStarted(d, kGuid, kChannel); },
       [](CDevMgr& m, const char* d, CMediaConnect* c) {
         int channel = -1;
         const int rc = m.OnSnapshotConnect(d, kGuid, c, &channel);
         if (rc == 1) {
           EXPECT_EQ(channel, kChannel);
         }
         return rc;
       },
       true, [](CDevMgr& m) -> CMediaSession* { return m.OpenSnapshot("D1", kGuid, kChannel + 1); }},
      {"download",
       [](CDevMgr& m, const char* d) -> CMediaSession* { return m.OpenDownload(d, kGuid, "a.bin"); },
       [](CDevMgr& m, const char* d) { return m.CloseDownload(d, kGuid); },
       [](CDevMgr& m, const char* d) {
         DWORD kept = 0;
         return m.IsDownloadStarted(d, kGuid, &kept);
       },
       [](CDevMgr& m, const char* d, CMediaConnect* c) {
         DWORD kept = 0;
         return m.OnDownloadConnect(d, kGuid, c, "a.bin", 1, 0, 0, &kept);
       },
       false, [](CDevMgr& m) -> CMediaSession* { return m.OpenDownload("D1", kGuid, "b.bin"); }},
      {"playback", [](CDevMgr& m, const char* d) -> CMediaSession* { return m.OpenPlayback(d, kGuid, kRecord); },
       [](CDevMgr& m, const char* d) { return m.ClosePlayback(d, kGuid, kRecord); },
       [](CDevMgr& m, const char* d) { return m.IsPlaybackStarted(d, kGuid, kRecord); },
       [](CDevMgr& m, const char* d, CMediaConnect* c) { return m.OnPlaybackConnect(d, kGuid, c, kRecord, 1); },
       false, [](CDevMgr& m) -> CMediaSession* { return m.OpenPlayback("D2", kGuid, kRecord); }},
  };
  auto add = [&](const char* name, KindRow row) {
    row.name = name;
    rows.push_back(std::move(row));
  };
  add("parameter read", byId(&CDevMgr::OpenGetParams, &CDevMgr::CloseGetParams, &CDevMgr::IsGetParamsStarted,
                             &CDevMgr::OnGetParamsConnect, false));
  add("parameter write", byId(&CDevMgr::OpenSetParams, &CDevMgr::CloseSetParams, &CDevMgr::IsSetParamsStarted,
                              &CDevMgr::OnSetParamsConnect, false));
  add("firmware upgrade", byId(&CDevMgr::OpenUpgrade, &CDevMgr::CloseUpgrade, &CDevMgr::IsUpgradeStarted,
                               &CDevMgr::OnUpgradeConnect, true));
  add("file upload", byId(&CDevMgr::OpenUploadFile, &CDevMgr::CloseUploadFile, &CDevMgr::IsUploadFileStarted,
                          &CDevMgr::OnUploadFileConnect, false));
  add("file search", byId(&CDevMgr::OpenSearch, &CDevMgr::CloseSearch, &CDevMgr::IsSearchStarted,
                          &CDevMgr::OnSearchConnect, false));
  add("transparent query",
      byId(&CDevMgr::OpenTransparentQuery, &CDevMgr::CloseTransparentQuery, &CDevMgr::IsTransparentQueryStarted,
           &CDevMgr::OnTransparentQueryConnect, false));
  return rows;
}

TEST(DevMgr, EachKindOpensTestsAttachesAndCloses) {
  const std::vector<KindRow> rows = KindRows();
  ASSERT_EQ(rows.size(), 12u);
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    Registry r;
    CMediaSession* s = row.open(r.mgr, "D1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetDeviceId(), "D1");
    EXPECT_EQ(s->GetGuid(), kGuid);
    EXPECT_EQ(row.open(r.mgr, "D1"), nullptr) << "the same key twice";
    if (row.openSameKey) {
      EXPECT_EQ(row.openSameKey(r.mgr), nullptr) << "a key leaves that out";
    }
    EXPECT_EQ(row.test(r.mgr, "D1"), row.testReadsStarted ? 0 : 1) << "present, not started";
    CMediaConnect* c = r.Connection();
    EXPECT_EQ(row.attach(r.mgr, "D1", c), 0) << "not started";
    EXPECT_FALSE(s->IsAttached(0));

    ASSERT_EQ(s->StartIO(), 0);
    EXPECT_EQ(row.test(r.mgr, "D1"), 1);
    if (row.deviceIdInKey) {
      EXPECT_EQ(row.test(r.mgr, "D9"), 0);
      EXPECT_EQ(row.attach(r.mgr, "D9", c), 0);
    }
    EXPECT_EQ(row.attach(r.mgr, "D1", c), 1);
    EXPECT_TRUE(s->IsAttached(0));
    EXPECT_EQ(row.close(r.mgr, "D1"), 1);
    EXPECT_EQ(row.close(r.mgr, "D1"), 0);
    EXPECT_EQ(row.test(r.mgr, "D1"), 0);
    EXPECT_EQ(row.attach(r.mgr, "D1", c), 0);

    ASSERT_NE(row.open(r.mgr, "D1"), nullptr) << "the key is free again";
    if (row.openSameKey) {
      EXPECT_EQ(row.openSameKey(r.mgr), nullptr);
    } else {
      EXPECT_NE(row.open(r.mgr, "D2"), nullptr) << "another device id is another key";
    }
    // The rest is closed with the registry.
  }
}

TEST(DevMgr, ModeAndFieldsByKind) {
  Registry r;
  CMediaSessRealPlay* video = r.mgr.OpenRealPlay("D", "G", -3, 1);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->GetMode(), CMediaSession::kModeDeviceClient);
  EXPECT_EQ(video->GetChannel(), -3);
  EXPECT_EQ(video->GetStream(), 1);
  EXPECT_EQ(r.mgr.IsVideoStarted("D", "G", -3, 1, 0), 0) << "a key with signed channel is found";
  EXPECT_EQ(r.mgr.CloseRealPlay("D", "G", -3, 1), 1);
  CMediaSessTalkback* talk = r.mgr.OpenVoiceCom("D", "G", 5);
  ASSERT_NE(talk, nullptr);
  EXPECT_EQ(talk->GetTalkChannel(), 5);
  CMediaSessRecDown* down = r.mgr.OpenDownload("D", "G", "rec/file.bin");
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->GetFileName(), "rec/file.bin");
  CMediaSessPlayback* play = r.mgr.OpenPlayback("D", "G", kRecord);
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->GetFileName(), kRecord);
  EXPECT_EQ(play->GetChannel(), 3);
}

TEST(DevMgr, LiveVideoByGuidKey) {
  Registry r;
  CMediaSessRealPlay* first = r.mgr.OpenRealPlay("D1", "T", 2, 0);
  CMediaSessRealPlay* second = r.mgr.OpenRealPlay("D2", "T", 2, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->StartIO(), 0);
  ASSERT_EQ(second->StartIO(), 0);

  EXPECT_EQ(r.mgr.IsVideoStarted("T", "T", 2, 0, 0), 0) << "only under device id T without the GUID key";
  EXPECT_EQ(r.mgr.OnVideoConnect("T", "T", 2, 0, r.Connection(), 0), 0);
  EXPECT_EQ(r.mgr.IsVideoStarted("T", "T", 2, 0, 1), 1);
  EXPECT_EQ(r.mgr.OnVideoConnect("T", "T", 2, 1, r.Connection(), 1), 0) << "another stream";

  // The second open kept the first's GUID entry; closing the second must not take it away.
  EXPECT_EQ(r.mgr.CloseRealPlay("D2", "T", 2, 0), 1);
  EXPECT_EQ(r.mgr.OnVideoConnect("T", "T", 2, 0, r.Connection(), 1), 1);
  EXPECT_TRUE(first->IsAttached(0));

  // Under device id T itself the first map answers, with or without the GUID key.
  CMediaSessRealPlay* own = r.mgr.OpenRealPlay("T", "T", 2, 0);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->StartIO(), 0);
  CMediaConnect* c = r.Connection();
  EXPECT_EQ(r.mgr.OnVideoConnect("T", "T", 2, 0, c, 0), 1);
  EXPECT_TRUE(own->IsAttached(0));
  // Closing the first frees its GUID entry: the one under T is then reached through the first map only.
  EXPECT_EQ(r.mgr.CloseRealPlay("D1", "T", 2, 0), 1);
  EXPECT_EQ(r.mgr.IsVideoStarted("X", "T", 2, 0, 1), 0);
  EXPECT_EQ(r.mgr.IsVideoStarted("T", "T", 2, 0, 1), 1);
}

TEST(DevMgr, PlaybackSecondKey) {
  Registry r;
  EXPECT_EQ(CDevMgr::PlaybackRecordChannel("0;1;2;3;4;5;6;7;8;9"), -1);
  EXPECT_EQ(CDevMgr::PlaybackRecordChannel("0;1;2;3;4;5;6;7;8;9;12;x"), 12);
  EXPECT_EQ(CDevMgr::PlaybackRecordChannel(nullptr), -1);

  // Ten fields: no channel, no second key.
  CMediaSessPlayback* ten = r.mgr.OpenPlayback("D", "G", "0;1;2;3;4;5;6;7;8;9");
  ASSERT_NE(ten, nullptr);
  ASSERT_EQ(ten->StartIO(), 0);
  char out[8];
  EXPECT_EQ(r.mgr.OnPlaybackChnConnect("G", r.Connection(), -1, out, sizeof out), 0);
  EXPECT_EQ(r.mgr.OnPlaybackChnConnect("G", r.Connection(), 0, out, sizeof out), 0);

  CMediaSessPlayback* play = r.mgr.OpenPlayback("D", "G", kRecord);
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(r.mgr.OpenPlayback("D", "G", "a;1;2;3;4;5;6;7;8;9;3"), nullptr) << "same GUID and record channel";
  EXPECT_EQ(r.mgr.OpenPlayback("E", "G", kRecord), nullptr) << "same GUID and record channel";
  CMediaSessPlayback* other = r.mgr.OpenPlayback("D", "G", "a;1;2;3;4;5;6;7;8;9;4");
  ASSERT_NE(other, nullptr);

  // Not started: found, nothing attached, the record given anyway.
  char buffer[80];  // a sentinel after every size tried
  EXPECT_EQ(r.mgr.OnPlaybackChnConnect("G", r.Connection(), 3, buffer, sizeof buffer), 0);
  ASSERT_EQ(play->StartIO(), 0);
  const std::size_t length = std::strlen(kRecord);
  for (const int size : {1, 4, static_cast<int>(length), static_cast<int>(length) + 1, 64}) {
    SCOPED_TRACE(size);
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(r.mgr.OnPlaybackChnConnect("G", r.Connection(), 3, buffer, size), 1);
    const std::size_t kept = std::min(length, static_cast<std::size_t>(size) - 1);
    EXPECT_EQ(std::string(buffer, kept), std::string(kRecord, kept));
    for (int i = static_cast<int>(kept); i < size; ++i) EXPECT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[size], 'X') << "written past the buffer";
  }

  // A refusal by the device reaches the session and attaches nothing.
  StatusLog statuses;
  statuses.Watch(*other);
  ASSERT_EQ(other->StartIO(), 0);
  const char* otherRecord = "a;1;2;3;4;5;6;7;8;9;4";
  EXPECT_EQ(r.mgr.OnPlaybackConnect("D", "G", r.Connection(), otherRecord, 0), 0);
  EXPECT_FALSE(other->IsAttached(0));
  EXPECT_EQ(statuses.Seen(), (Statuses{{-1, 11}}));
  EXPECT_EQ(r.mgr.OnPlaybackConnect("D", "G", r.Connection(), otherRecord, 1), 1);
  EXPECT_EQ(statuses.Seen(), (Statuses{{-1, 11}, {0, 0}}));

  // The close frees both keys.
  EXPECT_EQ(r.mgr.ClosePlayback("D", "G", kRecord), 1);
  EXPECT_EQ(r.mgr.OnPlaybackChnConnect("G", r.Connection(), 3, buffer, sizeof buffer), 0);
  EXPECT_NE(r.mgr.OpenPlayback("E", "G", kRecord), nullptr);
}

TEST(DevMgr, DownloadRefusalAndKeptValue) {
  Registry r;
  CMediaSessRecDown* down = r.mgr.OpenDownload("D", "G", "f.bin");
  ASSERT_NE(down, nullptr);
  down->SetDownParam(77);
  DWORD kept = 0;
  EXPECT_EQ(r.mgr.IsDownloadStarted("D", "G", &kept), 1);
  EXPECT_EQ(kept, 77u);
  StatusLog statuses;
  statuses.Watch(*down);
  ASSERT_EQ(down->StartIO(), 0);

  for (const int result : {0, -1}) {
    kept = 0;
    EXPECT_EQ(r.mgr.OnDownloadConnect("D", "G", r.Connection(), "f.bin", result, 5, 6, &kept), 0);
    EXPECT_FALSE(down->IsAttached(0));
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(down->GetFileInfo(0), 0u);
  }
  EXPECT_EQ(statuses.Seen(), (Statuses{{-1, 11}, {-1, 11}}));
  EXPECT_EQ(r.mgr.OnDownloadConnect("D", "G", r.Connection(), "f.bin", 1, 5, 6, &kept), 1);
  EXPECT_TRUE(down->IsAttached(0));
  EXPECT_EQ(down->GetFileInfo(0), 5u);
  EXPECT_EQ(down->GetFileInfo(1), 6u);
  EXPECT_EQ(kept, 77u);
  EXPECT_EQ(r.mgr.OnDownloadConnect("D", "X", r.Connection(), "f.bin", 0, 5, 6, &kept), 0);
  EXPECT_EQ(statuses.Seen().size(), 3u);
}

// Texts longer than the session keeps would leave a key that its close, rebuilt from the cut copies,
// could never free: refused, never cut.
TEST(DevMgr, TooLongTextsAreRefused) {
  const std::string guid31(31, 'g'), guid32(32, 'g'), id39(39, 'd'), id40(40, 'd');
  Registry r;
  struct Case {
    const char* name;
    std::string deviceId, guid;
    bool opens;
  } cases[] = {
      {"31-character GUID", "D", guid31, true},
      {"32-character GUID", "D", guid32, false},
      {"39-character device id", id39, "G", true},
      {"40-character device id", id40, "G", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* d = c.deviceId.c_str();
    const char* g = c.guid.c_str();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(r.mgr.OpenRealPlay(d, g, 1, 0) != nullptr, c.opens);
      EXPECT_EQ(r.mgr.OpenVoiceCom(d, g, 1) != nullptr, c.opens);
      EXPECT_EQ(r.mgr.OpenSearch(d, g) != nullptr, c.opens);
      EXPECT_EQ(r.mgr.OpenPlayback(d, g, "x") != nullptr, c.opens);
      EXPECT_EQ(r.mgr.CloseRealPlay(d, g, 1, 0), c.opens ? 1 : 0);
      EXPECT_EQ(r.mgr.CloseVoiceCom(d, g, 1), c.opens ? 1 : 0);
      EXPECT_EQ(r.mgr.CloseSearch(d, g), c.opens ? 1 : 0);
      EXPECT_EQ(r.mgr.ClosePlayback(d, g, "x"), c.opens ? 1 : 0);
    }
  }
  // A playback record up to the key's width: "D&G&" and 255 characters make 259.
  const std::string fits(255, 'r'), over(256, 'r'), tooLong(260, 'r');
  EXPECT_NE(r.mgr.OpenPlayback("D", "G", fits.c_str()), nullptr);
  EXPECT_EQ(r.mgr.ClosePlayback("D", "G", fits.c_str()), 1);
  EXPECT_EQ(r.mgr.OpenPlayback("D", "G", over.c_str()), nullptr);
  EXPECT_EQ(r.mgr.OpenPlayback("D", "G", tooLong.c_str()), nullptr);
  EXPECT_EQ(r.mgr.OpenDownload("D", "G", tooLong.c_str()), nullptr);
  EXPECT_NE(r.mgr.OpenDownload("D", "G", tooLong.substr(1).c_str()), nullptr);
}

// A close from inside the status callback of the attach that raised it: the attach holds no kind's
// lock, so it neither deadlocks nor deletes the session before the callback has returned.
TEST(DevMgr, CloseFromInsideTheAttachsCallback) {
  Registry r;
  CMediaSessFileDown* s = r.mgr.OpenGetParams("D", "G");
  ASSERT_NE(s, nullptr);
  StatusLog statuses;
  int closed = -1;
  statuses.hook = [&](int status) {
    if (status == 0) closed = r.mgr.CloseGetParams("D", "G");
  };
  statuses.Watch(*s);
  ASSERT_EQ(s->StartIO(), 0);
  EXPECT_EQ(r.mgr.OnGetParamsConnect("D", "G", r.Connection()), 1);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(r.mgr.IsGetParamsStarted("D", "G"), 0);
  EXPECT_NE(r.mgr.OpenGetParams("D", "G"), nullptr);
}

// A close from inside a callback raised outside the registry (as a lost connection's -2 is) while
// another thread attaches: the attach waits for that callback's lock, so it must not be holding the
// kind's lock that the close needs.
TEST(DevMgr, CloseFromACallbackWhileAnotherThreadAttaches) {
  Registry r;
  CMediaSessFileDown* s = r.mgr.OpenGetParams("D", "G");
  ASSERT_NE(s, nullptr);
  StatusLog statuses;
  std::atomic<bool> inCallback{false};
  std::atomic<int> closed{-1};
  statuses.hook = [&](int status) {
    if (status != ZORV_MEDIA_LOST) return;
    inCallback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the attach reaches the callback's lock
    closed = r.mgr.CloseGetParams("D", "G");
  };
  statuses.Watch(*s);
  ASSERT_EQ(s->StartIO(), 0);
  std::promise<void> raised, attachedOrNot;
  std::thread raiser([&] {
    s->NotifyStatus(ZORV_MEDIA_LOST, 0);
    raised.set_value();
  });
  std::thread attacher([&] {
    while (!inCallback) std::this_thread::yield();
    // Attached or not depends on whether it passed the start lock before the stop began.
    r.mgr.OnGetParamsConnect("D", "G", r.Connection());
    attachedOrNot.set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (raised.get_future().wait_until(deadline) != std::future_status::ready ||
      attachedOrNot.get_future().wait_until(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the close waits for the registry, the attach for the callback\n");
    std::_Exit(1);
  }
  raiser.join();
  attacher.join();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(r.mgr.IsGetParamsStarted("D", "G"), 0);
}

// Each thread owns a GUID and opens, starts and closes sessions of every kind under it, closing some
// from inside their started callback; meanwhile every thread attaches to and tests the other
// threads' keys. Every open is closed exactly once, and every key is free at the end.
TEST(DevMgr, ThreadsOpenAttachAndClose) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 30;
  const std::vector<KindRow> rows = KindRows();
  Registry r;
  std::atomic<int> opened{0}, closed{0};
  // One status log per thread and kind, its hook set once: a late callback of a session closed
  // elsewhere may still be running it when the owner opens the next.
  struct Slot {
    StatusLog log;
    std::atomic<bool> closeInside{false};
  };
  std::vector<std::unique_ptr<Slot>> slots;
  for (int t = 0; t < kThreads; ++t) {
    for (const KindRow& row : rows) {
      auto slot = std::make_unique<Slot>();
      slot->log.hook = [&, close = row.close, id = "D" + std::to_string(t), raw = slot.get()](int status) {
        if (status == 0 && raw->closeInside) closed += close(r.mgr, id.c_str());
      };
      slots.push_back(std::move(slot));
    }
  }

  // The kind rows use one GUID; each thread's key differs by its device id, except the kinds whose
  // key leaves the device id out, which the threads then share.
  auto worker = [&](int t) {
    const std::string me = "D" + std::to_string(t);
    std::vector<CMediaConnect*> connections;
    for (int i = 0; i < 4; ++i) connections.push_back(r.Connection());
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const KindRow& row = rows[k];
        const std::string peer = "D" + std::to_string((t + 1 + round) % kThreads);
        row.test(r.mgr, peer.c_str());
        row.attach(r.mgr, peer.c_str(), connections[round % 4]);
        CMediaSession* s = row.open(r.mgr, me.c_str());
        if (s == nullptr) continue;  // a shared key another thread holds
        ++opened;
        Slot& slot = *slots[t * rows.size() + k];
        // A late callback must not close the next owner's session under a shared key.
        slot.closeInside = round % 2 == 0 && row.deviceIdInKey;
        slot.log.Watch(*s);
        s->StartIO();  // the last use of the pointer: from here the session may be closed
        row.attach(r.mgr, me.c_str(), connections[(round + 1) % 4]);
        row.test(r.mgr, me.c_str());
        closed += row.close(r.mgr, me.c_str());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& thread : threads) thread.join();

  EXPECT_GT(opened.load(), kThreads * kRounds);
  EXPECT_EQ(closed.load(), opened.load());
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    for (int t = 0; t < kThreads; ++t) {
      const std::string id = "D" + std::to_string(t);
      EXPECT_EQ(row.test(r.mgr, id.c_str()), 0);
      ASSERT_NE(row.open(r.mgr, id.c_str()), nullptr) << id;
      EXPECT_EQ(row.close(r.mgr, id.c_str()), 1);
    }
  }
}

}  // namespace
