#include "service/SignConn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/LogWriter.h"
#include "compat/SystemTime.h"
#include "service/CodecUtil.h"
#include "service/DeviceLogin.h"
#include "service/LogAddress.h"

DWORD GetPackedLocalTime(DWORD* out) {
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  const DWORD packed = PackTime(now);
  if (out != nullptr) *out = packed;
  return packed;
}

// ---- CSignParseBase ----

CSignParseBase::CSignParseBase(CSignConnTcp* connection, bool stream, LogWriter* log)
    : stream_(stream ? 1 : 0), connection_(connection), log_(log) {}

LogWriter* CSignParseBase::Log() const {
  if (log_ != nullptr) return log_;
  return connection_ != nullptr ? connection_->Log() : GetLogWriter();
}

int CSignParseBase::AnalyzeProtocol(const BYTE*, int, const sockaddr_in*) { return 0; }

void CSignParseBase::AllocRecvBuffer(int size) {
  size = std::max(size, 0);
  buffer_ = size > 0 ? std::make_unique<BYTE[]>(static_cast<std::size_t>(size)) : nullptr;
  size_ = size;
  pending_ = 0;
}

bool CSignParseBase::AppendRecvData(const BYTE* data, int length) {
  if (data == nullptr || length <= 0) return true;
  if (static_cast<std::int64_t>(pending_) + length > kMaxPendingBytes) {
    Log()->WriteLog(1, "CSignParseBase[%s]::AppendRecvData Overflow(%d)", deviceId_, length);
    CloseConnect();
    return false;
  }
  if (size_ < pending_ + length) {
    const int grown = size_ + 2 * length;
    auto bigger = std::make_unique<BYTE[]>(static_cast<std::size_t>(grown));
    if (pending_ > 0) std::memcpy(bigger.get(), buffer_.get(), static_cast<std::size_t>(pending_));
    buffer_ = std::move(bigger);
    size_ = grown;
  }
  std::memcpy(buffer_.get() + pending_, data, static_cast<std::size_t>(length));
  pending_ += length;
  return true;
}

int CSignParseBase::ParseRecvData(CNetConnect*, const BYTE* data, int length, const sockaddr_in* from,
                                  std::string* deviceId) {
  if (data != nullptr && length > 0) {
    if (pending_ > 0) {
      if (AppendRecvData(data, length)) {
        const int used = std::clamp(AnalyzeProtocol(buffer_.get(), pending_, from), 0, pending_);
        if (used > 0) {
          std::memmove(buffer_.get(), buffer_.get() + used, static_cast<std::size_t>(pending_ - used));
          pending_ -= used;
        }
      }
    } else {
      const int used = std::clamp(AnalyzeProtocol(data, length, from), 0, length);
      if (used < length) AppendRecvData(data + used, length - used);
    }
  }
  if (deviceId != nullptr) deviceId->assign(deviceId_);
  return 0;
}

bool CSignParseBase::Send2DevUsedIO(CNetConnect* connection, NetIOBuffer* buffer, const sockaddr_in* to,
                                    std::string_view deviceId) {
  bool sent = false;
  const bool tcp = connection != nullptr && connection->GetKind() == CNetConnect::kKindTcp;
  if (tcp && buffer != nullptr && connection->GetSendIOCount() >= kMaxQueuedSends) {
    Log()->WriteLog(1, "CSignParseBase[%s]::Send2DevUsedIO Replies not read, connection closed", deviceId_);
    TARNEL_FreeNetIOBuffer(buffer);
    CloseConnect();
  } else if (connection != nullptr && buffer != nullptr) {
    const DWORD length = buffer->length;
    sent = connection->SendData(buffer, to) != 0;
    if (sent && connection->GetKind() == CNetConnect::kKindUdp) CDevFlowMgr::GetInstance().AddFlow(deviceId, length);
  } else if (buffer != nullptr) {
    TARNEL_FreeNetIOBuffer(buffer);
  }
  if (!sent) Log()->WriteLog(1, "CSignParseBase::Send2DevUsedIO Failed");
  return sent;
}

void CSignParseBase::BindDeviceLogin(CDeviceLogin* record) {
  if (connection_ != nullptr) connection_->SetDeviceLogin(record);
}

void CSignParseBase::CloseConnect() {
  if (connection_ == nullptr) return;
  closing_ = 1;
  connection_->CloseConn();
}

void CSignParseBase::ResetLoginName() {
  lastNetType_ = 0;
  std::memset(loginName_, 0, sizeof loginName_);
}

void CSignParseBase::SetDeviceId(std::string_view deviceId) {
  const std::size_t n = std::min(deviceId.size(), sizeof deviceId_ - 1);
  std::memcpy(deviceId_, deviceId.data(), n);
  deviceId_[n] = '\0';
}

// ---- CSignConnTcp ----

CSignConnTcp::~CSignConnTcp() {
  parser_.reset();
  ReleaseDeviceLogin();
}

LogWriter* CSignConnTcp::Log() const { return log_ != nullptr ? log_ : GetLogWriter(); }

void CSignConnTcp::SetParser(std::unique_ptr<CSignParseBase> parser, int protocolType) {
  parser_ = std::move(parser);
  protocolType_ = protocolType;
}

int CSignConnTcp::OnRecvData(NetIOBuffer* buffer, sockaddr_in* from) {
  if (parser_) {
    std::string deviceId;
    parser_->ParseCommand(this, reinterpret_cast<const BYTE*>(buffer->data), buffer->length, from, &deviceId);
  }
  AddDevFlow(buffer->length);
  return 0;
}

void CSignConnTcp::DoDisConnect() {
  const int error = errno;
  Log()->WriteLog(1, "CSignConnTcp[" LOG_ADDR "]::DoDisConnect() %s, %d", LogAddress(this), GetDeviceId().c_str(),
                  error);
  ReleaseDeviceLogin();
  CloseConn();
}

void CSignConnTcp::SetDeviceLogin(CDeviceLogin* record) {
  {
    CAutoLock lock(&loginLock_);
    if (record != nullptr) record->AddRef();
    if (login_ != nullptr) login_->DelRef();
    login_ = record;
  }
  if (record != nullptr) SetDeviceId(record->GetDeviceId());
}

void CSignConnTcp::ReleaseDeviceLogin() { SetDeviceLogin(nullptr); }

CDeviceLogin* CSignConnTcp::GetDeviceLogin() {
  CAutoLock lock(&loginLock_);
  if (login_ != nullptr) login_->AddRef();
  return login_;
}
