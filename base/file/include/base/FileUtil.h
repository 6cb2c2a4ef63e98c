// Paths, files and folders: existence tests, folder trees, whole files, sizes and times, extensions,
// file-name repair and folder listings. Texts are UTF-8 (the W forms take UTF-16); '\' and '/' both
// separate path components. Failures are results, never exceptions; nothing here writes a log.
// Folder walks never follow symbolic links to folders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "compat/Platform.h"
#include "compat/SystemTime.h"

// --- Tests and creation ---

// 1 when the path names an existing file or folder (*isFolder set when asked for), else 0.
int PathExists(const char* path, int* isFolder);
bool FileExists(const char* path);  // exists and is not a folder
// Both names lead to one existing file (links followed, any spelling of the folders).
bool IsSameFile(const char* a, const char* b);
bool IsFolder(const char* path);
// Creates a folder with its missing parents. The result says whether the path existed before the
// call, not whether the creation worked. A path without any separator is not created.
bool CreateDirectoryTreeA(const char* path);
bool CreateDirectoryTree(const char16_t* path);
// Makes the folder (with parents) and probes it with a file "~tm_p~". When that fails, the folder
// becomes <user data folder>/<fallbackName>/ ($XDG_DATA_HOME/ostrel, else ~/.local/share/ostrel)
// and the result is that of creating it.
bool EnsureWritableFolder(const char* fallbackName, std::string* folder);
// The user data folder: $XDG_DATA_HOME/ostrel/, else ~/.local/share/ostrel/ (not created). False when
// neither variable holds an absolute path.
bool GetUserDataFolder(std::string* folder);
// Whether the file can be opened for writing (created when missing; content kept).
bool TestCreateFile(const char* path);
// Creates or replaces the file with the given length.
bool CreateFileOfSize(const char* path, std::int64_t size);

// --- Folder trees ---

// Deletes the entries not starting with a dot, then the folder itself. Links are removed, never
// followed. Always true; a folder that cannot be listed is left alone.
bool DeleteFolderTree(const char* folder);
// Copies files (overwriting) and sub-folders of source into target, created with parents. Links to
// folders are skipped, and so is the target itself when it lies inside the source. False only when
// the source cannot be listed.
bool CopyFolderTree(const char* target, const char* source);

// --- Files ---

// Opens a regular file for reading, close-on-exec; -1 for anything else. The open never waits: a FIFO in
// the file's place is refused at once instead of holding the caller until something writes to it.
int OpenRegularFile(const char* path);
// At most `limit` bytes from the start of a regular file; false when it cannot be opened or read.
bool ReadFileHead(const char* path, std::size_t limit, std::string* data);
// Opens a regular file for writing, made with `mode` when missing, and empties it; close-on-exec. -1,
// with the file left as it is, for anything else (a FIFO is refused at once, never waited on) and for a
// file another writer holds: the descriptor holds an exclusive lock on the file until it is closed, so
// two writers never mix their bytes in one file. A writer that fails removes the file before it closes.
int OpenFileForRewrite(const char* path, int mode);
// Reads a regular file into a block from new[] that the caller releases with delete[]. False when
// the file cannot be opened, is larger than an int holds, or is not read whole.
bool ReadWholeFile(const char* path, void** data, int* size);
// Creates or empties a regular file through OpenFileForRewrite (so never waits on a FIFO, nor writes
// into a file another writer holds) and writes the bytes. False when not all of them were written: the
// cut file is then removed.
bool WriteWholeFile(const char* path, const void* data, int size);
// Copies a regular file (anything else is refused at once, a FIFO included). The copy is written beside
// the destination under a temporary name and put in place in one step, so a failed copy (a full disk)
// leaves the destination as it was; failIfExists refuses an existing destination. The copy keeps the
// source's permission bits.
bool CopyFileWhole(const char* source, const char* destination, bool failIfExists);
// Size in bytes; 0 when the file cannot be read.
std::int64_t FileSizeOfA(const char* path);
std::int64_t FileSizeOfW(const char16_t* path);
// Last write time as local time.
bool GetFileLastWriteTime(const char* path, SYSTEMTIME* out);
// The extension is the text after the last dot of the file name (never of a folder name).
bool CheckFileExtA(const char* path, const char* ext);  // ASCII case ignored
bool CheckFileExtW(const char16_t* path, const char16_t* ext);
bool CheckFileExt(const char* path, const char* ext);
// Copies the extension, at most outSize - 1 bytes (W: characters) and a terminator.
bool GetFileExtA(const char* path, char* out, int outSize);
bool GetFileExtW(const char16_t* path, char16_t* out, int outSize);
bool GetFileExt(const char* path, char* out, int outSize);
// Reduces runs of separators to their first one, then from the third character on replaces the
// characters a Windows file name cannot hold (" * : < > ? |) by ' + ; ( ) ! -. 1 when nothing
// changed, 0 when the path was changed.
int FixFileNameA(char* path);
int FixFileNameW(char16_t* path);

// --- Folder listings ---

struct FolderFileItem {
  std::string path;       // folder + file name
  std::int64_t size = 0;  // bytes; 0 when not measured
  WORD date = 0;          // DOS date and time of the last write, local time
  WORD time = 0;
};

// Rules of a pruning scan. Only regular files count (no links, no folders).
struct FolderPruneRules {
  std::function<bool(std::string_view name)> accept;  // empty: every regular file
  std::uint32_t scanBudgetMs = 1000;                  // 0: no budget
  std::uint32_t deleteBudgetMs = 3000;                // 0: no budget
};

// Lists the regular files of the folder, oldest first (equal stamps in listing order). Sizes are
// measured while the scan has run less than the budget; then *timedOut is set and the rest have
// size 0. *total is the sum of the measured sizes.
void ScanFolderFiles(const char* folder, std::vector<FolderFileItem>* list, std::int64_t* total, int* timedOut);
void ScanFolderFiles(const std::string& folder, const FolderPruneRules& rules, std::vector<FolderFileItem>* list,
                     std::int64_t* total, bool* timedOut);
// Deletes the oldest files until the folder holds less than limitBytes. After a timed-out scan the
// total is not trusted and every file is a candidate. A file that a writer holds (shared flock) or
// that cannot be deleted is passed over.
void PruneFolder(const std::string& folder, std::int64_t limitBytes, const FolderPruneRules& rules);
void CleanFolderBySizeEx(const char* folder, int limitMiB, int noTimeLimit);
void CleanFolderBySize(const char* folder, int limitMiB);
// Deletes a file unless another holder keeps a flock on it. True when deleted.
bool DeleteUnlockedFile(const std::string& path);

// Unbudgeted listing; sizes measured and added to *total (not cleared) when measureSizes is set.
// -1 when the folder cannot be listed, else 1.
int ScanFolderFilesSorted(const char* folder, std::vector<FolderFileItem>* list, std::int64_t* total,
                          bool measureSizes);
int ScanFolderFilesWithSize(const char* folder, std::vector<FolderFileItem>* list, std::int64_t* total);
int ScanFolderFilesNoSize(const char* folder, std::vector<FolderFileItem>* list);

// One found file.
struct FindFileRecord {
  std::string name;  // the file name, or its full path when asked for
  bool isFolder = false;
  std::int64_t size = 0;
  compat::FileTime lastWrite = 0;  // UTC
};
struct FindFileRecordW {
  std::u16string name;
  bool isFolder = false;
  std::int64_t size = 0;
  compat::FileTime lastWrite = 0;
};

// Files (regular, also through a link) matching a path whose components may hold '*' and '?'. A
// wildcard in a folder component is expanded ("." and ".." are never taken). Only the caller's text
// is a pattern: names read from disk are taken as they are, whatever they hold. 0 when the pattern
// ends with a separator, else 1.
int FindFilesByPatternA(const char* pattern, std::vector<FindFileRecord>* list, int fullPath);
int FindFilesByPatternW(const char16_t* pattern, std::vector<FindFileRecordW>* list, int fullPath);
// Files whose names match filePattern in the folder and every sub-folder (links to folders not
// entered). The folder text may hold wildcards; a wildcard component also has the files of the
// folder above it searched. Returns 1.
int FindFilesRecursiveA(const char* folder, const char* filePattern, std::vector<FindFileRecord>* list, int fullPath);
int FindFilesRecursiveW(const char16_t* folder, const char16_t* filePattern, std::vector<FindFileRecordW>* list,
                        int fullPath);
