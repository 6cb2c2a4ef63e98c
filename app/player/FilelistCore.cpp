/*
 * Searches a recording folder on a worker thread and keeps the lists that a window shows on the UI
 * thread. The worker polls the chosen folder and the selected day, and each change starts a search
 * whose engine callbacks fill the day list and the group store. Shared values sit under lock_,
 * while changes to the UI model travel as closures through the message queue and so run in the
 * order they were posted. Each search runs between BeginSearch and EndSearch, which also reads
 * extra information for the listed recordings. The filter works from the stored groups without
 * asking the engine again.
 */
#include "player/FilelistCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "base/FileUtil.h"
#include "base/LogWriter.h"
#include "compat/CodePage.h"
#include "compat/Path.h"
#include "player/WndChannelRecord.h"
#include "shell/Messages.h"
#include "shell/Playback.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

// The worker's messages to its own pane: the payload is the work to do on the UI thread.
constexpr std::uint32_t kMsgRunOnUi = WM_USER + 1;
// A folder with its separator must fit a 260-byte slot with its terminator.
constexpr std::size_t kFolderLimit = MAX_PATH - 1;

// Zero padding makes text order equal date order for four-digit years, which the binary searches
// in dayTexts_ rely on: 2024-03-07 sorts before 2024-10-01.
std::string DayText(int year, int month, int day) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

// Packs a date into one comparable number: 7 March 2024 becomes 20240307, the same form as
// chosenDate_.
int DateKey(const SYSTEMTIME& t) { return t.wYear * 10000 + t.wMonth * 100 + t.wDay; }

// Leaves out the milliseconds, so two groups that start within the same second compare equal.
auto SecondKey(const SYSTEMTIME& t) {
  return std::make_tuple(int(t.wYear), int(t.wMonth), int(t.wDay), int(t.wHour), int(t.wMinute), int(t.wSecond));
}

// Stops at the first zero byte or after 260 bytes, so a slot without a terminator is not read past
// its end.
std::string PathOf(const char (&slot)[MAX_PATH]) { return std::string(slot, strnlen(slot, MAX_PATH)); }

// Copies five bytes: the four letters and the terminator.
void WriteStop(char* field) { std::memcpy(field, "stop", 5); }

// Checks the day against the month's length: 2024-02-29 passes (28 + 1), 2023-02-29 does not.
bool RealDate(int year, int month, int day) {
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The length of the longest prefix of `text` that ends on a whole UTF-8 character.
std::size_t WholeUtf8Prefix(std::string_view text) {
  // Only the last three bytes matter, because a UTF-8 character has at most four. For a text
  // ending in E4 B8, the second step back finds E4, which needs 3 bytes but has 2, so both are
  // cut.
  std::size_t end = text.size();
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (need > back) end = text.size() - back;
    break;
  }
  return end;
}

// The length of the longest prefix of GBK text that ends on a whole character.
std::size_t WholeGbkPrefix(std::string_view text) {
  // Has to walk from the start: a GBK trail byte can look like a lead byte, so the end alone does
  // not show where a character begins. "A" followed by a lone C4 gives 1.
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t width = static_cast<unsigned char>(text[i]) >= 0x81 ? 2 : 1;
    if (i + width > text.size()) break;
    i += width;
  }
  return i;
}

}  // namespace

std::string ReadFileRemark(const std::string& path) {
  std::string bytes;
  if (!ReadFileHead((path + ".txt").c_str(), 64, &bytes)) return {};
  std::string_view text(bytes);
  // Without a zero byte find returns npos, and min then keeps the whole text.
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  // Trimmed before the validity check, since a character split by the 64-byte limit would make
  // good UTF-8 look invalid.
  const std::string_view utf8 = text.substr(0, WholeUtf8Prefix(text));
  if (compat::IsValidUtf8(utf8)) return std::string(utf8);
  // Trims the untrimmed text again by GBK rules, as the UTF-8 cut may fall at the wrong place in
  // GBK bytes.
  return compat::DeviceTextToUtf8(text.substr(0, WholeGbkPrefix(text)));
}

CFilelistCore::CFilelistCore(int exported, FilelistLinks links)
    : exported_(exported), links_(std::move(links)), receiver_([this](Message& m) { return OnMessage(m); }) {
  ui_.browseCaption = kTextBrowse;
  // -1 stands for no row, since 0 is a valid row index.
  ui_.playing.fill(-1);
  ui_.previous.fill(-1);
  ui_.next.fill(-1);
}

CFilelistCore::~CFilelistCore() {
  // A worker waiting in a send to the UI thread lets go at once, so this join cannot wait on it.
  {
    CAutoLock guard(&lock_);
    selectedDay_ = -1;
  }
  stop_ = 1;
  cancel_ = 1;
  // Ends a SendToMain that is still waiting. The flags are set before it, so the worker sees the
  // stop as soon as the send returns.
  stopSends_.request_stop();
  // The worker uses the members of this class, so it has to be finished before they are destroyed.
  StopThread(INFINITE);
}

// Fills everything the worker reads without a lock before StartThread. The folder set here differs
// from the empty lastFolder_, so the worker's first turn searches it.
void CFilelistCore::Start() {
  const LibraryCalls& calls = Libraries();
  calls_.KESTRA_CheckFolder = calls.KESTRA_CheckFolder;
  calls_.KESTRA_SearchDay = calls.KESTRA_SearchDay;
  calls_.KESTRA_SearchFile = calls.KESTRA_SearchFile;
  calls_.KESTRA_SearchEvent = calls.KESTRA_SearchEvent;
  pluginName_ = ReaderPluginName();
  if (CSetting* setting = CSetting::Instance()) {
    SetFolderPath(exported_ ? setting->GetLastAviFolder() : setting->GetLastFolder());
  }
  StartThread();
}

// --- Worker ---

DWORD CFilelistCore::Run() {
  // Each turn waits first, then handles at most one search: a new folder takes precedence over a
  // newly selected day.
  while (!stop_) {
    if (WaitForStop(links_.turnMs) || stop_) break;
    // The exchange takes the request exactly once. With lastFolder_ emptied, the comparison below
    // sees the unchanged path as new and searches it again.
    if (refresh_.exchange(0)) {
      pending_.clear();
      lastFolder_.clear();
      lastSearchedDay_ = -1;
    }
    std::string path;
    {
      CAutoLock guard(&lock_);
      path = folderPath_;
    }
    if (!path.empty() && path != lastFolder_) {
      // The worker's texts and the UI copy are cleared together, because later inserts use the
      // same index in both.
      dayTexts_.clear();
      PostToUi([this] {
        ui_.dayTexts.clear();
        ui_.daySel = -1;
        Changed("days");
      });
      BeginSearch();
      OpenFolder(path);
      EndSearch();
      // The day that the folder search selected is searched on the next turn, after another look
      // at stop, refresh and path.
      continue;
    }
    SearchDaySelected();
  }
  return 0;
}

// Searches the files and events of the selected day, in each folder that has a record for it. Does
// nothing when no day is selected or this index was the last one searched.
void CFilelistCore::SearchDaySelected() {
  int selected;
  {
    CAutoLock guard(&lock_);
    selected = selectedDay_;
  }
  if (dayTexts_.empty() || selected < 0 || selected == lastSearchedDay_) return;
  if (selected >= static_cast<int>(dayTexts_.size())) return;
  int year = 0, month = 0, day = 0;
  if (std::sscanf(dayTexts_[selected].c_str(), "%04d-%02d-%02d", &year, &month, &day) != 3) return;
  // Noted before the search, so a cancelled day is not started again on the next turn.
  lastSearchedDay_ = selected;
  BeginSearch();
  ClearList();
  SendToMain(WM_RESET_TIMEBAR);
  std::vector<DayRecord> days;
  {
    // Works on a copy, so the lock is not held during the engine calls, whose callbacks take it
    // themselves.
    CAutoLock guard(&lock_);
    days = days_;
  }
  PostToUi([this, days] {
    if (links_.setDays) links_.setDays(days);
  });
  // The month goes in the low 16 bits and the day above them: 7 March gives 3 + 7 * 65536 =
  // 458755.
  PostMessage(links_.trackTime, {WM_DAY_SELECTED, static_cast<std::uintptr_t>(year), month | (day << 16), {}});
  chosenDate_ = year * 10000 + month * 100 + day;
  for (std::size_t k = 0; k < days.size() && !stop_; ++k) {
    if (days[k].year != year || days[k].month != month || days[k].day != day) continue;
    // Positions below folderDays_ get phase 3, in which OnSearchFile drops files of other dates.
    // The rest get phase 4, without that check. With folderDays_ at 2, records 0 and 1 get phase 3
    // and record 2 gets phase 4.
    phase_ = static_cast<int>(k) < folderDays_ ? 3 : 4;
    const std::string folder = compat::WithTrailingSep(PathOf(days[k].path));
    if (folder.size() > kFolderLimit) continue;
    calls_.KESTRA_SearchFile(folder.c_str(), pluginName_.c_str(), this, &CFilelistCore::OnSearchFile);
    calls_.KESTRA_SearchEvent(folder.c_str(), pluginName_.c_str(), this, &CFilelistCore::OnSearchEvent);
  }
  EndSearch();
}

void CFilelistCore::OpenFolder(const std::string& path) {
  if (path.empty()) return;
  ClearList();
  PostToUi([this, path] {
    ui_.folderText = path;
    ui_.lastFolder = path;
    Changed("edit");
    StoreLastFolder(path);
  });
  // Set before the search and in the form Run compares, without an added separator, so a folder
  // that is refused or fails is not tried again every turn.
  lastFolder_ = path;
  SearchFolder(path);
}

// Builds the day list in two passes: first from the files the engine finds for the folder itself,
// then from the day searches of the folder and its "video" and "alarm" children. It lists no
// files; that waits for the day search.
void CFilelistCore::SearchFolder(std::string path) {
  if (path.empty()) return;
  path = compat::WithTrailingSep(path);
  if (path.size() > kFolderLimit) {
    // The engine and the day records hold 260 bytes; a shorter copy would be another folder.
    GetLogWriter()->WriteLog(2, "file list: folder of %zu bytes refused", path.size());
    // Posted because message boxes belong on the UI thread; the worker does not wait for the
    // answer.
    PostToUi([] { ProgramSeams().messageBox->MessageBox(nullptr, Text(kTextPathTooLong)); });
    return;
  }
  // A result of 0 ends the search before the stored days are touched.
  if (SendToMain(WM_RESET_TIMEBAR) == 0) return;
  {
    CAutoLock guard(&lock_);
    store_.clear();
    days_.clear();
  }
  const std::string video = compat::WithTrailingSep(compat::FindChild(path, "video"));
  const std::string alarm = compat::WithTrailingSep(compat::FindChild(path, "alarm"));
  char plugin[MAX_PATH] = {};
  TerminalInfo terminal{};
  IoNameInfo ioName{};
  // Besides checking the folder, the call fills in the plug-in name that the day searches below
  // use; the file search uses pluginName_.
  if (calls_.KESTRA_CheckFolder(path.c_str(), nullptr, 0, 0, plugin, &terminal, &ioName) != 0) {
    SelectDay(-1);
    return;
  }
  const std::string checked(plugin, strnlen(plugin, sizeof plugin));
  // This pass has to come first: SearchDaySelected tells the two kinds of day record apart by
  // their position in days_.
  phase_ = 1;
  folderDays_ = 0;
  calls_.KESTRA_SearchFile(path.c_str(), pluginName_.c_str(), this, &CFilelistCore::OnSearchFile);
  phase_ = 2;
  for (const std::string& folder : {path, video, alarm}) {
    if (stop_) break;
    if (folder.size() > kFolderLimit) {
      GetLogWriter()->WriteLog(2, "file list: day folder of %zu bytes skipped", folder.size());
      continue;
    }
    calls_.KESTRA_SearchDay(folder.c_str(), checked.c_str(), this, &CFilelistCore::OnSearchDay);
  }
  phase_ = 0;
  // The texts are sorted, so the last index is the latest day; with no days found this gives -1,
  // no selection.
  SelectDay(static_cast<int>(dayTexts_.size()) - 1);
  // An index means another day in a new list. If day 2 was searched before and the new list also
  // selects 2, it would otherwise be taken as done.
  lastSearchedDay_ = -1;
}

// Sets the index the worker acts on at once, while the display follows through the queue behind
// the day texts already posted.
void CFilelistCore::SelectDay(int index) {
  {
    CAutoLock guard(&lock_);
    selectedDay_ = index;
  }
  PostToUi([this, index] { ShowDaySelection(index); });
}

// Clears a cancel left from an earlier search and turns the browse button into a stop button.
// OnBrowse decides by busy_ which of the two it is.
void CFilelistCore::BeginSearch() {
  busy_ = 1;
  cancel_ = 0;
  PostToUi([this] {
    ui_.browseCaption = kTextStop;
    ui_.dayBoxEnabled = false;
    ui_.filterEnabled = false;
    Changed("buttons");
  });
}

// Closes a search: reads the information of each pending recording between two state messages to
// the main window, then gives the controls back.
void CFilelistCore::EndSearch() {
  PostMessage(links_.mainWindow, {WM_INFO_PASS_STATE, 0, 0, {}});
  for (Pending& entry : pending_) {
    if (links_.readInfoFrames) {
      TerminalInfo terminal{};
      const int gps = links_.readInfoFrames(entry.copy, &terminal);
      // The worker reads from its own copy and posts the result, because the rows share the shown
      // record and only the UI thread may write it. The flag goes into the last byte of the first
      // path slot, which OnSearchFile keeps free of path text.
      PostToUi([shown = entry.shown, gps, terminal] {
        shown->group.paths[0][MAX_PATH - 1] = static_cast<char>(gps);
        std::memcpy(shown->extension, reinterpret_cast<const std::uint8_t*>(&terminal) + 40, 20);
      });
    }
    // A cancel drops the remaining entries, whose rows stay listed without this information.
    if (cancel_ || stop_) break;
  }
  pending_.clear();
  PostMessage(links_.mainWindow, {WM_INFO_PASS_STATE, 1, 0, {}});
  PostToUi([this] {
    ui_.browseEnabled = ui_.filterEnabled = ui_.dayBoxEnabled = true;
    ui_.browseCaption = kTextBrowse;
    Changed("buttons");
  });
  // Cleared last, so the UI thread counts the information pass as part of the search and starts no
  // filter during it.
  busy_ = 0;
}

// Empties rows, store and counters before a new listing. The rows are removed through the queue,
// so rows posted afterwards are appended to an empty list.
void CFilelistCore::ClearList() {
  SendToMain(WM_FILE_INFO_READY);
  PostToUi([this] { RemoveRows(); });
  {
    CAutoLock guard(&lock_);
    store_.clear();
  }
  rowCount_ = 0;
  hint_ = 4;
}

// Inserts at the sorted position and reports it. The caller has to check first that the text is
// new, since a duplicate would be inserted too.
void CFilelistCore::AddDayText(const std::string& text, int* index) {
  const auto at = std::lower_bound(dayTexts_.begin(), dayTexts_.end(), text);
  *index = static_cast<int>(at - dayTexts_.begin());
  dayTexts_.insert(at, text);
  PostToUi([this, text, at = *index] {
    ui_.dayTexts.insert(ui_.dayTexts.begin() + at, text);
    // Keeps the same day selected: with selection 1, an insert at 0 moves it to 2.
    if (ui_.daySel >= at) ++ui_.daySel;
    Changed("days");
  });
}

void CALLBACK CFilelistCore::OnSearchDay(DayRecord* day, void* user) {
  auto* self = static_cast<CFilelistCore*>(user);
  if (!day || !self) return;
  // The callback returns nothing, so a cancel is passed back through the record by writing "stop"
  // into its path.
  if (self->cancel_) {
    WriteStop(day->path);
    return;
  }
  const std::string text = DayText(day->year, day->month, day->day);
  if (!std::binary_search(self->dayTexts_.begin(), self->dayTexts_.end(), text)) {
    int index;
    self->AddDayText(text, &index);
  }
  // Every record is kept, even when its date is already listed: the same day can lie in several
  // folders, and the day search visits each of them.
  CAutoLock guard(&self->lock_);
  self->days_.push_back(*day);
}

// Serves two purposes by phase_: in phase 1 it only collects dates for the day list, while in the
// day search it stores the group and lists its rows.
void CALLBACK CFilelistCore::OnSearchFile(FileGroupInfo* group, void* user) {
  auto* self = static_cast<CFilelistCore*>(user);
  if (!group || !self) return;
  if (self->cancel_) {
    WriteStop(group->paths[0]);
    return;
  }
  const SYSTEMTIME& start = group->start;
  if (self->phase_ == 1) {
    const std::string text = DayText(start.wYear, start.wMonth, start.wDay);
    if (std::binary_search(self->dayTexts_.begin(), self->dayTexts_.end(), text)) return;
    DayRecord day{start.wYear, start.wMonth, start.wDay, {}};
    const std::string first = PathOf(group->paths[0]);
    // Looks for a slash first and for a backslash only when there is none.
    std::size_t cut = first.rfind('/');
    if (cut == std::string::npos) cut = first.rfind('\\');
    if (cut != std::string::npos) {
      // The rest of day.path is already zero, so the copied folder needs no terminator of its own.
      std::memcpy(day.path, first.data(), cut);
      int index;
      self->AddDayText(text, &index);
      ++self->folderDays_;
    }
    CAutoLock guard(&self->lock_);
    self->days_.push_back(day);
    return;
  }
  if (self->phase_ == 3 && DateKey(start) != self->chosenDate_) return;
  // Bounds the engine's count, so the loops over paths and channels stay inside their arrays.
  const int count = std::clamp(group->count, 0, BRINN_GROUP_MAX_FILES);
  for (int i = 0; i < count; ++i) {
    if (!FitsPathSlot(PathOf(group->paths[i]))) {
      // Bytes 255 and 259 of a path slot carry marks: such a path would run into them.
      GetLogWriter()->WriteLog(2, "file list: group with a path of %zu bytes skipped",
                               strnlen(group->paths[i], MAX_PATH));
      return;
    }
  }
  FoundFileRecord record;
  FoundFileRecord found{};
  found.group = *group;
  CopyFileGroup(&record, found);
  record.group.count = count;
  if (!self->exported_) self->RaiseHint(record);
  {
    CAutoLock guard(&self->lock_);
    auto& store = self->store_;
    // upper_bound places a group after those with the same start second, which keeps arrival order
    // among them.
    const auto at = std::upper_bound(store.begin(), store.end(), SecondKey(start),
                                     [](const auto& key, const FoundFileRecord& r) { return key < SecondKey(r.group.start); });
    store.insert(at, record);
  }
  // Rows are added in arrival order, while the store is sorted by start; a filter run lists them
  // again in store order.
  self->AddGroupRows(record);
}

void CALLBACK CFilelistCore::OnSearchEvent(EventRecord* event, void* user) {
  auto* self = static_cast<CFilelistCore*>(user);
  if (!event || !self) return;
  PostMessage(self->links_.mainWindow, {WM_EVENT_FOUND, 0, 0, *event});
}

// Raises the hint from 4 to 8 once a zero-based channel of 4 or more appears, so channel 5 gives
// 8. The timeline is told only when the value differs from the last one posted: after a day with
// 8, the first group of a day using channels 0 to 3 posts 4.
void CFilelistCore::RaiseHint(const FoundFileRecord& record) {
  int hint = hint_;
  for (int i = 0; i < record.group.count; ++i) {
    const int channel = record.group.channels[i];
    if (channel >= hint) hint = channel >= 4 ? 8 : 4;
  }
  hint_ = hint;
  if (hint != timelineRows_) {
    timelineRows_ = hint;
    PostMessage(links_.timeline, {kMsgTimelineRows, static_cast<std::uintptr_t>(hint), 0, {}});
  }
}

void CFilelistCore::AddGroupRows(FoundFileRecord record) {
  auto shown = std::make_shared<FoundFileRecord>(record);
  // rowCount_ is still the index of the group's first row here. The worker keeps a separate copy
  // because it may not touch the shared record once that is posted.
  if (!exported_ && record.group.count > 0) pending_.push_back({rowCount_, record, shown});
  std::vector<std::string> remarks;
  if (exported_) {
    // The remark files are read here on the worker, before posting, so the UI thread does not wait
    // for the disk during a search.
    for (int i = 0; i < record.group.count; ++i) remarks.push_back(ReadFileRemark(PathOf(record.group.paths[i])));
  }
  rowCount_ += record.group.count;
  PostToUi([this, shown, remarks = std::move(remarks), record] {
    AppendRows(shown, remarks);
    if (!exported_ && links_.addRecordDay) links_.addRecordDay(record);
  });
}

void CFilelistCore::PostToUi(std::function<void()> work) {
  PostMessage(receiver_.Handle(), {kMsgRunOnUi, 0, 0, std::move(work)});
}

// Waits until the main window has handled the message or the destructor requests the stop.
std::intptr_t CFilelistCore::SendToMain(std::uint32_t number) {
  return SendMessage(links_.mainWindow, {number, 0, 0, {}}, stopSends_.get_token());
}

// --- UI thread ---

std::intptr_t CFilelistCore::OnMessage(Message& message) {
  switch (message.number) {
    case kMsgRunOnUi:
      if (auto* work = message.payload.Get<std::function<void()>>()) (*work)();
      return 0;
    // The low half of lparam is the month, the high half the day: 0x00070003 means 7 March.
    case WM_SELECT_DAY:
      OnSelectDay(static_cast<int>(message.wparam), static_cast<int>(message.lparam & 0xFFFF),
                  static_cast<int>((message.lparam >> 16) & 0xFFFF));
      return 0;
    default:
      return 0;
  }
}

void CFilelistCore::Changed(const char* what) {
  if (links_.changed) links_.changed(what);
}

// Only stores the path. The worker notices the difference on its next turn and starts the search.
void CFilelistCore::SetFolderPath(const std::string& path) {
  CAutoLock guard(&lock_);
  folderPath_ = path;
}

void CFilelistCore::OnBrowse(QWidget* owner) {
  if (busy_) {
    // Only requests the stop. The button stays disabled until EndSearch enables it again.
    cancel_ = 1;
    ui_.browseEnabled = false;
    ui_.browseCaption = kTextBrowse;
    Changed("buttons");
    return;
  }
  FolderChooserSeam* chooser = ProgramSeams().folderChooser;
  if (!chooser) return;
  const std::string chosen = chooser->ChooseFolder(owner, Text(kTextChooseFolder), ui_.lastFolder);
  if (chosen.empty()) return;
  // The folder searched already is searched no more, yet it is the user's choice all the same.
  if (chosen == ui_.lastFolder) StoreLastFolder(chosen);
  CAutoLock guard(&lock_);
  folderPath_ = chosen;
  // Reset under the same lock as the path, since the old index refers to the old folder's day
  // list.
  selectedDay_ = -1;
}

void CFilelistCore::StoreLastFolder(const std::string& path) {
  CSetting* setting = CSetting::Instance();
  if (!setting) return;
  // Written also when this run holds it already: another copy of the program may have stored another.
  exported_ ? setting->SetLastAviFolder(path) : setting->SetLastFolder(path);
}

void CFilelistCore::ShowDaySelection(int index) {
  ui_.daySel = index;
  Changed("days");
  if (index < 0 || index >= static_cast<int>(ui_.dayTexts.size())) return;
  const std::string& text = ui_.dayTexts[index];
  // atoi stops at the dash, so "2024-03-07" gives 2024; the last five characters give 3 and the
  // last two give 7.
  const int year = std::atoi(text.c_str());
  const int month = text.size() >= 5 ? std::atoi(text.c_str() + text.size() - 5) : 0;
  const int day = text.size() >= 2 ? std::atoi(text.c_str() + text.size() - 2) : 0;
  // A text that names no real date, such as 2023-02-30, leaves the picker without a value.
  ui_.date = RealDate(year, month, day) ? std::optional(PickedDate{year, month, day}) : std::nullopt;
  Changed("date");
}

// Storing the index is what starts the search: the worker compares it with the last searched day
// on its next turn.
void CFilelistCore::OnDaySelChange(int index) {
  {
    CAutoLock guard(&lock_);
    selectedDay_ = index;
  }
  if (index < 0) {
    ui_.daySel = -1;
    return;
  }
  ShowDaySelection(index);
}

// Selects a day by date. A date that is not listed leaves the current selection as it is.
void CFilelistCore::OnSelectDay(int year, int month, int day) {
  if (busy_) return;
  const std::string text = DayText(year, month, day);
  const auto at = std::find(ui_.dayTexts.begin(), ui_.dayTexts.end(), text);
  if (at != ui_.dayTexts.end()) {
    ui_.daySel = static_cast<int>(at - ui_.dayTexts.begin());
    Changed("days");
  }
  CAutoLock guard(&lock_);
  selectedDay_ = ui_.daySel;
}

void CFilelistCore::OnRefresh() {
  // The worker empties its pending rows and forgets the last folder itself, between searches.
  cancel_ = 1;
  // Set after cancel_. The other way round, the worker could take the request, clear cancel_ in
  // BeginSearch and then have its new search cancelled by the late flag.
  refresh_ = 1;
}

// Rebuilds the rows from the stored groups of the selected day. It refuses while busy, because the
// worker is then still filling the store.
void CFilelistCore::OnApplyFilter(const FilelistFilter& filter) {
  if (busy_) return;
  RemoveRows();
  hint_ = 4;
  std::vector<FoundFileRecord> store;
  {
    CAutoLock guard(&lock_);
    store = store_;
  }
  if (store.empty()) return;
  const auto begin = std::make_tuple(filter.year, filter.month, filter.day, filter.beginHour, filter.beginMinute,
                                     filter.beginSecond);
  const auto end =
      std::make_tuple(filter.year, filter.month, filter.day, filter.endHour, filter.endMinute, filter.endSecond);
  for (const FoundFileRecord& stored : store) {
    const auto start = SecondKey(stored.group.start);
    // Both bounds are inclusive and compare the start time only. A date of -1 in the filter puts
    // the end before every start, so nothing is listed.
    if (start < begin || end < start) continue;
    if (!exported_ && filter.type != 2 && filter.type != stored.group.recordType) continue;
    // Changes for the camera filter go into a fresh copy, so the stored group stays whole for the
    // next filter.
    auto copy = std::make_shared<FoundFileRecord>(stored);
    if (filter.camera != -1) {
      FileGroupInfo& group = copy->group;
      int found = -1;
      for (int i = 0; i < std::clamp(group.count, 0, BRINN_GROUP_MAX_FILES) && found < 0; ++i) {
        if (group.channels[i] == filter.camera) found = i;
      }
      if (found < 0) continue;
      // Reduces the group to the matching file by moving it to slot 0: with the camera found at
      // index 2, path and channel 2 move to 0 and the count becomes 1.
      if (found > 0) std::memcpy(group.paths[0], group.paths[found], MAX_PATH);
      group.channels[0] = group.channels[found];
      group.count = 1;
    }
    std::vector<std::string> remarks;
    if (exported_) {
      for (int i = 0; i < copy->group.count; ++i) remarks.push_back(ReadFileRemark(PathOf(copy->group.paths[i])));
    }
    AppendRows(copy, remarks);
    if (!exported_ && links_.addRecordDay) links_.addRecordDay(*copy);
  }
}

void CFilelistCore::RemoveRows() {
  ui_.rows.clear();
  // These arrays hold row indexes, which mean nothing once the rows are gone.
  ui_.playing.fill(-1);
  ui_.previous.fill(-1);
  ui_.next.fill(-1);
  Changed("rows");
}

void CFilelistCore::AppendRows(const std::shared_ptr<FoundFileRecord>& record,
                               const std::vector<std::string>& remarks) {
  const FileGroupInfo& group = record->group;
  const SYSTEMTIME& s = group.start;
  char start[64];
  std::snprintf(start, sizeof start, "%4d-%02d-%02d %02d:%02d:%02d", s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute,
                s.wSecond);
  // Indexed by recordType, so the order of the texts has to match the values 0 to 2.
  static constexpr int kTypeTexts[] = {kTextTypeNormal, kTextTypeAlarm, kTextTypeAll};
  for (int i = 0; i < group.count; ++i) {
    FilelistRow row;
    row.record = record;
    row.fileIndex = i;
    // Numbers continue over groups: with 3 rows present, the next one shows 4.
    row.texts[0] = QString::number(ui_.rows.size() + 1);
    row.texts[2] = Text(kTextCamera) + QString::number(group.channels[i] + 1);
    row.texts[3] = QString::fromLatin1(start);
    // Whole seconds, rounded down: 59999 ms shows 59 s.
    row.texts[4] = QStringLiteral("%1 s").arg(group.lengthMs / 1000);
    if (exported_) {
      row.texts[5] = QString::fromStdString(i < static_cast<int>(remarks.size()) ? remarks[i] : std::string());
    } else if (group.recordType >= 0 && group.recordType <= 2) {
      row.texts[5] = Text(kTypeTexts[group.recordType]);
    }
    ui_.rows.push_back(std::move(row));
  }
  Changed("rows");
}

int CFilelistCore::GetFileIndexInGroup(int row) const {
  if (row < 0 || row >= static_cast<int>(ui_.rows.size()) || !ui_.rows[row].record) return -1;
  return ui_.rows[row].fileIndex;
}

bool CFilelistCore::IsEnabled(int control) const {
  switch (control) {
    case kCtlBrowse:
      return ui_.browseEnabled;
    case kCtlDayBox:
      return ui_.dayBoxEnabled;
    case kCtlApplyFilter:
      return ui_.filterEnabled;
    // Controls whose state is not tracked here count as enabled.
    default:
      return true;
  }
}
