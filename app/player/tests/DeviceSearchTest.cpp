// The device search dialog with a recording search fake (answers from its own thread) and the
// stand-in "gio": the rows the search adds, mounting and unmounting, the time limit, the password kept
// out of the log and the trace, and the destruction.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "PlayerTestKit.h"
#include "StandInGio.h"
#include "base/LogWriter.h"
#include "compat/Trace.h"
#include "player/DlgDeviceSearch.h"
#include "shell/TextIds.h"

namespace {

using apptest::ReadFile;
using apptest::WriteFile;

// The library's search: Start runs a thread that hands out the scripted records (again and again
// while `endless`), then the end mark; Stop ends and joins it.
struct SearchFake {
  static inline std::mutex mutex;
  static inline std::vector<std::string> calls;
  static inline void* user = nullptr;
  static inline SearchDeviceCB callback = nullptr;
  static inline std::vector<DevSearchRecord> records;
  static inline bool endless = false;
  static inline std::atomic<bool> stop{false};
  static inline std::thread thread;

  static void Call(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  static int SetCallBack(void* u, SearchDeviceCB fn) {
    Call("set");
    user = u;
    callback = fn;
    return 0;
  }
  static int Start(std::uint16_t port) {
    Call("start " + std::to_string(port));
    stop = false;
    thread = std::thread([] {
      int index = 0;
      do {
        for (DevSearchRecord record : records) {
          if (stop) break;
          callback(&record, index++, user);
        }
      } while (endless && !stop);
      callback(nullptr, -1, user);
    });
    return 0;
  }
  static int Stop() {
    Call("stop");
    if (!thread.joinable()) return 1;
    stop = true;
    thread.join();
    return 0;
  }
};

DevSearchRecord Record(const char* id, const char* address) {
  DevSearchRecord record{};
  std::memcpy(record.info.deviceId, id, std::min(std::strlen(id), sizeof record.info.deviceId));
  std::strncpy(record.senderIp, address, sizeof record.senderIp - 1);
  return record;
}

class DeviceSearchTest : public ::testing::Test {
 protected:
  DeviceSearchTest() {
    LibraryCalls& calls = Libraries();
    calls.ZORVNET_SetSearchCallBack = &SearchFake::SetCallBack;
    calls.ZORVNET_StartSearchDevice = &SearchFake::Start;
    calls.ZORVNET_StopSearchDevice = &SearchFake::Stop;
    SearchFake::calls.clear();
    SearchFake::records = {Record("DEV-1", "127.0.0.5")};
    SearchFake::endless = false;
  }
  ~DeviceSearchTest() override {
    if (SearchFake::thread.joinable()) SearchFake::Stop();
  }

  std::string Bin() const { return gio_.Bin(); }
  std::string GioCalls() const { return gio_.Calls(); }
  // Waits for the end mark and `rows` rows (the devices' and the mounted shares').
  std::unique_ptr<CDlgDeviceSearch> Open(int rows = 1, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto dialog = std::make_unique<CDlgDeviceSearch>(nullptr, std::make_unique<GioMounter>(limit));
    EXPECT_TRUE(apptest::RunUntil([&] {
      return !dialog->IsSearching() && GioCalls().find("[-l]") != std::string::npos &&
             dialog->List()->topLevelItemCount() == rows;
    }));
    apptest::DrainQueue();
    return dialog;
  }
  // Chooses the row, types the password, presses button 1 and waits for the answer.
  void Press(CDlgDeviceSearch& dialog, int row, const char* password = nullptr) {
    dialog.List()->setCurrentItem(dialog.List()->topLevelItem(row));
    dialog.OnListClick(dialog.List()->topLevelItem(row));
    if (password) dialog.findChild<QLineEdit*>("ctl_1051")->setText(password);
    dialog.Button()->click();
    ASSERT_TRUE(apptest::RunUntil([&] { return dialog.Button()->isEnabled(); }));
  }

  apptest::ScopedPlayerProgram program;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedQueue queue_;
  apptest::StandInGio gio_{program.dir.Path() + "bin/"};
};

TEST_F(DeviceSearchTest, SearchAddsOneRowPerAnswerAndTheEndMarkClearsTheFlag) {
  char fullId[33];
  std::memset(fullId, 'A', 32);
  fullId[32] = 0;
  SearchFake::records = {Record("DEV-1", "127.0.0.5"), Record(fullId, "127.0.0.6")};
  auto dialog = Open(2);
  apptest::ExpectPlainLabels(*dialog);
  EXPECT_EQ(SearchFake::calls, (std::vector<std::string>{"set", "stop", "start 6688"}));
  EXPECT_EQ(SearchFake::user, dialog->Handle());
  QTreeWidget* list = dialog->List();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "1");
  EXPECT_EQ(list->topLevelItem(0)->text(1), "DEV-1");
  EXPECT_EQ(list->topLevelItem(0)->text(2), "127.0.0.5");
  // An id field without a zero is read within its 32 bytes.
  EXPECT_EQ(list->topLevelItem(1)->text(1), QString(32, 'A'));
  EXPECT_EQ(std::string(dialog->RecordOf(1)->senderIp), "127.0.0.6");
  EXPECT_EQ(dialog->Button()->text(), Text(kTextSearchButton));
}

TEST_F(DeviceSearchTest, MountingPassesThePasswordOnlyOnStandardInput) {
  auto dialog = Open();
  Press(*dialog, 0, "s3cret pass");
  const std::string calls = GioCalls();
  EXPECT_NE(calls.find("gio [mount] [smb://127.0.0.5;pelto@127.0.0.5/pelto]\nstdin [s3cret pass]\n"),
            std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("gio [mount] [smb://127.0.0.5;pelto@127.0.0.5/pelto] [s3cret"), std::string::npos);
  EXPECT_EQ(calls.find("s3cret"), calls.rfind("s3cret")) << "only once, on standard input";
  EXPECT_EQ(dialog->List()->topLevelItem(0)->text(3), "/run/user/0/gvfs/share");
  EXPECT_EQ(dialog->StatusText(), Text(kTextMapDone));
  EXPECT_EQ(dialog->StatusColour(), kStatusGreen);
  EXPECT_EQ(dialog->Button()->text(), Text(kTextDisconnectButton));
  EXPECT_TRUE(dialog->IsDisconnectMode());
}

// The trace and the log, at their most talkative, note the gio runs of a failed and a successful
// mapping and of the unmount at destruction, and none of them holds the password.
TEST_F(DeviceSearchTest, ThePasswordIsInNoLogOrTraceFile) {
  constexpr const char* kPassword = "Pw-4711-secret";
  const std::string trace = program.dir.Path() + "trace.txt";
  compat::SetTraceTarget(trace.c_str());
  LogWriter& log = *GetLogWriter();
  const int level = log.GetLevel();
  log.SetLevel(0);
  auto dialog = Open();
  WriteFile(Bin() + "status", "2");
  Press(*dialog, 0, kPassword);
  std::filesystem::remove(Bin() + "status");
  Press(*dialog, 0, kPassword);
  WriteFile(Bin() + "listing", "Mount(0): pelto on 127.0.0.5 -> smb://127.0.0.5;pelto@127.0.0.5/pelto\n");
  dialog.reset();
  compat::SetTraceTarget("");
  log.SetLevel(level);

  ASSERT_NE(GioCalls().find(std::string("stdin [") + kPassword + "]"), std::string::npos);
  const std::string traced = ReadFile(trace);
  for (const char* line : {"gio mount smb://127.0.0.5;pelto@127.0.0.5/pelto: exit 2\n",
                           "gio mount smb://127.0.0.5;pelto@127.0.0.5/pelto: exit 0\n",
                           "gio mount -u smb://127.0.0.5;pelto@127.0.0.5/pelto: exit 0\n"})
    EXPECT_NE(traced.find(line), std::string::npos) << line << traced;
  EXPECT_EQ(traced.find(kPassword), std::string::npos) << traced;
  // Another copy of this program writing into the same folder in the same second shares the file name
  // and renames the file as it writes, so the line is looked for in every file there.
  bool failureLogged = false;
  for (const auto& file : std::filesystem::directory_iterator(log.GetLogFolder())) {
    const std::string text = ReadFile(file.path());
    failureLogged |= text.find("gio mount smb://127.0.0.5;pelto@127.0.0.5/pelto: exit 2") != std::string::npos;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << file.path();
  }
  EXPECT_TRUE(failureLogged);
}

TEST_F(DeviceSearchTest, AHostileAddressStaysInsideOneEncodedArgument) {
  auto dialog = Open();
  dialog->findChild<QLineEdit*>("ctl_1047")->setText("1.2.3.4;touch x");
  dialog->List()->setCurrentItem(nullptr);
  dialog->Button()->click();
  ASSERT_TRUE(apptest::RunUntil([&] { return dialog->Button()->isEnabled(); }));
  EXPECT_NE(GioCalls().find("gio [mount] [smb://1.2.3.4%3Btouch%20x;pelto@1.2.3.4%3Btouch%20x/pelto]\n"),
            std::string::npos)
      << GioCalls();
  EXPECT_FALSE(std::filesystem::exists("x"));
  EXPECT_FALSE(std::filesystem::exists(Bin() + "x"));
}

TEST_F(DeviceSearchTest, FailedAndStoppedMountsShowTheStatusInRed) {
  struct Case {
    bool hang;
    int shown;
  };
  for (const Case c : {Case{false, 2}, Case{true, -1}}) {
    SCOPED_TRACE(c.hang);
    if (c.hang) WriteFile(Bin() + "hang", "");
    WriteFile(Bin() + "status", "2");
    // Only the hanging gio meets the short limit: a loaded machine may take longer than it to start the
    // stand-in script that answers 2.
    auto dialog = Open(1, c.hang ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000));
    Press(*dialog, 0);
    EXPECT_EQ(dialog->StatusText(), Text(kTextMapFailed) + "\r\n" + Text(kTextErrorCode) + QString::number(c.shown));
    EXPECT_EQ(dialog->StatusColour(), kStatusRed);
    EXPECT_EQ(dialog->List()->topLevelItem(0)->text(3), "");
    EXPECT_FALSE(dialog->IsDisconnectMode());
  }
}

TEST_F(DeviceSearchTest, UnmountingClearsADeviceRowAndDeletesAMountedOne) {
  WriteFile(Bin() + "listing", "Drive(0): disk\nMount(0): pelto on 10.0.0.9 -> smb://10.0.0.9/pelto/\n");
  auto dialog = Open(2);
  QTreeWidget* list = dialog->List();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  const int mounted = list->topLevelItem(0)->text(1) == "smb://10.0.0.9/pelto/" ? 0 : 1;
  EXPECT_EQ(list->topLevelItem(mounted)->text(3), "/run/user/0/gvfs/share");
  EXPECT_EQ(dialog->RecordOf(mounted), nullptr);

  Press(*dialog, 1 - mounted);  // mount the device's share
  Press(*dialog, 1 - mounted);  // and unmount it
  EXPECT_NE(GioCalls().find("gio [mount] [-u] [smb://127.0.0.5;pelto@127.0.0.5/pelto]\n"), std::string::npos);
  EXPECT_EQ(list->topLevelItem(1 - mounted)->text(3), "");
  EXPECT_EQ(dialog->StatusText(), Text(kTextDisconnectDone));
  EXPECT_EQ(dialog->Button()->text(), Text(kTextMapButton));

  Press(*dialog, mounted);
  EXPECT_NE(GioCalls().find("gio [mount] [-u] [smb://10.0.0.9/pelto/]\n"), std::string::npos);
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_NE(dialog->RecordOf(0), nullptr);
}

TEST_F(DeviceSearchTest, DestructionUnmountsOnlyThisDialogsMounts) {
  WriteFile(Bin() + "listing", "Mount(0): pelto on 10.0.0.9 -> smb://10.0.0.9/pelto/\n");
  auto dialog = Open(2);
  const int device = dialog->RecordOf(0) ? 0 : 1;
  Press(*dialog, device);
  WriteFile(Bin() + "listing", "Mount(0): pelto on 10.0.0.9 -> smb://10.0.0.9/pelto/\n"
                               "Mount(1): pelto on 127.0.0.5 -> smb://127.0.0.5;pelto@127.0.0.5/pelto\n");
  dialog.reset();
  const std::string calls = GioCalls();
  EXPECT_NE(calls.find("gio [mount] [-u] [smb://127.0.0.5;pelto@127.0.0.5/pelto]\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("[-u] [smb://10.0.0.9"), std::string::npos) << calls;
  EXPECT_EQ(SearchFake::calls.back(), "stop");
}

// The row chosen with the keys, not the mouse, decides what the button does: a device row mounts
// its share even right after a mounted row was clicked.
TEST_F(DeviceSearchTest, TheButtonFollowsARowChosenWithTheKeys) {
  WriteFile(Bin() + "listing", "Mount(0): pelto on 10.0.0.9 -> smb://10.0.0.9/pelto/\n");
  auto dialog = Open(2);
  const int device = dialog->RecordOf(0) ? 0 : 1;
  QTreeWidget* list = dialog->List();
  list->setCurrentItem(list->topLevelItem(1 - device));
  dialog->OnListClick(list->topLevelItem(1 - device));
  ASSERT_TRUE(dialog->IsDisconnectMode());
  list->setCurrentItem(list->topLevelItem(device));  // what the arrow keys do
  EXPECT_FALSE(dialog->IsDisconnectMode());
  EXPECT_EQ(dialog->findChild<QLineEdit*>("ctl_1047")->text(), "127.0.0.5");
  dialog->Button()->click();
  ASSERT_TRUE(apptest::RunUntil([&] { return dialog->Button()->isEnabled(); }));
  const std::string calls = GioCalls();
  EXPECT_NE(calls.find("gio [mount] [smb://127.0.0.5;pelto@127.0.0.5/pelto]\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("[-u]"), std::string::npos) << calls;
  EXPECT_EQ(list->topLevelItemCount(), 2);
}

// Closing the program while a mount has succeeded but its folder is still being asked for: the
// share is mounted though no row records it yet, and it goes with the dialog like any other.
TEST_F(DeviceSearchTest, DestructionAfterTheMountButBeforeItsFolderUnmountsTheShare) {
  auto dialog = Open();
  WriteFile(Bin() + "infohang", "");
  WriteFile(Bin() + "listing", "Mount(0): pelto on 127.0.0.5 -> smb://127.0.0.5;pelto@127.0.0.5/pelto\n");
  dialog->List()->setCurrentItem(dialog->List()->topLevelItem(0));
  dialog->Button()->click();
  ASSERT_TRUE(apptest::RunUntil([&] { return GioCalls().find("gio [info]") != std::string::npos; }));
  dialog.reset();
  const std::string calls = GioCalls();
  EXPECT_NE(calls.find("gio [mount] [-u] [smb://127.0.0.5;pelto@127.0.0.5/pelto]\n"), std::string::npos) << calls;
}

// The stop waits for the search thread while it still posts answers: nothing may wait on the UI
// thread, and what was posted for the dialog is dropped with it.
TEST_F(DeviceSearchTest, DestructionDuringAnswersReturnsAndDropsThem) {
  SearchFake::endless = true;
  auto dialog = std::make_unique<CDlgDeviceSearch>(nullptr, std::make_unique<GioMounter>());
  ASSERT_TRUE(apptest::RunUntil([&] { return dialog->List()->topLevelItemCount() > 3; }));
  dialog.reset();
  EXPECT_FALSE(SearchFake::thread.joinable());
  apptest::DrainQueue();
  EXPECT_EQ(queue_.queue->Pending(), 0u);
}

}  // namespace
