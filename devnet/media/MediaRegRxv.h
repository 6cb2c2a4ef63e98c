// The registration of an Rxv recorder's media connection: its first text frame ("$$dc", or
// "@@$$dc" on a connection that speaks the short media form) names the session it is for (the
// session key in the device-id field), the kind of media by its command number, and the device id
// and channel in its fields. The waiting session is found in the session registry, the device is
// answered with the 0x6000 acknowledgement in its connection's form, and the connection is bound.
#pragma once

#include <string>

#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"

class CDevMgr;
class LogWriter;

// What a registration asks of the application: the library's media callbacks.
class CMediaRxvHost {
 public:
  virtual ~CMediaRxvHost() = default;
  // `deviceId`: 64 zeroed bytes that may receive the device id of a live session for the key.
  virtual void MediaService(const char* guid, int channel, int stream, char* deviceId) = 0;
  // `deviceId`: 80 zeroed bytes. 0 refuses the file; otherwise *result decides.
  virtual int MediaDownFile(const char* guid, DWORD value, const char* fileName, char* deviceId, int* result) = 0;
};

// The service object's callbacks, entered by the service as the library is loaded. Before that (a
// program that links the media objects without the service) a host that refuses every file and names
// no device.
CMediaRxvHost& LibraryMediaRxvHost();
void SetLibraryMediaRxvHost(CMediaRxvHost* host);

class CMediaRegRxv : public CMediaRegBase {
 public:
  enum Command : int {
    kLiveVideo = 102,
    kDownload = 103,
    kPlayback = 104,
    kVoiceOrAudio = 105,
    kUpgrade = 106,
    kSnapshot = 107,
    kSearch = 108,
    kParams = 109,
    kTransparent = 110,
    kUpload = 111,
    kDeviceFile = 112,
  };
  // The acknowledgement's refusal codes.
  static constexpr int kNoSession = 0x1001;
  static constexpr int kFileCode27 = 0x1003;
  static constexpr int kFileCode28 = 0x1004;
  static constexpr int kFileRefused = 0x1005;

  CMediaRegRxv(CMediaConnect* connection, bool shortForm, CDevMgr* registry = nullptr, CMediaRxvHost* host = nullptr,
               LogWriter* log = nullptr);

  int DoRegister(const BYTE* bytes, int count, int* rest) override;
  // The 0x6000 acknowledgement in the connection's form; 1 when the pool took it.
  int SendRegisterAck(int result, int code) override;

  bool IsShortForm() const { return shortForm_; }

 private:
  // The started test, then the acknowledgement, then (both holding) the attach's result.
  template <typename Attach>
  int AckAndAttach(bool started, Attach attach);
  int RegisterDeviceFile(const std::string& guid, DWORD value, const std::string& fileName);

  const bool shortForm_;
  CDevMgr& registry_;
  CMediaRxvHost& host_;
  LogWriter* const log_;
};

// The recognition rows: "$$dc" (long form) and "@@$$dc" (short form), each once its first text
// frame is whole.
extern const MediaSniffRow kMediaRowRxvLong;
extern const MediaSniffRow kMediaRowRxvShort;

// The pair a row makes, for a registry and host of the caller's.
MediaPair MakeRxvPair(CMediaConnect& connection, bool shortForm, CDevMgr* registry, CMediaRxvHost* host,
                      DWORD scrambleMask);
