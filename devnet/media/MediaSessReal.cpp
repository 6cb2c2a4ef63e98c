// The live sessions. Frames reach the player and the data callback in the kinds the player takes;
// controls the application gives wait for a tick that finds the device's connection.
#include "media/MediaSessReal.h"

#include "compat/Trace.h"
#include "media/MediaConnect.h"
#include "zorvnet/MediaRecords.h"

namespace {

// Both heads are kind 1; they cannot be confused, as each session type has its own data callback.
constexpr int kKindHead = 1;
constexpr int kKindAudioHead = 1;
constexpr int kKindAudioData = 2;

// Filled by position, so the order has to follow the members of ZorvPlayApi; two neighbours of the
// same signature could be swapped without the compiler noticing.
const ZorvPlayApi kLibraryPlayer = {
    ZORVPLAY_OpenPlayHandle, ZORVPLAY_OpenStream,      ZORVPLAY_SetPlayWnd,      ZORVPLAY_SetDisplayCallBack,
    ZORVPLAY_SetDecCallBack, ZORVPLAY_SetUsrDataBack,  ZORVPLAY_SetStreamAttr,   ZORVPLAY_InputFrameData,
    ZORVPLAY_ResetStream,    ZORVPLAY_ClosePlayHandle, ZORVPLAY_AdjustedWndRect, ZORVPLAY_SetStreamMode,
    ZORVPLAY_SetDecodeVideo, ZORVPLAY_PlaySound,       ZORVPLAY_StopSound,       ZORVPLAY_SetVolume,
    ZORVPLAY_CaptureBMP,     ZORVPLAY_CaptureJPEG,     ZORVPLAY_OpenAudioPlayer, ZORVPLAY_InputAudioHead,
    ZORVPLAY_InputAudioData, ZORVPLAY_ResetAudioPlayer, ZORVPLAY_PlayAudioSound, ZORVPLAY_SetAudioVolume,
    ZORVPLAY_CloseAudioPlayer,
};

}  // namespace

const ZorvPlayApi* LibraryZorvPlayApi() { return &kLibraryPlayer; }

// ---- Live video ----------------------------------------------------------------------------------

CMediaSessRealPlay::CMediaSessRealPlay(const ZorvPlayApi* player) : api_(player) {}

CMediaSessRealPlay::~CMediaSessRealPlay() {
  // The session stops here, while this class's overrides still exist: in the base's destructor a
  // virtual call would no longer reach them. The player goes second because OnMediaData feeds it.
  StopIO();
  ClosePlayer();
}

void CMediaSessRealPlay::ClosePlayer() {
  std::uint32_t player;
  {
    std::lock_guard lock(playerLock_);
    // Taking the handle and leaving 0 in one step lets a single caller close it; a second call
    // finds 0 and does nothing.
    player = player_.exchange(0);
  }
  // The close waits for the player's thread.
  if (player != 0) api_->ClosePlayHandle(player);
}

// An empty slot hands over two nulls, so clearing the application's callback also takes the
// session's own function back from the player.
template <typename CB>
void CMediaSessRealPlay::HandOver(std::uint32_t player, const CallbackSlot<CB>& slot, CB own,
                                  int (*set)(std::uint32_t, void*, CB)) {
  const bool on = slot.Function() != nullptr;
  set(player, on ? this : nullptr, on ? own : nullptr);
}

// Keeps the callback and, with a player open, registers `own` at once. Without one the slot simply
// waits for StartRealPlayEx to hand it over. Both hold playerLock_ throughout, so a registration
// comes either before the open, which then sees the slot, or after it, and then finds the player
// here: none is missed.
template <typename CB>
int CMediaSessRealPlay::SetPassThrough(CallbackSlot<CB>& slot, void* user, CB callback, CB own,
                                       int (*set)(std::uint32_t, void*, CB)) {
  std::lock_guard lock(playerLock_);
  slot.Set(user, callback);
  if (const std::uint32_t player = player_.load()) HandOver(player, slot, own, set);
  return 0;
}

// The session outlives the calls: its player's thread ends before it is deleted, or, when the callback
// closes it, the delete waits for the scope.
void CALLBACK CMediaSessRealPlay::OnDecoded(void* bits, int bytes, int width, int height, int timeMs, int mode,
                                            void* user) {
  auto* self = static_cast<CMediaSessRealPlay*>(user);
  const Scope inside(self);
  self->decode_.Notify(bits, bytes, width, height, timeMs, mode);
}

void CALLBACK CMediaSessRealPlay::OnDisplayed(int index, HDC dc, int frameWidth, int frameHeight, int timeLow,
                                              int timeHigh, int windowWidth, int windowHeight, int mirror, void* user) {
  auto* self = static_cast<CMediaSessRealPlay*>(user);
  const Scope inside(self);
  self->display_.Notify(index, dc, frameWidth, frameHeight, timeLow, timeHigh, windowWidth, windowHeight, mirror);
}

void CALLBACK CMediaSessRealPlay::OnUsrData(const std::uint8_t* data, int length, std::uint32_t timeLow,
                                            std::uint32_t timeHigh, void* user) {
  auto* self = static_cast<CMediaSessRealPlay*>(user);
  const Scope inside(self);
  self->decUsrData_.Notify(data, length, timeLow, timeHigh);
}

int CMediaSessRealPlay::StartRealPlayEx(HWND window, int streamBufferBytes) {
  // A second start changes nothing, neither the window nor the buffer size, and answers 1.
  if (IsStarted()) return 1;
  // Without a window no player is opened: player_ stays 0 and the records go to the data callback
  // alone.
  if (window != nullptr) {
    std::lock_guard lock(playerLock_);
    std::uint32_t player = 0;
    api_->OpenPlayHandle(&player);
    api_->OpenStream(player, nullptr, 0, streamBufferBytes, 0);
    api_->SetPlayWnd(player, window);
    HandOver(player, display_, &OnDisplayed, api_->SetDisplayCallBack);
    HandOver(player, decode_, &OnDecoded, api_->SetDecCallBack);
    HandOver(player, decUsrData_, &OnUsrData, api_->SetUsrDataBack);
    // Published last: other threads read player_ without the lock and must not find a handle whose
    // stream, window and callbacks are not set up yet.
    player_ = player;
  }
  StartIO();
  return 0;
}

int CMediaSessRealPlay::StopRealPlay() {
  if (!IsStarted()) return 1;
  StopIO();
  ClosePlayer();
  return 0;
}

int CMediaSessRealPlay::CloseRealPlay() {
  // The answer is dropped, so closing a session that was never started gives 0 where StopRealPlay
  // gives 1.
  StopRealPlay();
  return 0;
}

int CMediaSessRealPlay::SetDecCallBack(void* user, DrawDecodeCB callback) {
  return SetPassThrough(decode_, user, callback, &OnDecoded, api_->SetDecCallBack);
}

int CMediaSessRealPlay::SetDisplayCallBack(void* user, DrawDisplayCB callback) {
  return SetPassThrough(display_, user, callback, &OnDisplayed, api_->SetDisplayCallBack);
}

int CMediaSessRealPlay::SetDecUsrDataCallBack(void* user, ZorvPlayUsrDataCB callback) {
  return SetPassThrough(decUsrData_, user, callback, &OnUsrData, api_->SetUsrDataBack);
}

int CMediaSessRealPlay::SetUsrDataCallBack(void* user, RealUsrDataCB callback) {
  std::lock_guard lock(usrDataLock_);
  usrData_ = {user, callback};
  return 0;
}

int CMediaSessRealPlay::RequireIFrame() {
  // Only a flag for OnTick: several calls before the next tick that finds a connection become one
  // request.
  keyFramePending_ = 1;
  return 0;
}

int CMediaSessRealPlay::RequireAudio(int value) {
  audioValue_ = value;
  // OnTick sends while pending is 1 and sent is 0. Pending is not cleared again, so once
  // OnStartSess has put audioSent_ back to 0 the request goes out anew without the application
  // repeating it.
  audioSent_ = 0;
  audioPending_ = 1;
  return 0;
}

int CMediaSessRealPlay::RequireChangeStream(int stream) {
  // The number is stored before the flags, so a tick that sees this request also reads its stream.
  stream_ = stream;
  streamSent_ = 0;
  streamPending_ = 1;
  return 0;
}

int CMediaSessRealPlay::AdjustedWndRect() {
  if (const std::uint32_t player = player_.load()) api_->AdjustedWndRect(player);
  return 0;
}

// No test for a player, unlike PlaySound: the call goes out even with handle 0 and the caller gets
// the player's own answer.
int CMediaSessRealPlay::SetStreamMode(int mode) { return api_->SetStreamMode(player_.load(), mode); }

int CMediaSessRealPlay::SetDecodeVideo(int decode) {
  api_->SetDecodeVideo(player_.load(), decode);
  return 0;
}

int CMediaSessRealPlay::PlaySound(int on) {
  const std::uint32_t player = player_.load();
  if (player == 0) return 1;
  on ? api_->PlaySound(player) : api_->StopSound(player);
  return 0;
}

int CMediaSessRealPlay::SetVolume(int volume) {
  const std::uint32_t player = player_.load();
  if (player == 0) return 1;
  // The player takes 16 bits, so a volume outside 0 to 65535 wraps: 65536 arrives as 0.
  api_->SetVolume(player, static_cast<std::uint16_t>(volume));
  return 0;
}

// The player refuses a capture it cannot write (no picture since its decoder was reset, a failed
// write): the caller hears of it, as of a capture without a player.
int CMediaSessRealPlay::CaptureBMP(const char* path) {
  const std::uint32_t player = player_.load();
  if (player == 0) return 1;
  return api_->CaptureBMP(player, path) == 0 ? 0 : 1;
}

int CMediaSessRealPlay::CaptureJPEG(const char* path) {
  const std::uint32_t player = player_.load();
  if (player == 0) return 1;
  return api_->CaptureJPEG(player, path) == 0 ? 0 : 1;
}

void CMediaSessRealPlay::OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int) {
  int kind;
  // A type not listed here reaches neither the callback nor the player.
  switch (type) {
    case MEDIA_DATA_STREAM_HEAD: kind = kKindHead; break;
    case MEDIA_DATA_VIDEO_KEY: kind = ZORVPLAY_FRAME_KEY; break;
    case MEDIA_DATA_VIDEO_PREDICTED: kind = ZORVPLAY_FRAME_PREDICTED; break;
    case MEDIA_DATA_AUDIO_FRAME: kind = ZORVPLAY_FRAME_AUDIO; break;
    case MEDIA_DATA_OTHER_FRAME: kind = ZORVPLAY_FRAME_USER; break;
    default: return;
  }
  // Predicted frames build on earlier pictures, so after a start they are dropped until a key
  // frame comes, for the callback and the player alike. Heads, audio and user frames pass
  // meanwhile: head, predicted, audio, key, predicted is delivered as head, audio, key, predicted.
  if (waitKeyFrame_.load() != 0) {
    if (kind == ZORVPLAY_FRAME_PREDICTED) return;
    if (kind == ZORVPLAY_FRAME_KEY) waitKeyFrame_ = 0;
  }
  // Adjusts data and length themselves, and does so before either consumer is served, so the
  // callback and the player get the same bytes.
  if (kind == ZORVPLAY_FRAME_KEY || kind == ZORVPLAY_FRAME_PREDICTED) SkipAccessUnitDelimiter(data, length);
  NotifyData(data, length, kind, timeLow, timeHigh);
  const std::uint32_t player = player_.load();
  if (player == 0) return;
  // The head describes the stream and is not queued as a frame.
  if (kind == kKindHead) {
    api_->SetStreamAttr(player, data, length);
  } else if (api_->InputFrameData(player, data, length, kind, timeLow, timeHigh) == ZORVPLAY_INPUT_FULL) {
    // A full buffer is reset rather than waited for, and the frame that met it is not offered
    // again.
    api_->ResetStream(player);
    compat::OutputDebugString("ZORVPLAY_InputFrameData Full");
  }
}

void CMediaSessRealPlay::OnStartSess() {
  // A key frame asked for before the start is dropped, while a standing audio request becomes due
  // again.
  keyFramePending_ = 0;
  audioSent_ = 0;
  waitKeyFrame_ = 1;
}

template <typename F>
bool CMediaSessRealPlay::WithConnect(F step) {
  // GetConnect gives a counted reference, which keeps the media server's reaper from deleting the
  // connection while the step runs. Each non-null result therefore needs its DelRef.
  CMediaConnect* connection = GetConnect();
  if (connection == nullptr) return false;
  step(connection);
  connection->DelRef();
  return true;
}

void CMediaSessRealPlay::OnTick() {
  // The flag falls only when a connection took the request; without one it stays up and the next
  // tick tries again. The sent marks below follow the same rule.
  if (keyFramePending_.load() != 0 && WithConnect([](CMediaConnect* c) { c->RequireIFrame(); }))
    keyFramePending_ = 0;
  if (audioPending_.load() != 0 && audioSent_.load() == 0 &&
      WithConnect([](CMediaConnect* c) { c->RequireAudio(); }))
    audioSent_ = 1;
  if (streamPending_.load() != 0 && streamSent_.load() == 0 &&
      WithConnect([this](CMediaConnect* c) { c->ChangeStream(stream_.load()); }))
    streamSent_ = 1;
  // The connection itself is not used: it only has to exist for the heartbeat to be counted.
  WithConnect([this](CMediaConnect*) { HeartbeatTick(1); });
}

// ---- Live audio ----------------------------------------------------------------------------------

CMediaSessRealAudio::CMediaSessRealAudio(const ZorvPlayApi* player) : api_(player) {}

CMediaSessRealAudio::~CMediaSessRealAudio() {
  StopIO();
  if (const std::uint32_t player = player_.exchange(0)) api_->CloseAudioPlayer(player);
}

int CMediaSessRealAudio::Start(int openPlayer) {
  if (IsStarted()) return 1;
  // With 0 the session only serves the data callback; player_ stays 0.
  if (openPlayer != 0) {
    std::uint32_t player = 0;
    api_->OpenAudioPlayer(&player);
    player_ = player;
  }
  return StartIO();
}

int CMediaSessRealAudio::Stop() {
  if (!IsStarted()) return 1;
  StopIO();
  // The handle is swapped for 0 first, so the destructor does not close it a second time.
  api_->CloseAudioPlayer(player_.exchange(0));
  return 0;
}

int CMediaSessRealAudio::PlayAudioSound(int on) { return api_->PlayAudioSound(player_.load(), on); }

int CMediaSessRealAudio::SetAudioVolume(int volume) {
  return api_->SetAudioVolume(player_.load(), static_cast<std::uint16_t>(volume));
}

// The calls go out with handle 0 when no player was opened: the player answers them with 1.
void CMediaSessRealAudio::OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int) {
  if (type == MEDIA_DATA_AUDIO_HEAD) {
    // A head carries no time, so the callback gets zeros whatever the record said.
    NotifyData(data, length, kKindAudioHead, 0, 0);
    api_->InputAudioHead(player_.load(), data, length);
  } else if (type == MEDIA_DATA_AUDIO_DATA) {
    NotifyData(data, length, kKindAudioData, timeLow, timeHigh);
    api_->InputAudioData(player_.load(), data, length, timeLow, timeHigh);
  }
}

void CMediaSessRealAudio::OnStartSess() { api_->ResetAudioPlayer(player_.load()); }

// Unlike the live video's, this heartbeat does not depend on a connection being there.
void CMediaSessRealAudio::OnTick() { HeartbeatTick(1); }
