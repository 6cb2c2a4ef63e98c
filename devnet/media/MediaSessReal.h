// The live sessions: live video (with its sound) and live audio listening. Both hand every record to
// the application's data callback and, where the application opened a player, to libzorvplay.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "media/MediaConnect.h"
#include "media/MediaSession.h"
#include "media/ZorvPlayApi.h"

// What the application hands over for the callback it keeps only: kept as one value.
template <typename CB>
struct PlayCallbackPair {
  void* user = nullptr;
  CB callback = nullptr;
};

class CMediaSessRealPlay : public CMediaSession {
 public:
  explicit CMediaSessRealPlay(const ZorvPlayApi* player = LibraryZorvPlayApi());

  int StartRealPlay(HWND window) { return StartRealPlayEx(window, 0x200000); }
  int StartRealPlayEx(HWND window, int streamBufferBytes);
  int StopRealPlay();
  int CloseRealPlay();

  int SetDecCallBack(void* user, DrawDecodeCB callback);
  int SetDisplayCallBack(void* user, DrawDisplayCB callback);
  int SetDecUsrDataCallBack(void* user, ZorvPlayUsrDataCB callback);
  // Kept only: no path of the live session calls it.
  int SetUsrDataCallBack(void* user, RealUsrDataCB callback);

  int RequireIFrame();
  // The value is kept; the parsers' request carries none.
  int RequireAudio(int value);
  int RequireChangeStream(int stream);

  int AdjustedWndRect();
  int SetStreamMode(int mode);
  int SetDecodeVideo(int decode);
  int PlaySound(int on);
  int SetVolume(int volume);
  int CaptureBMP(const char* path);
  int CaptureJPEG(const char* path);

  int GetStream() const { return stream_.load(); }
  void SetStream(int stream) { stream_ = stream; }
  std::uint32_t GetPlayer() const { return player_.load(); }

 protected:
  ~CMediaSessRealPlay() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnStartSess() override;
  void OnTick() override;
  int OutgoingRequest() const override { return CMediaConnect::kRequestRealPlay; }

 private:
  // Runs `step` on the slot-0 connection when there is one; false without one.
  template <typename F>
  bool WithConnect(F step);
  void ClosePlayer();
  // The player calls `own` with the session while the application has a callback in `slot`.
  template <typename CB>
  void HandOver(std::uint32_t player, const CallbackSlot<CB>& slot, CB own, int (*set)(std::uint32_t, void*, CB));
  template <typename CB>
  int SetPassThrough(CallbackSlot<CB>& slot, void* user, CB callback, CB own, int (*set)(std::uint32_t, void*, CB));
  // On the player's decoding thread: the application's callbacks, marked as callbacks of the library.
  static void CALLBACK OnDecoded(void* bits, int bytes, int width, int height, int timeMs, int mode, void* user);
  static void CALLBACK OnDisplayed(int index, HDC dc, int frameWidth, int frameHeight, int timeLow, int timeHigh,
                                   int windowWidth, int windowHeight, int mirror, void* user);
  static void CALLBACK OnUsrData(const std::uint8_t* data, int length, std::uint32_t timeLow, std::uint32_t timeHigh,
                                 void* user);

  const ZorvPlayApi* api_;
  std::atomic<int> stream_{0};
  std::atomic<std::uint32_t> player_{0};

  // Orders the pass-through registrations with the player's open. Never held across a player call
  // that waits for the player's thread, whose callbacks may register.
  std::mutex playerLock_;
  CallbackSlot<DrawDecodeCB> decode_;
  CallbackSlot<DrawDisplayCB> display_;
  CallbackSlot<ZorvPlayUsrDataCB> decUsrData_;

  std::mutex usrDataLock_;
  PlayCallbackPair<RealUsrDataCB> usrData_;

  std::atomic<int> waitKeyFrame_{1};
  std::atomic<int> keyFramePending_{0};
  std::atomic<int> audioPending_{0};
  std::atomic<int> audioSent_{0};
  std::atomic<int> audioValue_{0};
  std::atomic<int> streamPending_{0};
  std::atomic<int> streamSent_{0};
};

class CMediaSessRealAudio : public CMediaSession {
 public:
  explicit CMediaSessRealAudio(const ZorvPlayApi* player = LibraryZorvPlayApi());

  int Start(int openPlayer);
  int Stop();
  int PlayAudioSound(int on);
  int SetAudioVolume(int volume);

  std::uint32_t GetPlayer() const { return player_.load(); }

 protected:
  ~CMediaSessRealAudio() override;
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  void OnStartSess() override;
  void OnTick() override;

 private:
  const ZorvPlayApi* api_;
  std::atomic<std::uint32_t> player_{0};
};
