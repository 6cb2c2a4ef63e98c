/*
 * Ties an incoming connection to a waiting session using nothing but the head of its first media
 * packet. The sniff function recognises the head, the whole test waits until it parses, and the
 * make function builds a registration and a parser that share one layout. DoRegister then splits
 * the channel byte into media type and channel, picks the matching attach call and returns its
 * result. The SIM serves as both device id and guid. The whole packet is reported as unread
 * through `rest`, because it is media as well as a registration.
 */
#include "media/MediaRegJT808.h"

#include "base/LogWriter.h"
#include "compat/NeverDestroyed.h"
#include "media/DevMgr.h"
#include "media/MediaParseJT808.h"
#include "protocols/Jt808Codec.h"

namespace {

// Holds no state and asks for the registry on each call, so creating this object does not create
// the registry.
class DevMgrAttach final : public CMediaAttachJT808 {
 public:
  int OnVideoConnect(const char* deviceId, const char* guid, int channel, int stream,
                     CMediaConnect* connection) override {
    // A terminal knows only its SIM, which the live session may not have been opened with.
    return CDevMgr::GetInstance().OnVideoConnect(deviceId, guid, channel, stream, connection, 1);
  }
  int OnAudioConnect(const char* deviceId, const char* guid, int channel, CMediaConnect* connection) override {
    return CDevMgr::GetInstance().OnAudioConnect(deviceId, guid, channel, connection);
  }
  int OnVoiceConnect(const char* deviceId, const char* guid, CMediaConnect* connection) override {
    return CDevMgr::GetInstance().OnVoiceConnect(deviceId, guid, 0, connection, 0, 0);
  }
  int OnPlaybackChnConnect(const char* guid, CMediaConnect* connection, int channel, char* record,
                           int size) override {
    return CDevMgr::GetInstance().OnPlaybackChnConnect(guid, connection, channel, record, size);
  }
};

}  // namespace

CMediaAttachJT808& LibraryMediaAttachJT808() {
  // Never destroyed: media threads run until the library's unload, which an exit runs last.
  static compat::NeverDestroyed<DevMgrAttach> attach;
  return attach.get();
}

CMediaRegJT808::CMediaRegJT808(CMediaConnect* connection, int layout, CMediaAttachJT808& attach, LogWriter* log)
    : CMediaRegBase(connection), layout_(layout), attach_(attach), log_(log != nullptr ? log : GetLogWriter()) {}

int CMediaRegJT808::DoRegister(const BYTE* bytes, int count, int* rest) {
  Jt1078MediaHead head{};
  const int n = layout_ == kJt1078LayoutBig ? JT808_ParseRtpHdr(bytes, count, &head)
                                            : JT808_ParseRtpHdrLE(bytes, count, &head);
  if (n <= 0) return 0;
  sim_ = head.sim;
  // Borrows the storage of sim_, so sim_ must not be assigned again before the attach call
  // returns.
  const char* dev = sim_.c_str();
  // The low five bits are the channel and the top three the media type: 0xA1 gives channel 1 and
  // type 5, which attaches as channel 0, stream 0.
  const int channel = head.channel & 0x1F;
  mediaType_ = head.channel >> 5;
  log_->WriteLog(1, "CMediaRegJT808[%s]::DoRegister chn:%d, Mediatype:%d", dev, channel, mediaType_);
  *rest = count;
  switch (mediaType_) {
    case kLiveAv:
    case kLiveMain:
    case kLiveSub:
      return attach_.OnVideoConnect(dev, dev, channel - 1, mediaType_ == kLiveMain ? 0 : 1, connection_);
    case kAudioListen:
      // Listening channels have their own numbering: 17 becomes 98, and others drop by 24, so 25
      // becomes 1.
      return attach_.OnAudioConnect(dev, dev, channel == 17 ? 98 : channel - 24, connection_);
    case kTalkback:
      return attach_.OnVoiceConnect(dev, dev, connection_);
    case kPlayback:
      return attach_.OnPlaybackChnConnect(dev, connection_, channel - 1, playbackRecord_, kPlaybackRecordSize);
    default:
      return 0;
  }
}

namespace {

SniffHead SniffJT808(std::span<const BYTE> held, bool) {
  if (SniffMarker(held, "$#dc") != SniffHead::kNo) return SniffHead::kNo;
  int layout = 0;
  // The layout found here is dropped; WholeJT808 and MakeJT808 work it out again from the same
  // held bytes.
  if (JT808_CheckRtpHead(held.data(), static_cast<int>(held.size()), &layout)) return SniffHead::kYes;
  // A head cut short: the first byte tells whether more bytes may complete one.
  const bool headByte = held.empty() || held[0] == 0x12 || held[0] == 0x81;
  // Five bytes starting with 0x81 wait for more, while fourteen that failed the test above are a
  // final no.
  return held.size() < 14 && headByte ? SniffHead::kMaybe : SniffHead::kNo;
}

// The registration reads the whole head, which runs past the bytes the head test needs: a first
// read that ends inside it waits for the rest rather than failing the registration.
bool WholeJT808(std::span<const BYTE> held) {
  int layout = kJt1078LayoutBig;
  JT808_CheckRtpHead(held.data(), static_cast<int>(held.size()), &layout);
  Jt1078MediaHead head{};
  const int count = static_cast<int>(held.size());
  return (layout == kJt1078LayoutBig ? JT808_ParseRtpHdr(held.data(), count, &head)
                                     : JT808_ParseRtpHdrLE(held.data(), count, &head)) > 0;
}

MediaPair MakeJT808(CMediaConnect& connection, std::span<const BYTE> held) {
  int layout = kJt1078LayoutBig;
  JT808_CheckRtpHead(held.data(), static_cast<int>(held.size()), &layout);
  auto registration = std::make_unique<CMediaRegJT808>(&connection, layout);
  MediaPair pair;
  // The parser keeps a plain pointer to the registration, so it is taken before the move below;
  // moving the unique_ptr leaves the object where it is.
  pair.parser = std::make_unique<CMediaParseJT808>(&connection, registration.get(), layout);
  pair.registration = std::move(registration);
  return pair;
}

}  // namespace

const MediaSniffRow kMediaRowJT808 = {"jt808", &SniffJT808, &WholeJT808, &MakeJT808, false};
