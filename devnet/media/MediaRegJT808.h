// The registration of a JT/T 808 terminal's media connection. The terminal sends no message of its
// own to register: the first media packet's head names the terminal (its SIM) and, in its channel
// byte, the channel and what the connection carries. The session waiting for that is found in the
// session registry and given the connection; the first packet is then media for the parser.
#pragma once

#include <string>

#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"

// Where a registration finds its session; the library's is the session registry.
class CMediaAttachJT808 {
 public:
  virtual ~CMediaAttachJT808() = default;
  virtual int OnVideoConnect(const char* deviceId, const char* guid, int channel, int stream,
                             CMediaConnect* connection) = 0;
  virtual int OnAudioConnect(const char* deviceId, const char* guid, int channel, CMediaConnect* connection) = 0;
  virtual int OnVoiceConnect(const char* deviceId, const char* guid, CMediaConnect* connection) = 0;
  // Fills `record` (size bytes, terminated) with the playback session's file record.
  virtual int OnPlaybackChnConnect(const char* guid, CMediaConnect* connection, int channel, char* record,
                                   int size) = 0;
};

// The session registry's attaches.
CMediaAttachJT808& LibraryMediaAttachJT808();

class CMediaRegJT808 : public CMediaRegBase {
 public:
  static constexpr int kPlaybackRecordSize = 260;
  enum MediaType : int {
    kLiveAv = 0,
    kTalkback = 1,
    kAudioListen = 2,
    kLiveMain = 5,
    kLiveSub = 6,
    kPlayback = 7,
  };

  CMediaRegJT808(CMediaConnect* connection, int layout, CMediaAttachJT808& attach = LibraryMediaAttachJT808(),
                 LogWriter* log = nullptr);

  int DoRegister(const BYTE* bytes, int count, int* rest) override;

  int GetMediaType() const { return mediaType_; }
  int GetLayout() const { return layout_; }
  // The terminal's 12 digits, as its first packet gave them.
  const std::string& GetSim() const { return sim_; }
  const char* GetPlaybackRecord() const { return playbackRecord_; }

 private:
  int mediaType_ = -1;
  char playbackRecord_[kPlaybackRecordSize] = {};
  const int layout_;
  std::string sim_;
  CMediaAttachJT808& attach_;
  LogWriter* const log_;
};

// The recognition row: a valid media head in either layout, the registration and parser in it.
extern const MediaSniffRow kMediaRowJT808;
