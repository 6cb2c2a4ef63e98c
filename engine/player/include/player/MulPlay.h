// CMulPlay: the object behind a play handle. Up to ten channel players, one play clock that a
// synchronisation thread advances, and the group settings the channels consult on every step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/MutexLock.h"
#include "base/ThreadBase.h"
#include "kestra/Kestra.h"
#include "player/ChannelHost.h"
#include "player/PlayParts.h"

class CPlayer;

namespace kestra {

constexpr int kChannelSlots = 10;

// Milliseconds of tick scaled by a rate code into microseconds of clock. 11 to 19 are tenths, other
// positive codes powers of two (the shift taken modulo 32), negative codes 1 / (1 - r). What a division
// leaves over is kept in *remainder for the next step, so slow rates lose nothing.
std::uint64_t ScaleElapsed(std::uint32_t elapsedMs, int rate, std::uint64_t* remainder);
// The clock after a step of `deltaUs`: forward in frame modes 0 and 2, backward down to the earliest
// start in mode 1, unchanged in any other.
std::uint64_t StepClock(std::uint64_t clock, std::uint64_t earliest, std::uint64_t deltaUs, int frameMode);

}  // namespace kestra

class CMulPlay : public kestra::ChannelHost {
 public:
  explicit CMulPlay(kestra::ChannelParts parts = kestra::DefaultChannelParts());
  virtual ~CMulPlay();
  CMulPlay(const CMulPlay&) = delete;
  CMulPlay& operator=(const CMulPlay&) = delete;

  // Opens count files into the free slots; 0, or the first failing channel's result (the handle is then
  // closed).
  int Open(const char* pluginName, const char (*paths)[MAX_PATH], const std::int32_t* channels,
           const kestra::DrawWindow* windows, int count, PasswordEntry* passwords, int passwordCount,
           int checkFlag);
  // 1 (refused) from the handle's own threads, which cannot wait for themselves.
  int Close();
  int Play();
  int Stop();
  int Pause(int pause);
  int IsPause() const { return pause_.load(); }
  void SetQuickSeek(int flag) { quickSeek_.store(flag); }
  int SetPlayRate(int rate);
  void SetFrameMode(int mode) { frameMode_.store(mode); }
  void SetPlayMode(int channel, int mode);
  int PlayOneFrame(int backward, int keyFrame);
  int PlayFirstFrame();
  int GetPlayTime(int channel, std::uint32_t* ms);
  int SetPlayTime(int channel, std::int32_t seconds);
  std::uint64_t GetPlayFullTime() const { return clock_.load(); }
  int GetFileInfo(int channel, RecFileInfo* info);
  int ReadInfoFrame();
  void SetBFrameCallBack(void* user, BFrameCallBack callback);
  void SetEndCallBack(void* user, EndCallBack callback);
  void SetDecCallBack(void* user, DecCallBack callback);
  void SetDisplayCallBack(void* user, kestra::DrawDisplayCB callback);
  void SetMsgInitDraw(KestraMsgWindow window, std::uint32_t message);
  int PlaySound(int channel);
  void StopSound();
  void SetVolume(int volume);
  void AdjustedWnd();
  // Channel -1: every channel. 1 for an empty slot or a channel outside -1 to 9.
  int ShowOSDText(int channel, int line, const char* text, int x, int y, int fromBottom, std::uint32_t colour);

  // The channel in a slot (null when empty or outside 0 to 9), kept alive for the caller.
  std::shared_ptr<CPlayer> Channel(int channel);
  int OpenCount();

  // kestra::ChannelHost
  std::uint64_t Clock() const override { return clock_.load(); }
  int Rate() const override { return rate_.load(); }
  int FrameMode() const override { return frameMode_.load(); }
  int StepState() const override { return stepState_.load(); }
  int IsKeyOnly(int channel) const override;
  void DeliverInfoFrame(int channel, const std::uint8_t* data, int length, std::int64_t time) override;
  void PostSizeMessage(int channel) override;

  // Play's first steps without its threads: pause and rate cleared, the clock placed.
  void StartClock();

  // The synchronisation thread is these two: SyncBegin once, then SyncStep every 10 ms. Tests drive them
  // on a hand-set tick source. SyncStep answers whether the handle is paused.
  void SyncBegin();
  bool SyncStep();

  // True on the threads of this handle and inside its callbacks on the caller's thread.
  bool IsOwnThread() const;

 private:
  struct Ended {
    std::shared_ptr<CPlayer> player;
    int channel;
  };

  static DWORD SyncProc(void* self);
  std::vector<std::shared_ptr<CPlayer>> Channels();
  void CloseEnded(std::vector<Ended>* ended);
  void DeliverAll(const std::vector<std::shared_ptr<CPlayer>>& players);

  kestra::ChannelParts parts_;

  // Slots, clock, pause and rate. No running channel's lock is taken under it: a channel draws under its lock,
  // and the display callback may call this handle's exports from there.
  CMutexLock lock_;
  std::shared_ptr<CPlayer> slots_[kestra::kChannelSlots];
  RecFileInfo infos_[kestra::kChannelSlots] = {};
  int openCount_ = 0;
  std::uint64_t earliest_ = 0;

  std::atomic<int> pause_{0};
  std::atomic<int> quickSeek_{0};
  std::atomic<int> stepState_{0};
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::int64_t> lastInfoTime_{0};
  std::atomic<int> rate_{0};
  std::atomic<int> frameMode_{0};
  std::atomic<int> playMode_{0};
  std::atomic<int> playModeChannel_{0};

  std::atomic<void*> msgWindow_{nullptr};
  std::atomic<std::uint32_t> msgNumber_{0};

  std::mutex endLock_;
  EndCallBack endCallBack_ = nullptr;
  void* endUser_ = nullptr;

  CMutexLock infoLock_;  // the BFrameCallBack and the newer-than-last rule
  BFrameCallBack infoCallBack_ = nullptr;
  void* infoUser_ = nullptr;

  // Synchronisation-thread state: touched by that thread, or by a test driving it alone.
  std::uint32_t referenceTick_ = 0;
  bool previousPause_ = false;
  std::uint64_t clockRemainder_ = 0;
  int remainderRate_ = 0;

  std::mutex syncControl_;  // starting and stopping the synchronisation thread
  CThreadBase sync_;
};
