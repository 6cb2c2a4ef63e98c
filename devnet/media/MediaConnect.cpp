/*
 * Carries one TCP media connection from its first bytes to its session. While the connection is
 * still being recognised, received bytes gather in sniff_, and DoRegister matches them against the
 * rows to choose a registration and a parser; once registration succeeds, later bytes go straight
 * to the parser. The parser hands media back through OnMediaData to the owner session, and the
 * session's requests go the other way through the forwarders. An out-going connection skips
 * recognition: OnConnected makes its parser and sends the first request. Calls up to the session
 * mostly run on a counted reference from GetOwner, taken under ownerLock_.
 */
#include "media/MediaConnect.h"

#include <algorithm>
#include <cstring>

#include "base/LogWriter.h"
#include "compat/Sync.h"
#include "media/MediaParseRxv.h"
#include "media/MediaSessReal.h"
#include "media/MediaSession.h"
#include "service/LogAddress.h"

// Compares only as many bytes as both sides have. With a 4-character marker, 2 matching bytes give
// kMaybe, 4 or more give kYes, and a differing byte gives kNo however few have arrived.
SniffHead SniffMarker(std::span<const BYTE> held, std::string_view marker) {
  const std::size_t n = std::min(held.size(), marker.size());
  if (std::memcmp(held.data(), marker.data(), n) != 0) return SniffHead::kNo;
  return held.size() >= marker.size() ? SniffHead::kYes : SniffHead::kMaybe;
}

// The sniff buffer has its full size from the start; sniffCount_ alone tells how much of it is
// filled.
CMediaConnect::CMediaConnect(LogWriter* log, MediaSniffRows rows)
    : sniff_(kSniffCapacity, 0), log_(log), rows_(rows) {}

// parser_ is an owning raw pointer, so it is deleted by hand.
CMediaConnect::~CMediaConnect() {
  registration_.reset();
  delete parser_.exchange(nullptr);
}

LogWriter* CMediaConnect::Log() const { return log_ != nullptr ? log_ : GetLogWriter(); }

// ---- From the pool ----

int CMediaConnect::BindConn(ConnHandle handle) {
  arrivalTick_ = compat::GetTickCount();
  return CNetConnTcp::BindConn(handle);
}

// The accepted flag stands for "still being recognised": while it is set bytes are gathered, and
// once DoRegister clears it they go to the parser. Failures close the connection, and the return
// value stays 0.
int CMediaConnect::OnRecvData(NetIOBuffer* buffer, sockaddr_in*) {
  const auto* bytes = reinterpret_cast<const BYTE*>(buffer->data);
  const std::size_t count = buffer->length;
  if (!IsAccepted()) {
    InputData(bytes, static_cast<int>(count));
  } else if (sniffCount_ + count > kSniffCapacity) {
    // Filling the buffer exactly is allowed; one byte more without a finished registration ends
    // the connection.
    CloseConn();
  } else {
    std::memcpy(sniff_.data() + sniffCount_, bytes, count);
    sniffCount_ += count;
    // A registered connection has the pool's time-out, or the one its registration sets.
    if (registerTimeoutSet_) SetRecvTimeout(kRegisterTimeoutMs);
    // The full time-out is put back before DoRegister runs, so one that the registration sets
    // there is not overwritten. If recognition goes on, KeepRegisterTimeout shortens it again
    // below.
    registerTimeoutSet_ = false;
    int keepSniffing = 0;
    int clear = 0;
    // DoRegister sees everything gathered so far, not just the new bytes, so a message split over
    // several reads is judged from its beginning.
    const int result = DoRegister(sniff_.data(), static_cast<int>(sniffCount_), &keepSniffing, &clear);
    SetAccepted(keepSniffing != 0);
    if (result == 0) {
      CloseConn();
    } else {
      // After a key exchange the held bytes are used up; the next message must start at offset 0.
      if (clear != 0 && sniffCount_ > 0) {
        std::memset(sniff_.data(), 0, sniffCount_);
        sniffCount_ = 0;
      }
      if (keepSniffing != 0) KeepRegisterTimeout();
    }
  }
  AddDevFlow(static_cast<DWORD>(count));
  // Checked after the input is handled, so answers the parser has just queued count too.
  if (GetUnsentBytes() > kMaxUnsentBytes) CutOff("Sends not read");
  return 0;
}

void CMediaConnect::OnSendComplete() {
  CMediaSession::Ref owner(GetOwner(), this);
  if (owner) owner->OnSendComplete();
}

void CMediaConnect::OnReleased() {
  if (registration_) registration_->OnConnectionReleased();
}

// An out-going connection is down before its session hears of the loss: the session's ticks stop
// going to it while the application takes its time over the loss, so requests made meanwhile wait
// for the connection made again (which cannot begin before the close below).
void CMediaConnect::DoDisConnect() {
  ResetConnect();
  {
    CMediaSession::Ref owner(GetOwner(), this);
    if (owner) owner->OnConnectionClosed(this);
  }
  CloseConn();
  Log()->WriteLog(1, "CMediaConnect[" LOG_ADDR "]::DoDisConnect", LogAddress(this));
}

// A connection of ours to a device's own media service speaks the short form and asks at once for
// what its session wants.
void CMediaConnect::OnConnected() {
  // The lock is held to the end because owner_ is used here without a reference; SetOwner cannot
  // detach it meanwhile.
  CAutoLock lock(&ownerLock_);
  if (owner_ == nullptr) return;
  if (parser_.load() == nullptr) parser_.store(new CMediaParseRxv(this, true, LibraryMediaScrambleMask()));
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return;
  CMediaParseBase* parser = parser_.load();
  const std::string guid = owner_->GetGuid();
  int length = 0;
  if (requestKind_.load() == kRequestRealPlay) {
    const auto* live = dynamic_cast<CMediaSessRealPlay*>(owner_);
    length = parser->MakeRealPlayRequest(&buffer, owner_->GetChannel(), live != nullptr ? live->GetStream() : 0,
                                         guid.c_str());
  } else if (requestKind_.load() == kRequestMedia) {
    length = parser->MakeMediaRequest(&buffer, guid.c_str());
  }
  // A negative length becomes 0, and a request kind other than the two above also leaves 0.
  buffer.length = static_cast<std::uint16_t>(std::max(length, 0));
  SendIOBuffer(&buffer);
}

// ---- Recognition ----

// The pool times a connection out from its last data: set to what is left of the time from the
// arrival, a trickle never moves the end.
void CMediaConnect::KeepRegisterTimeout() {
  // Unsigned subtraction stays right when the tick count wraps: arrival at 0xFFFFFFF0 and now 0x10
  // gives 32 ms.
  const std::uint32_t elapsed = compat::GetTickCount() - arrivalTick_;
  SetRecvTimeout(elapsed < kRegisterTimeoutMs ? kRegisterTimeoutMs - elapsed : 1);
  registerTimeoutSet_ = true;
}

int CMediaConnect::Wait(int* keepSniffing) {
  *keepSniffing = 1;
  Log()->WriteLog(1, "CMediaConnect[" LOG_ADDR "]::DoRegister Packet Unenough", LogAddress(this));
  return 1;
}

// Returns 0 to have the connection closed. Otherwise keepSniffing tells whether more bytes are to
// be gathered, and clear whether the held ones are to be dropped first.
int CMediaConnect::DoRegister(const BYTE* bytes, int count, int* keepSniffing, int* clear) {
  *keepSniffing = 0;
  *clear = 0;
  const std::span<const BYTE> held(bytes, static_cast<std::size_t>(std::max(count, 0)));
  const bool registered = registration_ != nullptr;
  const MediaSniffRow* chosen = nullptr;
  bool maybe = false;
  for (const MediaSniffRow& row : rows_) {
    const SniffHead head = row.head(held, registered);
    // A kMaybe does not stop the search: a later row that answers kYes still wins, so the order of
    // rows matters only among those that answer kYes.
    if (head == SniffHead::kMaybe) maybe = true;
    if (head != SniffHead::kYes) continue;
    // The head is known but its message is incomplete; later rows are not tried.
    if (row.whole != nullptr && !row.whole(held)) return Wait(keepSniffing);
    chosen = &row;
    break;
  }
  // Too few bytes to tell the vendor yet.
  if (chosen == nullptr && maybe) return Wait(keepSniffing);

  if (chosen != nullptr && !registered && chosen->make != nullptr) {
    MediaPair pair = chosen->make(*this, held);
    // Both halves are needed. If either is missing registration_ stays empty, and the result below
    // is 0.
    if (pair.registration && pair.parser) {
      registration_ = std::move(pair.registration);
      parser_.store(pair.parser.release());
    }
    if (registration_ && chosen->keyExchange) {
      const int rc = registration_->DoCryptoSession(bytes, count);
      Log()->WriteLog(1, "CMediaConnect[" LOG_ADDR "]::DoRegister DoCryptoSession Ret:%d", LogAddress(this), rc);
      if (rc == 0) return 0;
      parser_.load()->SetRegistration(registration_.get());
      *keepSniffing = 1;
      *clear = 1;
      return 1;
    }
  }

  int result = 0;
  if (registration_) {
    CMediaParseBase* parser = parser_.load();
    parser->SetRegistration(registration_.get());
    int rest = 0;
    result = registration_->DoRegister(bytes, count, &rest);
    if (result != 0) {
      parser->StartParse();
      // Useful only once the registration has run, as the owner may be attached during it.
      CopySessionId();
      // What followed the registration message in the same bytes is media already.
      rest = std::min(rest, count);
      // With 1000 bytes held and a rest of 200, the parser gets the last 200, from offset 800.
      // StartParse has to come first.
      if (rest > 0) InputData(bytes + count - rest, rest);
    }
  }
  Log()->WriteLog(1, "CMediaConnect[" LOG_ADDR "]::DoRegister Ret:%d", LogAddress(this), result);
  return result;
}

// ---- Owner ----

void CMediaConnect::SetOwner(CMediaSession* session) {
  {
    CAutoLock lock(&ownerLock_);
    owner_ = session;
  }
  // Detaching the session also closes the connection, after the lock is released.
  if (session == nullptr) CloseConn();
}

// The reference is added under the lock, so the session cannot be detached between the read and
// the count. The caller owes its release, which CMediaSession::Ref takes over.
CMediaSession* CMediaConnect::GetOwner() {
  CAutoLock lock(&ownerLock_);
  if (owner_ != nullptr) owner_->AddRef();
  return owner_;
}

void CMediaConnect::CopySessionId() {
  CMediaSession::Ref owner(GetOwner(), this);
  // The connection's device id is set to the session's GUID, not to the session's own device id.
  if (owner) SetDeviceId(owner->GetGuid());
}

// ---- The parser's side ----

void CMediaConnect::OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) {
  CMediaSession::Ref owner(GetOwner(), this);
  if (owner) owner->OnMediaData(type, data, length, timeLow, timeHigh, extra);
}

// Counted as unsent until the socket takes it, and gathered with the other answers to a chunk.
int CMediaConnect::SendIOBuffer(NetIOBuffer* buffer) { return SendData(buffer, nullptr); }

void CMediaConnect::NotifyFinished() {
  CMediaSession::Ref owner(GetOwner(), this);
  if (owner) owner->NotifyFinished();
}

void CMediaConnect::OnParseFault() { CutOff("OnParseFault"); }

void CMediaConnect::CutOff(const char* why) {
  Log()->WriteLog(1, "CMediaConnect[" LOG_ADDR "]::%s, connection closed", LogAddress(this), why);
  // Closes first and tells the session afterwards, the reverse of DoDisConnect.
  CloseConn();
  CMediaSession::Ref owner(GetOwner(), this);
  if (owner) owner->OnConnectionClosed(this);
}

void CMediaConnect::InputData(const BYTE* bytes, int count) {
  // Bytes that come while there is no parser are dropped.
  if (CMediaParseBase* parser = parser_.load()) parser->InputData(bytes, count);
}

// ---- Forwarders ----

#define MEDIA_FORWARD(call)                                     \
  do {                                                          \
    if (CMediaParseBase* parser = parser_.load()) parser->call; \
  } while (0)

// The forwarders do nothing while there is no parser, so a session may call them before
// registration is done.
void CMediaConnect::RequireIFrame() { MEDIA_FORWARD(RequireIFrame()); }
void CMediaConnect::RequireAudio() { MEDIA_FORWARD(RequireAudio()); }
void CMediaConnect::ChangeStream(int stream) { MEDIA_FORWARD(ChangeStream(stream)); }
void CMediaConnect::SendHeartbeat(int flag) { MEDIA_FORWARD(SendHeartbeat(flag)); }
void CMediaConnect::SendKeepAlive() { MEDIA_FORWARD(SendKeepAlive()); }
void CMediaConnect::SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) {
  MEDIA_FORWARD(SendMedia(type, data, length, timeLow, timeHigh));
}
void CMediaConnect::SendFileData(const BYTE* data, int length, DWORD value) {
  MEDIA_FORWARD(SendFileData(data, length, value));
}
void CMediaConnect::PlaybackCtrl(int command, DWORD parameter) { MEDIA_FORWARD(PlaybackCtrl(command, parameter)); }
void CMediaConnect::ProcClose() { MEDIA_FORWARD(ProcClose()); }
#undef MEDIA_FORWARD

// Without a parser the answer is 0.
int CMediaConnect::MaxSendMedia(int type) {
  CMediaParseBase* parser = parser_.load();
  return parser != nullptr ? parser->MaxSendMedia(type) : 0;
}

void CMediaConnect::SendVodFinish() {
  // Loaded once, so the parser logged is the one called.
  CMediaParseBase* parser = parser_.load();
  Log()->WriteLog(1, "CMediaConnect[" LOG_ADDR "]::SendVodFinish Begin Parse:" LOG_ADDR, LogAddress(this),
                  LogAddress(parser));
  if (parser != nullptr) {
    parser->SendVodFinish();
    Log()->WriteLog(1, "CMediaConnect[" LOG_ADDR "]::SendVodFinish m_pMediaParse->SendVodFinish", LogAddress(this));
  }
  Log()->WriteLog(1, "CMediaConnect[" LOG_ADDR "]::SendVodFinish End", LogAddress(this));
}
