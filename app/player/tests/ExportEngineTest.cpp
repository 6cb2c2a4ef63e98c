// The export dialog and the offline information pass over the real engine and reader plug-in, on
// recordings made by mkrec; what the export wrote is read by ffprobe.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPlainTextEdit>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "PlayerTestKit.h"
#include "player/DlgConvert.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneTrackInfo.h"
#include "shell/MsgTip.h"
#include "testsupport/FileTraps.h"

namespace {

// Both kinds of box end in one list, in the order they came. MessageTip answers IDOK at once, so
// the dialog goes on without a user.
struct Boxes : MessageBoxSeam {
  void MessageBox(QWidget*, const QString& text) override { shown.push_back(text.toStdString()); }
  int MessageTip(QWidget*, const QString& text, int) override {
    shown.push_back(text.toStdString());
    return IDOK;
  }
  std::vector<std::string> shown;
};

struct Recording {
  std::vector<std::string> paths;
  int infoFrames = 0;  // of the first file
};

// Channels of one recording starting 2024-03-01 10:15:00, four seconds at 25 pictures a second.
Recording Make(const std::string& dir, int channels) {
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({MKREC, "--dir", dir, "--layout", "flat", "--start", "20240301-101500",
                                     "--duration", "4", "--fps", "25", "--size", "160x120", "--audio", "none",
                                     "--info", "gps", "--speed", "30", "--channels", std::to_string(channels)},
                                    &out),
            0);
  Recording recording;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word.rfind("file=", 0) == 0) recording.paths.push_back(word.substr(5));
      // The count belongs to the path read just before it. Once a second file= word has come, the
      // size is 2 and later info= words are skipped.
      if (word.rfind("info=", 0) == 0 && recording.paths.size() == 1) recording.infoFrames = std::stoi(word.substr(5));
    }
  }
  return recording;
}

FileGroupInfo Group(const Recording& recording) {
  FileGroupInfo group{};
  for (const std::string& path : recording.paths) {
    std::strcpy(group.paths[group.count], path.c_str());
    group.channels[group.count] = group.count;
    ++group.count;
  }
  // The third value is the day of the week, 5 for Friday. Date, time and the 4000 ms below repeat
  // what Make asks of mkrec.
  group.start = SYSTEMTIME{2024, 3, 5, 1, 10, 15, 0, 0};
  group.lengthMs = 4000;
  return group;
}

// "format_name=avi", "codec_name=h264", "nb_read_frames=100", ... as ffprobe writes them.
std::vector<std::string> Probe(const std::string& path) {
  std::string out;
  // With -count_frames ffprobe reads the stream through, so nb_read_frames tells the pictures that
  // are really there and not what a header claims.
  EXPECT_EQ(testsupport::RunProgram({FFPROBE, "-v", "error", "-count_frames", "-show_entries",
                                     "format=format_name:stream=codec_name,nb_read_frames", "-of", "default=nw=1",
                                     path},
                                    &out),
            0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes the first stream that has a count. Without one it returns -1, which fails the comparison
// with 100 pictures.
int Frames(const std::vector<std::string>& probe) {
  for (const std::string& line : probe)
    if (line.rfind("nb_read_frames=", 0) == 0) return std::stoi(line.substr(15));
  return -1;
}

class ExportEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Libraries().KESTRA_Initialize(), 0); }
  ExportEngineTest() { ProgramSeams().messageBox = &boxes; }
  // Starts the export and waits for its end.
  void Export() {
    // The same call starts and stops, so it must come while no export runs. If the start fails,
    // the last box text becomes the failure message.
    dialog.OnStartStop();
    ASSERT_TRUE(dialog.IsConverting()) << (boxes.shown.empty() ? "" : boxes.shown.back());
    ASSERT_TRUE(apptest::RunUntil([&] { return !dialog.IsConverting(); }, 60000));
    EXPECT_EQ(boxes.shown, std::vector<std::string>{"The export is complete."});
    // Emptied so that a second Export in the same test again finds exactly one message.
    boxes.shown.clear();
  }

  // Members are destroyed from the last to the first: the dialog goes while the boxes it reports
  // to and the program around it still exist.
  apptest::ScopedPlayerProgram program;
  Boxes boxes;
  CDlgConvert dialog;
};

TEST_F(ExportEngineTest, CopiesOneChannelAndReencodesTwoWithTheRemarkBesideThem) {
  const Recording recording = Make(program.dir.Path() + "rec", 2);
  ASSERT_EQ(recording.paths.size(), 2u);
  const FileGroupInfo both = Group(recording);
  FileGroupInfo first = both;
  // The second path stays in the array; the count alone makes this a group of one channel.
  first.count = 1;

  dialog.LoadFileGroup(first, 0);
  ASSERT_FALSE(dialog.ReencodeBox()->isChecked());
  Export();
  const std::vector<std::string> copy = Probe(dialog.OutputPath());
  EXPECT_EQ(dialog.OutputPath().substr(dialog.OutputPath().size() - 4), ".avi");
  EXPECT_NE(std::find(copy.begin(), copy.end(), "format_name=avi"), copy.end());
  EXPECT_NE(std::find(copy.begin(), copy.end(), "codec_name=h264"), copy.end());
  // Four seconds at 25 pictures make 100; 99 to 101 pass.
  EXPECT_NEAR(Frames(copy), 4 * 25, 1);

  dialog.LoadFileGroup(both, 0);
  ASSERT_TRUE(dialog.ReencodeBox()->isChecked());
  // The literal is split after \xBC because the b and e of "ber" are hex digits and would be read
  // into the escape. The line break, the indent and the last space show whether the text is stored
  // unchanged.
  const std::string remark = "Kreuzung \xC3\xBC" "ber Rot\n  zweite Zeile ";
  dialog.RemarkEdit()->setPlainText(QString::fromUtf8(remark));
  Export();
  EXPECT_EQ(dialog.OutputPath().substr(dialog.OutputPath().size() - 4), ".mp4");
  const std::vector<std::string> reencoded = Probe(dialog.OutputPath());
  // The name ends in .mp4, yet the container is AVI here too; the codec is what differs from the
  // copy.
  EXPECT_NE(std::find(reencoded.begin(), reencoded.end(), "format_name=avi"), reencoded.end());
  EXPECT_NE(std::find(reencoded.begin(), reencoded.end(), "codec_name=mpeg4"), reencoded.end());
  EXPECT_NEAR(Frames(reencoded), 4 * 25, 1);
  EXPECT_EQ(apptest::ReadFile(dialog.RemarkPath()), remark);
}

TEST_F(ExportEngineTest, AnExportTheDiskCannotHoldLeavesNeitherItsFileNorItsRemark) {
  const Recording recording = Make(program.dir.Path() + "full", 1);
  ASSERT_EQ(recording.paths.size(), 1u);
  dialog.LoadFileGroup(Group(recording), 0);
  dialog.RemarkEdit()->setPlainText("Auffahrunfall");
  {
    // Room for the remark and the export's start, not for the export.
    testsupport::ScopedFileSizeLimit limit(64 * 1024);
    // The limit of 65536 bytes holds until the block closes, so it covers the whole export, from
    // its start to its failure.
    dialog.OnStartStop();
    ASSERT_TRUE(dialog.IsConverting());
    ASSERT_TRUE(apptest::RunUntil([&] { return !dialog.IsConverting(); }, 60000));
  }
  EXPECT_EQ(boxes.shown, std::vector<std::string>{"The export could not be made."});
  EXPECT_FALSE(std::filesystem::exists(dialog.OutputPath()));
  EXPECT_FALSE(std::filesystem::exists(dialog.RemarkPath()));
}

TEST_F(ExportEngineTest, TheOfflinePassAddsOneSpeedPerInformationFrame) {
  const Recording recording = Make(program.dir.Path() + "gps", 1);
  ASSERT_GT(recording.infoFrames, 0);
  apptest::PaneLog log;
  apptest::FakePaneHost host{log};
  CDlgPaneTrackInfo pane(nullptr, host);
  const FileGroupInfo group = Group(recording);
  // Neither answer of the pass, so a value left unset shows.
  int hasGps = -1;
  const InfoCurves curves = pane.Curves();
  // The pass runs off the UI thread, with the curves fetched beforehand on this one. The join
  // makes hasGps and the added points readable below.
  std::thread([&] { hasGps = CDlgPanePreview::ReadGroupInfoFrames(group, nullptr, curves); }).join();
  EXPECT_EQ(hasGps, 1);
  const auto points = pane.SpeedPage().Curve().Series().Points();
  EXPECT_EQ(points.size(), std::size_t(recording.infoFrames));
}

}  // namespace
