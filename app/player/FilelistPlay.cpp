/*
 * Builds file groups from a recording list's rows and keeps the channel slots in step with the
 * play time. SelectAtTime opens the files covering a moment and notes, per slot, the nearest rows
 * before and after it. OnChannelEnded frees a slot; ContinueAtTime then fills it from those
 * candidates and searches again. PlayRow stands apart: it opens a whole recorded group and leaves
 * the slots alone.
 */
#include "player/FilelistPlay.h"

#include <algorithm>
#include <cstring>

#include "base/LogWriter.h"
#include "compat/SystemTime.h"

namespace {

// One guard for the whole process: the control bar's timer may reach another list's continuation
// while one runs, and the opened files send messages that come back here.
bool g_continuing = false;

class ContinueGuard {
 public:
  // The flag is read before it is set, so a nested guard gets taken_ false and its destructor
  // leaves the flag to the outer one.
  ContinueGuard() : taken_(!g_continuing) { g_continuing = true; }
  ~ContinueGuard() {
    if (taken_) g_continuing = false;
  }
  bool Taken() const { return taken_; }

 private:
  bool taken_;
};

// Zero bytes mean count 0 and empty paths: Append counts up from there, and PlayRow's strncpy of
// MAX_PATH - 1 characters finds its terminator already in place.
std::unique_ptr<FileGroupInfo> ZeroedGroup() {
  auto group = std::make_unique<FileGroupInfo>();
  std::memset(group.get(), 0, sizeof(FileGroupInfo));
  return group;
}

void TakeGroupFields(FileGroupInfo& to, const FileGroupInfo& from) {
  to.start = from.start;
  to.lengthMs = from.lengthMs;
  to.recordType = from.recordType;
}

}  // namespace

CFilelistPlay::CFilelistPlay(const std::vector<FilelistRow>& rows, FilelistPlayOut& out, int exported)
    : rows_(rows), out_(out), exported_(exported) {
  playing_.fill(-1);
  previous_.fill(-1);
  next_.fill(-1);
}

std::int64_t CFilelistPlay::LocalStart(const SYSTEMTIME& start) { return compat::LocalToUnix(start, false); }

std::int64_t CFilelistPlay::WallStart(const SYSTEMTIME& start) { return compat::UtcToUnix(start); }

// Splits the value into clock fields as UTC and reads them back as local time. In a zone two hours
// ahead of UTC, 36000 (10:00) becomes 28800. A value that gives no date returns -1, which
// ContinueAtTime turns away.
std::int64_t CFilelistPlay::WallToLocal(std::int64_t wall) {
  SYSTEMTIME clock{};
  return compat::UnixToUtc(wall, &clock) ? compat::LocalToUnix(clock, false) : -1;
}

std::int64_t CFilelistPlay::LocalToWall(std::int64_t t) {
  SYSTEMTIME clock{};
  return compat::UnixToLocal(t, &clock) ? compat::UtcToUnix(clock) : -1;
}

CFilelistPlay::Span CFilelistPlay::SpanOf(int row) const {
  const FileGroupInfo& group = rows_[row].record->group;
  const std::int64_t start = LocalStart(group.start);
  // The length is rounded up to whole seconds and end is the last of them: 2500 ms from 100 gives
  // 3 seconds and end 102. SelectAtTime tests t < end, so this file covers 100 and 101.
  const std::int64_t length = std::max<std::int64_t>(group.lengthMs, 0);
  return {start, start + (length + 999) / 1000 - 1, group.channels[rows_[row].fileIndex]};
}

int CFilelistPlay::SlotOf(int row) const {
  const int channel = rows_[row].record->group.channels[rows_[row].fileIndex];
  if (channel >= 0 && channel < kFilelistSlots) return channel;
  GetLogWriter()->WriteLog(2, "file list: row %d of channel %d not played in step", row, channel);
  return -1;
}

void CFilelistPlay::Paint(int row, COLORREF colour) {
  if (ValidRow(row)) out_.SetRowColour(row, colour);
}

void CFilelistPlay::Append(FileGroupInfo& group, int row) const {
  if (group.count >= BRINN_GROUP_MAX_FILES) return;
  const FilelistRow& r = rows_[row];
  std::memcpy(group.paths[group.count], r.record->group.paths[r.fileIndex], MAX_PATH);
  group.channels[group.count] = r.record->group.channels[r.fileIndex];
  ++group.count;
  TakeGroupFields(group, r.record->group);
}

void CFilelistPlay::PlayRow(int row) {
  if (!ValidRow(row)) {
    out_.OpenGroup(nullptr, 0);
    return;
  }
  const FileGroupInfo& from = rows_[row].record->group;
  auto group = ZeroedGroup();
  const int count = std::clamp(from.count, 0, BRINN_GROUP_MAX_FILES);
  for (int i = 0; i < count; ++i) {
    // Text only: the split-screen marker and the GPS mark behind the terminator stay behind.
    std::strncpy(group->paths[i], from.paths[i], MAX_PATH - 1);
    group->channels[i] = from.channels[i];
  }
  group->count = count;
  TakeGroupFields(*group, from);
  HighlightGroup(row);
  out_.OpenGroup(std::move(group), 0);
}

void CFilelistPlay::HighlightGroup(int row) {
  if (!ValidRow(row)) return;
  // Rows of one recorded group share a record, so comparing pointers finds its members.
  const FoundFileRecord* record = rows_[row].record.get();
  int first = -1;
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
    const bool member = rows_[i].record.get() == record;
    if (member && first < 0) first = i;
    out_.SetRowColour(i, member ? kRowYellow : kRowWhite);
  }
  out_.SelectRow(first);
}

void CFilelistPlay::OnPlay(int row) {
  if (!ValidRow(row)) return;
  const SYSTEMTIME start = rows_[row].record->group.start;
  // The shown group is closed first, because SelectAtTime opens its own with merge 1. If nothing
  // is open afterwards, the slots it filled are emptied again.
  out_.OpenGroup(nullptr, 0);
  SelectAtTime(row, LocalStart(start), true, true, true);
  if (out_.IsGroupOpen()) {
    ContinueAtTime(WallStart(start), 1);
  } else {
    ClearHighlights();
  }
  out_.MakeCurrent();
}

int CFilelistPlay::SelectAtTime(int anchor, std::int64_t t, bool post, bool build, bool others) {
  std::unique_ptr<FileGroupInfo> group = build ? ZeroedGroup() : nullptr;
  bool gps = false;
  std::int64_t offset = 0;
  int lastChannel = 0;
  int taken = 0;
  auto take = [&](int row, const Span& span) {
    if (build) {
      Append(*group, row);
      gps = gps || rows_[row].record->group.paths[0][BRINN_PATH_HAS_GPS_BYTE] != 0;
    } else {
      OpenOneFile(row);
    }
    // The row taken last decides offset and channel: with t 110 and rows starting at 100 and then
    // 105, the posted offset is 5.
    offset = t > span.start ? t - span.start : 0;
    lastChannel = span.channel;
    ++taken;
  };

  if (ValidRow(anchor)) {
    const int slot = SlotOf(anchor);
    if (slot >= 0) {
      if (playing_[slot] == -1) playing_[slot] = anchor;
      take(anchor, SpanOf(anchor));
    }
  }
  for (int d = 0; d < static_cast<int>(rows_.size()); ++d) {
    if (d == anchor) continue;
    const int c = SlotOf(d);
    if (c < 0) continue;
    const Span span = SpanOf(d);
    // A row covering t goes to its channel's free slot. If the slot is taken, a row starting
    // exactly at t falls through and may become the next candidate, while one that started earlier
    // is dropped. With others false, covering rows are passed over and just the candidates are
    // refreshed.
    if (t < span.end && span.start <= t) {
      if (!others) continue;
      if (playing_[c] == -1) {
        playing_[c] = d;
        take(d, span);
        continue;
      }
      if (span.start != t) continue;
    }
    // Of the rows still ahead the earliest start wins, of those behind the latest end, so the
    // list's sort order does not matter. A displaced candidate goes back to white.
    if (t < span.end) {
      if (next_[c] == -1) {
        next_[c] = d;
        nextTime_[c] = span.start;
      } else if (span.start < nextTime_[c]) {
        Paint(next_[c], kRowWhite);
        next_[c] = d;
        nextTime_[c] = span.start;
      }
    } else if (span.end > previousTime_[c]) {
      if (previous_[c] != -1) Paint(previous_[c], kRowWhite);
      previous_[c] = d;
      previousTime_[c] = span.end;
    }
  }

  if (build && group->count > 0) {
    out_.ShowGroupDay(group->start);
    out_.OpenGroup(std::move(group), 1);
    if (post) out_.PostTimeChosen(static_cast<std::uint32_t>(offset), lastChannel);
    if (gps) out_.ShowMapTab();
  }
  if (out_.IsGroupOpen()) out_.PostClearHighlight();
  return taken;
}

void CFilelistPlay::OpenOneFile(int row) {
  if (!ValidRow(row)) return;
  const FilelistRow& r = rows_[row];
  auto group = ZeroedGroup();
  Append(*group, row);
  if (exported_ == 0 && out_.IsGroupOpen()) out_.ShowRecordDay(*r.record);
  out_.OpenGroup(std::move(group), 1);
}

void CFilelistPlay::ContinueAtTime(std::int64_t wall, int forward) {
  const ContinueGuard guard;
  if (!guard.Taken()) return;
  const std::int64_t t = WallToLocal(wall);
  if (t < 0) return;  // no date
  for (int c = 0; c < kFilelistSlots; ++c) {
    // A slot still playing keeps its file until OnChannelEnded frees it.
    if (playing_[c] != -1) continue;
    // Forward takes the next row and forgets the previous one; backward the other way round.
    auto& from = forward ? next_ : previous_;
    auto& fromTime = forward ? nextTime_ : previousTime_;
    auto& other = forward ? previous_ : next_;
    auto& otherTime = forward ? previousTime_ : nextTime_;
    // The time must have passed the candidate's edge: a next row starting at 100 opens from 101
    // on, a previous row ending at 102 from 101 down.
    if (from[c] == -1 || (forward ? t <= fromTime[c] : t >= fromTime[c])) continue;
    const int row = from[c];
    from[c] = -1;
    fromTime[c] = 0;
    Paint(other[c], kRowWhite);
    // Both candidates are cleared before the new search below, since SelectAtTime replaces a noted
    // row only with a nearer one.
    other[c] = -1;
    otherTime[c] = 0;
    playing_[c] = row;
    Paint(row, kRowYellow);
    OpenOneFile(row);
    SelectAtTime(-1, t, false, false, false);
  }
}

bool CFilelistPlay::HasMoreToPlay(int forward) const {
  const auto& ahead = forward ? next_ : previous_;
  for (int c = 0; c < kFilelistSlots; ++c)
    if (playing_[c] != -1 || ahead[c] != -1) return true;
  return false;
}

// No anchor is given, so the row is taken for covering its own start, like the others. The caller
// must pass a valid row.
void CFilelistPlay::PlayFromRow(int row) {
  const SYSTEMTIME start = rows_[row].record->group.start;
  out_.OpenGroup(nullptr, 0);
  SelectAtTime(-1, LocalStart(start), true, true, true);
  ContinueAtTime(WallStart(start), 1);
}

void CFilelistPlay::OnNextGroup() {
  if (rows_.empty()) return;
  const int highest = *std::max_element(playing_.begin(), playing_.end());
  // One past the highest playing row, wrapping round: with 5 rows and row 4 playing it is row 0,
  // the same as when nothing plays.
  PlayFromRow(highest < 0 ? 0 : (highest + 1) % static_cast<int>(rows_.size()));
}

void CFilelistPlay::OnPrevGroup() {
  if (rows_.empty()) return;
  int lowest = -1;
  for (int row : playing_) {
    if (row != -1 && (lowest == -1 || row < lowest)) lowest = row;
  }
  // Both -1, nothing playing, and 0, the first row, lead to the last row.
  PlayFromRow(lowest <= 0 ? static_cast<int>(rows_.size()) - 1 : lowest - 1);
}

void CFilelistPlay::OnPlayAtTime(std::int64_t t) {
  out_.OpenGroup(nullptr, 0);
  if (SelectAtTime(-1, t, true, true, true) == 0) {
    // No file was taken, so an empty group is opened and the message carries the wall-clock time
    // instead of an offset into a file.
    out_.OpenGroup(ZeroedGroup(), 1);
    out_.PostTimeChosen(static_cast<std::uint32_t>(LocalToWall(t)), 0);
  }
  out_.MakeCurrent();
}

void CFilelistPlay::RepaintHighlights() {
  for (int c = 0; c < kFilelistSlots; ++c) {
    Paint(previous_[c], kRowWhite);
    Paint(playing_[c], kRowYellow);
    Paint(next_[c], kRowWhite);
  }
}

void CFilelistPlay::ClearHighlights() {
  // The rows are painted before the slots are emptied, as the slots tell which rows were coloured.
  for (int c = 0; c < kFilelistSlots; ++c) {
    Paint(previous_[c], kRowWhite);
    Paint(playing_[c], kRowWhite);
    Paint(next_[c], kRowWhite);
  }
  playing_.fill(-1);
  previous_.fill(-1);
  next_.fill(-1);
  previousTime_.fill(0);
  nextTime_.fill(0);
}

void CFilelistPlay::OnChannelEnded(int channel) {
  if (channel < 0 || channel >= kFilelistSlots) return;
  Paint(playing_[channel], kRowWhite);
  playing_[channel] = -1;
}
