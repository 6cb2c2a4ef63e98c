#include "service/SignalServ.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/LogWriter.h"
#include "base/TextUtil.h"
#include "base/TimeUtil.h"
#include "compat/Ini.h"
#include "compat/Module.h"
#include "compat/Path.h"
#include "compat/Sync.h"
#include "protocols/NetField.h"
#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/SignConn.h"
#include "service/Singleton.h"
#include "tarnel/Tarnel.h"

CSignalServ* CSignalServ::GetInstance() { return &LibraryInstance<CSignalServ>::Get(); }

CDeviceEvents* LibraryDeviceEvents() { return CSignalServ::GetInstance(); }

CSignalServ::~CSignalServ() {
  StopLoginService();
  // Records and connections hold each other: both bindings go before either object.
  CAutoLock connLock(&connLock_);
  for (CSignConnTcp* connection : connections_) connection->ReleaseDeviceLogin();
  {
    CAutoLock lock(&loginLock_);
    for (auto& [id, record] : logins_) delete record;
    logins_.clear();
  }
  for (CSignConnTcp* connection : connections_) delete connection;
  connections_.clear();
}

LogWriter* CSignalServ::Log() const { return log_ != nullptr ? log_ : GetLogWriter(); }

void CSignalServ::SetOfflineTimeout(int milliseconds) {
  if (milliseconds >= static_cast<int>(kMinOfflineTimeoutMs) && milliseconds <= static_cast<int>(kMaxOfflineTimeoutMs))
    offlineTimeout_ = static_cast<DWORD>(milliseconds);
}

// ---- The login service ----

void CSignalServ::SetSettingsFolder(const std::string& folder) {
  settingsFolder_ = folder;
  if (!settingsFolder_.empty() && settingsFolder_.back() != '/') settingsFolder_ += '/';
}

int CSignalServ::StartLoginService(int udpPort, int tcpPort) {
  // The table comes from the protocols layer at load; a program linked without it would take every
  // device and close it at its first bytes.
  // Written at the level the default settings keep: the refusal is what an integrator must find.
  if (parsers_.empty()) {
    Log()->WriteLog(2, "CSignalServ::StartLoginService no signalling parser: the protocols are not linked in");
    return 0;
  }
  std::unique_lock<std::mutex> lock(serviceLock_);
  if (AppCallbackScope::Active()) {
    // The callback may run on a management thread that a stop under way waits for, or one that a stop
    // from a callback left to end: a second would run beside it.
    if (stopping_ || (tcpListen_ == nullptr && managerRuns_ != 0)) return 0;
  } else {
    // Nor does a new management thread start beside one that a callback's stop left to end.
    serviceIdle_.wait(lock, [this] { return !stopping_ && (tcpListen_ != nullptr || managerRuns_ == 0); });
  }
  if (tcpListen_ != nullptr) return 0;
  ReadSettings(settingsFolder_);
  const auto tcp = static_cast<WORD>(tcpPort);
  const auto udp = static_cast<WORD>(udpPort);
  ConnHandle tcpHandle = nullptr;
  ConnHandle udpHandle = nullptr;
  if (TARNEL_BindTcpListen(nullptr, tcp, this, &CSignalServ::DoAcceptCallBack, &tcpHandle) != TARNEL_OK)
    tcpHandle = nullptr;
  if (TARNEL_BindUdpListen(nullptr, udp, &udpHandle) != TARNEL_OK) udpHandle = nullptr;
  if (tcpHandle == nullptr || udpHandle == nullptr) {
    if (udpHandle != nullptr) TARNEL_CloseUdpListen(udpHandle);
    if (tcpHandle != nullptr) TARNEL_CloseTcpListen(tcpHandle);
    return 0;
  }
  tcpListen_ = tcpHandle;
  udpListen_ = udpHandle;
  BindExtraPorts(tcp);
  if (manager_.StartThread(&CSignalServ::ManageThread, this) != 0) ++managerRuns_;
  udpConn_.BindConn(udpHandle);
  return 1;
}

void CSignalServ::StopLoginService() {
  const bool inCallback = AppCallbackScope::Active();
  ConnHandle tcp = nullptr;
  ConnHandle udp = nullptr;
  std::vector<ExtraPort> extras;
  {
    std::unique_lock<std::mutex> lock(serviceLock_);
    if (stopping_) {
      // The stop under way may be waiting for the management thread this callback runs on.
      if (inCallback) return;
      serviceIdle_.wait(lock, [this] { return !stopping_; });
    }
    stopping_ = true;
    tcp = std::exchange(tcpListen_, nullptr);
    udp = std::exchange(udpListen_, nullptr);
    extras.swap(extraPorts_);
  }
  // A callback's thread may be one that the management thread's own callback waits for (it stops a
  // search or closes a probe there): the thread is told to end and finishes its pass by itself.
  manager_.StopThread(inCallback ? 0 : INFINITE);
  if (udp != nullptr) TARNEL_CloseUdpListen(udp);
  if (tcp != nullptr) TARNEL_CloseTcpListen(tcp);
  for (ExtraPort& extra : extras) {
    if (extra.udp != nullptr) TARNEL_CloseUdpListen(extra.udp);
    if (extra.tcp != nullptr) TARNEL_CloseTcpListen(extra.tcp);
  }
  std::unique_lock<std::mutex> lock(serviceLock_);
  // A stop from a callback left the management thread to end its pass; the owner may delete the
  // service once this returns.
  if (!inCallback) serviceIdle_.wait(lock, [this] { return managerRuns_ == 0; });
  stopping_ = false;
  serviceIdle_.notify_all();
}

bool CSignalServ::IsLoginServiceRunning() const {
  std::lock_guard<std::mutex> lock(serviceLock_);
  return tcpListen_ != nullptr;
}

std::string CSignalServ::IniPath() const {
  return settingsFolder_.empty() ? compat::StripExtension(compat::ThisModulePath()) + ".ini"
                                 : settingsFolder_ + "libzorvnet.ini";
}

void CSignalServ::BindExtraPorts(int tcpPort) {
  const std::string ini = IniPath();
  if (compat::ProfileInt(ini, kIniSection, "PortCur", 0) != tcpPort) return;
  std::string list = compat::ProfileString(ini, kIniSection, "PortOther", "");
  if (list.size() > 259) list.resize(259);
  std::vector<std::string> pieces;
  SplitString(list.c_str(), ',', &pieces);
  for (const std::string& piece : pieces) {
    const int port = NetTextToInt(piece);
    if (port < 1 || port > 65534) continue;
    ExtraPort extra;
    extra.port = port;
    const bool tcpBound = TARNEL_BindTcpListen(nullptr, static_cast<UINT>(port), this, &CSignalServ::DoAcceptCallBack,
                                               &extra.tcp) == TARNEL_OK;
    const bool udpBound = TARNEL_BindUdpListen(nullptr, static_cast<UINT>(port), &extra.udp) == TARNEL_OK;
    if (tcpBound && udpBound) {
      std::unique_ptr<CSignConnUdp>& conn = extraConns_[port];
      if (!conn) conn = std::make_unique<CSignConnUdp>(log_, this, parsers_);
      conn->BindConn(extra.udp);
    } else {
      if (udpBound) TARNEL_CloseUdpListen(extra.udp);
      if (tcpBound) TARNEL_CloseTcpListen(extra.tcp);
      extra.tcp = nullptr;
      extra.udp = nullptr;
      Log()->WriteLog(1, "CSignalServ::BindExtraPorts Failed(%d)", port);
    }
    extraPorts_.push_back(std::move(extra));
  }
}

std::vector<CSignalServ::ExtraPortInfo> CSignalServ::GetExtraPorts() const {
  std::lock_guard<std::mutex> lock(serviceLock_);
  std::vector<ExtraPortInfo> out;
  for (const ExtraPort& extra : extraPorts_) out.push_back({extra.port, extra.tcp != nullptr});
  return out;
}

BOOL CALLBACK CSignalServ::DoAcceptCallBack(ConnHandle, ConnHandle handle, void* user) {
  auto* self = static_cast<CSignalServ*>(user);
  CSignConnTcp* connection = new (std::nothrow) CSignConnTcp(self->log_, self, self->parsers_);
  if (connection == nullptr) return FALSE;
  connection->BindConn(handle);
  CAutoLock lock(&self->connLock_);
  self->connections_.insert(connection);
  return TRUE;
}

std::size_t CSignalServ::GetConnectionCount() {
  CAutoLock lock(&connLock_);
  return connections_.size();
}

void CSignalServ::VisitConnections(const std::function<void(CSignConnTcp&)>& visit) {
  CAutoLock lock(&connLock_);
  for (CSignConnTcp* connection : connections_) visit(*connection);
}

// ---- Management ----

DWORD CSignalServ::ManageThread(void* user) {
  auto* self = static_cast<CSignalServ*>(user);
  // The period is waited in short slices, so a requested reaping runs between passes. A connection
  // asks before its release is complete, so each request is served twice, a slice apart.
  DWORD waited = 0;
  bool again = false;
  for (;;) {
    const DWORD period = self->managePeriodMs_.load();
    const DWORD slice = std::min(kReapDelayMs, period - std::min(waited, period));
    if (self->manager_.WaitForStop(static_cast<int>(slice)) != 0) break;
    waited += slice;
    if (waited >= period) {
      waited = 0;
      self->reapDue_ = false;
      again = false;
      self->ManageProcess();
    } else {
      const bool due = self->reapDue_.exchange(false);
      if (due || again) self->ReapReleasedConnections();
      again = due;
    }
  }
  // The last touch of the service: notified under the lock, so a stop that sees the count at 0 may
  // let the service go at once.
  std::lock_guard<std::mutex> lock(self->serviceLock_);
  --self->managerRuns_;
  self->serviceIdle_.notify_all();
  return 0;
}

void CSignalServ::ManageProcess() {
  ManageLogins();
  ReapConnections();
  LogPositionCount();
}

void CSignalServ::ManageLogins() {
  // The logouts are decided under the map lock and reported after it: an application may call any
  // export from the callback, or wait there for a thread that does.
  struct Logout {
    CDeviceLogin* record;  // removed from the map (deleteFlag 1), or with a reference of ours
    int deleteFlag;
  };
  std::vector<Logout> logouts;
  {
    CAutoLock lock(&loginLock_);
    const DWORD timeout = offlineTimeout_.load();
    for (auto it = logins_.begin(); it != logins_.end();) {
      CDeviceLogin* record = it->second;
      if (record->CanRemove()) {
        it = logins_.erase(it);
        // A record that only ever saw refusals was never reported online.
        if (record->HasLoggedIn()) {
          BeginReport(record->GetDeviceId());
          logouts.push_back({record, 1});
        } else {
          delete record;
        }
        continue;
      }
      if (record->GoOfflineIfSilent(timeout)) {
        record->AddRef();
        BeginReport(record->GetDeviceId());
        logouts.push_back({record, 0});
      }
      record->PurgeResponses();
      record->PurgeAlarmKeys();
      // Before the reaping below, which deletes the connection in this same pass.
      record->DropReleasedConnection();
      ++it;
    }
  }
  for (const Logout& logout : logouts) {
    VehicleState last = logout.record->GetLastState();
    CBDevDisOnline(logout.record->GetDeviceId().c_str(), &last, logout.record->GetAppHandle(), logout.deleteFlag);
    EndReport(logout.record->GetDeviceId());
    if (logout.deleteFlag != 0)
      delete logout.record;
    else
      logout.record->DelRef();
  }
}

void CSignalServ::BeginReport(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(reportLock_);
  reporting_[deviceId] = std::this_thread::get_id();
}

void CSignalServ::EndReport(const std::string& deviceId) {
  {
    std::lock_guard<std::mutex> lock(reportLock_);
    reporting_.erase(deviceId);
  }
  reportDone_.notify_all();
}

bool CSignalServ::IsReportedElsewhere(std::string_view deviceId) {
  std::lock_guard<std::mutex> lock(reportLock_);
  const auto it = reporting_.find(deviceId);
  return it != reporting_.end() && it->second != std::this_thread::get_id();
}

void CSignalServ::WaitForReport(std::string_view deviceId) {
  std::unique_lock<std::mutex> lock(reportLock_);
  reportDone_.wait(lock, [&] { return reporting_.find(deviceId) == reporting_.end(); });
}

void CSignalServ::SweepRefusedLogins() {
  CAutoLock lock(&loginLock_);
  std::erase_if(logins_, [](const auto& entry) {
    CDeviceLogin* record = entry.second;
    if (record->HasLoggedIn() || !record->CanRemove()) return false;
    delete record;
    return true;
  });
}

void CSignalServ::ReapReleasedConnections() {
  {
    CAutoLock lock(&loginLock_);
    for (auto& [id, record] : logins_) record->DropReleasedConnection();
  }
  ReapConnections();
}

void CSignalServ::OnPoolStopped() {
  {
    CAutoLock lock(&connLock_);
    for (CSignConnTcp* connection : connections_) connection->OnPoolStopped();
  }
  ReapReleasedConnections();
}

void CSignalServ::ReapConnections() {
  CAutoLock lock(&connLock_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    CSignConnTcp* connection = *it;
    if (connection->GetRefCount() == 0 && connection->IsReleased()) {
      it = connections_.erase(it);
      delete connection;
    } else {
      ++it;
    }
  }
}

void CSignalServ::LogPositionCount() {
  if (!positionTickStarted_) {
    positionTickStarted_ = true;
    positionTick_ = compat::GetTickCount();
    return;
  }
  if (!IsTickElapsed(&positionTick_, kPositionLogPeriodMs)) return;
  positionTick_ = compat::GetTickCount();
  const DWORD count = positionCount_.load();
  if (count == positionLogged_) return;
  positionLogged_ = count;
  Log()->WriteLog(1, "CSignalServ::ManageProcess(Time:%s---GPSCount:%d)", GetLocalTimeString().GetString(),
                  static_cast<int>(count));
}

// ---- Reported positions ----

void CSignalServ::AddVehicleState(const char* deviceId, VehicleState* state, int protocolType) {
  if (deviceId == nullptr || state == nullptr) return;
  DWORD status = 0;
  std::memcpy(&status, reinterpret_cast<const BYTE*>(state) + 16, sizeof status);
  if ((status & 0x8000) != 0) {
    if (CDeviceLogin* record = FindDeviceLogin(deviceId)) {
      CBVehicleRunning(record->GetAppHandle(), deviceId, state);
      record->DelRef();
    }
    return;
  }
  if (protocolType != ZORV_PROTOCOL_TYPE_JT808) return;
  CDeviceLogin* record = FindDeviceLogin(deviceId);
  const SignParserRow* jt808 = FindSignParser(parsers_, SignParser::kJT808);
  if ((record == nullptr || !record->IsOnline()) && jt808 != nullptr && jt808->configuredLogin != nullptr) {
    Jt808TerminalInfo info{};
    DevLoginInfo login{};
    if (jt808->configuredLogin(*this, deviceId, &login, &info, Log()) != 0) {
      const sockaddr_in nowhere{};
      VehicleState loginState = *state;
      char inOut[512] = {};
      ZorvAppHandle handle = 0;
      CDeviceLogin* logged = nullptr;
      // An export: it never waits for a logout the application is being told of.
      const int accepted = LogDeviceIn(&nowhere, deviceId, &login, &loginState, 0, "", inOut, &handle, &logged,
                                       ZORV_PROTOCOL_TYPE_JT808, nullptr, nullptr, false);
      if (logged != nullptr) {
        if (accepted != 0) logged->SetTerminalInfo(info);
        if (record == nullptr && accepted != 0) {
          record = logged;  // its reference moves here
        } else {
          logged->DelRef();
        }
      }
    }
  }
  // A device that the application refused at its first login has no record to report to.
  if (record == nullptr) return;
  CBVehicleRunning(record->GetAppHandle(), deviceId, state);
  record->StampActive();
  record->DelRef();
}

// ---- 808config.ini ----

void CSignalServ::ReadSettings(const std::string& folder) {
  // The module's path from its address: a handle of the module would keep it loaded for good.
  std::string path = folder.empty() ? compat::DirName(compat::ThisModulePath()) : folder;
  if (!path.empty() && path.back() != '/') path += '/';
  config808_.Load(path + std::string(C808Config::kFileName));
  sameAuthentication_ = config808_.GetInt("SAMEAUTHENTICATION", kDefaultSameAuthentication);
  std::string code = config808_.GetString("AUTHENTICATION", kDefaultAuthentication);
  if (code.size() > kMaxAuthentication) code.resize(kMaxAuthentication);
  {
    std::lock_guard<std::mutex> lock(addrLock_);
    authentication_ = std::move(code);
  }
  readTerminal_ = config808_.GetInt("READTERMINAL", kDefaultReadTerminal);
  checkSameTime_ = config808_.GetInt("CHECKSAMETIME", kDefaultCheckSameTime);
}

std::string CSignalServ::GetAuthentication() const {
  std::lock_guard<std::mutex> lock(addrLock_);
  return authentication_;
}

// ---- Logins ----

CDeviceLogin* CSignalServ::FindOrCreateLogin(std::string_view deviceId, bool* created) {
  CAutoLock lock(&loginLock_);
  auto it = logins_.find(deviceId);
  if (created != nullptr) *created = it == logins_.end();
  if (it == logins_.end()) it = logins_.emplace(std::string(deviceId), new CDeviceLogin(*this, std::string(deviceId))).first;
  it->second->AddRef();
  return it->second;
}

CDeviceLogin* CSignalServ::FindDeviceLogin(std::string_view deviceId) {
  CAutoLock lock(&loginLock_);
  auto it = logins_.find(deviceId);
  if (it == logins_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

void CSignalServ::VisitLogins(const std::function<void(CDeviceLogin&)>& visit) {
  CAutoLock lock(&loginLock_);
  for (auto& [id, record] : logins_) visit(*record);
}

std::size_t CSignalServ::GetLoginCount() {
  CAutoLock lock(&loginLock_);
  return logins_.size();
}

int CSignalServ::OnDeviceReg(const sockaddr_in* peer, const char* deviceId, DevLoginInfo* info, VehicleState* state,
                             BYTE netType, const char* loginName, char* inOut, ZorvAppHandle* appHandle,
                             CDeviceLogin** record, int protocolType, CNetConnect* connection, CSignParseBase* parser) {
  return LogDeviceIn(peer, deviceId, info, state, netType, loginName, inOut, appHandle, record, protocolType,
                     connection, parser, true);
}

int CSignalServ::LogDeviceIn(const sockaddr_in* peer, const char* deviceId, DevLoginInfo* info, VehicleState* state,
                             BYTE netType, const char* loginName, char* inOut, ZorvAppHandle* appHandle,
                             CDeviceLogin** record, int protocolType, CNetConnect* connection, CSignParseBase* parser,
                             bool afterLogout) {
  const std::string id = deviceId != nullptr ? deviceId : "";
  const sockaddr_in address = peer != nullptr ? *peer : sockaddr_in{};
  char peerIp[32] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, peerIp, sizeof peerIp);
  char scratch1[32] = {};
  char scratch2[32] = {};
  const int channels = info != nullptr ? info->channels & 0x1F : 0;
  std::optional<DevLoginInfo> shownInfo;
  if (info != nullptr) shownInfo = *info;
  bool created = false;
  CDeviceLogin* login = nullptr;
  ZorvAppHandle handle = 0;
  std::uint64_t ticket = 0;
  for (;;) {
    {
      // Looked at and begun in one step with the management pass's decisions: a device that comes
      // while its logout is reported is decided after that report, as the application expects.
      CAutoLock lock(&loginLock_);
      if (!afterLogout || !IsReportedElsewhere(id)) {
        login = FindOrCreateLogin(id, &created);
        // The callback sees the handle of an earlier login of the device (0 for a new one).
        handle = login->GetAppHandle();
        // Inside the login callback the record is online with this login's network type, protocol
        // type, channels and information, and its connection and address are this login's: the
        // application may ask about the device and open its handles there, and what those handles
        // send, from the callback on, reaches the device where it has just logged in, not a
        // connection it left (one that dropped without a word stays open until the pool times it
        // out), and an answer it awaits is keyed as the device will answer.
        ticket = login->BeginLogin({connection, address, parser, netType, protocolType, channels, shownInfo});
        break;
      }
    }
    WaitForReport(id);
  }
  if (parser != nullptr) parser->StampLogin(*login);
  const int accepted = CBDevLogin(info, peerIp, ntohs(address.sin_port), state, scratch1, scratch2, netType,
                                  loginName != nullptr ? loginName : "", inOut, &handle);
  if (appHandle != nullptr) *appHandle = handle;
  if (accepted == 0) {
    // A refused device takes nothing over: the record, its connection and its online state stay
    // as the last accepted login left them (a new record ends offline and goes unreported).
    Log()->WriteLog(1, "CSignalServ[%s]::OnDeviceReg Refused", id.c_str());
    login->RefuseLogin(ticket);
    if (created && ++refusedRecords_ >= kRefusedSweepEvery) {
      refusedRecords_ = 0;
      SweepRefusedLogins();
    }
  } else {
    // Two logins of one device at once (two connections, or two protocols) each leave the record
    // whole: the one's type, handle and parser never go with the other's connection.
    CAutoLock bindLock(&login->GetBindLock());
    login->StampActive();
    login->StampKeepAlive();
    if (login->AcceptLogin(ticket, handle, info)) {
      login->SetExPath(false);
    } else {
      Log()->WriteLog(1, "CSignalServ[%s]::OnDeviceReg Accepted after a newer login: not bound", id.c_str());
    }
  }
  if (record != nullptr)
    *record = login;
  else
    login->DelRef();
  return accepted;
}

// ---- The way to a device ----

CNetConnect* CSignalServ::GetDeviceConn(CDeviceLogin* record, int protocolType) {
  if (record == nullptr) return nullptr;
  CNetConnect* connection = record->GetConnection();
  if (connection == nullptr || connection->GetKind() == CNetConnect::kKindUdp) return connection;
  const auto* tcp = dynamic_cast<const CSignConnTcp*>(connection);
  if (tcp != nullptr && tcp->GetProtocolType() == protocolType) return connection;
  connection->DelRef();
  return nullptr;
}

int CSignalServ::Send2Device(CDeviceLogin* record, NetIOBuffer* buffer, int protocolType) {
  if (buffer == nullptr) return 0;
  CNetConnect* connection = GetDeviceConn(record, protocolType);
  if (connection == nullptr) {
    TARNEL_FreeNetIOBuffer(buffer);
    return 0;
  }
  const sockaddr_in peer = record->GetPeerAddr();
  // A refused buffer has been freed by the send; the caller must not wait for an answer.
  const int sent = connection->SendData(buffer, &peer) != 0 ? 1 : 0;
  connection->DelRef();
  return sent;
}

int CSignalServ::CheckDevOnline(std::string_view deviceId) {
  CDeviceLogin* record = FindDeviceLogin(deviceId);
  if (record == nullptr) return 0;
  const int online = record->IsOnline() ? 1 : 0;
  record->DelRef();
  return online;
}

int CSignalServ::GetTerminalInfo(std::string_view deviceId, Jt808TerminalInfo* out) {
  CDeviceLogin* record = FindDeviceLogin(deviceId);
  if (record == nullptr) return 0;
  const int found = record->GetTerminalInfo(out) ? 1 : 0;
  record->DelRef();
  return found;
}

int CSignalServ::GetLastestState(std::string_view deviceId, VehicleState* out) {
  CDeviceLogin* record = FindDeviceLogin(deviceId);
  if (record == nullptr) return 0;
  if (out != nullptr) *out = record->GetLastState();
  record->DelRef();
  return 1;
}

// ---- Server addresses ----

namespace {

std::string ServerAddr(const char* address) {
  std::string text = address != nullptr ? address : "";
  if (text.size() > CSignalServ::kMaxServerAddr) text.resize(CSignalServ::kMaxServerAddr);
  return text;
}

}  // namespace

void CSignalServ::SetAlarmSvrAddr(const char* address, int port) {
  {
    std::lock_guard<std::mutex> lock(addrLock_);
    alarmSvrAddr_ = ServerAddr(address);
    alarmSvrPort_ = static_cast<WORD>(port);
  }
  VisitLogins([](CDeviceLogin& record) { record.SetAlarmSvrPending(1); });
}

void CSignalServ::SetMediaSvrAddr(const char* address, int port) {
  std::lock_guard<std::mutex> lock(addrLock_);
  mediaSvrAddr_ = ServerAddr(address);
  mediaSvrPort_ = static_cast<WORD>(port);
}

std::string CSignalServ::GetAlarmSvrAddr() const {
  std::lock_guard<std::mutex> lock(addrLock_);
  return alarmSvrAddr_;
}

WORD CSignalServ::GetAlarmSvrPort() const {
  std::lock_guard<std::mutex> lock(addrLock_);
  return alarmSvrPort_;
}

std::string CSignalServ::GetMediaSvrAddr() const {
  std::lock_guard<std::mutex> lock(addrLock_);
  return mediaSvrAddr_;
}

WORD CSignalServ::GetMediaSvrPort() const {
  std::lock_guard<std::mutex> lock(addrLock_);
  return mediaSvrPort_;
}

// ---- Registrations ----

#define ZORVNET_SETTER(Name, Type, slot)            \
  int CSignalServ::Set##Name(void* user, Type fn) { \
    slot.Set(user, fn);                             \
    return 1;                                       \
  }
ZORVNET_SETTER(DevLoginCB, DevLoginCB, devLogin_)
ZORVNET_SETTER(DevLoginExCB, DevLoginExCB, devLoginEx_)
ZORVNET_SETTER(DevLogoutCB, DevLogoutCB, devLogout_)
ZORVNET_SETTER(CheckAuthSerialCB, CheckAuthSerialCB, checkAuthSerial_)
ZORVNET_SETTER(DevRegisterCB, DevRegisterCB, devRegister_)
ZORVNET_SETTER(DevUnRegisterCB, DevUnRegisterCB, devUnRegister_)
ZORVNET_SETTER(VehicleRunningCB, VehicleRunningCB, vehicleRunning_)
ZORVNET_SETTER(VehicleStateExDataCB, VehicleStateExDataCB, vehicleStateExData_)
ZORVNET_SETTER(TransparentPortCB, TransparentPortCB, transparentPort_)
ZORVNET_SETTER(DeviceNotifyCB, DeviceNotifyCB, deviceNotify_)
ZORVNET_SETTER(AlarmServiceCB, AlarmServiceCB, alarmService_)
ZORVNET_SETTER(DevPictureDataCB, DevPictureDataCB, devPictureData_)
ZORVNET_SETTER(DevMediaDataCB, DevMediaDataCB, devMediaData_)
ZORVNET_SETTER(DevSourcePackCB, DevSourcePackCB, devSourcePack_)
ZORVNET_SETTER(ReadDownFileInfoCB, ReadDownFileInfoCB, readDownFileInfo_)
ZORVNET_SETTER(DownFileCompleteCB, DownFileCompleteCB, downFileComplete_)
ZORVNET_SETTER(HardwareStatusCB, HardwareStatusCB, hardwareStatus_)
ZORVNET_SETTER(NetworkStatusCB, NetworkStatusCB, networkStatus_)
ZORVNET_SETTER(ConfigurationCB, ConfigurationCB, configuration_)
#undef ZORVNET_SETTER

// ---- Invokers ----

int CSignalServ::CBDevLogin(DevLoginInfo* info, char* peerIp, int peerPort, VehicleState* state, char* scratch1,
                            char* scratch2, BYTE netType, const char* loginName, char* inOut,
                            ZorvAppHandle* appHandle) {
  // Nothing registered: every login is refused.
  return devLogin_.Call(0, info, peerIp, peerPort, state, scratch1, scratch2, netType, loginName, inOut, appHandle);
}

void CSignalServ::CBDevDisOnline(const char* deviceId, VehicleState* state, ZorvAppHandle appHandle, int deleteFlag) {
  Log()->WriteLog(1, "CSignalServ::CBDevDisOnline %s, Delete:%d", deviceId != nullptr ? deviceId : "", deleteFlag);
  devLogout_.Notify(deviceId, state, appHandle, deleteFlag);
}

int CSignalServ::CBCheckAuthSerial(ZorvAppHandle appHandle, BYTE protocolType, BYTE factoryCode, const char* deviceId,
                                   const char* serial) {
  return checkAuthSerial_.Call(1, appHandle, protocolType, factoryCode, deviceId, serial);
}

void CSignalServ::CBDevRegister(DevLoginInfo* info, DWORD* result) { devRegister_.Notify(info, result); }

void CSignalServ::CBDevUnRegister(DevLoginInfo* info) { devUnRegister_.Notify(info); }

void CSignalServ::CBVehicleRunning(ZorvAppHandle appHandle, const char* deviceId, VehicleState* state) {
  ++positionCount_;  // every report counts, also when nobody listens
  vehicleRunning_.Notify(appHandle, deviceId, state);
}

void CSignalServ::CBVehicleStateExData(ZorvAppHandle appHandle, void* exData) {
  vehicleStateExData_.Notify(appHandle, exData);
}

void CSignalServ::CBTransparentPort(ZorvAppHandle appHandle, const char* deviceId, DWORD* packedTime, int kind,
                                    const BYTE* data, int length) {
  transparentPort_.Notify(appHandle, deviceId, packedTime, kind, data, length);
}

void CSignalServ::CBDeviceNotify(ZorvAppHandle appHandle, const char* deviceId, int kind, sockaddr_in* address,
                                 DWORD value) {
  deviceNotify_.Notify(appHandle, deviceId, kind, address, value);
}

int CSignalServ::CBAlarmService(ZorvAppHandle appHandle, const char* deviceId, DevAlarmRecord* alarm) {
  return alarmService_.Call(1, appHandle, deviceId, alarm);
}

void CSignalServ::CBDevPictureData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                                   void* packetHead) {
  devPictureData_.Notify(appHandle, deviceId, data, length, packetHead);
}

void CSignalServ::CBDevMediaData(ZorvAppHandle appHandle, const char* deviceId, const BYTE* data, int length,
                                 void* mediaInfo, VehicleState* state) {
  devMediaData_.Notify(appHandle, deviceId, data, length, mediaInfo, state);
}

void CSignalServ::CBDevSourcePack(const char* deviceId, int protocolType, const BYTE* packet, int length) {
  devSourcePack_.Notify(deviceId, protocolType, packet, length);
}

int CSignalServ::CBReadDownFileInfo(ZorvAppHandle appHandle, const char* deviceId, void* record) {
  return readDownFileInfo_.Call(0, appHandle, deviceId, record);
}

void CSignalServ::CBDownFileComplete(ZorvAppHandle appHandle, const char* deviceId, DWORD value1, DWORD value2,
                                     DWORD value3) {
  downFileComplete_.Notify(appHandle, deviceId, value1, value2, value3);
}

void CSignalServ::CBHardwareStatus(ZorvAppHandle appHandle, const char* deviceId, void* record) {
  hardwareStatus_.Notify(appHandle, deviceId, record);
}

void CSignalServ::CBNetworkStatus(ZorvAppHandle appHandle, const char* deviceId, DevLoginInfo* info, BYTE netType,
                                  char* netName) {
  networkStatus_.Notify(appHandle, deviceId, info, netType, netName);
}

void CSignalServ::CBConfiguration(ZorvAppHandle appHandle, const char* deviceId, int kind, void* received,
                                  void* answer) {
  configuration_.Notify(appHandle, deviceId, kind, received, answer);
}
