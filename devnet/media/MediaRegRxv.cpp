/*
 * Reads the first text frame of a recorder's connection, finds the session waiting for it, answers
 * the device and binds the connection. DoRegister takes the key, command and fields out of the
 * frame, and most commands then follow one path: ask the registry whether the session is started,
 * send the acknowledgement, and attach only if both succeeded. Live video may first ask the
 * application for a device id, and a device's file request is decided by the application
 * altogether. The rows at the end recognise the long and short forms and build the registration
 * and parser for each.
 */
#include "media/MediaRegRxv.h"

#include <atomic>
#include <cstring>

#include "base/LogWriter.h"
#include "compat/NeverDestroyed.h"
#include "media/DevMgr.h"
#include "media/MediaParseRxv.h"
#include "protocols/NetField.h"
#include "protocols/RxvCodec.h"

namespace {

constexpr int kDeviceIdField = 28;
// Together with a terminator this fills 64 bytes, the size of the buffer in which the application
// may name a device for live video.
constexpr std::size_t kLiveDeviceIdChars = 63;

// A field such as "V550": a letter, then the number.
int LetterNumber(const std::string& field) { return field.size() > 1 ? NetTextToInt(field.substr(1)) : -1; }

}  // namespace

namespace {

// MediaService leaves the caller's zeroed buffer alone, so the device id reads back empty; the 0
// from MediaDownFile makes the registration answer with kNoSession.
class RefusingRxvHost final : public CMediaRxvHost {
 public:
  void MediaService(const char*, int, int, char*) override {}
  int MediaDownFile(const char*, DWORD, const char*, char*, int*) override { return 0; }
};

// Initialised at compile time, so a host set while other static objects are being constructed is
// not overwritten afterwards.
constinit std::atomic<CMediaRxvHost*> g_libraryRxvHost{nullptr};

}  // namespace

CMediaRxvHost& LibraryMediaRxvHost() {
  // Never destroyed: media threads run until the library's unload, which an exit runs last.
  static compat::NeverDestroyed<RefusingRxvHost> refusing;
  // The acquire pairs with the release in the setter: a thread that sees the new pointer also sees
  // the host as it was built before being set.
  CMediaRxvHost* host = g_libraryRxvHost.load(std::memory_order_acquire);
  return host != nullptr ? *host : refusing.get();
}

// The host is not owned and must outlive the registrations that use it. Each registration binds
// its host when constructed, so a change reaches only those made later; null brings back the
// refusing host.
void SetLibraryMediaRxvHost(CMediaRxvHost* host) { g_libraryRxvHost.store(host, std::memory_order_release); }

CMediaRegRxv::CMediaRegRxv(CMediaConnect* connection, bool shortForm, CDevMgr* registry, CMediaRxvHost* host,
                           LogWriter* log)
    : CMediaRegBase(connection),
      shortForm_(shortForm),
      registry_(registry != nullptr ? *registry : CDevMgr::GetInstance()),
      host_(host != nullptr ? *host : LibraryMediaRxvHost()),
      log_(log != nullptr ? log : GetLogWriter()) {}

// Virtual, so a derived class can change how the answer goes out while the DoRegister logic here
// stays as it is.
int CMediaRegRxv::SendRegisterAck(int result, int code) {
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return 0;
  auto* bytes = reinterpret_cast<BYTE*>(buffer.data);
  const int n = shortForm_
                    ? RXV_BuildAtMediaAck(bytes, buffer.capacity, static_cast<DWORD>(result), static_cast<DWORD>(code))
                    : RXV_BuildMediaAck(bytes, buffer.capacity, static_cast<DWORD>(result), static_cast<DWORD>(code));
  buffer.length = static_cast<std::uint16_t>(n);
  return connection_->SendIOBuffer(&buffer);
}

// The attach comes as a callable so that it runs after the acknowledgement; written as a plain
// argument it would bind the connection first. A session that is not started is answered with
// kNoSession, and a failed send leaves the connection unbound.
template <typename Attach>
int CMediaRegRxv::AckAndAttach(bool started, Attach attach) {
  const int sent = started ? SendRegisterAck(1, 0) : SendRegisterAck(0, kNoSession);
  return started && sent == 1 ? attach() : 0;
}

// The device asks for a file of the application's: the application names the device and decides.
int CMediaRegRxv::RegisterDeviceFile(const std::string& guid, DWORD value, const std::string& fileName) {
  char deviceId[80] = {};
  int code = 0;
  // The device id comes from the host here, not from the frame, and no started test is made. A 0
  // answers kNoSession; a non-zero return with code 27 answers 0x1003, and with code 5 it answers
  // 0x1005.
  if (host_.MediaDownFile(guid.c_str(), value, fileName.c_str(), deviceId, &code) == 0) {
    SendRegisterAck(0, kNoSession);
    return 0;
  }
  // The host may have filled all 80 bytes, so the end is forced before the id is used as a string.
  deviceId[sizeof deviceId - 1] = '\0';
  switch (code) {
    case 0:
      if (SendRegisterAck(1, 0) != 1) return 0;
      return registry_.OnUploadFileConnect(deviceId, guid.c_str(), connection_);
    case 27: SendRegisterAck(0, kFileCode27); return 0;
    case 28: SendRegisterAck(0, kFileCode28); return 0;
    default: SendRegisterAck(0, kFileRefused); return 0;
  }
}

int CMediaRegRxv::DoRegister(const BYTE* bytes, int count, int* rest) {
  int position = 0;
  int end = 0;
  if (!RXV_SearchOnePack(bytes, count, 0, &position, &end)) return 0;
  const auto* text = reinterpret_cast<const char*>(bytes);
  NetFieldList fields;
  // The key is matched as the device echoes it: keys are the application's texts, case and all.
  std::string guid;
  char letter = 0;
  int command = 0;
  // Once the head parses, `rest` is set even if the command is then refused. It counts the bytes
  // after index `end`: with 200 bytes and a frame ending at index 149 it is 50.
  if (!RXV_ParsePackHeadRaw(text, position + RXV_TEXT_HEAD_LEN, end, &fields, &guid, &letter, &command)) return 0;
  *rest = count - end - 1;
  const auto field = [&](int index) { return NetGetField(text, fields, index); };
  const auto number = [&](int index) { return NetGetFieldInt(text, fields, index); };
  std::string dev = field(kDeviceIdField);
  const char* g = guid.c_str();
  CMediaConnect* conn = connection_;

  switch (command) {
    case kLiveVideo: {
      if (dev.size() > kLiveDeviceIdChars) dev.resize(kLiveDeviceIdChars);
      const int channel = number(30);
      const int stream = number(31);
      bool started = registry_.IsVideoStarted(dev.c_str(), g, channel, stream, 0) != 0;
      // The frame's own id found no started session, so the application is asked, and the second
      // test decides. If it names nothing, dev becomes empty. strnlen keeps the read inside the
      // buffer when no terminator was written.
      if (!started) {
        char asked[64] = {};
        host_.MediaService(g, channel, stream, asked);
        dev.assign(asked, strnlen(asked, sizeof asked));
        started = registry_.IsVideoStarted(dev.c_str(), g, channel, stream, 0) != 0;
      }
      // dev.c_str() is taken inside the callable because the assignment above may have moved the
      // string's storage.
      return AckAndAttach(started, [&] { return registry_.OnVideoConnect(dev.c_str(), g, channel, stream, conn, 0); });
    }
    case kDownload: {
      const int result = number(29);
      const std::string file = field(30);
      // Captured by reference, so whatever the started test stores here is what the attach
      // receives.
      DWORD kept = 0;
      return AckAndAttach(registry_.IsDownloadStarted(dev.c_str(), g, &kept) != 0, [&] {
        return registry_.OnDownloadConnect(dev.c_str(), g, conn, file.c_str(), result, 0, 0, &kept);
      });
    }
    case kPlayback: {
      const int result = number(29);
      const std::string file = field(30);
      return AckAndAttach(registry_.IsPlaybackStarted(dev.c_str(), g, file.c_str()) != 0,
                          [&] { return registry_.OnPlaybackConnect(dev.c_str(), g, conn, file.c_str(), result); });
    }
    case kVoiceOrAudio: {
      // "V551" gives 551, and a field of one character or none gives -1, which matches neither
      // kind below.
      const int kind = LetterNumber(field(29));
      if (kind == 550) {
        return AckAndAttach(registry_.IsVoiceStarted(dev.c_str(), g, 0) != 0,
                            [&] { return registry_.OnVoiceConnect(dev.c_str(), g, 0, conn, 0, 0); });
      }
      if (kind == 551) {
        // A 2 in field 35 selects channel 98 whatever field 36 says; otherwise field 36 is the
        // channel.
        const int channel = number(35) == 2 ? 98 : number(36);
        return AckAndAttach(registry_.IsAudioStarted(dev.c_str(), g, channel) != 0,
                            [&] { return registry_.OnAudioConnect(dev.c_str(), g, channel, conn); });
      }
      return 0;
    }
    case kUpgrade:
      return AckAndAttach(registry_.IsUpgradeStarted(dev.c_str(), g) != 0,
                          [&] { return registry_.OnUpgradeConnect(dev.c_str(), g, conn); });
    case kSnapshot: {
      // Not const, because the attach takes its address.
      int channel = number(29);
      return AckAndAttach(registry_.IsSnapshotStarted(dev.c_str(), g, channel) != 0,
                          [&] { return registry_.OnSnapshotConnect(dev.c_str(), g, conn, &channel); });
    }
    case kSearch:
      return AckAndAttach(registry_.IsSearchStarted(dev.c_str(), g) != 0,
                          [&] { return registry_.OnSearchConnect(dev.c_str(), g, conn); });
    case kParams: {
      const int kind = LetterNumber(field(29));
      if (kind == 520) {
        return AckAndAttach(registry_.IsSetParamsStarted(dev.c_str(), g) != 0,
                            [&] { return registry_.OnSetParamsConnect(dev.c_str(), g, conn); });
      }
      if (kind == 521) {
        return AckAndAttach(registry_.IsGetParamsStarted(dev.c_str(), g) != 0,
                            [&] { return registry_.OnGetParamsConnect(dev.c_str(), g, conn); });
      }
      // Sends the kNoSession refusal; the callable is there only to satisfy the template and does
      // not run.
      return AckAndAttach(false, [] { return 0; });
    }
    case kTransparent:
      return AckAndAttach(registry_.IsTransparentQueryStarted(dev.c_str(), g) != 0,
                          [&] { return registry_.OnTransparentQueryConnect(dev.c_str(), g, conn); });
    case kUpload:
      return AckAndAttach(registry_.IsUploadFileStarted(dev.c_str(), g) != 0,
                          [&] { return registry_.OnUploadFileConnect(dev.c_str(), g, conn); });
    // Does its own acknowledging, since the refusal code depends on the application's answer.
    case kDeviceFile: return RegisterDeviceFile(guid, static_cast<DWORD>(number(30)), field(32));
    default: log_->WriteLog(1, "CMediaRegRxv::DoRegister unknown command %d", command); return 0;
  }
}

// ---- Recognition rows ----

MediaPair MakeRxvPair(CMediaConnect& connection, bool shortForm, CDevMgr* registry, CMediaRxvHost* host,
                      DWORD scrambleMask) {
  MediaPair pair;
  // A null registry or host is replaced by the library's own in the constructor. Both halves must
  // get the same shortForm, or the answers and the parsing would follow different forms.
  pair.registration = std::make_unique<CMediaRegRxv>(&connection, shortForm, registry, host);
  pair.parser = std::make_unique<CMediaParseRxv>(&connection, shortForm, scrambleMask);
  return pair;
}

namespace {

SniffHead SniffLong(std::span<const BYTE> held, bool) { return SniffMarker(held, kMarkRxv); }
SniffHead SniffShort(std::span<const BYTE> held, bool) { return SniffMarker(held, "@@$$dc"); }
// DoRegister fails on a frame that is not complete, so registration has to wait for the length
// test.
bool WholeLong(std::span<const BYTE> held) { return RXV_HasPackLength(held.data(), static_cast<int>(held.size())); }
bool WholeShort(std::span<const BYTE> held) { return RXV_HasAtPackLength(held.data(), static_cast<int>(held.size())); }
MediaPair MakeLong(CMediaConnect& connection, std::span<const BYTE>) {
  return MakeRxvPair(connection, false, nullptr, nullptr, LibraryMediaScrambleMask());
}
MediaPair MakeShort(CMediaConnect& connection, std::span<const BYTE>) {
  return MakeRxvPair(connection, true, nullptr, nullptr, LibraryMediaScrambleMask());
}

}  // namespace

const MediaSniffRow kMediaRowRxvLong = {"rxv", &SniffLong, &WholeLong, &MakeLong, false};
const MediaSniffRow kMediaRowRxvShort = {"rxv@", &SniffShort, &WholeShort, &MakeShort, false};
