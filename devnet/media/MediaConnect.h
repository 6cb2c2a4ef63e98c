// One media connection. An accepted one holds its first bytes in a sniff buffer until a row of the
// recognition table knows the device's vendor; the row's registration binds the connection to the
// session waiting for it, and from then on every byte goes to the row's parser. An out-going one
// (a session connecting to a device's own media service) needs no recognition.
//
// The connection is the only path between a session and its parser: the session calls the
// forwarding operations, which call the parser, and the parser's records come back through
// OnMediaData, which hands them to the session under a session reference.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/MutexLock.h"
#include "media/MediaParseBase.h"
#include "service/NetConnect.h"

class CMediaSession;
class LogWriter;

// What a row makes for a connection it recognised.
struct MediaPair {
  std::unique_ptr<CMediaRegBase> registration;
  std::unique_ptr<CMediaParseBase> parser;
};

enum class SniffHead {
  kNo,     // not this row's
  kMaybe,  // too few bytes to tell: more may make it this row's
  kYes,
};

// One row of the recognition table. Each vendor's rows live in its own file; the table lists them in
// the order they are tried.
struct MediaSniffRow {
  const char* name;
  // Whether the held bytes begin this row's first message. `registered`: a registration exists
  // already (it exchanged keys on an earlier frame).
  SniffHead (*head)(std::span<const BYTE> held, bool registered);
  // Whether the first message is whole; null when the head is enough.
  bool (*whole)(std::span<const BYTE> held);
  // The registration and the parser.
  MediaPair (*make)(CMediaConnect& connection, std::span<const BYTE> held);
  // The registration answers a key exchange on this frame (DoCryptoSession) and registers with the
  // next one.
  bool keyExchange;
};
using MediaSniffRows = std::span<const MediaSniffRow>;

// The library's rows, in the order they are tried.
MediaSniffRows LibraryMediaSniffRows();

class CDevMgr;
// The pair of a vendor whose parser reads its registration, for a registry of the caller's (null:
// the library's).
template <typename Registration, typename Parser>
MediaPair MakeRegisteredPair(CMediaConnect& connection, CDevMgr* registry) {
  MediaPair pair;
  auto registration = std::make_unique<Registration>(&connection, registry);
  pair.parser = std::make_unique<Parser>(&connection, registration.get());
  pair.registration = std::move(registration);
  return pair;
}
// The head test of a text marker: kMaybe while the held bytes are a proper prefix of it.
SniffHead SniffMarker(std::span<const BYTE> held, std::string_view marker);

class CMediaConnect : public CNetConnTcp, public CMediaParseOwner {
 public:
  static constexpr std::size_t kSniffCapacity = 10240;
  // An accepted connection must register within the pool's default receive time-out of its arrival,
  // however it trickles: the pool's own time-out runs from the last data.
  static constexpr DWORD kRegisterTimeoutMs = 60000;
  enum RequestKind : int { kRequestNone = 0, kRequestRealPlay = 1, kRequestMedia = 2 };

  explicit CMediaConnect(LogWriter* log = nullptr, MediaSniffRows rows = LibraryMediaSniffRows());
  ~CMediaConnect() override;

  // A device that goes on sending while more than kMaxUnsentBytes of ours wait unread has stopped
  // reading: it loses the connection rather than hold the pool's buffers without end (far above
  // what the sessions' own flow control lets wait). Checked here, not in the sessions' sends, which
  // hold the session's locks that its loss takes.
  int BindConn(ConnHandle handle) override;
  int OnRecvData(NetIOBuffer* buffer, sockaddr_in* from) override;
  void OnSendComplete() override;
  void DoDisConnect() override;
  // The registration lets go of what served the traffic (a cipher's context).
  void OnReleased() override;
  // Out-going: the request of the owner's kind, in the short media form.
  void OnConnected() override;

  // Recognition and registration over the held bytes: 1 go on, 0 close. *keepSniffing: the next
  // bytes are held too; *clear: the held bytes are done with.
  int DoRegister(const BYTE* bytes, int count, int* keepSniffing, int* clear);

  // The session this connection is bound to; null closes the connection.
  void SetOwner(CMediaSession* session);
  // The owner with one session reference added (the caller drops it), or null. The calls into the
  // session hold it in a Ref that names this connection: an end they bring (the device's close
  // message, a member's last record) ends this connection's attachment only.
  CMediaSession* GetOwner();

  // CMediaParseOwner: the parser's side.
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override;
  int SendIOBuffer(NetIOBuffer* buffer) override;
  void NotifyFinished() override;
  void OnParseFault() override;

  // Received bytes for the parser; dropped without one.
  void InputData(const BYTE* bytes, int count);
  // Traffic is counted under the owner's GUID from now on.
  void CopySessionId();

  // The parser's operations, for the session; nothing without a parser.
  void RequireIFrame();
  void RequireAudio();
  void ChangeStream(int stream);
  void SendHeartbeat(int flag);
  void SendKeepAlive();
  void SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh);
  void SendFileData(const BYTE* data, int length, DWORD value);
  void PlaybackCtrl(int command, DWORD parameter);
  void SendVodFinish();
  void ProcClose();
  // The longest record of `type` the parser can frame for SendMedia; 0 without a parser.
  int MaxSendMedia(int type);

  // Out-going connections: the request that goes out when the connect completes.
  void SetRequestKind(int kind) { requestKind_ = kind; }
  int GetRequestKind() const { return requestKind_.load(); }

  CMediaParseBase* GetParser() const { return parser_.load(); }
  CMediaRegBase* GetRegistration() const { return registration_.get(); }
  std::size_t GetSniffCount() const { return sniffCount_; }

 private:
  LogWriter* Log() const;
  int Wait(int* keepSniffing);
  // While sniffing, the receive time-out is what is left of the registration's time.
  void KeepRegisterTimeout();
  // Closes the connection and tells the session, which hears of no close of our own from the pool.
  void CutOff(const char* why);

  std::vector<BYTE> sniff_;  // kSniffCapacity bytes
  std::size_t sniffCount_ = 0;
  std::uint32_t arrivalTick_ = 0;
  bool registerTimeoutSet_ = false;  // the time-out is the registration's, not the pool's default
  std::atomic<int> requestKind_{kRequestNone};
  CMutexLock ownerLock_;
  CMediaSession* owner_ = nullptr;  // under ownerLock_
  std::unique_ptr<CMediaRegBase> registration_;
  std::atomic<CMediaParseBase*> parser_{nullptr};  // owned; made once, on the thread that receives
  LogWriter* log_;
  const MediaSniffRows rows_;
};
