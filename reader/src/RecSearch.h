// Recorder file names and the recorder's folder layout: recognising file names, listing day folders,
// grouping the files recorded together and finding the first recording of a folder tree that opens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ZuvFile.h"
#include "reader/BrinnApi.h"
#include "reader/RecFormat.h"

namespace reader {

// ---- File and folder names ----------------------------------------------------------------------

// The part after the last '/' (or, when there is none, the last '\').
std::string_view RecBaseName(std::string_view path);
bool IsRecFileName(std::string_view path);
// Start time from the name; day of week and milliseconds keep what the caller set.
bool RecFileTime(std::string_view path, SYSTEMTIME* out);
bool RecFrameRate(std::string_view path, int* out);
// The zero-based channels a file name lists (none or one).
std::vector<int> RecChannels(std::string_view path);
int RecIsAlarmFile(std::string_view path);
// The day search's reading of a folder name, and the folder check's stricter test.
bool ParseDayFolderName(std::string_view name, int* year, int* month, int* day);
bool IsDayFolderName(std::string_view name);

// One listed file.
struct RecFileEntry {
  std::string path;
  SYSTEMTIME start;
  int channel;
};

class CRecSearch {
 public:
  virtual ~CRecSearch() = default;

  // Walks one folder (and its day folders) until a recording opens: 0, else 2 when an encrypted
  // recording refused every password, else 1.
  virtual int CheckFolder(const std::string& folder, const PasswordEntry* list, int count, int checkFlag,
                          TerminalInfo* terminal, IoNameInfo* ioName);
  virtual std::unique_ptr<CRecFile> OpenFile(const std::string& path, int channel, const PasswordEntry* list,
                                             int count, int checkFlag, int* result) = 0;
  virtual bool CheckFileName(std::string_view path) = 0;
  // Recorder files need no preparation before they are opened.
  virtual void PrepareFile(std::string_view /*path*/) {}
  virtual std::vector<int> GetChannels(std::string_view path) = 0;
  virtual int IsAlarmFile(std::string_view path) = 0;
  virtual bool GetFileTime(std::string_view path, SYSTEMTIME* out) = 0;
  virtual bool GetFrameRate(std::string_view path, int* out) = 0;
  virtual bool FillGroupInfo(FileGroupInfo* group);
  virtual void ListFiles(const std::string& folder, std::string_view pattern, std::vector<RecFileEntry>* out);
  // Moves, in list order, every entry that starts at the reference time (exact: to the second; else
  // less than the search's grouping window apart) from the list to the end of the group. Returns how
  // many moved.
  virtual int MatchTime(const SYSTEMTIME& reference, bool exact, std::vector<RecFileEntry>* list,
                        std::vector<RecFileEntry>* group);
};

// Holds no state of any search: every list lives on the caller's stack, so searches of several
// threads run side by side on the one object.
class CFileSearchRxv : public CRecSearch {
 public:
  explicit CFileSearchRxv(const DesKey& fieldKey) : fieldKey_(fieldKey) {}
  // The process-wide object of the plug-in, built with the configured key at first use.
  static CFileSearchRxv& GetInstance();

  std::unique_ptr<CRecFile> OpenFile(const std::string& path, int channel, const PasswordEntry* list, int count,
                                     int checkFlag, int* result) override;
  bool CheckFileName(std::string_view path) override { return IsRecFileName(path); }
  std::vector<int> GetChannels(std::string_view path) override { return RecChannels(path); }
  int IsAlarmFile(std::string_view path) override { return RecIsAlarmFile(path); }
  bool GetFileTime(std::string_view path, SYSTEMTIME* out) override { return RecFileTime(path, out); }
  bool GetFrameRate(std::string_view path, int* out) override { return RecFrameRate(path, out); }

  // The files of one folder, grouped and reported. 1 when the receiver stopped it, else 0.
  int SearchFile(const std::string& folder, void* user, SearchFileCallBack callback);

  // The walks behind the search entry points; folder texts as the caller gave them.
  int SearchDayTree(const char* folder, void* user, SearchDayCallBack callback);
  int SearchFileTree(const char* folder, void* user, SearchFileCallBack callback);
  int SearchEventTree(const char* folder);
  int CheckFolderTree(const char* folder, const PasswordEntry* list, int count, int checkFlag,
                      TerminalInfo* terminal, IoNameInfo* ioName);

 private:
  bool GroupFiles(std::vector<RecFileEntry>& list, void* user, SearchFileCallBack callback);
  int SearchFileIn(const std::string& folder, void* user, SearchFileCallBack callback);
  int CheckFolderIn(const std::string& folder, const PasswordEntry* list, int count, int checkFlag,
                    TerminalInfo* terminal, IoNameInfo* ioName);

  const DesKey fieldKey_;
};

}  // namespace reader
