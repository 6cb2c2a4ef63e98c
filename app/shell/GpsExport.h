// The export of a recording's GPS track into a KML or NMEA text file. ExportGpsData opens the track
// file and the engine's extraction and starts a job with its own window; the extraction thread feeds
// the points through GpsExportFrameCallBack and reports its end to the main window, which closes the
// track file. GpsExportJobs, the table of running jobs, belongs to the UI thread alone: the extraction
// thread knows its job only by the track-file handle it was given.
#pragma once

#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kestra/Kestra.h"
#include "shell/MessageQueue.h"
#include "ui/StaticObject.h"

class CDlgGpsTip;

// The types of track file.
inline constexpr int kGpsExportKml = 2;
inline constexpr int kGpsExportText = 4;

// The name proposed for the track file: the recording's file name (after its last backslash, else its
// last slash) with ".kml" or ".txt" added.
std::string GpsExportFileName(const std::string& recordingPath, int type);

// Exports the GPS track of the record's first recording: asks for the track file, opens the recording
// (with the password prompt as long as it wants one) and starts a job whose window has `parent` as its
// parent. Nothing without a record or a file in it; the record stays the caller's.
void ExportGpsData(const FileGroupInfo* record, QWidget* parent, int type);

// On the extraction thread; the user value is the track-file handle.
void CALLBACK GpsExportFrameCallBack(int type, const std::uint8_t* data, int length, std::int64_t timeUs,
                                     void* user);
void CALLBACK GpsExportEndCallBack(int code, int value, void* user);

// The window the extraction's ends and the job windows' closes go to: the main window.
void SetGpsExportWindow(MsgWindow window);
MsgWindow GpsExportWindow();

class GpsExportJobs : public CStaticObject<GpsExportJobs> {
 public:
  GpsExportJobs();
  // Ends what is still running.
  ~GpsExportJobs();
  GpsExportJobs(const GpsExportJobs&) = delete;
  GpsExportJobs& operator=(const GpsExportJobs&) = delete;

  // Enters a job under its window's track-file handle; its track file is open.
  void Add(std::unique_ptr<CDlgGpsTip> window);
  CDlgGpsTip* Find(long track) const;
  bool IsTrackOpen(long track) const;
  std::size_t Count() const { return jobs_.size(); }

  // WM_SEPARATE_DONE from the extraction thread: for a job whose track file is still open, the
  // finished thread is joined, the file closed and the job's window told. Anything else is ignored.
  void OnExtractionEnded(long track);
  // WM_SEPARATE_CLOSED: the finished job's extraction is closed and its window goes. 0.
  std::intptr_t OnClosed(long track);
  // WM_SEPARATE_CANCELLED: the running job is stopped, its extraction and track file closed and its
  // window goes. 1.
  std::intptr_t OnCancelled(long track);
  // The main window goes: every job is stopped and closed, a KML file with its closing part.
  void CloseAll();

 private:
  struct Job {
    std::unique_ptr<CDlgGpsTip> window;
    bool trackOpen = true;
  };
  using Jobs = std::map<long, Job>;
  // The job of the handle, if any, ended and out of the table.
  void EndJob(long track, bool stop);
  // Stops (when asked) and closes the extraction, then closes the track file if still open; the
  // extraction thread has ended by then, so nothing writes to the file any more.
  static void End(Job& job, bool stop);
  // False when the track file did not take everything written to it.
  static bool CloseTrack(Job& job);

  Jobs jobs_;
};
