// The record the device library keeps for every device that has logged in, whatever its protocol:
// identity and login information, the application's handle, the bound signalling connection, the
// last vehicle state with the alarm edges derived from it, command serials, pending responses,
// alarm keys already reported, the JT/T 808 terminal record and the BSJ picture assembly.
//
// Lifetime: made by the signalling server at a device id's first login and kept in its login map;
// whoever hands one out adds a reference (interlocked) and the holder drops it. The server deletes
// a record only when it is offline, unreferenced and long gone (CanRemove).
//
// Locks: each guards its own fields and none is taken inside another here; the server's login-map
// lock may be held around any of them, and a login holds the binding lock around the others and a
// connection's. Callbacks run with none of them held, except the picture callback, which reads the
// picture buffer under its lock.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "zorvnet/ZorvNet.h"

class CNetConnect;
class CResponseBase;
class CSignalServ;
class CSignParseBase;

// The alarm edges that a change of one status bit raises. `word` is the index of the 32-bit word at
// byte 16 + 4 x word of VehicleState (0 status, 1 status2, 3 alarmBits); `activeHigh` 1 means the
// condition holds while the bit is set, 0 while it is clear.
struct AlarmRow {
  std::int16_t startType;
  std::int16_t endType;  // always startType + 50
  int word;
  int bit;
  int activeHigh;
};
inline constexpr int kAlarmRowCount = 27;
extern const std::array<AlarmRow, kAlarmRowCount> kAlarmTable;

// Which rows each protocol tests (one flag per row). BSJ tests none: an empty list.
using AlarmEnables = std::array<BYTE, kAlarmRowCount>;
inline constexpr AlarmEnables kAlarmEnablesJT808 = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
inline constexpr AlarmEnables kAlarmEnablesTQ = {0, 0, 1};
// Not for devices of factory code 5, which test none.
inline constexpr AlarmEnables kAlarmEnablesRxv = {1};

class CDeviceLogin {
 public:
  static constexpr DWORD kRemoveAfterMs = 1800000;      // offline this long before the record goes
  static constexpr DWORD kAlarmKeyLifeMs = 3600000;     // an alarm key is forgotten after this
  // The alarm keys kept at most: past it the oldest is forgotten, so a device that names a new alarm
  // id in every message cannot grow its record for the hour a key lives.
  static constexpr std::size_t kMaxAlarmKeys = 4096;
  static constexpr DWORD kAlarmSvrResendMs = 30000;     // the alarm-server notice is sent again after
  static constexpr DWORD kMinOfflineTimeoutMs = 180000;  // per-device floor, while its flag is set
  static constexpr int kFarTimeSeconds = 2592000;       // 30 days: a state beyond is ignored
  static constexpr int kTimeCorrectionSeconds = 1200;
  static constexpr int kPictureSlots = 8;
  static constexpr int kPictureSlotBytes = 61440;

  // The server raises the device's callbacks and holds the settings the record reads.
  CDeviceLogin(CSignalServ& server, std::string deviceId);
  virtual ~CDeviceLogin();
  CDeviceLogin(const CDeviceLogin&) = delete;
  CDeviceLogin& operator=(const CDeviceLogin&) = delete;

  // The key of the record in the login map.
  const std::string& GetDeviceId() const { return deviceId_; }

  int AddRef() { return ++refCount_; }
  int DelRef() { return --refCount_; }
  int GetRefCount() const { return refCount_.load(); }

  // ---- What the latest accepted login said ----
  void SetLoginInfo(const DevLoginInfo& info);
  DevLoginInfo GetLoginInfo() const;
  void SetPeerAddr(const sockaddr_in& address);
  sockaddr_in GetPeerAddr() const;
  // Whether `from` is on the host of the address: a datagram may move the address only from there.
  // Behind a NAT the port may change, but any sender can name any device, and one on another host
  // would have the device's commands sent to it. A device that did move is refused from its new
  // host and logs in again, and the application sees the new address then.
  bool IsPeerHost(const sockaddr_in& from) const;
  void SetAppHandle(ZorvAppHandle handle) { appHandle_ = handle; }
  ZorvAppHandle GetAppHandle() const { return appHandle_.load(); }
  void SetNetType(BYTE type) { netType_ = type; }
  BYTE GetNetType() const { return netType_.load(); }
  void SetProtocolType(int type) { protocolType_ = type; }
  int GetProtocolType() const { return protocolType_.load(); }
  void SetChannelCount(int count) { channelCount_ = count; }
  int GetChannelCount() const { return channelCount_.load(); }
  void SetExPath(bool exPath) { exPath_ = exPath ? 1 : 0; }
  bool IsExPath() const { return exPath_.load() != 0; }
  // The parser of the latest login; alive while its connection is bound here, cleared with it. What
  // a request needs of a parser it takes from the connection it holds, never from here: the login
  // shown changes at every login and back at a refusal.
  void SetLoginParser(CSignParseBase* parser) { loginParser_ = parser; }
  CSignParseBase* GetLoginParser() const { return loginParser_.load(); }

  // ---- Activity and online state ----
  void StampActive();
  DWORD GetLastActiveTick() const { return lastActiveTick_.load(); }
  void StampKeepAlive();
  DWORD GetKeepAliveTick() const { return keepAliveTick_.load(); }
  // Clearing also stamps the offline tick. Setting marks the record as logged in once. While a
  // login is being decided it is what the last accepted login left that changes: the record stays
  // online for the login's callback.
  void SetOnline(bool online);
  bool IsOnline() const { return online_.load() != 0; }
  // Whether a login was ever accepted for it: a record that only saw refusals goes without a
  // logout callback, and counts no traffic.
  bool HasLoggedIn() const { return loggedIn_.load() != 0; }

  // ---- Logins being decided ----
  // What a login puts on the record from the moment the application's login callback runs, at a
  // device's first login as at every later one: the record is online, what is sent to the device goes
  // on the connection, to the address, it has just logged in on, and what requests and parsers read
  // of the login (its information: a JT/T 808 terminal's response mode keys the answers awaited) is
  // this login's.
  struct LoginBinding {
    CNetConnect* connection = nullptr;  // null: the address and parser take effect only if accepted
    sockaddr_in peer{};
    CSignParseBase* parser = nullptr;
    BYTE netType = 0;
    int protocolType = 0;
    int channels = 0;
    std::optional<DevLoginInfo> info;  // none: the information stays as it is
  };
  // Shows the login until it is decided; of several logins under way, the newest one not older than
  // the last accepted login shows. The ticket names the login to the two calls below.
  std::uint64_t BeginLogin(const LoginBinding& binding);
  // A refused login takes nothing over: the record shows again what the last accepted login left
  // (connection, address, parser, information, types and online state), or a newer login still being
  // decided.
  void RefuseLogin(std::uint64_t ticket);
  // The device is where it logged in last: the login's binding, with the application's handle for it
  // and its information as the callback left it (when given), becomes what the record keeps, online,
  // and the connection it replaces is closed, unless a login still being decided came on it. A login
  // older than one accepted already binds nothing: its own connection is closed (unless the record or a
  // login under way uses it), and false comes back.
  bool AcceptLogin(std::uint64_t ticket, ZorvAppHandle appHandle, const DevLoginInfo* info);
  bool IsOfflineTimedOut(DWORD timeoutMs) const;
  // Takes an online record offline when it has been silent for `timeoutMs`, in one step with the look,
  // so that a login accepted meanwhile is never undone. Not while a login is being decided: the device
  // is not gone, and its login's callback is not told otherwise. True when it went offline.
  bool GoOfflineIfSilent(DWORD timeoutMs);
  // Offline and unreferenced, and either never logged in or offline for kRemoveAfterMs.
  bool CanRemove() const;
  // After every successful login: the next state is the first again; the time zone is forgotten.
  void ResetLoginState();
  bool IsFirstState() const { return firstState_.load() != 0; }
  // Keeps the time of the first state after the login and clears the flag.
  void SetFirstStateTime(DWORD packedTime);
  DWORD GetFirstStateTime() const { return firstStateTime_.load(); }
  void SetTimeZone(int zone);
  // False while no zone is known.
  bool GetTimeZone(int* zone) const;

  // ---- The bound signalling connection (one reference held while bound) ----
  void SetConnection(CNetConnect* connection);
  void ReleaseConnection();
  // With one reference added for the caller, or null.
  CNetConnect* GetConnection();
  // A TCP connection the pool has released carries nothing any more: the record lets it go (with
  // the login parser it owned), so it is deleted at once rather than at the device's next login.
  // True when one was let go.
  bool DropReleasedConnection();
  // Guards the binding; a login holds it over the whole group of fields it sets, binding included.
  CMutexLock& GetBindLock() { return connLock_; }

  // ---- Command serials ----
  // 1 first; 0 follows 65535.
  WORD GetNextSerial();
  // Stores the flag and draws a new serial for the notice, on every call.
  void SetAlarmSvrPending(int flag);
  bool IsAlarmSvrPending() const { return alarmSvrPending_.load() != 0; }
  WORD GetAlarmSvrSerial() const { return alarmSvrSerial_.load(); }
  void StampAlarmSvrSent();
  // Not on the Ex path; pending and kAlarmSvrResendMs since the last sending.
  bool IsAlarmSvrResendDue() const;
  // The second sequence of the Rxv commands that carry one.
  WORD NextSecondSequence() { return ++secondSequence_; }

  // ---- Pending responses ----
  // 1 and one reference added when the key was free; 0 and nothing changed when it is taken.
  int AddResponse(std::string_view key, CResponseBase* response);
  // With one reference added, or null.
  CResponseBase* FindResponse(std::string_view key);
  // Drops the caller's reference; the entry goes at once when that was the last one.
  void RemoveResponse(CResponseBase* response);
  // Deletes every registered response that nobody references.
  void PurgeResponses();
  std::size_t GetResponseCount();

  // ---- Alarm keys ----
  // 1 for a key not seen within kAlarmKeyLifeMs (now kept), 0 for a repeat.
  int CheckAlarmRepeat(std::string_view key);
  void PurgeAlarmKeys();

  // ---- States and alarm edges ----
  VehicleState GetLastState() const;
  // Keeps the state as the last one, with no alarm edge and no time check.
  void SetLastState(const VehicleState& state);
  // 0 when CHECKSAMETIME is on and the state's time equals the last state's; else 1.
  int CheckSameTime(const VehicleState& state) const;
  // Raises the alarm edges between the last state and this one for the enabled rows, then keeps
  // it as the last state. A historic (bit 15), far (30 days) or older state changes nothing,
  // unless it is the first right time after the device's clock was set.
  void CheckParkByAcc(const VehicleState& state, std::span<const BYTE> enables, const Jt808LocationExtras* extras);
  // 0 unchanged, 1 the condition began, 2 it ended.
  static int CompareStatusBit(DWORD newWord, DWORD lastWord, int bit, int activeHigh);
  // a - b in whole seconds.
  static int DiffPackedTime(DWORD a, DWORD b);
  int DiffFromFirstState(DWORD packedTime) const;
  int DiffFromLastState(const VehicleState& state) const;
  // A word that is no valid date counts as far.
  static bool IsFarFromLocalTime(DWORD packedTime, int limitSeconds);
  static bool IsTimeWithin30Days(DWORD packedTime) { return !IsFarFromLocalTime(packedTime, kFarTimeSeconds); }
  // The last state was far off the local time and this one is near it: the clock was set right.
  bool IsTimeCorrection(const VehicleState& state) const;

  // ---- JT/T 808 terminal record ----
  void SetTerminalInfo(const Jt808TerminalInfo& info);
  // False while no valid record was set.
  bool GetTerminalInfo(Jt808TerminalInfo* out) const;

  // ---- BSJ ----
  // Raises 2 (flag set) or 52 when the flag differs from the one kept, and keeps it.
  void CheckAlarmFlag(const VehicleState& state, int flag);
  // A copy: a login on a device thread may set it while a request on the caller's reads it.
  void SetBsjTerminalId(const BYTE* id);
  std::array<BYTE, 4> GetBsjTerminalId() const;
  // Places one packet of a picture (head: byte 0 packet number from 1, byte 1 slot, byte 4 packet
  // count) and hands the whole picture on after its last packet. A packet that names no place
  // inside its slot's 61440 bytes is dropped.
  void AddPicturePacket(const BYTE* data, int length, const BYTE* head);

 private:
  void RaiseAlarm(DevAlarmRecord* record);
  void FillParkAlarm(DevAlarmRecord* record, int startType, bool began, const VehicleState& state,
                     const VehicleState& last, const Jt808LocationExtras* extras) const;

  CSignalServ& server_;
  const std::string deviceId_;
  std::atomic<int> refCount_{0};

  std::atomic<DWORD> lastActiveTick_;
  std::atomic<DWORD> keepAliveTick_;
  const DWORD minOfflineTimeoutMs_ = kMinOfflineTimeoutMs;
  const int minOfflineEnabled_ = 0;  // no device sets it
  std::atomic<int> exPath_{0};
  std::atomic<CSignParseBase*> loginParser_{nullptr};
  std::atomic<int> online_{0};
  std::atomic<int> loggedIn_{0};
  std::atomic<DWORD> offlineTick_;
  std::atomic<ZorvAppHandle> appHandle_{0};

  mutable std::mutex identityLock_;  // the login information, peer address and terminal record
  sockaddr_in peerAddr_{};
  DevLoginInfo loginInfo_{};
  Jt808TerminalInfo terminalInfo_{};
  bool terminalValid_ = false;

  mutable std::mutex stateLock_;  // the last state, copied in and out whole
  VehicleState lastState_{};

  std::atomic<int> firstState_{1};
  std::atomic<DWORD> firstStateTime_{0};

  CMutexLock serialLock_;
  WORD serial_ = 0;

  std::atomic<BYTE> netType_{0};

  CMutexLock connLock_;
  CNetConnect* connection_ = nullptr;  // one reference held

  // A login under way, or what the last accepted login left (`seq` of that login, 0 when it came before
  // every login under way; `online` its state; `linkSeq` that of the last accepted login that came on a
  // connection, which alone says where the device is).
  struct Kept {
    std::uint64_t seq = 0;
    LoginBinding binding;  // one reference held on its connection
    bool online = false;
    std::uint64_t linkSeq = 0;
  };
  // Under connLock_. `kept_` is taken from the record's fields when a login begins and no other is
  // under way, and put back when the last one is decided; in between the fields show ShownLogin().
  std::uint64_t loginSeq_ = 0;
  std::optional<Kept> kept_;
  std::vector<Kept> pending_;  // oldest first
  Kept ShownLogin() const;
  void Show(const Kept& shown);
  Kept TakePending(std::uint64_t ticket);
  void Settle();

  std::atomic<int> protocolType_{0};
  std::atomic<int> channelCount_{0};

  CMutexLock alarmKeyLock_;
  std::map<std::string, DWORD, std::less<>> alarmKeys_;
  std::deque<std::map<std::string, DWORD, std::less<>>::iterator> alarmKeyOrder_;  // oldest first

  CMutexLock responseLock_;
  std::map<std::string, CResponseBase*, std::less<>> responses_;

  std::atomic<int> alarmSvrPending_{0};
  std::atomic<WORD> alarmSvrSerial_{0};
  std::atomic<DWORD> alarmSvrTick_;
  std::atomic<WORD> secondSequence_{0};

  BYTE bsjTerminalId_[5] = {};  // under identityLock_
  std::atomic<int> bsjAlarmState_{0};

  CMutexLock pictureLock_;
  // A slot is made (zeroed) at its first picture packet: most trackers use one slot, most devices none.
  std::array<std::unique_ptr<BYTE[]>, kPictureSlots> pictures_;

  std::atomic<int> timeZoneValid_{0};
  std::atomic<int> timeZone_{0};
};
