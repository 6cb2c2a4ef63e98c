/*
 * Keeps what the library knows of one device between its messages: its connection, login details,
 * last state, open responses and recent alarms. A login passes from BeginLogin, which shows its
 * binding at once, to AcceptLogin or RefuseLogin, which decides it by its ticket; Settle then
 * shows what remains. Vehicle states pass through CheckParkByAcc, which compares them with the
 * last state and hands alarms to the server's callback. Connection, identity, state, responses,
 * alarm keys and pictures have a lock each. The connection lock is the outer one where the
 * identity lock is needed too.
 */
#include "service/DeviceLogin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ProcessUtil.h"
#include "base/TimeUtil.h"
#include "base/Trace.h"
#include "compat/Sync.h"
#include "compat/SystemTime.h"
#include "service/ByteReader.h"
#include "service/CodecUtil.h"
#include "service/NetConnect.h"
#include "service/ResponseBase.h"
#include "service/SignConn.h"
#include "service/SignalServ.h"

// Each row gives the alarm type at the start and at the end, the status word, the bit in it and
// the level that means active. The first row raises 18 when bit 0 of word 0 clears and 68 when it
// is set again. CheckParkByAcc pairs row i with enables[i], so moving or inserting a row changes
// which switch controls which alarm.
const std::array<AlarmRow, kAlarmRowCount> kAlarmTable = {{
    {18, 68, 0, 0, 0},     // position invalid
    {14, 64, 0, 13, 1},    // parked too long
    {11, 61, 0, 14, 1},    // over-speed
    {2, 52, 3, 3, 1},      // emergency
    {200, 250, 3, 4, 1},   // over-speed in an area
    {49, 99, 3, 5, 1},
    {201, 251, 3, 6, 1},
    {202, 252, 3, 7, 1},
    {203, 253, 3, 8, 1},
    {204, 254, 3, 9, 1},
    {205, 255, 1, 15, 1},  // main power under-voltage
    {206, 256, 1, 16, 1},  // main power cut
    {207, 257, 3, 10, 1},
    {208, 258, 3, 11, 1},
    {209, 259, 3, 12, 1},
    {210, 260, 3, 13, 1},
    {14, 64, 3, 14, 1},    // parked too long, from the alarm word
    {211, 261, 3, 15, 1},  // area or route entry and exit
    {212, 262, 3, 16, 1},
    {213, 263, 3, 17, 1},  // road-section driving time
    {214, 264, 3, 18, 1},
    {215, 265, 3, 19, 1},
    {216, 266, 3, 20, 1},
    {217, 267, 3, 21, 1},
    {8, 58, 3, 22, 1},
    {218, 268, 3, 23, 1},
    {219, 269, 3, 24, 1},
}};

namespace {

constexpr DWORD kStatusValid = 1u << 0;
constexpr DWORD kStatusAcc = 1u << 1;
constexpr DWORD kStatusHistoric = 1u << 15;

// Any number but 0, 1 and 2 selects the alarm word; the table writes 3 for it.
DWORD StatusWord(const VehicleState& s, int word) {
  switch (word) {
    case 0: return s.status;
    case 1: return s.status2;
    case 2: return s.ioStatus;
    default: return s.alarmBits;
  }
}

}  // namespace

CDeviceLogin::CDeviceLogin(CSignalServ& server, std::string deviceId)
    : server_(server), deviceId_(std::move(deviceId)) {
  // The ticks start at the present, since from 0 a new record would look as if it had been silent
  // ever since the tick counter began.
  const DWORD now = compat::GetTickCount();
  lastActiveTick_ = now;
  keepAliveTick_ = now;
  offlineTick_ = now;
  alarmSvrTick_ = now;
  lastState_.status = kStatusValid;
}

CDeviceLogin::~CDeviceLogin() {
  ReleaseConnection();
  // Nothing is under way once the last reference has gone; a record deleted with its server may still
  // hold what a login had taken.
  for (Kept& login : pending_)
    if (login.binding.connection != nullptr) login.binding.connection->DelRef();
  // The shown connection, each undecided login and the kept binding hold a reference of their own,
  // even where they name the same connection, so each is given back separately.
  if (kept_ && kept_->binding.connection != nullptr) kept_->binding.connection->DelRef();
  // Responses nobody holds any more would otherwise be lost with the table; a held one still
  // belongs to its holder.
  CAutoLock lock(&responseLock_);
  for (auto& [key, response] : responses_)
    if (response->GetRefCount() <= 0) delete response;
}

// ---- Login information ----

void CDeviceLogin::SetLoginInfo(const DevLoginInfo& info) {
  std::lock_guard<std::mutex> lock(identityLock_);
  loginInfo_ = info;
}

DevLoginInfo CDeviceLogin::GetLoginInfo() const {
  std::lock_guard<std::mutex> lock(identityLock_);
  return loginInfo_;
}

void CDeviceLogin::SetPeerAddr(const sockaddr_in& address) {
  std::lock_guard<std::mutex> lock(identityLock_);
  peerAddr_ = address;
}

sockaddr_in CDeviceLogin::GetPeerAddr() const {
  std::lock_guard<std::mutex> lock(identityLock_);
  return peerAddr_;
}

bool CDeviceLogin::IsPeerHost(const sockaddr_in& from) const {
  std::lock_guard<std::mutex> lock(identityLock_);
  // Ports are left out, so a packet sent from another port of the same host still matches.
  return from.sin_addr.s_addr == peerAddr_.sin_addr.s_addr;
}

void CDeviceLogin::SetTerminalInfo(const Jt808TerminalInfo& info) {
  std::lock_guard<std::mutex> lock(identityLock_);
  terminalInfo_ = info;
  terminalValid_ = true;
}

bool CDeviceLogin::GetTerminalInfo(Jt808TerminalInfo* out) const {
  std::lock_guard<std::mutex> lock(identityLock_);
  if (!terminalValid_) return false;
  if (out != nullptr) *out = terminalInfo_;
  return true;
}

// ---- Activity and online state ----

void CDeviceLogin::StampActive() { lastActiveTick_ = compat::GetTickCount(); }

void CDeviceLogin::StampKeepAlive() { keepAliveTick_ = compat::GetTickCount(); }

// While logins are undecided the change goes to the kept state, and the record may go on showing
// online because of a newer undecided login; the change then shows once that login is refused.
// Going offline leaves loggedIn_ set, which CanRemove relies on. Show enters connLock_ again
// through SetConnection, so the lock has to be one that its own thread can take twice.
void CDeviceLogin::SetOnline(bool online) {
  CAutoLock lock(&connLock_);
  if (online) {
    loggedIn_ = 1;
  } else {
    offlineTick_ = compat::GetTickCount();
  }
  if (kept_) {
    kept_->online = online;
    Show(ShownLogin());
    return;
  }
  online_ = online ? 1 : 0;
}

bool CDeviceLogin::IsOfflineTimedOut(DWORD timeoutMs) const {
  // The device's own minimum can lengthen the caller's timeout but not shorten it: with a minimum
  // of 60000 ms, a timeout of 30000 becomes 60000 and one of 90000 stays.
  if (minOfflineEnabled_ != 0 && timeoutMs < minOfflineTimeoutMs_) timeoutMs = minOfflineTimeoutMs_;
  const DWORD active = lastActiveTick_.load();
  return IsTickElapsed(&active, timeoutMs);
}

// A record goes only when it is offline and nobody holds a reference. One that never had a login
// accepted can go at once; any other stays for kRemoveAfterMs after it went offline, so a device
// that soon returns finds its record.
bool CDeviceLogin::CanRemove() const {
  if (IsOnline() || GetRefCount() != 0) return false;
  if (!HasLoggedIn()) return true;
  const DWORD offline = offlineTick_.load();
  return IsTickElapsed(&offline, kRemoveAfterMs);
}

void CDeviceLogin::ResetLoginState() {
  firstState_ = 1;
  timeZoneValid_ = 0;
}

void CDeviceLogin::SetFirstStateTime(DWORD packedTime) {
  firstStateTime_ = packedTime;
  firstState_ = 0;
}

void CDeviceLogin::SetTimeZone(int zone) {
  // The value is stored before its flag, so a reader that sees the flag set also finds the zone.
  // SetFirstStateTime keeps the same order.
  timeZone_ = zone;
  timeZoneValid_ = 1;
}

bool CDeviceLogin::GetTimeZone(int* zone) const {
  if (timeZoneValid_.load() == 0) return false;
  if (zone != nullptr) *zone = timeZone_.load();
  return true;
}

// ---- Connection ----

void CDeviceLogin::SetConnection(CNetConnect* connection) {
  CAutoLock lock(&connLock_);
  if (connection_ != nullptr) connection_->DelRef();
  connection_ = connection;
  if (connection_ != nullptr) connection_->AddRef();
}

void CDeviceLogin::ReleaseConnection() { SetConnection(nullptr); }

bool CDeviceLogin::DropReleasedConnection() {
  // Under the binding lock, so a login binding a new connection is never undone.
  CAutoLock bindLock(&connLock_);
  if (kept_) {
    // What a refusal would show again; a login under way shows a connection that is still served.
    LoginBinding& kept = kept_->binding;
    if (kept.connection == nullptr || kept.connection->GetKind() != CNetConnect::kKindTcp ||
        !kept.connection->IsReleased())
      return false;
    const auto* tcp = dynamic_cast<const CSignConnTcp*>(kept.connection);
    // The parser is a part of the connection, so the pointer to it is cleared before the reference
    // is given back. A parser that belongs to another connection is left as it is.
    if (tcp != nullptr && tcp->GetParser() == kept.parser) kept.parser = nullptr;
    kept.connection->DelRef();
    kept.connection = nullptr;
    Show(ShownLogin());
    return true;
  }
  if (connection_ == nullptr || connection_->GetKind() != CNetConnect::kKindTcp || !connection_->IsReleased())
    return false;
  // The parser lives in the connection; a released connection delivers nothing, so it is read safely.
  const auto* tcp = dynamic_cast<const CSignConnTcp*>(connection_);
  if (tcp != nullptr && tcp->GetParser() == loginParser_.load()) loginParser_ = nullptr;
  SetConnection(nullptr);
  return true;
}

CNetConnect* CDeviceLogin::GetConnection() {
  CAutoLock lock(&connLock_);
  // The reference is added under the lock, before another thread can replace the connection and
  // give up the record's own. The caller has to give it back with DelRef.
  if (connection_ != nullptr) connection_->AddRef();
  return connection_;
}

// ---- Logins being decided ----

std::uint64_t CDeviceLogin::BeginLogin(const LoginBinding& binding) {
  CAutoLock lock(&connLock_);
  // The first undecided login saves the state to which a refusal returns. Outside the lock, kept_
  // is set exactly while pending_ has entries; BeginLogin and Settle keep this rule, and
  // AcceptLogin, SetOnline and DropReleasedConnection build on it.
  if (!kept_) {
    // Every login from here on is newer than the last one accepted.
    Kept kept{0,
              {connection_, GetPeerAddr(), loginParser_.load(), netType_.load(), protocolType_.load(),
               channelCount_.load(), GetLoginInfo()},
              online_.load() != 0};
    if (kept.binding.connection != nullptr) kept.binding.connection->AddRef();
    kept_ = kept;
  }
  // The sequence number is also the ticket that the caller must hand to either AcceptLogin or
  // RefuseLogin. Until then the entry keeps its reference on the connection and GoOfflineIfSilent
  // leaves the device online.
  Kept login{++loginSeq_, binding, true};
  if (binding.connection != nullptr) binding.connection->AddRef();
  pending_.push_back(login);
  Show(ShownLogin());
  return login.seq;
}

void CDeviceLogin::RefuseLogin(std::uint64_t ticket) {
  CAutoLock lock(&connLock_);
  const Kept login = TakePending(ticket);
  Settle();
  // Given back after Settle, because until then the record may still show this connection.
  if (login.binding.connection != nullptr) login.binding.connection->DelRef();
}

bool CDeviceLogin::AcceptLogin(std::uint64_t ticket, ZorvAppHandle appHandle, const DevLoginInfo* info) {
  CAutoLock lock(&connLock_);
  const Kept login = TakePending(ticket);
  if (!kept_) return false;  // not begun here
  loggedIn_ = 1;
  LoginBinding& kept = kept_->binding;
  CNetConnect* const connection = login.binding.connection;
  // The login being decided has already left pending_, so this finds only other logins. Closing a
  // connection that one of them uses would cut off a login before its decision.
  const auto usedByALoginUnderWay = [this](const CNetConnect* c) {
    return std::any_of(pending_.begin(), pending_.end(),
                       [c](const Kept& other) { return other.binding.connection == c; });
  };
  const auto close = [](CNetConnect* c) {
    // Connections of other kinds stay open; the record merely gives up its reference to them.
    if (c == nullptr || c->GetKind() != CNetConnect::kKindTcp) return;
    if (auto* tcp = dynamic_cast<CSignConnTcp*>(c)) tcp->ReleaseDeviceLogin();
    c->CloseConn();
  };
  // A login without a connection (a datagram's, or one the application makes from a terminal's record)
  // says nothing of where the device is: it never makes an older one's link stale.
  if (connection != nullptr ? login.seq < kept_->linkSeq : login.seq < kept_->seq) {
    // The device has logged in since, and that login was accepted: this one's link is one the device
    // left (a link that froze while its login was decided); what the application sends must not go there.
    if (connection != kept.connection && !usedByALoginUnderWay(connection)) close(connection);
    if (connection != nullptr) connection->DelRef();
    Settle();
    return false;
  }
  CNetConnect* old = kept.connection;
  // seq is the newest accepted login, linkSeq the newest accepted one that brought a connection.
  // Say logins 1 and 2 have a connection and 3 has none, and they are accepted in the order 1, 3,
  // 2: after 3, seq is 3 and linkSeq 1, so login 2 still passes and its link is taken, while seq
  // stays 3.
  kept_->seq = std::max(kept_->seq, login.seq);
  if (connection != nullptr) kept_->linkSeq = login.seq;
  kept_->online = true;
  kept = {connection != nullptr ? connection : old,
          login.binding.peer,
          login.binding.parser,
          login.binding.netType,
          login.binding.protocolType,
          login.binding.channels,
          info != nullptr ? std::optional<DevLoginInfo>(*info) : login.binding.info ? login.binding.info : kept.info};
  appHandle_ = appHandle;
  // A new connection brings along the reference its pending entry held, so none is added here. The
  // old one is closed before its reference is dropped, since closing still uses the object.
  if (connection != nullptr && connection != old) {
    if (!usedByALoginUnderWay(old)) close(old);
    if (old != nullptr) old->DelRef();
  } else if (connection != nullptr) {
    connection->DelRef();  // the kept binding holds it already
  }
  Settle();
  return true;
}

// Check and change happen under one hold of the lock; otherwise a login that begins between them
// would be set offline by a decision made before it came.
bool CDeviceLogin::GoOfflineIfSilent(DWORD timeoutMs) {
  CAutoLock lock(&connLock_);
  if (!IsOnline() || !pending_.empty() || !IsOfflineTimedOut(timeoutMs)) return false;
  SetOnline(false);
  return true;
}

CDeviceLogin::Kept CDeviceLogin::ShownLogin() const {
  // The copy borrows its connection pointers without adding references, so it may be used only
  // while connLock_ is held. pending_ is in ticket order, so where several logins set a field the
  // newest one wins. A login without a connection leaves the shown link, peer and parser alone.
  Kept shown = *kept_;
  for (const Kept& login : pending_) {
    // A login older than the last accepted one shows only if it is accepted itself.
    if (login.seq < kept_->seq) continue;
    shown.online = true;
    shown.binding.netType = login.binding.netType;
    shown.binding.protocolType = login.binding.protocolType;
    shown.binding.channels = login.binding.channels;
    if (login.binding.info) shown.binding.info = login.binding.info;
    if (login.binding.connection == nullptr) continue;
    shown.binding.connection = login.binding.connection;
    shown.binding.peer = login.binding.peer;
    shown.binding.parser = login.binding.parser;
  }
  return shown;
}

void CDeviceLogin::Show(const Kept& shown) {
  // SetConnection drops the old reference before it takes the new one, so a connection that stays
  // the same is skipped and the record holds its reference without a gap.
  if (shown.binding.connection != connection_) SetConnection(shown.binding.connection);
  SetPeerAddr(shown.binding.peer);
  if (shown.binding.info) SetLoginInfo(*shown.binding.info);
  loginParser_ = shown.binding.parser;
  netType_ = shown.binding.netType;
  protocolType_ = shown.binding.protocolType;
  channelCount_ = shown.binding.channels;
  online_ = shown.online ? 1 : 0;
}

// The entry's reference on the connection passes to the caller. An unknown ticket gives an empty
// entry with no connection to give back.
CDeviceLogin::Kept CDeviceLogin::TakePending(std::uint64_t ticket) {
  const auto it =
      std::find_if(pending_.begin(), pending_.end(), [ticket](const Kept& login) { return login.seq == ticket; });
  if (it == pending_.end()) return {};
  const Kept login = *it;
  pending_.erase(it);
  return login;
}

// Shows what is left after a login was decided; with none under way, the kept state is the record's own.
void CDeviceLogin::Settle() {
  if (!kept_) return;
  if (!pending_.empty()) {
    Show(ShownLogin());
    return;
  }
  // Show comes first: it lets connection_ take its own reference before the kept one is dropped.
  Show(*kept_);
  if (kept_->binding.connection != nullptr) kept_->binding.connection->DelRef();
  kept_.reset();
}

// ---- Serials ----

WORD CDeviceLogin::GetNextSerial() {
  CAutoLock lock(&serialLock_);
  // The number is raised before it is returned, and after 65535 comes 0.
  return ++serial_;
}

void CDeviceLogin::SetAlarmSvrPending(int flag) {
  alarmSvrPending_ = flag;
  // A new serial is taken at each call, also when the flag is cleared, so the stored one no longer
  // equals that of an earlier request.
  alarmSvrSerial_ = GetNextSerial();
}

void CDeviceLogin::StampAlarmSvrSent() { alarmSvrTick_ = compat::GetTickCount(); }

bool CDeviceLogin::IsAlarmSvrResendDue() const {
  if (IsExPath() || !IsAlarmSvrPending()) return false;
  const DWORD sent = alarmSvrTick_.load();
  return IsTickElapsed(&sent, kAlarmSvrResendMs);
}

// ---- Pending responses ----

int CDeviceLogin::AddResponse(std::string_view key, CResponseBase* response) {
  if (response == nullptr) return 0;
  CAutoLock lock(&responseLock_);
  if (!responses_.emplace(std::string(key), response).second) return 0;
  // This reference belongs to whoever waits for the response; the table itself holds none. A count
  // of 0 therefore means that the entry may be deleted. When the key is already taken, 0 is
  // returned and the response stays with the caller.
  response->AddRef();
  return 1;
}

CResponseBase* CDeviceLogin::FindResponse(std::string_view key) {
  CAutoLock lock(&responseLock_);
  auto it = responses_.find(key);
  if (it == responses_.end()) return nullptr;
  // Added under the lock, so that a purge cannot delete the response between the lookup and its
  // use.
  it->second->AddRef();
  return it->second;
}

void CDeviceLogin::RemoveResponse(CResponseBase* response) {
  if (response == nullptr) return;
  // The key first: once the reference is dropped the response may be deleted by a purge.
  const std::string key = response->GetKey();
  response->DelRef();
  CAutoLock lock(&responseLock_);
  // Looked up by key, as the pointer may be stale by now: a purge on another thread can have
  // deleted the response after DelRef. A response that someone else still holds stays in the
  // table.
  auto it = responses_.find(key);
  if (it == responses_.end() || it->second->GetRefCount() > 0) return;
  delete it->second;
  responses_.erase(it);
}

void CDeviceLogin::PurgeResponses() {
  CAutoLock lock(&responseLock_);
  for (auto it = responses_.begin(); it != responses_.end();) {
    if (it->second->GetRefCount() <= 0) {
      delete it->second;
      it = responses_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t CDeviceLogin::GetResponseCount() {
  CAutoLock lock(&responseLock_);
  return responses_.size();
}

// ---- Alarm keys ----

int CDeviceLogin::CheckAlarmRepeat(std::string_view key) {
  // Gives 1 for a new key and 0 for one already known. A repeat does not renew the key's time, so
  // the queue stays in order of age, which PurgeAlarmKeys needs.
  CAutoLock lock(&alarmKeyLock_);
  const auto [it, fresh] = alarmKeys_.emplace(std::string(key), compat::GetTickCount());
  if (!fresh) return 0;
  alarmKeyOrder_.push_back(it);
  if (alarmKeyOrder_.size() > kMaxAlarmKeys) {
    // The queue holds iterators into the key table, so the entry is erased through the front
    // element before that element is removed. The container must keep its other iterators valid on
    // insert and erase.
    alarmKeys_.erase(alarmKeyOrder_.front());
    alarmKeyOrder_.pop_front();
  }
  return 1;
}

void CDeviceLogin::PurgeAlarmKeys() {
  CAutoLock lock(&alarmKeyLock_);
  // Kept in the order they came, so the expired ones are the first.
  while (!alarmKeyOrder_.empty() && IsTickElapsed(&alarmKeyOrder_.front()->second, kAlarmKeyLifeMs)) {
    alarmKeys_.erase(alarmKeyOrder_.front());
    alarmKeyOrder_.pop_front();
  }
}

// ---- States ----

VehicleState CDeviceLogin::GetLastState() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return lastState_;
}

void CDeviceLogin::SetLastState(const VehicleState& state) {
  std::lock_guard<std::mutex> lock(stateLock_);
  lastState_ = state;
}

// Gives 0 for a state with the same time as the last one, and 1 for any other or when the server's
// setting turns the check off.
int CDeviceLogin::CheckSameTime(const VehicleState& state) const {
  if (server_.GetCheckSameTime() == 0) return 1;
  return state.dateTime == GetLastState().dateTime ? 0 : 1;
}

// Gives 0 for no change, 1 when the bit turned active and 2 when it turned inactive. With
// activeHigh 0, a bit that goes from 1 to 0 gives 1: this is how losing the valid position starts
// an alarm.
int CDeviceLogin::CompareStatusBit(DWORD newWord, DWORD lastWord, int bit, int activeHigh) {
  const DWORD mask = 1u << (bit & 31);
  if ((newWord & mask) == (lastWord & mask)) return 0;
  const bool set = (newWord & mask) != 0;
  return set == (activeHigh != 0) ? 1 : 2;
}

int CDeviceLogin::DiffPackedTime(DWORD a, DWORD b) {
  const SYSTEMTIME ta = UnpackTime(a);
  const SYSTEMTIME tb = UnpackTime(b);
  return SystemTimeDiff(&ta, &tb);
}

int CDeviceLogin::DiffFromFirstState(DWORD packedTime) const { return DiffPackedTime(packedTime, GetFirstStateTime()); }

int CDeviceLogin::DiffFromLastState(const VehicleState& state) const {
  return DiffPackedTime(state.dateTime, GetLastState().dateTime);
}

bool CDeviceLogin::IsFarFromLocalTime(DWORD packedTime, int limitSeconds) {
  compat::FileTime when = 0;
  compat::FileTime now = 0;
  SYSTEMTIME local{};
  compat::GetLocalTime(&local);
  if (!compat::SystemTimeToFileTime(UnpackTime(packedTime), &when) || !compat::SystemTimeToFileTime(local, &now))
    return true;
  // Both times are made signed before the subtraction, so a device clock that is behind gives a
  // negative number and not a huge one.
  const std::int64_t seconds = (static_cast<std::int64_t>(when) - static_cast<std::int64_t>(now)) /
                               static_cast<std::int64_t>(compat::kFileTimePerSecond);
  return std::llabs(seconds) > limitSeconds;
}

// True when the last state's clock was far off and the new one is near local time. A device that
// once reported a date years ahead would otherwise have its correct states dropped as older until
// that date came.
bool CDeviceLogin::IsTimeCorrection(const VehicleState& state) const {
  return IsFarFromLocalTime(GetLastState().dateTime, kTimeCorrectionSeconds) &&
         !IsFarFromLocalTime(state.dateTime, kTimeCorrectionSeconds);
}

void CDeviceLogin::CheckParkByAcc(const VehicleState& state, std::span<const BYTE> enables,
                                  const Jt808LocationExtras* extras) {
  // States left out here or by the two time checks below are not stored either, so the next
  // current state is still compared with the last one that was accepted.
  if ((state.status & kStatusHistoric) != 0) return;
  if (!IsTimeWithin30Days(state.dateTime)) return;
  VehicleState last = GetLastState();
  if (PackedTimeHasYear(last.dateTime)) {
    if (DiffPackedTime(state.dateTime, last.dateTime) < 0 && !IsTimeCorrection(state)) return;
  } else {
    // A first state compares with a valid position, so one without raises the invalid position.
    last.dateTime = state.dateTime;
    // Bits already set in a first state count as having just begun: bit 13 set in its status word
    // differs from this value and raises alarm 14.
    last.status = kStatusValid;
  }
  // Alarms without a switch byte are off, and switch bytes beyond the table are ignored.
  const std::size_t rows = std::min<std::size_t>(enables.size(), kAlarmTable.size());
  for (std::size_t i = 0; i < rows; ++i) {
    if (enables[i] == 0) continue;
    const AlarmRow& row = kAlarmTable[i];
    const int edge = CompareStatusBit(StatusWord(state, row.word), StatusWord(last, row.word), row.bit, row.activeHigh);
    if (edge == 0) continue;
    DevAlarmRecord record{};
    record.alarmType = edge == 1 ? row.startType : row.endType;
    // The start type is passed for an end as well, so one case in FillParkAlarm serves both; the
    // record's alarmType tells them apart.
    FillParkAlarm(&record, row.startType, edge == 1, state, last, extras);
    RaiseAlarm(&record);
    DebugTrace("CDeviceLogin::CheckParkByAcc [AlarmTpe:%d-Guid:%s-Param:%d-%d-%d-%d]", record.alarmType,
               record.alarmKey, record.param[0], record.param[1], record.param[2], record.param[3]);
  }
  // Stored after the alarms, with stateLock_ free while they are raised: the lock is not
  // recursive, and an application callback that led to GetLastState on this thread would block.
  // During those callbacks GetLastState still gives the earlier state.
  std::lock_guard<std::mutex> lock(stateLock_);
  lastState_ = state;
}

void CDeviceLogin::FillParkAlarm(DevAlarmRecord* record, int startType, bool began, const VehicleState& state,
                                 const VehicleState& last, const Jt808LocationExtras* extras) const {
  MakeGuidString(record->alarmKey);
  record->beginType = static_cast<std::int16_t>(startType);
  record->dateTime = state.dateTime;
  record->state = state;
  switch (startType) {
    case 11:
      record->subValue = 0;
      // The speed is sent in tenths and cut to a whole number: 60 becomes 600.
      record->param[0] = static_cast<std::int32_t>(state.speed() * 10);
      break;
    case 14:
    case 102:
      record->subValue = (state.status & kStatusAcc) != 0 ? 0 : 1;
      break;
    case 18:
      // The start carries the last position known before it was lost.
      if (began) {
        // Only the record's copy is changed. The state itself keeps its cleared bit, so once it is
        // stored the return of the position is seen as the end.
        record->state.status |= last.status & kStatusValid;
        record->state.longitude = last.longitude;
        record->state.latitude = last.latitude;
      }
      break;
    case 200:
      // Without extras the alarm still goes out, with its parameters left at the 0 that the
      // caller's empty record gave them.
      if (extras != nullptr) {
        record->param[0] = extras->overSpeedType;
        record->param[1] = static_cast<std::int32_t>(extras->overSpeedAreaId);
      }
      break;
    case 211:
    case 212:
      if (extras != nullptr) {
        record->param[0] = extras->areaType;
        record->param[1] = static_cast<std::int32_t>(extras->areaId);
        record->param[2] = extras->areaDirection;
      }
      break;
    case 213:
      if (extras != nullptr) {
        record->param[0] = static_cast<std::int32_t>(extras->sectionId);
        record->param[1] = static_cast<std::int32_t>(extras->drivingTime);
        record->param[2] = extras->sectionResult;
      }
      break;
    default: break;
  }
}

void CDeviceLogin::RaiseAlarm(DevAlarmRecord* record) {
  server_.CBAlarmService(GetAppHandle(), deviceId_.c_str(), record);
}

// ---- BSJ ----

void CDeviceLogin::CheckAlarmFlag(const VehicleState& state, int flag) {
  // Exchanging and comparing in one step means that of two threads bringing the same new flag just
  // one raises the alarm. Types 2 and 52 are the start and end of the table's emergency row.
  if (bsjAlarmState_.exchange(flag) == flag) return;
  DevAlarmRecord record{};
  MakeGuidString(record.alarmKey);
  record.state = state;
  record.dateTime = state.dateTime;
  record.alarmType = flag != 0 ? 2 : 52;
  RaiseAlarm(&record);
}

void CDeviceLogin::SetBsjTerminalId(const BYTE* id) {
  if (id == nullptr) return;
  std::lock_guard<std::mutex> lock(identityLock_);
  std::memcpy(bsjTerminalId_, id, 4);
}

std::array<BYTE, 4> CDeviceLogin::GetBsjTerminalId() const {
  std::array<BYTE, 4> id{};
  std::lock_guard<std::mutex> lock(identityLock_);
  std::memcpy(id.data(), bsjTerminalId_, id.size());
  return id;
}

void CDeviceLogin::AddPicturePacket(const BYTE* data, int length, const BYTE* head) {
  if (head == nullptr || length < 0 || (data == nullptr && length > 0)) return;
  // Of the five head bytes, the first is the packet's number from 1 on, the second the slot and
  // the fifth the packet count. A count of 0 is refused too, as no number from 1 on fits it.
  ByteReader reader(head, 5);
  const int number = reader.U8();
  const int slot = reader.U8();
  reader.Skip(2);
  const int count = reader.U8();
  if (slot >= kPictureSlots || number == 0 || number > count) return;
  // The place is worked out from this packet's own length, so the packets of a picture have to be
  // equally long: number 3 of 4 with 500 bytes goes to offset 1000 of a 2000-byte picture. The
  // products are 64 bits wide because a large length times the count could overflow an int before
  // the size check.
  const std::int64_t place = static_cast<std::int64_t>(number - 1) * length;
  const std::int64_t picture = static_cast<std::int64_t>(length) * count;
  if (place + length > kPictureSlotBytes || picture > kPictureSlotBytes) return;

  CAutoLock lock(&pictureLock_);
  std::unique_ptr<BYTE[]>& slotBuffer = pictures_[static_cast<std::size_t>(slot)];
  // Made when the slot is first used and then kept for later pictures.
  if (!slotBuffer) slotBuffer = std::make_unique<BYTE[]>(static_cast<std::size_t>(kPictureSlotBytes));
  BYTE* slotStart = slotBuffer.get();
  if (length > 0) std::memcpy(slotStart + place, data, static_cast<std::size_t>(length));
  // The callback runs under pictureLock_, so no other packet can overwrite the slot while the
  // application reads it. The data stays in the slot's buffer, which the next picture for this
  // slot writes over.
  if (number == count)
    server_.CBDevPictureData(GetAppHandle(), deviceId_.c_str(), slotStart, static_cast<int>(picture),
                             const_cast<BYTE*>(head));
}
