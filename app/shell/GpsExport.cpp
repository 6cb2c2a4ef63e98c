#include "shell/GpsExport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/FileUtil.h"
#include "compat/CodePage.h"
#include "shell/DlgGpsTip.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

std::atomic<MsgWindow> g_exportWindow{nullptr};

constexpr std::int64_t kMicrosPerSecond = 1000000;
// An information frame: a 16-bit flags word, two spare bytes, then the GPS record.
constexpr int kInfoGpsOffset = 4;
constexpr int kWrongPassword = 2;

long TrackOf(void* user) { return static_cast<long>(reinterpret_cast<std::intptr_t>(user)); }
void* UserOf(long track) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(track)); }

// Opens the extraction, asking for a password as long as the engine wants another one: 0 with the
// handle, or 1 when it cannot be opened or the user gave up.
int OpenSeparation(const FileGroupInfo& record, QWidget* parent, SeparationHandle* separation) {
  CSetting* setting = CSetting::Instance();
  auto open = [&] {
    return Libraries().KESTRA_OpenGPSDataSeparation(ReaderPluginName(), record.paths[0], record.count,
                                                    setting->m_pPasswordList, separation);
  };
  int rc = open();
  while (rc != 0 && rc != 1) {
    // The prompt keeps what was typed as the settings' password, which the next attempt passes.
    if (ProgramSeams().passwordPrompt->AskPassword(parent) != IDOK) return 1;
    rc = open();
    if (rc == kWrongPassword) {
      setting->ClearStoredPassword();
      if (ShowMessageTipById(kTextPasswordRetry, kTipConfirm, parent) != IDOK) return 1;
    }
  }
  return rc;
}

}  // namespace

std::string GpsExportFileName(const std::string& recordingPath, int type) {
  std::size_t cut = recordingPath.rfind('\\');
  if (cut == std::string::npos) cut = recordingPath.rfind('/');
  const std::string name = cut == std::string::npos ? recordingPath : recordingPath.substr(cut + 1);
  return name + (type == kGpsExportKml ? ".kml" : ".txt");
}

void ExportGpsData(const FileGroupInfo* record, QWidget* parent, int type) {
  GpsExportJobs* jobs = GpsExportJobs::Instance();
  if (!record || record->count == 0 || !jobs) return;
  const bool kml = type == kGpsExportKml;
  const std::string path = ProgramSeams().fileChooser->SaveFile(
      nullptr, GpsExportFileName(record->paths[0], type),
      kml ? QStringLiteral("KML File (*.kml)") : QStringLiteral("TXT File (*.txt)"),
      kml ? QStringLiteral("kml") : QStringLiteral("txt"));
  if (path.empty()) return;
  // The track file is emptied as it is opened: were it one of the recordings to be read, under whatever
  // name, the export would destroy it.
  for (int i = 0; i < std::min(record->count, BRINN_GROUP_MAX_FILES); ++i) {
    if (IsSameFile(path.c_str(), std::string(record->paths[i], strnlen(record->paths[i], MAX_PATH)).c_str())) {
      ProgramSeams().messageBox->MessageBox(parent, Text(kTextExportSameAsSource));
      return;
    }
  }

  long track = 0;
  if (Libraries().FENNICK_OpenSave(type, compat::Utf8ToUtf16(path).c_str(), &track) != 0) {
    // A name that cannot be written (a read-only folder, a full disk) is said, never dropped unsaid.
    ShowMessageTipById(kTextExportFailed, kTipNotice, parent);
    return;
  }
  SeparationHandle separation = nullptr;
  if (OpenSeparation(*record, parent, &separation) != 0) {
    // The file made for the track stays on disk, empty.
    Libraries().FENNICK_CloseSave(track);
    return;
  }
  if (CSetting::Instance()->IsSavePassword() == 0) CSetting::Instance()->ClearStoredPassword();

  auto window = std::make_unique<CDlgGpsTip>(parent, GpsExportWindow());
  window->SetPaths(QString::fromUtf8(record->paths[0]), QString::fromStdString(path));
  window->m_hSeparation = separation;
  window->m_hTrack = track;
  window->m_strTrackPath = path;
  CDlgGpsTip* shown = window.get();
  // In the table before the extraction starts: a short recording's end finds its job.
  jobs->Add(std::move(window));
  // Stopping the extraction joins the thread that writes the points; closing the track file ends it whole.
  FinishFileAtExit(shown, [stop = Libraries().KESTRA_StopSeparation, close = Libraries().FENNICK_CloseSave,
                           separation, track] {
    stop(separation);
    close(track);
  });
  Libraries().KESTRA_SetGPSDataMsgCallBack(separation, UserOf(track), GpsExportEndCallBack);
  Libraries().KESTRA_SetGPSDataFrameCallBack(separation, UserOf(track), GpsExportFrameCallBack);
  Libraries().KESTRA_StartSeparation(separation);
  shown->ShowCentred();
}

void CALLBACK GpsExportFrameCallBack(int type, const std::uint8_t* data, int length, std::int64_t timeUs,
                                     void* user) {
  if (type != BRINN_FRAME_INFO || !data || length < kInfoGpsOffset + static_cast<int>(sizeof(_tagBRINNGPSInfo_S)))
    return;
  std::uint16_t flags = 0;
  std::memcpy(&flags, data, sizeof(flags));
  if (!(flags & INFO_FRAME_HAS_GPS)) return;
  _tagBRINNGPSInfo_S point;
  std::memcpy(&point, data + kInfoGpsOffset, sizeof(point));
  Libraries().FENNICK_InputGPSData(TrackOf(user), &point, timeUs / kMicrosPerSecond);
}

void CALLBACK GpsExportEndCallBack(int, int, void* user) {
  PostMessage(GpsExportWindow(), {WM_SEPARATE_DONE, 0, TrackOf(user), {}});
}

void SetGpsExportWindow(MsgWindow window) { g_exportWindow.store(window); }
MsgWindow GpsExportWindow() { return g_exportWindow.load(); }

GpsExportJobs::GpsExportJobs() = default;

GpsExportJobs::~GpsExportJobs() { CloseAll(); }

void GpsExportJobs::Add(std::unique_ptr<CDlgGpsTip> window) {
  const long track = window->m_hTrack;
  jobs_[track] = Job{std::move(window), true};
}

CDlgGpsTip* GpsExportJobs::Find(long track) const {
  const auto it = jobs_.find(track);
  return it == jobs_.end() ? nullptr : it->second.window.get();
}

bool GpsExportJobs::IsTrackOpen(long track) const {
  const auto it = jobs_.find(track);
  return it != jobs_.end() && it->second.trackOpen;
}

void GpsExportJobs::OnExtractionEnded(long track) {
  const auto it = jobs_.find(track);
  if (it == jobs_.end() || !it->second.trackOpen) return;
  Job& job = it->second;
  // Joins the thread that has read to the end: nothing writes to the file after this.
  Libraries().KESTRA_StopSeparation(job.window->m_hSeparation);
  // A track file that missed a write (a full disk) ends in the middle of a point: it goes rather than
  // pass for the recording's whole track, and the window says the export failed.
  if (!CloseTrack(job)) {
    job.window->m_bFailed = 1;
    std::remove(job.window->m_strTrackPath.c_str());
  }
  PostMessage(job.window->Handle(), {WM_SEPARATE_DONE, 0, 0, {}});
}

std::intptr_t GpsExportJobs::OnClosed(long track) { return EndJob(track, false), 0; }

std::intptr_t GpsExportJobs::OnCancelled(long track) { return EndJob(track, true), 1; }

void GpsExportJobs::EndJob(long track, bool stop) {
  const auto it = jobs_.find(track);
  if (it == jobs_.end()) return;
  End(it->second, stop);
  jobs_.erase(it);
}

void GpsExportJobs::CloseAll() {
  // One at a time, so a job is out of the table before its window goes.
  while (!jobs_.empty()) {
    Job job = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    End(job, true);
  }
}

void GpsExportJobs::End(Job& job, bool stop) {
  if (stop) Libraries().KESTRA_StopSeparation(job.window->m_hSeparation);
  Libraries().KESTRA_CloseSeparation(job.window->m_hSeparation);
  CloseTrack(job);
  job.window.reset();
}

bool GpsExportJobs::CloseTrack(Job& job) {
  if (!job.trackOpen) return true;
  job.trackOpen = false;
  ForgetFileAtExit(job.window.get());
  return Libraries().FENNICK_CloseSave(job.window->m_hTrack) == 0;
}
