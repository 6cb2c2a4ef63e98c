// The login service of the device library: the TCP and UDP listeners of the login port and the
// extra ports, the set of accepted signalling connections, the management thread, the
// application's signalling callbacks with their invokers, the offline time-out, the position
// counter, the map of device login records with the logins that fill it, the ways to a logged-in
// device, the alarm and media server addresses, and the settings of 808config.ini and
// libzorvnet.ini.
//
// Lock order: the connection-set lock before the login-map lock, the login-map lock before a
// record's own locks, a record's binding lock before a connection's locks. No callback of the
// application runs under any of them, nor under the service lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/MutexLock.h"
#include "base/ThreadBase.h"
#include "service/CallbackSlot.h"
#include "service/Config808.h"
#include "service/DeviceEvents.h"
#include "service/SignConn.h"
#include "tarnel/Tarnel.h"
#include "zorvnet/ZorvNet.h"

class CDeviceLogin;
class CNetConnect;
class CSignParseBase;
class LogWriter;
struct NetIOBuffer;

class CSignalServ : public CDeviceEvents {
 public:
  static constexpr DWORD kDefaultOfflineTimeoutMs = 180000;
  static constexpr DWORD kMinOfflineTimeoutMs = 30000;
  static constexpr DWORD kMaxOfflineTimeoutMs = 1800000;

  static constexpr DWORD kManagePeriodMs = 10000;
  static constexpr DWORD kPositionLogPeriodMs = 60000;

  // Lines go to `log`, or to the module's writer when it is null. Device connections make their
  // parsers from `parsers`.
  explicit CSignalServ(LogWriter* log = nullptr, SignParserRows parsers = LibrarySignParsers())
      : log_(log), parsers_(parsers) {}
  // Stops the service, then deletes the login records and the connections: the pool has stopped,
  // and nothing holds a record any more.
  ~CSignalServ() override;
  CSignalServ(const CSignalServ&) = delete;
  CSignalServ& operator=(const CSignalServ&) = delete;

  // The library's object, made on first use.
  static CSignalServ* GetInstance();

  // ---- The login service ----
  // The folder of 808config.ini and libzorvnet.ini (tests); empty, the default: the library's own
  // folder and the library's own settings file.
  void SetSettingsFolder(const std::string& folder);
  // libzorvnet.ini: in the settings folder when one is set, else beside the library.
  std::string IniPath() const override;
  // Reads 808config.ini, listens for TCP and UDP on every local address and the two ports, binds
  // the extra ports and starts the management thread. 1 when both listeners were bound; 0, with
  // nothing left bound, otherwise (also while the service runs already). A start that meets a stop
  // under way, or the management thread a callback's stop left to end, waits for it, except inside a
  // callback, where it answers 0. Without a parser table it says so in the log and answers 0.
  int StartLoginService(int udpPort, int tcpPort);
  // The management thread ends, every listener closes and the extra ports' sockets go. Accepted
  // connections and login records stay. Any thread may stop, also from inside a callback: a stop
  // that meets another under way waits for it to finish, except inside a callback, where it returns
  // at once (the stop under way may be waiting for the very thread the callback runs on). Outside a
  // callback it returns only once no management pass runs any more; inside one it does not wait for
  // the management thread, which ends its pass by itself (a later start or stop waits for that).
  void StopLoginService();
  bool IsLoginServiceRunning() const;
  struct ExtraPortInfo {
    int port;
    bool bound;
  };
  std::vector<ExtraPortInfo> GetExtraPorts() const;

  // Accepted signalling connections, until the management thread deletes them.
  std::size_t GetConnectionCount();
  // Runs `visit` for every accepted connection under the connection lock.
  void VisitConnections(const std::function<void(CSignConnTcp&)>& visit);

  // One pass of the management thread: logouts and removals of records, released connections let go
  // by their records and deleted once unreferenced, the position line.
  void ManageProcess();
  // The wait of the management thread between passes (tests shorten it); from its next wait on.
  void SetManagePeriod(DWORD milliseconds) { managePeriodMs_ = milliseconds; }
  // A connection of the service has been released by the pool: within kReapDelayMs the management
  // thread has its record let go of it and deletes it, without waiting for the next pass, so a fleet
  // that comes straight back does not find every old connection object still there.
  void RequestReap() { reapDue_ = true; }
  // Records let go of their released connections, and those nobody references are deleted.
  void ReapReleasedConnections();
  // The pool has stopped (the library's stop): every connection ends as at its release, what only
  // served its traffic (a cipher's context) with it, and those nobody references go.
  void OnPoolStopped();
  static constexpr DWORD kReapDelayMs = 100;

  // ---- Reported positions ----
  // A state from the application: with bit 15 of the status word, to VehicleRunningCB for a known
  // device; for a JT/T 808 device, which is first logged in from its 808config.ini record when it
  // is unknown or offline.
  void AddVehicleState(const char* deviceId, VehicleState* state, int protocolType);

  // Kept only from 30000 to 1800000 ms; other values change nothing.
  void SetOfflineTimeout(int milliseconds);
  DWORD GetOfflineTimeout() const { return offlineTimeout_.load(); }
  // VehicleRunningCB invocations so far; never reset.
  DWORD GetPositionCount() const { return positionCount_.load(); }

  // Registrations: each replaces its pair and returns 1.
  int SetDevLoginCB(void* user, DevLoginCB fn);
  int SetDevLoginExCB(void* user, DevLoginExCB fn);
  int SetDevLogoutCB(void* user, DevLogoutCB fn);
  int SetCheckAuthSerialCB(void* user, CheckAuthSerialCB fn);
  int SetDevRegisterCB(void* user, DevRegisterCB fn);
  int SetDevUnRegisterCB(void* user, DevUnRegisterCB fn);
  int SetVehicleRunningCB(void* user, VehicleRunningCB fn);
  int SetVehicleStateExDataCB(void* user, VehicleStateExDataCB fn);
  int SetTransparentPortCB(void* user, TransparentPortCB fn);
  int SetDeviceNotifyCB(void* user, DeviceNotifyCB fn);
  int SetAlarmServiceCB(void* user, AlarmServiceCB fn);
  int SetDevPictureDataCB(void* user, DevPictureDataCB fn);
  int SetDevMediaDataCB(void* user, DevMediaDataCB fn);
  int SetDevSourcePackCB(void* user, DevSourcePackCB fn);
  int SetReadDownFileInfoCB(void* user, ReadDownFileInfoCB fn);
  int SetDownFileCompleteCB(void* user, DownFileCompleteCB fn);
  int SetHardwareStatusCB(void* user, HardwareStatusCB fn);
  int SetNetworkStatusCB(void* user, NetworkStatusCB fn);
  int SetConfigurationCB(void* user, ConfigurationCB fn);
  DevLoginExCB GetDevLoginExCB() const { return devLoginEx_.Function(); }

  // ---- 808config.ini ----
  static constexpr int kDefaultSameAuthentication = 0;
  static constexpr std::string_view kDefaultAuthentication = "7346291405";
  static constexpr std::size_t kMaxAuthentication = 31;
  static constexpr int kDefaultReadTerminal = 1;
  static constexpr int kDefaultCheckSameTime = 1;
  // The settings read of the service start: 808config.ini in `folder` (empty: the library's own
  // folder) and its four settings, each with its default where the file or key is missing.
  void ReadSettings(const std::string& folder = {});
  int GetSameAuthentication() const override { return sameAuthentication_.load(); }
  std::string GetAuthentication() const override;
  int GetReadTerminal() const override { return readTerminal_.load(); }
  int GetCheckSameTime() const { return checkSameTime_.load(); }
  // The file's parsed copy, through which the terminals' records are read and written.
  C808Config& Get808Config() override { return config808_; }

  // ---- Logins ----
  // Logs a device in: finds or creates its record (an earlier login's application handle is
  // offered to DevLoginCB), asks DevLoginCB, and for an accepted login keeps what the device said,
  // stamps it active and online, binds the connection and keeps the parser. At every login, first or
  // later, the record shows the login from inside DevLoginCB on (connection, address, information,
  // types, online). A refused login changes no record (the last accepted login's binding is shown
  // again) and binds or closes nothing; one accepted after a newer login of the device was accepted
  // binds nothing and its connection is closed. A login that comes while the device's logout is being
  // reported waits for that report. *record receives the record with one reference (the caller drops
  // it), also after a refusal; the result is DevLoginCB's.
  int OnDeviceReg(const sockaddr_in* peer, const char* deviceId, DevLoginInfo* info, VehicleState* state,
                  BYTE netType, const char* loginName, char* inOut, ZorvAppHandle* appHandle, CDeviceLogin** record,
                  int protocolType, CNetConnect* connection, CSignParseBase* parser) override;
  // The record of the id with one reference added, made when there is none (*created then true).
  CDeviceLogin* FindOrCreateLogin(std::string_view deviceId, bool* created = nullptr);
  // Every this many refused logins that made a record, the records that never saw an accepted login
  // and that nobody holds go at once: a sender that names a new id in each datagram would otherwise
  // fill the map with them until the next management pass.
  static constexpr int kRefusedSweepEvery = 256;
  // With one reference added, or null.
  CDeviceLogin* FindDeviceLogin(std::string_view deviceId) override;
  // Runs `visit` for every record under the login-map lock.
  void VisitLogins(const std::function<void(CDeviceLogin&)>& visit);
  std::size_t GetLoginCount();

  // ---- The way to a device ----
  // The bound connection with one reference added, when it is UDP or a TCP connection of this
  // protocol; else null.
  CNetConnect* GetDeviceConn(CDeviceLogin* record, int protocolType) override;
  // 1 when the buffer went to the device's connection, addressed to its last peer address; 0 when
  // there is no usable connection or the send was refused. The buffer is never the caller's again.
  int Send2Device(CDeviceLogin* record, NetIOBuffer* buffer, int protocolType) override;
  // The record's online flag; 0 without a record.
  int CheckDevOnline(std::string_view deviceId);
  // 1 and the record's JT/T 808 terminal record when it has a valid one; else 0.
  int GetTerminalInfo(std::string_view deviceId, Jt808TerminalInfo* out);
  // 1 and the record's last state; 0 without a record.
  int GetLastestState(std::string_view deviceId, VehicleState* out);

  // ---- Server addresses told to devices (at most 79 characters kept) ----
  static constexpr std::size_t kMaxServerAddr = 79;
  // Also marks every record to be told the alarm server.
  void SetAlarmSvrAddr(const char* address, int port);
  void SetMediaSvrAddr(const char* address, int port);
  std::string GetAlarmSvrAddr() const override;
  WORD GetAlarmSvrPort() const override;
  std::string GetMediaSvrAddr() const override;
  WORD GetMediaSvrPort() const override;

  // Invokers: the callback's arguments without the user value. With nothing registered, those
  // with a result give the default the caller relies on.
  int CBDevLogin(DevLoginInfo* info, char* peerIp, int peerPort, VehicleState* state, char* scratch1, char* scratch2,
                 BYTE netType, const char* loginName, char* inOut, ZorvAppHandle* appHandle);  // 0
  void CBDevDisOnline(const char* deviceId, VehicleState* state, ZorvAppHandle appHandle, int deleteFlag) override;
  int CBCheckAuthSerial(ZorvAppHandle appHandle, BYTE protocolType, BYTE factoryCode, const char* deviceId,
                        const char* serial) override;  // 1
  void CBDevRegister(DevLoginInfo* info, DWORD* result) override;
  void CBDevUnRegister(DevLoginInfo* info) override;
  void CBVehicleRunning(ZorvAppHandle appHandle, const char* deviceId, VehicleState* state) override;
  void CBVehicleStateExData(ZorvAppHandle appHandle, void* exData) override;
  void CBTransparentPort(ZorvAppHandle appHandle, const char* deviceId, DWORD* packedTime, int kind, const BYTE* data,
                         int length) override;
  void CBDeviceNotify(ZorvAppHandle appHandle, const char* deviceId, int kind, sockaddr_in* address,
                      DWORD value) override;
  int CBAlarmService(ZorvAppHandle appHandle, const char* deviceId, DevAlarmRecord* alarm) override;  // 1
  void CBDevPictureData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                        void* packetHead) override;
  void CBDevMediaData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length, void* mediaInfo,
                      VehicleState* state) override;
  void CBDevSourcePack(const char* deviceId, int protocolType, const BYTE* packet, int length) override;
  int CBReadDownFileInfo(ZorvAppHandle appHandle, const char* deviceId, void* record) override;  // 0
  void CBDownFileComplete(ZorvAppHandle appHandle, const char* deviceId, DWORD value1, DWORD value2,
                          DWORD value3) override;
  void CBHardwareStatus(ZorvAppHandle appHandle, const char* deviceId, void* record) override;
  void CBNetworkStatus(ZorvAppHandle appHandle, const char* deviceId, DevLoginInfo* info, BYTE netType,
                       char* netName) override;
  void CBConfiguration(ZorvAppHandle appHandle, const char* deviceId, int kind, void* received, void* answer) override;

 private:
  struct ExtraPort {
    int port = 0;
    ConnHandle tcp = nullptr;
    ConnHandle udp = nullptr;
  };

  LogWriter* Log() const;
  // The extra login ports of libzorvnet.ini, when PortCur names the TCP login port: each usable
  // piece of PortOther gets a record, also one that could not be bound. Under serviceLock_.
  void BindExtraPorts(int tcpPort);
  static BOOL CALLBACK DoAcceptCallBack(ConnHandle listener, ConnHandle handle, void* user);
  static DWORD ManageThread(void* user);
  void ManageLogins();
  // The logouts the management pass is reporting, by device id with the reporting thread: a device's
  // login waits for its logout's report to end (the application is told in the order things happened),
  // unless it is made on the reporting thread itself, from inside that callback.
  void BeginReport(const std::string& deviceId);
  void EndReport(const std::string& deviceId);
  bool IsReportedElsewhere(std::string_view deviceId);
  void WaitForReport(std::string_view deviceId);
  // OnDeviceReg's body. A login the application makes through an export (`afterLogout` false) never
  // waits for a logout being reported: the callback reporting it may be waiting for that very call.
  int LogDeviceIn(const sockaddr_in* peer, const char* deviceId, DevLoginInfo* info, VehicleState* state,
                  BYTE netType, const char* loginName, char* inOut, ZorvAppHandle* appHandle, CDeviceLogin** record,
                  int protocolType, CNetConnect* connection, CSignParseBase* parser, bool afterLogout);
  // Deletes the records that never logged in and that nobody holds.
  void SweepRefusedLogins();
  void ReapConnections();
  void LogPositionCount();

  LogWriter* const log_;
  const SignParserRows parsers_;

  std::string settingsFolder_;  // empty: the library's own
  // Starts and stops. A stop holds the lock only to take the handles and to finish: while it waits
  // for the management thread, a callback on that thread may still call in.
  mutable std::mutex serviceLock_;
  std::condition_variable serviceIdle_;
  bool stopping_ = false;  // a stop is under way
  int managerRuns_ = 0;    // management threads not yet ended, also one a callback's stop left to end
  ConnHandle tcpListen_ = nullptr;  // the three under serviceLock_
  ConnHandle udpListen_ = nullptr;
  std::vector<ExtraPort> extraPorts_;
  CSignConnUdp udpConn_{log_, this, parsers_};
  // The extra ports' datagram connections, by port. Like udpConn_ they outlive a stop: a datagram
  // the pool handed over before the socket closed may still be in one of their parsers.
  std::map<int, std::unique_ptr<CSignConnUdp>> extraConns_;
  CMutexLock connLock_;
  std::set<CSignConnTcp*> connections_;  // under connLock_
  CThreadBase manager_;
  std::atomic<DWORD> managePeriodMs_{kManagePeriodMs};
  std::atomic<bool> reapDue_{false};
  // The position line: at most one per period, only when the count moved.
  bool positionTickStarted_ = false;
  DWORD positionTick_ = 0;
  DWORD positionLogged_ = 0;

  CMutexLock loginLock_;
  std::map<std::string, CDeviceLogin*, std::less<>> logins_;  // under loginLock_
  std::mutex reportLock_;  // taken alone, or under loginLock_
  std::condition_variable reportDone_;
  std::map<std::string, std::thread::id, std::less<>> reporting_;  // under reportLock_

  mutable std::mutex addrLock_;  // the two server addresses
  std::string alarmSvrAddr_;
  WORD alarmSvrPort_ = 0;
  std::string mediaSvrAddr_;
  WORD mediaSvrPort_ = 0;

  C808Config config808_;
  std::atomic<int> sameAuthentication_{kDefaultSameAuthentication};
  std::string authentication_{kDefaultAuthentication};  // under addrLock_
  std::atomic<int> readTerminal_{kDefaultReadTerminal};
  std::atomic<int> checkSameTime_{kDefaultCheckSameTime};

  std::atomic<DWORD> offlineTimeout_{kDefaultOfflineTimeoutMs};
  std::atomic<DWORD> positionCount_{0};
  std::atomic<int> refusedRecords_{0};  // refused logins that made a record, since the last sweep

  CallbackSlot<DevLoginCB> devLogin_;
  CallbackSlot<DevLoginExCB> devLoginEx_;
  CallbackSlot<DevLogoutCB> devLogout_;
  CallbackSlot<CheckAuthSerialCB> checkAuthSerial_;
  CallbackSlot<DevRegisterCB> devRegister_;
  CallbackSlot<DevUnRegisterCB> devUnRegister_;
  CallbackSlot<VehicleRunningCB> vehicleRunning_;
  CallbackSlot<VehicleStateExDataCB> vehicleStateExData_;
  CallbackSlot<TransparentPortCB> transparentPort_;
  CallbackSlot<DeviceNotifyCB> deviceNotify_;
  CallbackSlot<AlarmServiceCB> alarmService_;
  CallbackSlot<DevPictureDataCB> devPictureData_;
  CallbackSlot<DevMediaDataCB> devMediaData_;
  CallbackSlot<DevSourcePackCB> devSourcePack_;
  CallbackSlot<ReadDownFileInfoCB> readDownFileInfo_;
  CallbackSlot<DownFileCompleteCB> downFileComplete_;
  CallbackSlot<HardwareStatusCB> hardwareStatus_;
  CallbackSlot<NetworkStatusCB> networkStatus_;
  CallbackSlot<ConfigurationCB> configuration_;
};
