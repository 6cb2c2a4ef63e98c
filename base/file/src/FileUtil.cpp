/*
 * Carries out path, file and folder work directly on POSIX descriptors and reports trouble through
 * return values. A folder walk opens the folder, takes a snapshot of its names with ListNames,
 * then examines entries relative to that descriptor, so the entries can be changed during the
 * walk. Writers and the pruning code meet through flock: OpenFileForRewrite holds an exclusive
 * lock, and DeleteUnlockedFile passes over a file whose lock it cannot get. Pattern searches carry
 * text read from disk apart from the caller's pattern, down through their recursion. Most UTF-16
 * forms convert to UTF-8 and call the byte form. No state is kept between calls.
 */
#include "base/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "compat/CodePage.h"
#include "compat/Format.h"
#include "compat/Path.h"
#include "compat/Sync.h"

namespace {

// Owns one descriptor and closes it when the scope ends; a negative value is ignored. Copying is
// deleted because two owners would close the same number twice, and by then it may belong to
// another open file. Where the result of close matters, as in WriteWholeFile and CopyFileWhole,
// the output is closed by hand instead.
struct FdCloser {
  int fd;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
};

// A null text becomes an empty string, so callers that treat null differently must test for it
// first.
std::string U8(const char16_t* text) {
  return text ? compat::FromUtf16(std::u16string_view(text, compat::U16Len(text))) : std::string();
}

// The names of a folder (without "." and ".."), read in one go so that no listing stays open while
// the caller works on the entries.
bool ListNames(int dirFd, std::vector<std::string>* names) {
  // closedir closes the descriptor that fdopendir took over, and the caller still needs dirFd for
  // its fstatat and openat calls, hence the duplicate. Both share one read position: after a
  // listing dirFd stands at the end, so list only once per opened descriptor.
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return false;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  ::closedir(dir);
  return true;
}

// Only '/' is stripped, so callers normalize separators first. The root "/" stays as it is, while
// "a//" becomes "a".
std::string StripTrailingSeps(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Packs local time into the two 16-bit DOS stamps: 2024-03-15 10:30:20 gives date (44 << 9) | (3
// << 5) | 15 = 22639 and time (10 << 11) | (30 << 5) | 10 = 21450. Seconds are halved, so the
// resolution is two seconds. When the time cannot be converted both stay 0, which sorts before
// every real date.
void ToDosDateTime(const struct timespec& mtime, WORD* date, WORD* time) {
  SYSTEMTIME utc{}, local{};
  *date = *time = 0;
  if (!compat::FileTimeToSystemTime(compat::TimespecToFileTime(mtime), &utc) || !compat::UtcToLocal(utc, &local))
    return;
  // The year has seven bits, 0 to 127 counted from 1980.
  if (local.wYear < 1980 || local.wYear > 2107) return;  // outside what DOS stamps hold
  *date = WORD(((local.wYear - 1980) << 9) | (local.wMonth << 5) | local.wDay);
  *time = WORD((local.wHour << 11) | (local.wMinute << 5) | (local.wSecond / 2));
}

// Files written within the same two-second step compare as equal. Both listing functions keep such
// files in listing order, one through stable_sort, the other through upper_bound.
bool OlderStamp(const FolderFileItem& a, const FolderFileItem& b) {
  return a.date != b.date ? a.date < b.date : a.time < b.time;
}

// Position of the extension's dot in the last component, or npos.
template <class C>
std::size_t ExtDot(std::basic_string_view<C> path) {
  // For "dir/x.tar.gz" this finds the dot at 9, after the separator at 3, so the extension is
  // "gz". For "a.b/c" the dot at 1 lies before the separator at 3 and belongs to a folder, so the
  // result is npos. A name such as ".profile" counts as all extension.
  const std::size_t dot = path.find_last_of(C('.'));
  if (dot == path.npos) return dot;
  // Both separators are searched because callers pass the path unnormalized. The temporary string
  // lives to the end of the full expression, which keeps the view over it valid during the search.
  const std::size_t sep = path.find_last_of(std::basic_string_view<C>(std::basic_string<C>{C('/'), C('\\')}));
  return (sep != path.npos && sep > dot) ? path.npos : dot;
}

// Works in place in two passes, which is possible because the text never grows. "C:\\a//b?.txt",
// read as raw characters, first shrinks to "C:\a/b?.txt", then '?' becomes '!', and the result is
// 0. A null path counts as unchanged.
template <class C>
int FixFileName(C* path) {
  if (!path) return 1;
  auto isSep = [](C c) { return c == C('/') || c == C('\\'); };
  bool changed = false;
  std::size_t w = 0;
  for (std::size_t r = 0; path[r]; ++r) {
    // The comparison is with the last character kept, not the last one read, so a run of any
    // length and any mix of '\' and '/' leaves just its first separator.
    if (isSep(path[r]) && w > 0 && isSep(path[w - 1])) {
      changed = true;
      continue;
    }
    path[w++] = path[r];
  }
  path[w] = C(0);
  // From the third character on, so that a drive letter and its colon stay.
  for (std::size_t i = 2; i < w; ++i) {
    C to = 0;
    switch (path[i]) {
      case C('"'): to = C('\''); break;
      case C('*'): to = C('+'); break;
      case C(':'): to = C(';'); break;
      case C('<'): to = C('('); break;
      case C('>'): to = C(')'); break;
      case C('?'): to = C('!'); break;
      case C('|'): to = C('-'); break;
      default: break;
    }
    if (to) {
      path[i] = to;
      changed = true;
    }
  }
  return changed ? 0 : 1;
}

// Everything left to read from `in`, written to `out`.
bool CopyDescriptor(int in, int out) {
  // Copies from the current position of `in` until read reports the end. On failure `out` may
  // already hold part of the data; CopyFileWhole deals with that by writing to a temporary file.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered, for example when the disk is nearly full, so the
    // rest is offered again. A result of 0 counts as failure, since repeating it could loop
    // forever.
    for (ssize_t done = 0; done < n;) {
      const ssize_t m = ::write(out, buf + done, std::size_t(n - done));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      done += m;
    }
  }
}

// Follows a link in `name`, so the copy holds the content and not the link. A new file gets mode
// 0666 less the umask, unlike CopyFileWhole, which carries over the source's permission bits.
bool CopyFileContents(int srcDir, const std::string& name, const std::string& target) {
  const int in = ::openat(srcDir, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  FdCloser inCloser(in);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  FdCloser outCloser(out);
  return CopyDescriptor(in, out);
}

// Goes depth first, because a folder can be removed only when empty. Dot entries are skipped, so
// they keep their parents alive too: with "t/sub/.keep" the removal of "sub" fails, and then that
// of "t". Single failures are ignored and the walk goes on. One descriptor stays open per level of
// depth.
void DeleteEntriesAt(int dirFd) {
  std::vector<std::string> names;
  if (!ListNames(dirFd, &names)) return;
  for (const std::string& name : names) {
    if (name[0] == '.') continue;
    struct stat st{};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers the moment between the stat above and this open: if a link has taken the
      // folder's place by then, the open fails and the link's target is not emptied.
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        DeleteEntriesAt(sub);
        ::close(sub);
      }
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

// skipDev and skipIno identify the top target folder and pass unchanged through the recursion. An
// entry that cannot be examined or opened is skipped without stopping the rest.
void CopyEntriesAt(int srcDir, const std::string& target, dev_t skipDev, ino_t skipIno) {
  std::vector<std::string> names;
  if (!ListNames(srcDir, &names)) return;
  for (const std::string& name : names) {
    struct stat st{};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string to = compat::JoinPath(target, name);
    if (S_ISDIR(st.st_mode)) {
      // When "/a" is copied to "/a/b", "b" already exists by the time "/a" is listed. Without this
      // test the walk would enter its own output and nest copies ever deeper. Device and inode are
      // compared because the two paths may be spelled differently.
      if (st.st_dev == skipDev && st.st_ino == skipIno) continue;  // the copy itself
      const int sub = ::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      ::mkdir(to.c_str(), 0777);
      // The result of mkdir is not looked at: it fails for a folder that already exists, and the
      // copy then merges into it.
      CopyEntriesAt(sub, to, skipDev, skipIno);
      ::close(sub);
    } else if (S_ISREG(st.st_mode) ||
               (S_ISLNK(st.st_mode) && ::fstatat(srcDir, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))) {
      // Reached for regular files and for links whose second stat, which follows them, ends at a
      // regular file. Dangling links, links to folders, devices and FIFOs are left out.
      CopyFileContents(srcDir, name, to);
    }
  }
}

void AddFound(const std::string& folder, const std::string& name, const struct stat& st, int fullPath,
              std::vector<FindFileRecord>* list) {
  FindFileRecord r;
  // The texts are simply joined, so `folder` must be empty or end with a separator.
  r.name = fullPath ? folder + name : name;
  r.isFolder = false;
  r.size = st.st_size;
  r.lastWrite = compat::TimespecToFileTime(st.st_mtim);
  list->push_back(std::move(r));
}

// The regular files (also through a link) of a folder whose names match the pattern.
void FindFilesIn(const std::string& folder, const std::string& namePattern, int fullPath,
                 std::vector<FindFileRecord>* list) {
  // An empty folder text means the current directory; it stays empty in the results, so full paths
  // come out relative, without a "./" in front.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FdCloser closer(fd);
  std::vector<std::string> names;
  if (!ListNames(fd, &names)) return;
  for (const std::string& name : names) {
    // The name is matched before the stat, so a name that does not match costs no system call.
    if (!compat::WildcardMatch(namePattern, name)) continue;
    struct stat st{};
    // A link counts as what it points to; a dangling link is no file.
    if (::fstatat(fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    AddFound(folder, name, st, fullPath, list);
  }
}

// The names in a folder that match one pattern component; with foldersOnly, real folders only (a
// link to a folder is never entered, so loops cannot form).
std::vector<std::string> MatchingEntries(const std::string& folder, const std::string& component, bool foldersOnly) {
  // Without foldersOnly, plain files may be returned as well. That does no harm in FindByPattern:
  // opening one as a folder fails further down, and that branch ends with no results.
  std::vector<std::string> names, matches;
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return matches;
  FdCloser closer(fd);
  if (!ListNames(fd, &names)) return matches;
  for (const std::string& name : names) {
    struct stat st{};
    if (compat::WildcardMatch(component, name) &&
        (!foldersOnly || (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))))
      matches.push_back(name);
  }
  return matches;
}

// A search path is kept in two parts: `found`, read from disk and never a pattern (Linux names may
// hold '*' and '?'), and `pattern`, the caller's text that is still to be expanded.
struct PatternCut {
  std::string folder;     // of the pattern, up to and including the separator before the wildcard component
  std::string component;  // the first component with a wildcard; empty when there is none
  std::string rest;       // after that component's separator
  bool hasRest = false;
};

PatternCut CutAtFirstWildcard(const std::string& pattern) {
  PatternCut cut;
  const std::size_t wild = pattern.find_first_of("*?");
  if (wild == std::string::npos) return cut;
  std::string head = pattern;
  if (const std::size_t sep = pattern.find('/', wild); sep != std::string::npos) {
    cut.rest = pattern.substr(sep + 1);
    cut.hasRest = true;
    head.resize(sep);
  }
  cut.folder = compat::DirName(head);
  cut.component = compat::BaseName(head);
  return cut;
}

int FindByPattern(const std::string& found, const std::string& pattern, std::vector<FindFileRecord>* list,
                  int fullPath) {
  const PatternCut cut = CutAtFirstWildcard(pattern);
  if (cut.hasRest) {
    // A wildcard in a folder component: go on in every matching entry.
    const std::string folder = found + cut.folder;
    for (const std::string& name : MatchingEntries(folder, cut.component, false))
      FindByPattern(folder + name + "/", cut.rest, list, fullPath);
    return 1;
  }
  // No folder wildcard is left here, so the folder part of the pattern is used literally and only
  // the last component is matched.
  const std::string namePattern = compat::BaseName(pattern);
  if (namePattern.empty()) return 0;
  FindFilesIn(found + compat::DirName(pattern), namePattern, fullPath, list);
  return 1;
}

void FindRecursive(const std::string& found, const std::string& pattern, const std::string& filePattern,
                   std::vector<FindFileRecord>* list, int fullPath) {
  PatternCut cut = CutAtFirstWildcard(pattern);
  if (cut.component.empty()) {
    // No wildcard left: this folder and every sub-folder.
    cut.folder = compat::WithTrailingSep(pattern);
    // hasRest is false in this case, so the calls below receive an empty pattern and come back to
    // this branch, which is how the whole tree gets walked.
    cut.component = "*";
  }
  const std::string folder = found + cut.folder;
  FindFilesIn(folder, filePattern, fullPath, list);
  for (const std::string& name : MatchingEntries(folder, cut.component, true))
    FindRecursive(folder + name + "/", cut.hasRest ? cut.rest : std::string(), filePattern, list, fullPath);
}

// Appends, so records already in the caller's list stay.
void ConvertRecords(std::vector<FindFileRecord>&& from, std::vector<FindFileRecordW>* to) {
  for (FindFileRecord& r : from)
    to->push_back(FindFileRecordW{compat::ToUtf16(r.name), r.isFolder, r.size, r.lastWrite});
}

}  // namespace

// --- Tests and creation ---

int PathExists(const char* path, int* isFolder) {
  // stat follows links, so a dangling link counts as missing. *isFolder is written only when the
  // result is 1.
  struct stat st{};
  if (!path || ::stat(path, &st) != 0) return 0;
  if (isFolder) *isFolder = S_ISDIR(st.st_mode) ? 1 : 0;
  return 1;
}

// Anything but a folder counts, devices and FIFOs included.
bool FileExists(const char* path) {
  int folder = 0;
  return PathExists(path, &folder) && !folder;
}

// Device and inode together identify a file, so two hard links are the same file as well. A
// missing file gives false even when both texts are equal.
bool IsSameFile(const char* a, const char* b) {
  struct stat sa{}, sb{};
  return a && b && ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsFolder(const char* path) {
  int folder = 0;
  return PathExists(path, &folder) && folder;
}

// Makes the parents first by calling itself. For "a/b/c" with only "a" present, it descends to
// "a", which exists, then makes "a/b" and "a/b/c" on the way back, and returns false because the
// path was new. A caller that must know whether the folder is there now has to test afterwards, as
// CopyFolderTree does.
bool CreateDirectoryTreeA(const char* path) {
  if (!path) return false;
  const std::string p = StripTrailingSeps(compat::NormalizeSeparators(path));
  if (p.empty()) return false;
  if (PathExists(p.c_str(), nullptr)) return true;
  const std::size_t sep = p.find_last_of('/');
  // This also ends the recursion for relative paths: "x/y" can be made only when "x" already
  // exists.
  if (sep == std::string::npos) return false;
  // A separator at 0 means the parent is the root, which needs no creating.
  if (sep > 0) CreateDirectoryTreeA(p.substr(0, sep).c_str());
  ::mkdir(p.c_str(), 0777);
  return false;
}

bool CreateDirectoryTree(const char16_t* path) { return path && CreateDirectoryTreeA(U8(path).c_str()); }

bool EnsureWritableFolder(const char* fallbackName, std::string* folder) {
  if (!folder) return false;
  if (!folder->empty()) {
    CreateDirectoryTreeA(folder->c_str());
    // The probe name is appended as is, so a folder passed in must end with a separator: "data/"
    // is probed as "data/~tm_p~".
    const std::string probe = *folder + "~tm_p~";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // Once the probe could be opened, its removal decides the result and *folder stays
      // unchanged. The fallback below is reached only for an empty folder text or a probe that
      // could not be opened.
      return ::unlink(probe.c_str()) == 0;
    }
  }
  std::string base;
  if (!GetUserDataFolder(&base)) return false;
  *folder = compat::WithTrailingSep(compat::JoinPath(base, fallbackName ? fallbackName : ""));
  // False can mean that the fallback folder was made just now; *folder already holds its path in
  // either case.
  return CreateDirectoryTreeA(folder->c_str());
}

// A relative XDG_DATA_HOME is ignored and HOME is tried next. When neither serves, *folder is left
// as it was.
bool GetUserDataFolder(std::string* folder) {
  if (!folder) return false;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data && data[0] == '/') {
    *folder = compat::WithTrailingSep(compat::JoinPath(data, "ostrel"));
  } else if (home && home[0] == '/') {
    *folder = compat::WithTrailingSep(compat::JoinPath(home, ".local/share/ostrel"));
  } else {
    return false;
  }
  return true;
}

bool TestCreateFile(const char* path) {
  if (!path) return false;
  // There is no O_TRUNC here, which is what keeps existing content. A file created by the test
  // stays behind.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool CreateFileOfSize(const char* path, std::int64_t size) {
  if (!path || size < 0) return false;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  FdCloser closer(fd);
  // The file was emptied on opening, so the whole length reads as zero bytes and nothing of the
  // old content remains.
  return ::ftruncate(fd, off_t(size)) == 0;
}

// --- Folder trees ---

bool DeleteFolderTree(const char* folder) {
  if (!folder) return true;
  // The trailing separator has to go before the open: for "link/" the system would resolve the
  // link in spite of O_NOFOLLOW.
  const std::string path = StripTrailingSeps(compat::NormalizeSeparators(folder));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  DeleteEntriesAt(fd);
  ::close(fd);
  ::rmdir(path.c_str());
  return true;
}

bool CopyFolderTree(const char* target, const char* source) {
  if (!target || !source) return false;
  const std::string from = StripTrailingSeps(compat::NormalizeSeparators(source));
  const std::string to = StripTrailingSeps(compat::NormalizeSeparators(target));
  // The source is opened before the target is created, so an unreadable source leaves no new
  // folder behind.
  const int src = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (src < 0) return false;
  FdCloser closer(src);
  CreateDirectoryTreeA(to.c_str());
  struct stat st{};
  // CreateDirectoryTreeA does not tell whether the creation worked, so the target is examined
  // here. The same stat supplies the identity that CopyEntriesAt skips.
  if (::stat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  CopyEntriesAt(src, to, st.st_dev, st.st_ino);
  return true;
}

// --- Files ---

int OpenRegularFile(const char* path) {
  if (!path) return -1;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. The type is then checked on the
  // descriptor, not on the path, so the file checked is the file returned.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadFileHead(const char* path, std::size_t limit, std::string* data) {
  if (!data) return false;
  const int fd = OpenRegularFile(path);
  if (fd < 0) return false;
  FdCloser closer(fd);
  // The full `limit` is allocated up front and trimmed at the end, so a huge limit costs memory
  // even for a tiny file. With limit 16 and a 5-byte file, the reads give 5 and then 0, and the
  // result is cut to 5.
  data->assign(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, data->data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return data->clear(), false;
    if (n == 0) break;
    got += std::size_t(n);
  }
  data->resize(got);
  return true;
}

int OpenFileForRewrite(const char* path, int mode) {
  if (!path) return -1;
  // O_TRUNC is left out because it would empty the file before its type and lock are checked;
  // ftruncate does that as the last step below. O_NONBLOCK makes a FIFO without a reader fail at
  // once.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // The lock is taken before the name is looked up again. If this call opened the file just before
  // a failing writer removed it, the lock succeeds on a file without that name; the comparison
  // notices this, and -1 is returned instead of a descriptor whose data nobody could find.
  struct stat held{}, named{};
  // The name must still lead to the locked file: one that a failed writer removed is no one's file.
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::stat(path, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
      ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadWholeFile(const char* path, void** data, int* size) {
  // *data and *size are set only after a complete read, so on failure the caller has nothing to
  // release.
  if (!path || !data || !size) return false;
  const int fd = OpenRegularFile(path);
  if (fd < 0) return false;
  FdCloser closer(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size > INT_MAX) return false;
  const std::size_t want = std::size_t(st.st_size);
  // An empty file still gets a one-byte block, so success always hands back a pointer to release,
  // with *size 0.
  std::unique_ptr<char[]> block(new (std::nothrow) char[want ? want : 1]);
  if (!block) return false;
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, block.get() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before `want` bytes means that the file shrank after its size was taken.
    // Bytes added after that moment are not read.
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  *data = block.release();
  *size = int(want);
  return true;
}

bool WriteWholeFile(const char* name, const void* data, int size) {
  // Null data is accepted when size is 0, which makes an empty file.
  if (!name || size < 0 || (size > 0 && !data)) return false;
  // Through a link the file written is the link's target, and so is the cut one removed below.
  const std::string target = compat::ResolveLinks(name);
  const char* path = target.c_str();
  const int fd = OpenFileForRewrite(path, 0666);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  bool ok = true;
  while (done < std::size_t(size)) {
    const ssize_t n = ::write(fd, p + done, std::size_t(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += std::size_t(n);
  }
  // A cut file would pass for the whole one. It goes while the lock still keeps other writers out.
  if (!ok) ::unlink(path);
  // close stands first in the condition so that it runs in either case. It can report a write
  // error that the system had put off, and such a file counts as cut too.
  if (::close(fd) != 0 && ok) {
    ::unlink(path);
    ok = false;
  }
  return ok;
}

bool CopyFileWhole(const char* source, const char* destination, bool failIfExists) {
  if (!source || !destination || !*destination) return false;
  const int in = OpenRegularFile(source);
  if (in < 0) return false;
  FdCloser inCloser(in);
  struct stat st{};
  if (::fstat(in, &st) != 0) return false;
  // A destination that is a link is copied onto the file it leads to, beside that file.
  const std::string target = compat::ResolveLinks(destination);
  // Only a file is replaced: a FIFO, a device or a socket in its place stays what it is.
  struct stat existing{};
  if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) return false;
  // The temporary file lies in the destination's own folder because neither rename nor link works
  // across file systems.
  std::string temp = compat::DirName(target) + ".copy-XXXXXX";
  const int out = ::mkstemp(temp.data());
  if (out < 0) return false;
  // mkstemp creates the file with access for its owner only, so the source's permission bits are
  // set before the copy gets its final name.
  bool ok = CopyDescriptor(in, out) && ::fchmod(out, st.st_mode & 0777) == 0;
  // close comes first so that the descriptor is released even after a failed copy.
  ok = ::close(out) == 0 && ok;
  // After link the temporary name is a second name of the finished file, and the unlink below
  // drops it. After a successful rename that name is gone and the unlink finds nothing. On failure
  // the unlink removes the partial copy.
  if (ok) {
    // link() refuses an existing name, which is what fail-if-exists asks for, without a race.
    ok = failIfExists ? ::link(temp.c_str(), target.c_str()) == 0 : ::rename(temp.c_str(), target.c_str()) == 0;
  }
  ::unlink(temp.c_str());
  return ok;
}

std::int64_t FileSizeOfA(const char* path) {
  struct stat st{};
  // Folders and devices also give 0, so a result of 0 does not prove that an empty file exists.
  if (!path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

std::int64_t FileSizeOfW(const char16_t* path) { return path ? FileSizeOfA(U8(path).c_str()) : 0; }

bool GetFileLastWriteTime(const char* path, SYSTEMTIME* out) {
  struct stat st{};
  if (!path || !out || ::stat(path, &st) != 0) return false;
  SYSTEMTIME utc{};
  return compat::FileTimeToSystemTime(compat::TimespecToFileTime(st.st_mtim), &utc) && compat::UtcToLocal(utc, out);
}

bool CheckFileExtA(const char* path, const char* ext) {
  if (!path || !ext) return false;
  const std::string_view p(path);
  const std::size_t dot = ExtDot(p);
  // `ext` is given without its dot, as in "txt". A name without a dot matches nothing, not even an
  // empty `ext`.
  return dot != p.npos && compat::AsciiEqualNoCase(p.substr(dot + 1), ext);
}

bool CheckFileExtW(const char16_t* path, const char16_t* ext) {
  return path && ext && CheckFileExtA(U8(path).c_str(), U8(ext).c_str());
}

bool CheckFileExt(const char* path, const char* ext) { return CheckFileExtA(path, ext); }

bool GetFileExtA(const char* path, char* out, int outSize) {
  if (!path || !out || outSize <= 0) return false;
  const std::string_view p(path);
  const std::size_t dot = ExtDot(p);
  if (dot == p.npos) return false;
  std::string_view ext = p.substr(dot + 1);
  // One byte is kept for the terminator. If the extension holds the bytes 61 C3 B1 62 and outSize
  // is 3, n starts at 2; the byte there, B1, continues a character, so n drops to 1 and only the
  // "a" is copied. A shortened extension still returns true.
  std::size_t n = std::min(ext.size(), std::size_t(outSize - 1));
  // Never split a UTF-8 character.
  while (n > 0 && n < ext.size() && (static_cast<unsigned char>(ext[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, ext.data(), n);
  out[n] = '\0';
  return true;
}

bool GetFileExtW(const char16_t* path, char16_t* out, int outSize) {
  if (!path || !out || outSize <= 0) return false;
  const std::u16string_view p(path, compat::U16Len(path));
  const std::size_t dot = ExtDot(p);
  if (dot == p.npos) return false;
  const std::u16string_view ext = p.substr(dot + 1);
  // outSize counts UTF-16 units including the terminator: "jpeg" with outSize 4 comes out as
  // "jpe", and the result is true.
  const std::size_t n = std::min(ext.size(), std::size_t(outSize - 1));
  std::copy_n(ext.data(), n, out);
  out[n] = u'\0';
  return true;
}

bool GetFileExt(const char* path, char* out, int outSize) { return GetFileExtA(path, out, outSize); }

int FixFileNameA(char* path) { return FixFileName(path); }
int FixFileNameW(char16_t* path) { return FixFileName(path); }

// --- Folder listings ---

void ScanFolderFiles(const std::string& folder, const FolderPruneRules& rules, std::vector<FolderFileItem>* list,
                     std::int64_t* total, bool* timedOut) {
  // The results are cleared before anything can fail, so a folder that cannot be opened gives an
  // empty list and a total of 0.
  list->clear();
  *total = 0;
  *timedOut = false;
  const std::string base = compat::WithTrailingSep(folder);
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FdCloser closer(fd);
  std::vector<std::string> names;
  if (!ListNames(fd, &names)) return;
  const std::uint32_t start = compat::GetTickCount();
  for (const std::string& name : names) {
    if (rules.accept && !rules.accept(name)) continue;
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    FolderFileItem item;
    item.path = base + name;
    ToDosDateTime(st.st_mtim, &item.date, &item.time);
    if (!*timedOut) {
      item.size = st.st_size;
      *total += st.st_size;
    }
    list->push_back(std::move(item));
    // The budget is checked after an entry is stored, so at least the first file is measured. The
    // unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    if (rules.scanBudgetMs && !*timedOut && compat::GetTickCount() - start >= rules.scanBudgetMs) *timedOut = true;
  }
  std::stable_sort(list->begin(), list->end(), OlderStamp);
}

void ScanFolderFiles(const char* folder, std::vector<FolderFileItem>* list, std::int64_t* total, int* timedOut) {
  if (!folder || !list || !total) return;
  bool late = false;
  // The default rules apply, with no name filter and a scan budget of 1000 ms.
  ScanFolderFiles(std::string(folder), FolderPruneRules{}, list, total, &late);
  if (timedOut) *timedOut = late ? 1 : 0;
}

bool DeleteUnlockedFile(const std::string& path) {
  // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps a FIFO from holding up the
  // call. Read access is enough for taking a flock.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  FdCloser closer(fd);
  // A writer holds a shared lock on its open file; it must not vanish under it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // Between the open and the lock the name may have passed to another file. Unlinking works by
  // name, so the name must still lead to the locked regular file.
  struct stat held{}, named{};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || !S_ISREG(named.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

void PruneFolder(const std::string& folder, std::int64_t limitBytes, const FolderPruneRules& rules) {
  std::vector<FolderFileItem> list;
  std::int64_t total = 0;
  bool timedOut = false;
  ScanFolderFiles(folder, rules, &list, &total, &timedOut);
  // After a timed-out scan the unmeasured files count as 0, which makes the total too low to
  // justify stopping here.
  if (total < limitBytes && !timedOut) return;
  const std::uint32_t start = compat::GetTickCount();
  // Goes from oldest to newest. With a limit of 100 and files of 40, 50 and 30 bytes, the total of
  // 120 falls to 80 after the first deletion and the loop ends. A total equal to the limit is
  // still pruned.
  for (const FolderFileItem& item : list) {
    if (DeleteUnlockedFile(item.path)) {
      total -= item.size;
      if (!timedOut && total < limitBytes) break;
    }
    // Checked after files that were passed over as well, so a folder full of locked files cannot
    // outlast the budget by much.
    if (rules.deleteBudgetMs && compat::GetTickCount() - start >= rules.deleteBudgetMs) break;
  }
}

void CleanFolderBySizeEx(const char* folder, int limitMiB, int noTimeLimit) {
  if (!folder) return;
  FolderPruneRules rules;
  // Only the deletion budget is lifted; the scan keeps its default budget.
  if (noTimeLimit) rules.deleteBudgetMs = 0;
  // The widening comes before the multiplication, since 2048 MiB is already more than a 32-bit int
  // holds.
  PruneFolder(folder, std::int64_t(limitMiB) * 1048576, rules);
}

void CleanFolderBySize(const char* folder, int limitMiB) { CleanFolderBySizeEx(folder, limitMiB, 0); }

int ScanFolderFilesSorted(const char* folder, std::vector<FolderFileItem>* list, std::int64_t* total,
                          bool measureSizes) {
  // The list is not cleared: new items are inserted among those present, so several folders can be
  // merged into one list. Items already there must be in OlderStamp order, because the binary
  // search below relies on it.
  if (!folder || !list) return -1;
  const std::string base = compat::WithTrailingSep(folder);
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  FdCloser closer(fd);
  std::vector<std::string> names;
  if (!ListNames(fd, &names)) return -1;
  for (const std::string& name : names) {
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    FolderFileItem item;
    item.path = base + name;
    ToDosDateTime(st.st_mtim, &item.date, &item.time);
    if (measureSizes) {
      item.size = st.st_size;
      if (total) *total += st.st_size;
    }
    // Before the first later stamp: equal stamps keep their listing order.
    list->insert(std::upper_bound(list->begin(), list->end(), item, OlderStamp), std::move(item));
  }
  return 1;
}

int ScanFolderFilesWithSize(const char* folder, std::vector<FolderFileItem>* list, std::int64_t* total) {
  // Cleared here because ScanFolderFilesSorted only adds; after a failed listing it is therefore
  // 0.
  if (total) *total = 0;
  return ScanFolderFilesSorted(folder, list, total, true);
}

int ScanFolderFilesNoSize(const char* folder, std::vector<FolderFileItem>* list) {
  return ScanFolderFilesSorted(folder, list, nullptr, false);
}

int FindFilesByPatternA(const char* pattern, std::vector<FindFileRecord>* list, int fullPath) {
  if (!pattern || !list) return 0;
  // Separators are normalized before the search because the pattern cutting looks for '/' only.
  // Nothing has been found yet, so the part read from disk starts empty.
  return FindByPattern("", compat::NormalizeSeparators(pattern), list, fullPath);
}

int FindFilesRecursiveA(const char* folder, const char* filePattern, std::vector<FindFileRecord>* list,
                        int fullPath) {
  // An empty folder text searches nothing, whereas in FindFilesByPatternA a pattern without a
  // folder searches the current directory.
  if (!folder || !filePattern || !list || !*folder) return 1;
  FindRecursive("", compat::NormalizeSeparators(folder), filePattern, list, fullPath);
  return 1;
}

int FindFilesByPatternW(const char16_t* pattern, std::vector<FindFileRecordW>* list, int fullPath) {
  if (!pattern || !list) return 0;
  // The byte form fills a list of its own, and the converted records are then appended to the
  // caller's.
  std::vector<FindFileRecord> found;
  const int r = FindFilesByPatternA(U8(pattern).c_str(), &found, fullPath);
  ConvertRecords(std::move(found), list);
  return r;
}

int FindFilesRecursiveW(const char16_t* folder, const char16_t* filePattern, std::vector<FindFileRecordW>* list,
                        int fullPath) {
  // An empty folder text needs no test here, as the byte form handles it and leaves `found` empty.
  if (!folder || !filePattern || !list) return 1;
  std::vector<FindFileRecord> found;
  const int r = FindFilesRecursiveA(U8(folder).c_str(), U8(filePattern).c_str(), &found, fullPath);
  ConvertRecords(std::move(found), list);
  return r;
}
