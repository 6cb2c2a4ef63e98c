/*
 * Runs a group of channel players against one shared microsecond clock. Open fills the slots; Play
 * places the clock, starts the channels and, last, the synchronisation thread, whose steps advance
 * the clock by elapsed ticks scaled by the rate and take out channels that have ended. Slots, file
 * details and the earliest start are shared under lock_; seeking, starting and closing players is
 * done on copied pointers after that lock is released. Stopping goes the other way round:
 * synchronisation thread first, then the channels.
 */
#include "player/MulPlay.h"

#include <cstring>
#include <limits>
#include <new>

#include "Engine.h"
#include "base/LogWriter.h"
#include "base/Trace.h"
#include "compat/Sync.h"
#include "player/Player.h"

namespace {

constexpr std::uint64_t kClockMax = std::numeric_limits<std::uint64_t>::max();

bool ValidChannel(int channel) { return channel >= 0 && channel < kestra::kChannelSlots; }

}  // namespace

namespace kestra {

// At rate 15, 10 ms become 10000 * 15 / 10 = 15000 us. At rate -2 the divisor is 3: successive 10
// ms steps give 3333, 3333 and 3334 us, because the remainders 1 and 2 are carried on, so three
// steps add up to exactly 10000.
std::uint64_t ScaleElapsed(std::uint32_t elapsedMs, int rate, std::uint64_t* remainder) {
  std::uint64_t num = 1, den = 1;
  if (rate >= 11 && rate <= 19) {
    num = static_cast<std::uint64_t>(rate);
    den = 10;
  } else if (rate > 0) {
    // The mask keeps the shift within 0 to 31: code 2 gives four times the speed, code 33 shifts
    // by 1 and doubles it.
    num = std::uint64_t{1} << (rate & 31);
  } else if (rate < 0) {
    // Widened before the subtraction, as the most negative int would overflow otherwise.
    den = 1 - static_cast<std::int64_t>(rate);
  }
  // The product can need more than 64 bits (32 bits of tick, 1000, and a shift of up to 31), hence
  // the 128-bit sum. Taking the old remainder modulo den keeps a leftover from a larger divisor
  // below one whole unit.
  const unsigned __int128 total =
      static_cast<unsigned __int128>(elapsedMs) * 1000u * num + (remainder ? *remainder % den : 0);
  const unsigned __int128 quotient = total / den;
  if (remainder) *remainder = static_cast<std::uint64_t>(total % den);
  return quotient > kClockMax ? kClockMax : static_cast<std::uint64_t>(quotient);
}

std::uint64_t StepClock(std::uint64_t clock, std::uint64_t earliest, std::uint64_t deltaUs, int frameMode) {
  // Compares the room left instead of the sum, so the clock stops at its maximum and never wraps
  // to a small value.
  if (frameMode == 0 || frameMode == 2) return kClockMax - clock < deltaUs ? kClockMax : clock + deltaUs;
  if (frameMode == 1) {
    // The first test keeps earliest + deltaUs from wrapping. With earliest 4990000, clock 5000000
    // and a step of 20000, the clock is not above 5010000, so it lands on 4990000.
    if (earliest <= kClockMax - deltaUs && clock > earliest + deltaUs) return clock - deltaUs;
    return earliest;
  }
  return clock;
}

}  // namespace kestra

CMulPlay::CMulPlay(kestra::ChannelParts parts) : parts_(std::move(parts)) {}

CMulPlay::~CMulPlay() { Close(); }

// The mark is set by the synchronisation thread and by the methods here that may run callbacks on
// the caller's thread; Close and Stop ask for it before they wait on any thread.
bool CMulPlay::IsOwnThread() const { return OwnThreadMark::Marks(this); }

// Bad channel numbers and occupied slots are skipped without counting as failures. A real failure
// closes the whole handle, including channels from earlier Open calls.
int CMulPlay::Open(const char* pluginName, const char (*paths)[MAX_PATH], const std::int32_t* channels,
                   const kestra::DrawWindow* windows, int count, PasswordEntry* passwords, int passwordCount,
                   int checkFlag) {
  if (count > 0 && (!paths || !channels)) return 1;
  int failure = 0;
  for (int i = 0; i < count && failure == 0; ++i) {
    const int c = channels[i];
    if (!ValidChannel(c)) {
      GetLogWriter()->WriteLog(2, "CMulPlay::Open channel %d of file %d skipped", c, i);
      continue;
    }
    {
      CAutoLock lock(&lock_);
      // Spares opening a file for a taken slot, and makes the second of two files naming the same
      // channel a skip. It is checked again below because the lock is released while the file
      // opens.
      if (slots_[c]) continue;
    }
    // A slot need not hold its terminator within the 260 bytes.
    const std::string path(paths[i], strnlen(paths[i], MAX_PATH));
    std::shared_ptr<CPlayer> player;
    try {
      player = std::make_shared<CPlayer>(this, c, parts_);
    } catch (const std::bad_alloc&) {
      failure = 1;
      break;
    }
    // Opened before it is entered, outside the handle's lock, which is never held into a channel's.
    const int result = player->Open(pluginName, i, path.c_str(), c, windows ? windows[i] : 0, passwords,
                                    passwordCount, checkFlag);
    if (result != 0) {
      failure = result;
      break;
    }
    RecFileInfo info{};
    player->GetFileInfo(&info);
    // A slot another open took meanwhile stays as it is; this player closes as it goes, after the lock.
    CAutoLock lock(&lock_);
    if (slots_[c]) continue;
    infos_[c] = info;
    const auto start = static_cast<std::uint64_t>(info.startUs);
    // The first file into an empty handle sets the start afresh; later ones can only lower it, and
    // a channel that ends does not raise it.
    if (openCount_ == 0 || start < earliest_) earliest_ = start;
    slots_[c] = std::move(player);
    ++openCount_;
  }
  if (failure != 0) Close();
  return failure;
}

// A snapshot in slot order. The shared pointers keep each player alive for the caller even if its
// slot is emptied meanwhile.
std::vector<std::shared_ptr<CPlayer>> CMulPlay::Channels() {
  std::vector<std::shared_ptr<CPlayer>> players;
  CAutoLock lock(&lock_);
  for (auto& slot : slots_)
    if (slot) players.push_back(slot);
  return players;
}

std::shared_ptr<CPlayer> CMulPlay::Channel(int channel) {
  if (!ValidChannel(channel)) return nullptr;
  CAutoLock lock(&lock_);
  return slots_[channel];
}

int CMulPlay::OpenCount() {
  CAutoLock lock(&lock_);
  return openCount_;
}

// Callers come here after the players' work and with no lock held, as DeliverPending requires.
void CMulPlay::DeliverAll(const std::vector<std::shared_ptr<CPlayer>>& players) {
  for (const auto& player : players) player->DeliverPending();
}

int CMulPlay::Close() {
  if (IsOwnThread()) {
    GetLogWriter()->WriteLog(2, "CMulPlay::Close refused on the handle's own thread");
    return 1;
  }
  Stop();
  std::vector<std::shared_ptr<CPlayer>> players;
  {
    CAutoLock lock(&lock_);
    for (int c = 0; c < kestra::kChannelSlots; ++c) {
      // Moving the pointers out under the lock makes this call their one closer; the closing
      // itself can wait and so happens after the lock.
      if (slots_[c]) players.push_back(std::move(slots_[c]));
      std::memset(&infos_[c], 0, sizeof infos_[c]);
    }
    openCount_ = 0;
  }
  for (const auto& player : players) {
    // Cut loose first, so nothing reaches the handle while the channel shuts down.
    player->Detach();
    player->Close();
  }
  return 0;
}

int CMulPlay::Play() {
  OwnThreadMark mark(this);
  struct Entry {
    std::shared_ptr<CPlayer> player;
    std::int64_t end;
  };
  std::vector<Entry> entries;
  StartClock();
  {
    CAutoLock lock(&lock_);
    for (int c = 0; c < kestra::kChannelSlots; ++c)
      if (slots_[c]) entries.push_back({slots_[c], infos_[c].startUs + std::int64_t{infos_[c].lengthMs} * 1000});
  }
  std::vector<std::shared_ptr<CPlayer>> players;
  for (const Entry& entry : entries) {
    // Backward play begins two seconds before the end of each file: one starting at 100 s and
    // lasting 60000 ms is sought to 158 s.
    if (frameMode_.load() == 1) entry.player->Seek(entry.end - 2000000);
    entry.player->Start();
    players.push_back(entry.player);
  }
  DeliverAll(players);
  // Taken only after delivery, so callbacks never run under it; it keeps this start apart from the
  // stop in Stop.
  std::lock_guard<std::mutex> control(syncControl_);
  sync_.StartThread(&CMulPlay::SyncProc, this);
  return 0;
}

void CMulPlay::StartClock() {
  CAutoLock lock(&lock_);
  pause_ = 0;
  rate_ = 0;
  stepState_ = 0;
  // A clock that nothing placed yet (no seek, no information frame) starts at the earliest file.
  if (lastInfoTime_.load() == 0 || clock_.load() == 0) {
    clock_ = earliest_;
    // Information frames at or before the earliest start will not be delivered, since
    // DeliverInfoFrame passes only later ones.
    lastInfoTime_ = static_cast<std::int64_t>(earliest_);
  }
}

int CMulPlay::Stop() {
  if (IsOwnThread()) {
    GetLogWriter()->WriteLog(2, "CMulPlay::Stop refused on the handle's own thread");
    return 1;
  }
  // The synchronisation thread goes first: it may close channels while they are being stopped.
  {
    std::lock_guard<std::mutex> control(syncControl_);
    sync_.StopThread(-1);
  }
  // The snapshot is taken after the synchronisation thread has stopped, so channels that thread
  // closed are no longer in it.
  for (const auto& player : Channels()) player->StopThread();
  return 0;
}

// The clock stands still from the next SyncStep that sees the flag. Resuming also ends single-step
// state.
int CMulPlay::Pause(int pause) {
  {
    CAutoLock lock(&lock_);
    pause_ = pause != 0 ? 1 : 0;
    if (!pause) stepState_ = 0;
  }
  for (const auto& player : Channels()) player->PauseSound(pause);
  return 0;
}

int CMulPlay::SetPlayRate(int rate) {
  std::vector<std::shared_ptr<CPlayer>> players;
  bool turned;
  {
    CAutoLock lock(&lock_);
    const int current = rate_.load();
    if (rate == current) return 0;
    // Zero counts as positive: going from 0 to 4 keeps the queues, going from 4 to -2 empties
    // them.
    turned = (current < 0) != (rate < 0);
    rate_ = rate;
    for (auto& slot : slots_)
      if (slot) players.push_back(slot);
  }
  // Outside the handle's lock: a channel's lock can be held by its draw, whose display callback may be
  // calling this handle's exports.
  for (const auto& player : players) {
    if (turned) player->FlushQueues();
    player->ApplyRate(rate);
  }
  return 0;
}

void CMulPlay::SetPlayMode(int channel, int mode) {
  // The channel is stored before the mode, so a thread that reads the new mode does not pair it
  // with the old channel.
  playModeChannel_ = channel;
  playMode_ = mode;
}

// Any non-zero frame mode limits all channels to key frames. Otherwise play mode 1 spares just the
// chosen one: with channel 3 chosen, 3 answers 0 and 5 answers 1.
int CMulPlay::IsKeyOnly(int channel) const {
  return frameMode_.load() != 0 || (playMode_.load() == 1 && channel != playModeChannel_.load()) ? 1 : 0;
}

int CMulPlay::PlayOneFrame(int backward, int keyFrame) {
  OwnThreadMark mark(this);
  {
    CAutoLock lock(&lock_);
    pause_ = 1;
    stepState_ = 1;
  }
  const auto players = Channels();
  std::uint64_t earliestShown = kClockMax;
  for (const auto& player : players) {
    player->StepFrame(backward, keyFrame);
    earliestShown = std::min(earliestShown, static_cast<std::uint64_t>(player->LastShownTime()));
  }
  // The clock follows the channel furthest behind: pictures at 7000000 and 7040000 put it at
  // 7000000. A channel still at its initial 0 leaves the clock alone, and kClockMax remains when
  // no channel is open.
  if (earliestShown != 0 && earliestShown != kClockMax) {
    CAutoLock lock(&lock_);
    clock_ = earliestShown;
  }
  DeliverAll(players);
  return 1;
}

int CMulPlay::PlayFirstFrame() {
  OwnThreadMark mark(this);
  const std::uint32_t begin = compat::GetTickCount();
  const auto players = Channels();
  for (const auto& player : players) player->PreRead(1);
  DeliverAll(players);
  DebugTrace("CMulPlay::PlayFirstFrame time[%d] filenum[%d]", static_cast<int>(compat::GetTickCount() - begin),
             OpenCount());
  return 0;
}

int CMulPlay::GetPlayTime(int channel, std::uint32_t* ms) {
  if (!ValidChannel(channel) || !ms) return 1;
  CAutoLock lock(&lock_);
  const std::int64_t start = infos_[channel].startUs;
  const std::uint64_t clock = clock_.load();
  // Compared in 128 bits because the clock is unsigned and the start signed. A start of 0 is what
  // an emptied slot holds and gives 0 ms; start 5000000 with clock 7500000 gives 2500.
  if (start == 0 || static_cast<__int128>(clock) < start) {
    *ms = 0;
  } else {
    *ms = static_cast<std::uint32_t>((clock - static_cast<std::uint64_t>(start)) / 1000);
  }
  return 0;
}

int CMulPlay::SetPlayTime(int channel, std::int32_t seconds) {
  if (!ValidChannel(channel)) return 1;
  OwnThreadMark mark(this);
  std::vector<std::shared_ptr<CPlayer>> players;
  std::vector<std::int64_t> times;
  std::int64_t target;
  {
    CAutoLock lock(&lock_);
    // An empty slot (a channel that has ended) has no start to count from.
    if (!slots_[channel]) return 1;
    target = infos_[channel].startUs + std::int64_t{seconds} * 1000000;
    for (int c = 0; c < kestra::kChannelSlots; ++c) {
      if (!slots_[c]) continue;
      const std::int64_t start = infos_[c].startUs;
      const std::int64_t end = start + std::int64_t{infos_[c].lengthMs} * 1000;
      players.push_back(slots_[c]);
      // All channels go to the same moment, each held within its own file. With a target of 130 s,
      // a file covering 140 to 200 s goes to 140 and one covering 50 to 120 s goes to 120.
      times.push_back(target <= start ? start : (target > end ? end : target));
    }
  }
  // Outside the handle's lock: a seek waits for the channel's lock, which its draw holds while the display
  // callback may be calling this handle's exports.
  for (std::size_t i = 0; i < players.size(); ++i) players[i]->Seek(times[i]);
  {
    CAutoLock lock(&lock_);
    clock_ = target > 0 ? static_cast<std::uint64_t>(target) : 0;
    // After a jump back, the old mark would hold back information frames until play passed it
    // again.
    lastInfoTime_ = target;
    stepState_ = 0;
  }
  DeliverAll(players);
  return 0;
}

// Answers from the copy taken at Open, without asking the reader; an empty slot gives a zeroed
// record and still 0.
int CMulPlay::GetFileInfo(int channel, RecFileInfo* info) {
  if (!ValidChannel(channel) || !info) return 1;
  CAutoLock lock(&lock_);
  *info = infos_[channel];
  return 0;
}

int CMulPlay::ReadInfoFrame() {
  OwnThreadMark mark(this);
  for (const auto& player : Channels()) player->ReadInfoFrames();
  return 0;
}

void CMulPlay::SetBFrameCallBack(void* user, BFrameCallBack callback) {
  // DeliverInfoFrame holds this lock through its call, so once this returns no other thread is
  // still inside the old callback.
  CAutoLock lock(&infoLock_);
  infoCallBack_ = callback;
  infoUser_ = user;
}

void CMulPlay::SetEndCallBack(void* user, EndCallBack callback) {
  // Function and user pointer change as a pair. The end callback runs outside this lock, so a call
  // already begun may still be using the old pair.
  std::lock_guard<std::mutex> lock(endLock_);
  endCallBack_ = callback;
  endUser_ = user;
}

// Reaches only the channels open now; Open does not pass the callback on to later ones.
void CMulPlay::SetDecCallBack(void* user, DecCallBack callback) {
  for (const auto& player : Channels()) player->SetDecCallBack(user, callback);
}

void CMulPlay::SetDisplayCallBack(void* user, kestra::DrawDisplayCB callback) {
  for (const auto& player : Channels()) player->Draw()->SetDisplayCB(user, callback);
}

void CMulPlay::SetMsgInitDraw(KestraMsgWindow window, std::uint32_t message) {
  // Number before window: PostSizeMessage reads the window first, so one that sees the new window
  // also finds its number.
  msgNumber_ = message;
  msgWindow_ = window;
}

void CMulPlay::PostSizeMessage(int channel) {
  void* window = msgWindow_.load();
  if (window) PostMessageA(window, msgNumber_.load(), static_cast<std::uintptr_t>(channel), 0);
}

int CMulPlay::PlaySound(int channel) {
  std::shared_ptr<CPlayer> chosen;
  for (int c = 0; c < kestra::kChannelSlots; ++c) {
    const auto player = Channel(c);
    if (!player) continue;
    if (c == channel) chosen = player;
    else player->SoundOff();
  }
  if (chosen) chosen->SoundOn();
  return 0;
}

void CMulPlay::StopSound() {
  for (const auto& player : Channels()) player->SoundOff();
}

void CMulPlay::SetVolume(int volume) {
  for (const auto& player : Channels()) player->SetVolume(volume);
}

void CMulPlay::AdjustedWnd() {
  for (const auto& player : Channels()) player->Draw()->AdjustedWnd();
}

int CMulPlay::ShowOSDText(int channel, int line, const char* text, int x, int y, int fromBottom,
                          std::uint32_t colour) {
  if (channel == -1) {
    for (const auto& player : Channels()) player->Draw()->SetOSDText(line, text, x, y, fromBottom, colour);
    return 0;
  }
  const auto player = Channel(channel);
  if (!player) return 1;
  player->Draw()->SetOSDText(line, text, x, y, fromBottom, colour);
  return 0;
}

void CMulPlay::DeliverInfoFrame(int channel, const std::uint8_t* data, int length, std::int64_t time) {
  CAutoLock lock(&infoLock_);
  // Strictly newer across all channels: after a frame at 5000000 from one channel, another's frame
  // at 5000000 is dropped. The lock is held through the callback, so calls come one at a time and
  // in rising order.
  if (time <= lastInfoTime_.load()) return;
  if (infoCallBack_) infoCallBack_(channel, data, length, time, infoUser_);
  lastInfoTime_ = time;
}

// ---- Synchronisation thread -----------------------------------------------------------------------

DWORD CMulPlay::SyncProc(void* self) {
  auto* handle = static_cast<CMulPlay*>(self);
  // An end callback runs on this thread; the mark makes Close and Stop refuse there instead of
  // waiting for the thread they are on.
  OwnThreadMark mark(handle);
  handle->SyncBegin();
  while (!handle->sync_.WaitForStop(10)) {
    // Paused, the wait is outside the handle lock, so exports are never held up by it.
    if (handle->SyncStep() && handle->sync_.WaitForStop(50)) break;
  }
  return 0;
}

void CMulPlay::SyncBegin() {
  // Time before the thread began must not count towards the first step.
  referenceTick_ = compat::GetTickCount();
  previousPause_ = pause_.load() != 0;
  clockRemainder_ = 0;
  remainderRate_ = rate_.load();
}

bool CMulPlay::SyncStep() {
  std::vector<Ended> ended;
  bool paused;
  {
    CAutoLock lock(&lock_);
    paused = pause_.load() != 0;
    if (!paused) {
      const std::uint32_t now = compat::GetTickCount();
      // Leaves the paused time out: the first step after a pause measures no elapsed time.
      if (previousPause_) referenceTick_ = now;
      for (int c = 0; c < kestra::kChannelSlots; ++c) {
        if (!slots_[c] || !slots_[c]->IsEnded()) continue;
        // Only cut loose here: closing waits for the channel's thread, which must not find us holding
        // the lock.
        slots_[c]->Detach();
        ended.push_back({std::move(slots_[c]), c});
        // With the record cleared, GetPlayTime answers 0 for this channel.
        std::memset(&infos_[c], 0, sizeof infos_[c]);
        --openCount_;
      }
      // Unsigned subtraction stays right when the tick counter wraps: 5 - 4294967291 gives 10.
      const std::uint32_t elapsed = now - referenceTick_;
      referenceTick_ = now;
      const int rate = rate_.load();
      if (rate != remainderRate_) {
        remainderRate_ = rate;
        // The remainder counts fractions of the old rate's divisor, such as thirds at -2, and
        // means nothing at another rate.
        clockRemainder_ = 0;
      }
      const std::uint64_t delta = kestra::ScaleElapsed(elapsed, rate, &clockRemainder_);
      clock_ = kestra::StepClock(clock_.load(), earliest_, delta, frameMode_.load());
    }
    previousPause_ = paused;
  }
  CloseEnded(&ended);
  return paused;
}

void CMulPlay::CloseEnded(std::vector<Ended>* ended) {
  for (Ended& entry : *ended) {
    entry.player->Close();
    // Releases this reference before the callback, which thus hears of a channel already closed.
    entry.player.reset();
    EndCallBack callback;
    void* user;
    {
      std::lock_guard<std::mutex> lock(endLock_);
      callback = endCallBack_;
      user = endUser_;
    }
    // Called with no lock held, so the callback may itself set another end callback.
    if (callback) callback(entry.channel, user);
  }
}
