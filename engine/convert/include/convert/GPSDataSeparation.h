// CGPSDataSeparation: reads one recording from start to end on its own thread and hands every
// audio and information frame to the caller, in file order, without drawing or playing anything.
#pragma once

#include <cstdint>
#include <memory>

#include "base/ThreadBase.h"
#include "convert/SrcFile.h"

typedef void(CALLBACK* SeparationMsgCallBack)(int code, int value, void* user);
typedef void(CALLBACK* SeparationFrameCallBack)(int type, const std::uint8_t* data, int length, std::int64_t timeUs,
                                                void* user);

class CGPSDataSeparation {
 public:
  CGPSDataSeparation();
  virtual ~CGPSDataSeparation();
  CGPSDataSeparation(const CGPSDataSeparation&) = delete;
  CGPSDataSeparation& operator=(const CGPSDataSeparation&) = delete;

  // passwords: its first entry is offered, or none when null. 0, or the source's result.
  int Open(const char* pluginName, const char* path, int channel, PasswordEntry* passwords);
  void SetMsgCallBack(void* user, SeparationMsgCallBack callback);
  void SetFrameCallBack(void* user, SeparationFrameCallBack callback);
  // 1 when a pass already runs (or ended by itself and was not stopped), when there is no source
  // or when the thread cannot start; else 0.
  int Start();
  // 0; 1 when called from the extraction thread itself.
  int Stop();
  int Close();

 private:
  static DWORD Process(void* user);

  std::unique_ptr<kestra::CSrcFile> source_;
  CThreadBase thread_;
  bool running_ = false;
  SeparationMsgCallBack msgCallback_ = nullptr;
  void* msgUser_ = nullptr;
  SeparationFrameCallBack frameCallback_ = nullptr;
  void* frameUser_ = nullptr;
};
