// CPlayer: one channel of a play handle. Its play thread reads frames ahead into two queues, shows the
// pictures that the handle's clock makes due, hands information frames to the handle and feeds the
// audio queue to the channel's sound output.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/MutexLock.h"
#include "base/ThreadBase.h"
#include "decode/AudioDecoder.h"
#include "decode/Draw.h"
#include "decode/VideoDecoder.h"
#include "kestra/Kestra.h"
#include "player/ChannelHost.h"
#include "player/ChannelReader.h"
#include "player/PlayParts.h"

class CFrameQueue;

namespace kestra {

// The due rule of the next picture against the clock: backward (frame mode 1) a frame later than the
// clock is due; otherwise one before the clock, or at most 50 whole milliseconds after it.
bool IsFrameDue(std::int64_t frameTime, std::uint64_t clock, int frameMode);

}  // namespace kestra

class CPlayer : public kestra::CVDECOwner, private kestra::CWave::Source {
 public:
  CPlayer(kestra::ChannelHost* owner, int channel, const kestra::ChannelParts& parts);
  ~CPlayer() override;
  CPlayer(const CPlayer&) = delete;
  CPlayer& operator=(const CPlayer&) = delete;

  // 0, or the reader's result (1 when no plug-in opened the file).
  int Open(const char* pluginName, int position, const char* path, int channel, kestra::DrawWindow window,
           PasswordEntry* passwords, int passwordCount, int checkFlag);
  // Stops the thread and releases reader and decoders; the channel refuses to start afterwards.
  int Close();
  int Start();
  // 1 when no thread ran.
  int StopThread();
  int Seek(std::int64_t timeUs);
  int PreRead(int firstFrame);
  int StepFrame(int backward, int keyFrame);
  int IsEnded();
  int SoundOn();
  int SoundOff();
  void PauseSound(int pause);
  // Starts or stops a switched-on sound output for a new rate code.
  void ApplyRate(int rate);
  int SetVolume(int volume);
  void FlushQueues();
  int ReadInfoFrames();
  int ReadFirstGPS(int frameCount, _tagBRINNGPSInfo_S* gps);
  void SetDecCallBack(void* user, DecCallBack callback);
  int SetSplitSound(int part);
  // Cut from the handle: the play thread shows nothing more and nothing reaches the handle.
  void Detach() { owner_.store(nullptr); }

  // One step of the play thread. True when it should rest before the next one.
  bool ChannelStep();
  // Hands the pictures and information frames that showing produced to the callbacks, in order; call
  // with no lock held, so callbacks may call exports. A call while another thread delivers for this
  // channel leaves the work to that thread.
  void DeliverPending();

  int GetFileInfo(RecFileInfo* info);
  std::int64_t StartTime() const { return startTime_; }
  std::int64_t LastShownTime() const { return lastShown_.load(); }
  int GetTerminalInfo(TerminalInfo* info);
  int GetIOName(IoNameInfo* info);
  void GetVideoSize(int* width, int* height);
  int CaptureBMP(const char* path);
  int CaptureJPEG(const char* path);
  kestra::CDraw* Draw() { return draw_.get(); }
  int QueuedVideo();
  int QueuedAudio();

  // kestra::CVDECOwner
  void PostSizeMessage(int width, int height) override;

 private:
  // An information frame, or a decoded picture (planes Y, U, V one after another) for the DecCallBack.
  struct Pending {
    bool picture = false;
    std::vector<std::uint8_t> data;
    std::int64_t time = 0;
    int yPitch = 0, uvPitch = 0, width = 0, height = 0;
  };

  int StopThreadLocked();
  void ThreadLoop();
  static DWORD ThreadProc(void* self);
  bool EnsureBuffer(std::uint32_t length);
  void PushFrame(const FrameRecord& record);
  int ReadPair(FrameRecord* frame, FrameRecord* request, bool previousKey);
  int ReadFrames(int count, bool fromKey, bool keyOnly);
  // From a key frame on; a channel found to hold no picture at all reads from where `rewind` puts the
  // reader instead.
  int ReadFromKey(int count, const std::function<void()>& rewind);
  int ReadOne(bool keyOnly, bool videoOnly);
  // The previous key frame from the reader's position, skipping those at or after `before`.
  int ReadPrevKey(std::int64_t before = INT64_MAX);
  bool IsDue();
  bool HeadIsInfo();
  bool HasQueuedPicture();
  int Show(bool* took = nullptr);
  void CloseLocked();
  static void PictureReady(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v,
                           int uvPitch, int width, int height, std::int64_t time, int reserved, void* context);
  int TakeFrame(std::uint8_t* buffer, int capacity, int* length) override;

  std::atomic<kestra::ChannelHost*> owner_;
  const int channel_;
  kestra::ChannelParts parts_;

  // Starting and stopping the play thread come from several threads; only this serialises them.
  std::mutex threadControl_;
  CThreadBase thread_;
  bool closed_ = false;

  CMutexLock lock_;  // reader, queues, decoders and showing
  // Seeks under way, and seeks done: while a seek moves the reader and empties the queues, the end its
  // reader may still show is not the channel's end.
  std::atomic<int> seeking_{0};
  std::atomic<unsigned> seeks_{0};
  std::unique_ptr<kestra::ChannelReader> reader_;
  std::unique_ptr<CFrameQueue> video_;
  std::unique_ptr<CFrameQueue> audio_;
  std::unique_ptr<kestra::CDraw> draw_;
  std::unique_ptr<kestra::CWave> wave_;
  std::unique_ptr<kestra::CVDEC> decoder_;
  std::vector<std::uint8_t> frame_;
  RecFileInfo info_{};
  std::int64_t startTime_ = 0;
  std::atomic<std::int64_t> endTime_{0};  // start plus length: where the file ends on the play clock
  bool sawVideo_ = false;    // a picture was read since the file was opened
  bool noPictures_ = false;  // the whole file was read without finding a picture
  bool pcm_ = false;
  bool mp4_ = false;
  int splitSound_ = 0;
  std::int64_t lastVideoTime_ = 0;  // audio records take it: their own times are not comparable
  std::vector<Pending> pending_;
  std::vector<std::vector<std::uint8_t>> spare_;  // picture buffers back from delivery, for reuse
  bool delivering_ = false;

  std::atomic<bool> shown_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> soundOn_{false};
  std::atomic<std::uint32_t> lastPictureTick_{0};
  std::atomic<std::int64_t> lastShown_{0};
  std::atomic<bool> gaveInfo_{false};  // an information frame was taken for delivery

  CMutexLock callbackLock_;
  std::atomic<bool> wantPictures_{false};
  DecCallBack decCallBack_ = nullptr;
  void* decUser_ = nullptr;
};
