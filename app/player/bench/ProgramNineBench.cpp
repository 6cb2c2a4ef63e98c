// ostrel_nine_bench: the program as its main starts it, on an X server, playing a group of recordings
// (nine channels for run-program-nine-bench) in its views at the highest rate. It opens the group the way
// the recording browser does (WM_OPEN_FILE_GROUP with merge 1), presses "faster" until the highest rate and
// counts the pictures presented to the views, and those painted, from the open to the last channel's end
// report.
//   ostrel_nine_bench [--program-dir DIR] [--timeout S] FILE...
// The user's settings should hold [VIDEO] WNDNUM 9, so that every view shows. The i-th file plays as
// channel i, in view i. Prints one line per view and a summary line
//   presented=N painted=P seconds=S presented_per_second=R ends=E size=WxH
// where the size is the first view's picture in device pixels. Exit code 0 when every channel reported its
// end within the timeout, 1 otherwise, 2 on bad use or when the window never showed its views.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/ModuleLifetime.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneView.h"
#include "player/DlgPreviewCtrl.h"
#include "player/PlayerPanes.h"
#include "shell/MessageQueue.h"
#include "shell/Messages.h"
#include "shell/Playback.h"
#include "shell/PlayerDlg.h"
#include "shell/Seams.h"
#include "ui/CxButton.h"

OSTREL_MODULE(kProgramProfile, nullptr);

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHighestRate = 6;
constexpr std::uint32_t kMsgAllEnded = WM_USER + 0x7E40;

// The end reports of the play handle, seen on their way from the engine to the video area. The bench
// stands between the two through the program's table of library calls, so the program itself carries
// nothing for it.
struct EndTally {
  std::atomic<EndCallBack> forward{nullptr};
  std::atomic<void*> forwardUser{nullptr};
  std::atomic<int> ends{0};
  int expected = 0;
  MsgWindow notify = nullptr;
  std::mutex lock;
  Clock::time_point lastEnd;
};
EndTally gEnds;
CallOf<decltype(&::KESTRA_SetEndCallBack)> gSetEndCallBack = nullptr;

void CALLBACK OnEnd(int channel, void*) {
  {
    std::lock_guard<std::mutex> hold(gEnds.lock);
    gEnds.lastEnd = Clock::now();
  }
  const int ends = ++gEnds.ends;
  if (EndCallBack forward = gEnds.forward.load()) forward(channel, gEnds.forwardUser.load());
  if (ends == gEnds.expected) PostMessage(gEnds.notify, {kMsgAllEnded, 0, 0, {}});
}

int SetEndCallBackCounted(PlayHandle handle, void* user, EndCallBack callback) {
  gEnds.forward = callback;
  gEnds.forwardUser = user;
  return gSetEndCallBack(handle, nullptr, callback ? &OnEnd : nullptr);
}

// Paints of a drawing child that show a picture it was not painted with before.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(CVideoDrawArea* view) : view_(view), lastShown_(view->PictureCount()) {
    view->installEventFilter(this);
  }
  int Painted() const { return painted_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      const int shown = view_->PictureCount();
      if (shown != lastShown_) ++painted_;
      lastShown_ = shown;
    }
    return false;
  }

 private:
  CVideoDrawArea* view_;
  int painted_ = 0;
  int lastShown_;
};

struct Options {
  std::string programDir = OSTREL_PROGRAM_DIR;
  int timeoutSeconds = 600;
  std::vector<std::string> files;
};

[[noreturn]] void Usage() {
  std::fputs("usage: ostrel_nine_bench [--program-dir DIR] [--timeout S] FILE...\n", stderr);
  std::exit(2);
}

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--program-dir" && hasValue) options.programDir = args[++i];
    else if (arg == "--timeout" && hasValue) options.timeoutSeconds = std::atoi(args[++i].c_str());
    else if (!arg.empty() && arg[0] == '-') Usage();
    else options.files.push_back(arg);
  }
  if (options.files.empty() || options.files.size() > static_cast<std::size_t>(kViewCount) ||
      options.timeoutSeconds <= 0)
    Usage();
  for (const std::string& file : options.files) {
    if (!FitsPathSlot(file)) {
      std::fprintf(stderr, "ostrel_nine_bench: path too long for a slot: %s\n", file.c_str());
      std::exit(2);
    }
  }
  if (options.programDir.empty() || options.programDir.back() != '/') options.programDir += '/';
  return options;
}

// Drives the main window once it is up: waits for the views to keep their size, opens the group, turns
// the rate up and, at the last end report, prints the counts and closes the window.
class Driver : public QObject {
 public:
  // The result goes to `result`: 0 all ended in time, 1 not, 2 nothing was measured.
  Driver(const Options& options, int& result)
      : options_(options), result_(result), receiver_([this](Message& message) -> std::intptr_t {
          if (message.number == kMsgAllEnded) Finish(true);
          return 0;
        }) {
    gEnds.expected = static_cast<int>(options.files.size());
    gEnds.notify = receiver_.Handle();
    waiting_.start();
    poll_.setInterval(50);
    connect(&poll_, &QTimer::timeout, this, [this] { WaitForViews(); });
    poll_.start();
    timeout_.setSingleShot(true);
    connect(&timeout_, &QTimer::timeout, this, [this] { Finish(false); });
    result_ = 2;
  }

 private:
  static CPlayerDlg* MainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* window = dynamic_cast<CPlayerDlg*>(widget)) return window;
    return nullptr;
  }

  void WaitForViews() {
    if (waiting_.elapsed() > 20000) {
      std::fputs("ostrel_nine_bench: the main window never showed nine views of a steady size\n", stderr);
      poll_.stop();
      if (!window_) std::_Exit(2);  // nothing to close that would end the run
      window_->close();
      return;
    }
    window_ = MainWindow();
    area_ = window_ && window_->isVisible() ? static_cast<CDlgPanePreview*>(window_->GetVideoArea()) : nullptr;
    if (!area_ || area_->Layout() != kViewCount) return;
    const QSize size = area_->View(kViewCount - 1)->DrawArea()->size();
    // A window manager gives the window the screen a moment after it shows.
    if (size != lastSize_ || size.width() < 16 || size.height() < 16) {
      lastSize_ = size;
      steady_.start();
      return;
    }
    if (steady_.elapsed() < 1000) return;
    poll_.stop();
    Open();
  }

  void Open() {
    const int count = static_cast<int>(options_.files.size());
    auto group = std::make_unique<FileGroupInfo>();
    for (int i = 0; i < count; ++i) {
      std::memcpy(group->paths[i], options_.files[static_cast<std::size_t>(i)].c_str(),
                  options_.files[static_cast<std::size_t>(i)].size());
      group->channels[i] = i;
    }
    group->count = count;
    RecordFileInfo first;
    if (GetRecordFileInfo(options_.files[0], &first)) {
      group->start = first.info.start;
      group->lengthMs = first.info.lengthMs;
      group->recordType = first.info.recordKind;
    }
    for (int v = 0; v < count; ++v) {
      CVideoDrawArea* view = area_->View(v)->DrawArea();
      counters_.push_back(std::make_unique<PaintCounter>(view));
      presentedBefore_[static_cast<std::size_t>(v)] = view->PictureCount();
    }
    auto* bar = static_cast<CDlgPreviewCtrl*>(area_->GetControlBar());

    begin_ = Clock::now();
    SendMessage(window_->Handle(),
                {WM_OPEN_FILE_GROUP, 1, 1, MessagePayloadType<WM_OPEN_FILE_GROUP>(std::move(group))});
    for (int press = 0; press < kHighestRate; ++press) bar->Button(CDlgPreviewCtrl::kFaster)->click();
    if (!CKestraer::Instance()->m_hPlay || CKestraer::Instance()->m_nRate != kHighestRate) {
      std::fprintf(stderr, "ostrel_nine_bench: the group did not open, or plays at rate %d (label %s)\n",
                   CKestraer::Instance()->m_nRate,
                   bar->Label(CDlgPreviewCtrl::kRateLabel)->text().toStdString().c_str());
      result_ = 2;
      window_->close();
      return;
    }
    timeout_.start(options_.timeoutSeconds * 1000);
  }

  void Finish(bool allEnded) {
    if (finished_ || !area_) return;
    finished_ = true;
    timeout_.stop();
    Clock::time_point end = Clock::now();
    if (allEnded) {
      std::lock_guard<std::mutex> hold(gEnds.lock);
      end = gEnds.lastEnd;
    }
    const qreal ratio = area_->devicePixelRatioF();
    auto pixels = [ratio](const QSize& size) {
      return QSize(qRound(size.width() * ratio), qRound(size.height() * ratio));
    };
    long long presented = 0, painted = 0;
    for (std::size_t v = 0; v < counters_.size(); ++v) {
      CVideoDrawArea* view = area_->View(static_cast<int>(v))->DrawArea();
      const int shown = view->PictureCount() - presentedBefore_[v];
      const QSize size = pixels(view->size());
      presented += shown;
      painted += counters_[v]->Painted();
      std::printf("view=%zu presented=%d painted=%d size=%dx%d file=%s\n", v, shown, counters_[v]->Painted(),
                  size.width(), size.height(), options_.files[v].c_str());
    }
    const double seconds = std::chrono::duration<double>(end - begin_).count();
    const QSize size = pixels(area_->View(0)->DrawArea()->size());
    std::printf("presented=%lld painted=%lld seconds=%.3f presented_per_second=%.1f ends=%d size=%dx%d\n", presented,
                painted, seconds, seconds > 0 ? presented / seconds : 0.0, gEnds.ends.load(), size.width(),
                size.height());
    std::fflush(stdout);
    if (!allEnded)
      std::fprintf(stderr, "ostrel_nine_bench: only %d of %d channels ended within %d s\n", gEnds.ends.load(),
                   gEnds.expected, options_.timeoutSeconds);
    result_ = allEnded ? 0 : 1;
    counters_.clear();
    window_->close();
  }

  const Options& options_;
  QTimer poll_, timeout_;
  QElapsedTimer waiting_, steady_;
  QSize lastSize_;
  CPlayerDlg* window_ = nullptr;
  CDlgPanePreview* area_ = nullptr;
  std::vector<std::unique_ptr<PaintCounter>> counters_;
  std::array<int, kViewCount> presentedBefore_{};
  Clock::time_point begin_;
  bool finished_ = false;
  int& result_;
  // Last, so it goes first.
  MessageReceiver receiver_;
};

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  int result = 2;
  RunProgramWithGuest(
      argc, argv,
      [&](int left, char** args) {
        options = ParseOptions(std::vector<std::string>(args, args + left));
        return options.programDir;
      },
      [&]() -> std::unique_ptr<QObject> {
        gSetEndCallBack = Libraries().KESTRA_SetEndCallBack;
        Libraries().KESTRA_SetEndCallBack = &SetEndCallBackCounted;
        return std::make_unique<Driver>(options, result);
      });
  return result;
}
