/*
 * Reads one channel of a recording on a worker thread and hands its audio and info records to a
 * callback, without decoding video. Open prepares the source, Start passes it the frame callback
 * and launches Process, and Process steps through the source until it ends or a stop is requested.
 * A run that reaches the end by itself sends the end message; a stopped one stays silent.
 */
#include "convert/GPSDataSeparation.h"

namespace {
// Set only while Process runs, and separately for each thread, so Stop and Close can tell that
// they were called from a callback on the worker and refuse.
thread_local const CGPSDataSeparation* tlsSeparating = nullptr;
}  // namespace

CGPSDataSeparation::CGPSDataSeparation() = default;

CGPSDataSeparation::~CGPSDataSeparation() {
  if (tlsSeparating != this) Close();
}

int CGPSDataSeparation::Open(const char* pluginName, const char* path, int channel, PasswordEntry* passwords) {
  if (running_) return 1;
  // The old source goes first, so after a failed Open there is none and Start returns 1.
  source_.reset();
  auto source = std::make_unique<kestra::CSrcFile>();
  const int rc = source->Open(pluginName, path, channel, false, passwords, passwords ? 1 : 0);
  if (rc != 0) return rc;
  source_ = std::move(source);
  return 0;
}

void CGPSDataSeparation::SetMsgCallBack(void* user, SeparationMsgCallBack callback) {
  msgUser_ = user;
  msgCallback_ = callback;
}

void CGPSDataSeparation::SetFrameCallBack(void* user, SeparationFrameCallBack callback) {
  frameUser_ = user;
  frameCallback_ = callback;
}

int CGPSDataSeparation::Start() {
  if (running_ || !source_) return 1;
  source_->SetFrameCallBack(frameCallback_, frameUser_);
  if (thread_.StartThread(&CGPSDataSeparation::Process, this) != 1) return 1;
  // Only Stop clears this flag. Even after a run has ended by itself, Stop or Close must come
  // before the next Start.
  running_ = true;
  return 0;
}

DWORD CGPSDataSeparation::Process(void* user) {
  auto* self = static_cast<CGPSDataSeparation*>(user);
  tlsSeparating = self;
  bool stopped = false;
  for (;;) {
    if (self->thread_.WaitForStop(0)) {
      stopped = true;
      break;
    }
    // Without decoding, each step either takes a record or reaches the end, so 0 means there is
    // nothing left.
    if (self->source_->Ended() || self->source_->ReadStep(false) == 0) break;
  }
  // A stop that came while the last frames were read still silences the end message.
  if (!stopped && !self->thread_.WaitForStop(0) && self->msgCallback_) self->msgCallback_(1, 0, self->msgUser_);
  tlsSeparating = nullptr;
  return 0;
}

int CGPSDataSeparation::Stop() {
  if (tlsSeparating == this) return 1;
  if (running_) thread_.StopThread(-1);
  running_ = false;
  return 0;
}

int CGPSDataSeparation::Close() {
  if (tlsSeparating == this) return 1;
  Stop();
  source_.reset();
  return 0;
}
