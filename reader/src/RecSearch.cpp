/*
 * Finds recordings by folder layout and file name, reports them to callbacks and opens them to
 * read their details. Folder texts from the caller go through FolderOf, and the walks then read
 * folders with ListFolder, where a folder that can't be read counts as empty. In a file search,
 * ListFiles turns names into entries with a channel and start time, GroupFiles gathers the entries
 * that start together, and FillGroupInfo opens them for length and start before the callback runs.
 * The folder check walks further down, through day folders too, and ends at the first recording
 * that opens.
 */
#include "RecSearch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Trace.h"
#include "compat/Format.h"
#include "compat/Path.h"
#include "compat/Trace.h"

namespace reader {
namespace {

// Paths end up in 260-byte record fields: longer ones are not searched rather than cut.
constexpr std::size_t kMaxPathChars = MAX_PATH - 1;
// Counts the extension too. RecFileTime and RecFrameRate index characters 10 to 21 of a name
// without a bounds check of their own, relying on this minimum.
constexpr int kMinBaseName = 23;
// Files whose starts lie less than this many seconds apart were recorded together.
constexpr std::int64_t kSameStartSeconds = 5;

bool EndsWithAvi(std::string_view path) {
  return path.size() >= 4 && compat::AsciiEqualNoCase(path.substr(path.size() - 4), ".avi");
}

// Position of the last '-' when it stands at 9 or later with a '_' nine characters before it.
std::size_t TimeDash(std::string_view base) {
  // Eight characters fit between the two marks, the width of a YYYYMMDD date: in
  // "cam_20240131-120000.avi" the '-' is at 12 and the '_' at 3.
  const std::size_t dash = base.rfind('-');
  if (dash == std::string_view::npos || dash < 9 || base[dash - 9] != '_') return std::string_view::npos;
  return dash;
}

// Either all six numbers convert or out stays untouched. Fields skipped with %* are not counted by
// sscanf, so the format with separators also yields 6. Values are stored as read, with no range
// check.
bool ReadTime(const std::string& text, const char* format, SYSTEMTIME* out) {
  int v[6] = {};
  if (std::sscanf(text.c_str(), format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  out->wYear = WORD(v[0]), out->wMonth = WORD(v[1]), out->wDay = WORD(v[2]);
  out->wHour = WORD(v[3]), out->wMinute = WORD(v[4]), out->wSecond = WORD(v[5]);
  return true;
}

bool DateInRange(int y, int m, int d) { return y >= 1970 && y <= 2050 && m >= 1 && m <= 12 && d >= 1 && d <= 31; }

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Number(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Reads the fields as UTC. Callers only compare the difference of two results, so an offset shared
// by both times cancels out.
std::int64_t Seconds(const SYSTEMTIME& t) { return compat::UtcToUnix(t); }

// A receiver ends a search by writing "stop" over the start of the path it was handed. The test is
// case-sensitive and ignores whatever follows the four bytes.
bool Stopped(const char* text) { return std::memcmp(text, "stop", 4) == 0; }

struct DirEntry {
  std::string name;
  bool folder;
};

// One folder's entries in name order, so results never depend on the directory's own order.
std::vector<DirEntry> ListFolder(const std::string& folder) {
  std::vector<DirEntry> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // The name is appended directly, so folder must already end in '/'. stat follows links: a link
    // is listed as the file or folder it points to, and one that leads nowhere is left out.
    if (::stat((folder + name).c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    out.push_back({name, S_ISDIR(st.st_mode)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The caller's folder with '/' separators and one trailing '/'; empty when it is unusable.
std::string FolderOf(const char* folder) {
  if (!folder || !*folder) return {};
  std::string f = compat::WithTrailingSep(compat::NormalizeSeparators(folder));
  // Measured after the '/' is added, so an accepted folder has at most 259 characters and leaves
  // room for the terminating zero.
  if (f.size() > kMaxPathChars || !compat::DirectoryExists(f)) return {};
  return f;
}

// A named sub-folder ("video", "alarm") in any case; empty when missing or too long.
std::string SubFolder(const std::string& folder, std::string_view name) {
  std::string child = compat::WithTrailingSep(compat::FindChild(folder, name));
  if (child.size() > kMaxPathChars || !compat::DirectoryExists(child)) return {};
  return child;
}

// Taking the array by reference keeps its size known to sizeof; with a plain pointer the memset
// would clear only a few bytes.
void CopyPath(char (&slot)[MAX_PATH], const std::string& path) {
  std::memset(slot, 0, sizeof slot);
  std::memcpy(slot, path.data(), std::min(path.size(), kMaxPathChars));
}

}  // namespace

// ---- File and folder names ----------------------------------------------------------------------

std::string_view RecBaseName(std::string_view path) {
  std::size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) cut = path.rfind('\\');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool IsRecFileName(std::string_view path) {
  const std::string_view base = RecBaseName(path);
  if (!EndsWithAvi(path) || base.size() < std::size_t(kMinBaseName)) return false;
  // Two shapes pass: a '_' as second character, or a date and time around the dash that TimeDash
  // finds. Only the marks are tested here, so the digits may still fail to parse in RecFileTime.
  return base[1] == '_' || TimeDash(base) != std::string_view::npos;
}

bool RecFileTime(std::string_view path, SYSTEMTIME* out) {
  if (!IsRecFileName(path)) return false;
  const std::string base(RecBaseName(path));
  // The date starts at 2, after a one-character prefix and '_': "1_20240131-120000_0125.avi" has
  // its '-' at 10 and reads as 2024-01-31 12:00:00.
  if (base[10] == '-') return ReadTime(base.substr(2), "%4d%2d%2d-%2d%2d%2d", out);
  // Same prefix, but with separators inside the date and time: "1_2024-01-31_12-00-00.avi" has its
  // second '_' at 12. Each separator may be one or more non-digits.
  if (base[12] == '_') {
    return ReadTime(base.substr(2), "%4d%*[^0-9]%2d%*[^0-9]%2d%*[^0-9]%2d%*[^0-9]%2d%*[^0-9]%2d", out);
  }
  const std::size_t dash = TimeDash(base);
  if (dash == std::string::npos) return false;
  // The prefix may have any length here, so the date is found by counting back from the dash: in
  // "cam_20240131-120000.avi" the dash is at 12 and the date starts at 4.
  return ReadTime(base.substr(dash - 8), "%4d%2d%2d-%2d%2d%2d", out);
}

bool RecFrameRate(std::string_view path, int* out) {
  if (!IsRecFileName(path)) return false;
  const std::string_view base = RecBaseName(path);
  if (base[10] == '-') {
    int rate = 0;
    // Up to two digits at 20 and 21 form the rate: "1_20240131-120000_0125.avi" gives 2, then 2 *
    // 10 + 5 = 25. When character 20 is no digit the rate is 0, and the call still succeeds.
    for (std::size_t i = 20; i < 22 && base[i] >= '0' && base[i] <= '9'; ++i) rate = rate * 10 + (base[i] - '0');
    *out = rate;
    return true;
  }
  if (base[12] == '_' || TimeDash(base) != std::string_view::npos) {
    *out = 25;
    return true;
  }
  return false;
}

std::vector<int> RecChannels(std::string_view path) {
  const std::string_view base = RecBaseName(path);
  // A leading '1' to '8' becomes channel 0 to 7, whatever follows it. Otherwise a '_' in second
  // place means no channel, and any other name falls back to channel 0.
  if (!base.empty() && base[0] >= '1' && base[0] <= '8') return {base[0] - '1'};
  if (base.size() > 1 && base[1] == '_') return {};
  return {0};
}

int RecIsAlarmFile(std::string_view path) {
  const std::string_view base = RecBaseName(path);
  const std::size_t dash = base.rfind('-');
  if (dash == std::string_view::npos || dash + 9 >= base.size()) return 0;
  // Nine past the last dash lies beyond the six time digits and two more characters. In
  // "1_20240131-120000_0125.avi" the dash is at 10, so character 19, a '1', marks an alarm file.
  const char c = base[dash + 9];
  return c >= '1' && c <= '9' ? 1 : 0;
}

bool ParseDayFolderName(std::string_view name, int* year, int* month, int* day) {
  const std::string text(name);
  int y = 0, m = 0, d = 0;
  int got;
  // A '_' straight after eight characters selects the compact form, as in "20240131_1". Other
  // names are first tried with separators, where "2024-1-31" also passes because the widths are
  // maximums.
  if (text.size() >= 9 && text[8] == '_') {
    got = std::sscanf(text.c_str(), "%04d%02d%02d", &y, &m, &d);
  } else {
    got = std::sscanf(text.c_str(), "%04d%*[^0-9]%02d%*[^0-9]%02d", &y, &m, &d);
    // Without separators the first pattern stops after the year, so a ten-character name gets a
    // second try as compact digits. The outputs are written only once the date has passed the
    // range check.
    if (got != 3 && text.size() == 10) got = std::sscanf(text.c_str(), "%04d%02d%02d", &y, &m, &d);
  }
  if (got != 3 || !DateInRange(y, m, d)) return false;
  *year = y, *month = m, *day = d;
  return true;
}

bool IsDayFolderName(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dash = name.find('-', from);
    parts.push_back(name.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  // Widths are exact here, so "2024-1-31" fails although ParseDayFolderName takes it. The day part
  // may carry more text, and further '-' parts are ignored: "2024-01-31-2" passes.
  if (parts.size() < 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() < 2) return false;
  const std::string_view dd = parts[2].substr(0, 2);
  if (!AllDigits(parts[0]) || !AllDigits(parts[1]) || !AllDigits(dd)) return false;
  return DateInRange(Number(parts[0]), Number(parts[1]), Number(dd));
}

// ---- CRecSearch ----------------------------------------------------------------------------------

int CRecSearch::CheckFolder(const std::string& folder, const PasswordEntry* list, int count, int checkFlag,
                            TerminalInfo* terminal, IoNameInfo* ioName) {
  // Files and day folders are tried in one name order, depth first. A refused password is kept in
  // result while the walk goes on, and a later success still returns BRINN_OK.
  int result = BRINN_FAILED;
  for (const DirEntry& e : ListFolder(folder)) {
    const std::string path = folder + e.name;
    int rc = BRINN_FAILED;
    if (e.folder) {
      if (!IsDayFolderName(e.name) || path.size() + 1 > kMaxPathChars) continue;
      rc = CheckFolder(path + '/', list, count, checkFlag, terminal, ioName);
    } else {
      if (!CheckFileName(path)) continue;
      const std::vector<int> channels = GetChannels(path);
      // Passwords are tried inside the open, and rc receives the reason for a failure. A name
      // without a channel is opened on channel 0.
      std::unique_ptr<CRecFile> file =
          OpenFile(path, channels.empty() ? 0 : channels[0], list, count, checkFlag, &rc);
      if (file) {
        if (terminal) file->GetTerminalInfo(terminal);
        if (ioName) file->GetIoName(ioName);
        file->Close();
        rc = BRINN_OK;
      }
    }
    if (rc == BRINN_OK) return BRINN_OK;
    // A refused password is what the caller must hear unless something else opens.
    if (rc == BRINN_PASSWORD) result = BRINN_PASSWORD;
  }
  return result;
}

// Takes the details from the first file with a non-zero length, or from the last one whatever its
// length. A file that won't open before that fails the whole group. Files are opened without
// passwords.
bool CRecSearch::FillGroupInfo(FileGroupInfo* group) {
  if (group->count <= 0) return false;
  for (int i = 0; i < group->count; ++i) {
    const std::string path = group->paths[i];
    int rc = BRINN_FAILED;
    std::unique_ptr<CRecFile> file = OpenFile(path, group->channels[0], nullptr, 0, 0, &rc);
    if (!file) return false;
    RecFileInfo info;
    file->GetFileInfo(&info);
    if (info.lengthMs == 0 && i + 1 < group->count) continue;
    file->GetIoName(&group->ioName);
    file->Close();
    // A zero year means the recording holds no start time, so the one in the file name is used
    // instead.
    if (info.start.wYear != 0) {
      group->start = info.start;
    } else {
      GetFileTime(path, &group->start);
    }
    group->lengthMs = info.lengthMs;
    group->recordType = info.recordKind != 0 ? info.recordKind : IsAlarmFile(path);
    return true;
  }
  return false;
}

void CRecSearch::ListFiles(const std::string& folder, std::string_view pattern, std::vector<RecFileEntry>* out) {
  for (const DirEntry& e : ListFolder(folder)) {
    if (e.folder || !compat::WildcardMatch(pattern, e.name)) continue;
    const std::string path = folder + e.name;
    if (path.size() > kMaxPathChars || !CheckFileName(path)) continue;
    // One entry is made per channel, so a file whose name lists no channel never enters the list.
    for (int channel : GetChannels(path)) {
      RecFileEntry entry{path, {}, channel};
      GetFileTime(path, &entry.start);
      out->push_back(std::move(entry));
      if (compat::TraceEnabled()) DebugTrace("%d", int(out->size()));
    }
  }
}

int CRecSearch::MatchTime(const SYSTEMTIME& reference, bool exact, std::vector<RecFileEntry>* list,
                          std::vector<RecFileEntry>* group) {
  if (!list || !group) return 0;
  // Entries move when the difference is strictly inside the window: with 1 only equal seconds
  // match, with 5 a difference of 4 moves and 5 stays.
  const std::int64_t window = exact ? 1 : kSameStartSeconds;
  const std::int64_t at = Seconds(reference);
  // Entries that stay are moved to the front and matches to the back, both in their old order, so
  // the matches can be transferred and erased as one block.
  const auto split = std::stable_partition(list->begin(), list->end(), [&](const RecFileEntry& e) {
    const std::int64_t diff = Seconds(e.start) - at;
    return diff <= -window || diff >= window;
  });
  const int moved = int(list->end() - split);
  group->insert(group->end(), std::make_move_iterator(split), std::make_move_iterator(list->end()));
  list->erase(split, list->end());
  return moved;
}

// ---- CFileSearchRxv ------------------------------------------------------------------------------

std::unique_ptr<CRecFile> CFileSearchRxv::OpenFile(const std::string& path, int channel, const PasswordEntry* list,
                                                   int count, int checkFlag, int* result) {
  *result = BRINN_FAILED;
  if (!EndsWithAvi(path)) return nullptr;
  auto file = std::make_unique<CFileAviZuv>(fieldKey_);
  *result = file->Open(path.c_str(), channel, list, count, checkFlag);
  // A non-null return therefore implies BRINN_OK, and the caller owns the open file. After a
  // failure the object is destroyed here and only the result code remains.
  if (*result != BRINN_OK) return nullptr;
  return file;
}

int CFileSearchRxv::SearchFile(const std::string& folder, void* user, SearchFileCallBack callback) {
  std::vector<RecFileEntry> list;
  ListFiles(folder, "*_*-*.avi", &list);
  if (list.empty()) return 0;
  return GroupFiles(list, user, callback) ? 1 : 0;
}

// Consumes the list: each pass takes the entry at i as head and erases the later ones that join
// it, so no entry is grouped twice. Returns true only when the receiver asked to stop.
bool CFileSearchRxv::GroupFiles(std::vector<RecFileEntry>& list, void* user, SearchFileCallBack callback) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const RecFileEntry head = list[i];
    const int alarm = IsAlarmFile(head.path);
    const std::int64_t headSeconds = Seconds(head.start);
    std::vector<RecFileEntry> members;
    for (std::size_t j = i + 1; j < list.size();) {
      const std::int64_t diff = Seconds(list[j].start) - headSeconds;
      // Distance is measured from the head, not from the latest member. With starts at 0, 3 and 6
      // seconds, the first two form a group and the third heads its own. Alarm and normal files
      // never mix.
      if (diff > -kSameStartSeconds && diff < kSameStartSeconds && IsAlarmFile(list[j].path) == alarm) {
        members.push_back(std::move(list[j]));
        // The next entry slides into position j, so j must not advance after an erase.
        list.erase(list.begin() + std::ptrdiff_t(j));
      } else {
        ++j;
      }
    }
    // The head goes last, so where another member has the same channel, that one is found first
    // below and takes the slot.
    members.push_back(head);
    if (members.size() > 1) {
      for (std::size_t j = i + 1; j < list.size();) {
        const bool member = std::any_of(members.begin(), members.end(),
                                        [&](const RecFileEntry& m) { return m.path == list[j].path; });
        if (member) {
          list.erase(list.begin() + std::ptrdiff_t(j));
        } else {
          ++j;
        }
      }
    }

    FileGroupInfo group{};
    // Fills the slots in ascending channel order with at most one file per channel, which also
    // keeps count within the arrays. Further members on the same channel are not reported.
    for (int channel = 0; channel < BRINN_GROUP_MAX_FILES; ++channel) {
      for (const RecFileEntry& m : members) {
        if (m.channel != channel) continue;
        CopyPath(group.paths[group.count], m.path);
        group.channels[group.count++] = channel;
        break;
      }
    }
    // A lone file whose channel lies outside the loop's range is still reported, with channel 0
    // from the zeroed group.
    if (members.size() == 1 && group.count == 0) {
      CopyPath(group.paths[0], head.path);
      group.count = 1;
    }
    if (!FillGroupInfo(&group)) continue;
    // Replaces the type FillGroupInfo chose, so the reported type follows the first file's name
    // and agrees with the alarm test that formed the group.
    group.recordType = IsAlarmFile(group.paths[0]);
    // The group lives on this stack frame, so its address is valid only during the call. It is
    // passed as writable because the receiver answers through paths[0].
    callback(&group, user);
    if (Stopped(group.paths[0])) return true;
  }
  return false;
}

// Searches the folder itself, then "video", then "alarm", each in the same way. Day folders are
// not entered. A stop anywhere returns 1 through all levels, so no further callback follows.
int CFileSearchRxv::SearchFileIn(const std::string& folder, void* user, SearchFileCallBack callback) {
  if (SearchFile(folder, user, callback) != 0) return 1;
  for (const char* name : {"video", "alarm"}) {
    const std::string child = SubFolder(folder, name);
    if (!child.empty() && SearchFileIn(child, user, callback) != 0) return 1;
  }
  return 0;
}

int CFileSearchRxv::SearchFileTree(const char* folder, void* user, SearchFileCallBack callback) {
  const std::string f = FolderOf(folder);
  if (f.empty() || !callback) return BRINN_FAILED;
  return SearchFileIn(f, user, callback);
}

int CFileSearchRxv::SearchEventTree(const char* folder) {
  // The recorder keeps no event list beside its files: the walk could only ever find nothing.
  return FolderOf(folder).empty() ? BRINN_FAILED : BRINN_OK;
}

int CFileSearchRxv::SearchDayTree(const char* folder, void* user, SearchDayCallBack callback) {
  const std::string f = FolderOf(folder);
  if (f.empty() || !callback) return BRINN_FAILED;
  for (const DirEntry& e : ListFolder(f)) {
    DayRecord day{};
    // Only direct sub-folders count. The "20*" pattern narrows the years that ParseDayFolderName
    // would accept, so "1999-01-31" is skipped.
    if (!e.folder || !compat::WildcardMatch("20*", e.name) ||
        !ParseDayFolderName(e.name, &day.year, &day.month, &day.day)) {
      continue;
    }
    const std::string path = f + e.name + '/';
    if (path.size() > kMaxPathChars) continue;
    // The copy brings no terminator; the zeroes from day{} end the text.
    std::memcpy(day.path, path.data(), path.size());
    callback(&day, user);
    if (Stopped(day.path)) return BRINN_FAILED;
  }
  return BRINN_OK;
}

int CFileSearchRxv::CheckFolderIn(const std::string& folder, const PasswordEntry* list, int count, int checkFlag,
                                  TerminalInfo* terminal, IoNameInfo* ioName) {
  // The folder's own files and dashed day folders come first, since a success there saves the
  // wider walk below.
  int rc = CheckFolder(folder, list, count, checkFlag, terminal, ioName);
  if (rc == BRINN_OK) return BRINN_OK;
  bool password = rc == BRINN_PASSWORD;
  std::vector<std::string> subs;
  for (const char* name : {"video", "alarm"}) subs.push_back(SubFolder(folder, name));
  for (const DirEntry& e : ListFolder(folder)) {
    // Looser than IsDayFolderName, so names such as "20240131_1" are entered too. Going through
    // CheckFolderIn also reaches "video" and "alarm" folders inside a day folder.
    if (e.folder && compat::WildcardMatch("20*", e.name) && folder.size() + e.name.size() + 1 <= kMaxPathChars) {
      subs.push_back(folder + e.name + '/');
    }
  }
  for (const std::string& sub : subs) {
    if (sub.empty()) continue;
    rc = CheckFolderIn(sub, list, count, checkFlag, terminal, ioName);
    if (rc == BRINN_OK) return BRINN_OK;
    // Once set, the flag survives plain failures in later sub-folders, so the caller still learns
    // that a password was refused.
    password = password || rc == BRINN_PASSWORD;
  }
  return password ? BRINN_PASSWORD : BRINN_FAILED;
}

int CFileSearchRxv::CheckFolderTree(const char* folder, const PasswordEntry* list, int count, int checkFlag,
                                    TerminalInfo* terminal, IoNameInfo* ioName) {
  const std::string f = FolderOf(folder);
  if (f.empty()) return BRINN_FAILED;
  // Keeps the count in step with the list, so code that loops over the passwords never reads
  // through a null pointer.
  if (!list) count = 0;
  return CheckFolderIn(f, list, count, checkFlag, terminal, ioName);
}

}  // namespace reader
