// The device search dialog over the real LAN search of libzorvnet.so, on a network of the test's own:
// ctest starts it under unshare -rn with loopback up and the limited broadcast routed on it, so the
// search's broadcast reaches only the device library's python recorder on port 6688. Shares are mounted
// by the stand-in gio.
#include <gtest/gtest.h>
#include <net/if.h>

#include <QApplication>
#include <QTreeWidget>

#include <chrono>
#include <memory>
#include <string>

#include "LanDevice.h"
#include "PlayerTestKit.h"
#include "StandInGio.h"
#include "player/DlgDeviceSearch.h"

namespace {

using apptest::WriteFile;
using lantest::LanDevice;

// Loopback and nothing else: a network namespace of this test, where a broadcast leaves no machine.
bool OnlyLoopback() {
  struct if_nameindex* names = ::if_nameindex();
  bool only = names != nullptr;
  for (const struct if_nameindex* n = names; n && n->if_index != 0; ++n) only = only && std::string(n->if_name) == "lo";
  if (names) ::if_freenameindex(names);
  return only;
}

class DeviceSearchNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnlyLoopback())
      GTEST_SKIP() << "not on a network of its own (ctest runs it under app/tests/run-in-netns): no search is sent";
  }

  // Waits for the search's end mark and the mounted shares' rows.
  std::unique_ptr<CDlgDeviceSearch> SearchToTheEnd() {
    auto dialog = std::make_unique<CDlgDeviceSearch>(nullptr);
    EXPECT_TRUE(dialog->IsSearching());
    EXPECT_TRUE(apptest::RunUntil(
        [&] { return !dialog->IsSearching() && gio_.Calls().find("gio [info]") != std::string::npos; }, 15000));
    apptest::DrainQueue();
    return dialog;
  }

  apptest::ScopedPlayerProgram program;
  apptest::ScopedQueue queue_;
  apptest::StandInGio gio_{program.dir.Path() + "bin/"};
  // The program's own setting: the search goes to the limited broadcast.
  apptest::ScopedEnv targets_{"OSTREL_SEARCH_TARGETS", nullptr};
};

// The recorder answers every search twice; the library passes the device on once, and its end mark
// ends the searching.
TEST_F(DeviceSearchNetTest, TwoAnswersOfOneDeviceGiveOneRowAndTheEndMarkEndsTheSearch) {
  WriteFile(gio_.Bin() + "listing", "Mount(0): pelto on 10.0.0.9 -> smb://10.0.0.9/pelto/\n");
  LanDevice device("0.0.0.0", kDeviceSearchPort);
  ASSERT_EQ(device.port(), kDeviceSearchPort);
  const lantest::Fields answer = lantest::SearchAnswer(46, "rec01", "AA:BB");
  device.AutoAnswer(720, {answer, answer});
  auto dialog = SearchToTheEnd();
  const auto heard = device.Next(1000);
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->to, "255.255.255.255");
  EXPECT_EQ(heard->text.substr(0, 15), "$$dc0023,0,C720");

  QTreeWidget* list = dialog->List();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  const int row = dialog->RecordOf(0) ? 0 : 1;
  EXPECT_EQ(list->topLevelItem(row)->text(1), "rec01");
  EXPECT_EQ(list->topLevelItem(row)->text(2), "127.0.0.1");
  EXPECT_EQ(std::string(dialog->RecordOf(row)->net.identity), "AA:BB");
  EXPECT_EQ(dialog->RecordOf(1 - row), nullptr);
}

// The library's search thread waits for answers for seconds; the dialog's destruction stops it at
// once, and what it posted for the dialog is dropped.
TEST_F(DeviceSearchNetTest, DestructionDuringASearchReturns) {
  LanDevice device("0.0.0.0", kDeviceSearchPort);
  ASSERT_EQ(device.port(), kDeviceSearchPort);
  device.AutoAnswer(720, {lantest::SearchAnswer(46, "rec01", "AA:BB")});
  auto dialog = std::make_unique<CDlgDeviceSearch>(nullptr);
  ASSERT_TRUE(apptest::RunUntil([&] { return dialog->List()->topLevelItemCount() == 1; }));
  ASSERT_TRUE(dialog->IsSearching());
  const auto start = std::chrono::steady_clock::now();
  dialog.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  apptest::DrainQueue();
  EXPECT_EQ(queue_.queue->Pending(), 0u);
}

TEST_F(DeviceSearchNetTest, NoDeviceListsOnlyTheMountedShares) {
  WriteFile(gio_.Bin() + "listing", "Drive(0): disk\nMount(0): pelto on 10.0.0.9 -> smb://10.0.0.9/pelto/\n");
  auto dialog = SearchToTheEnd();
  QTreeWidget* list = dialog->List();
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(dialog->RecordOf(0), nullptr);
  EXPECT_EQ(list->topLevelItem(0)->text(1), "smb://10.0.0.9/pelto/");
  EXPECT_EQ(list->topLevelItem(0)->text(3), "/run/user/0/gvfs/share");
}

}  // namespace
