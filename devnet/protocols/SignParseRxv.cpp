/*
 * Handles one family of devices over TCP and UDP, with flags choosing among its variants. A TCP
 * instance belongs to one connection, gathers its stream and remembers the last login; the UDP
 * instance is shared, so it works on whole datagrams and looks the device up for each frame. Both
 * paths meet in HandleFrame and Dispatch, which check who is speaking, renew a lapsed login where
 * they can, and then choose a handler by the frame's number. Handlers report to the server object
 * and answer with a response built from the frame. A variant connection must also pass a serial
 * check within a set time, or it is closed.
 */
#include "protocols/SignParseRxv.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "compat/Format.h"
#include "compat/Sync.h"
#include "compat/SystemTime.h"
#include "protocols/ParserKit.h"
#include "protocols/RxvCodec.h"
#include "protocols/RxvState.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "tarnel/Tarnel.h"

namespace {

constexpr int kProtocolType = ZORV_PROTOCOL_TYPE_RXV;
constexpr DWORD kStatusHistoric = 1u << 15;
constexpr int kReplySize = TARNEL_BUFFER_SIZE;
constexpr int kReplyTextMax = 511;  // the login callback's reply text

// Unsigned subtraction keeps the span right across a wrap of the tick counter.
bool Elapsed(DWORD since, DWORD ms) { return static_cast<DWORD>(compat::GetTickCount() - since) >= ms; }

// The network type as the state's courseMap carries it: 0-3, anything else 3.
void PutNetType(VehicleState* state, int netType) {
  if (netType < 0 || netType > 3) netType = 3;
  // The type sits in bits 12 to 15 and the other bits are kept: type 2 puts 0x2000 there.
  state->courseMap = (state->courseMap & ~0xF000u) | static_cast<DWORD>(netType) << 12;
}

// Whether a whole frame begins at `at` within `count` bytes: the marker, four digits, the comma,
// and the '#' where the digits put it.
bool WholeFrameAt(const BYTE* data, int count, int at) {
  if (count - at < RXV_TEXT_HEAD_LEN + 1 || !RXV_IsHead(data + at, count - at) || data[at + 8] != ',') return false;
  for (int i = 4; i < 8; ++i)
    if (data[at + i] < '0' || data[at + i] > '9') return false;
  return RXV_FindPackEnd(data, count, at) >= 0;
}

// Whether a whole frame lies after the marker at `head`, within `count` bytes. No frame holds one
// (a '#' in a field is escaped), so the head's length is damaged: taken as it reads, it would hold
// every later frame as its inside, or swallow them up to one's '#'.
bool WholeFrameInside(const BYTE* data, int count, int head) {
  // The search begins past the marker at `head` and moves four bytes beyond each marker that
  // starts no whole frame.
  for (int at = RXV_SearchHead(data, count, head + 4); at >= 0; at = RXV_SearchHead(data, count, at + 4))
    if (WholeFrameAt(data, count, at)) return true;
  return false;
}

template <typename Record>
Record Zeroed() {
  Record r;
  // Clears padding too, which suits plain records handed out by address. Don't use it for a type
  // with constructors or owned members.
  std::memset(&r, 0, sizeof r);
  return r;
}

}  // namespace

// ---- Rows ----

const SignParserRow kRxvParserRow = {
    SignParser::kRxv,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      return std::make_unique<CSignParseRxv>(&connection, server, false, false, log);
    },
    [](CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      // No connection: this makes the datagram instance, for which IsStream is false.
      return std::make_unique<CSignParseRxv>(nullptr, server, false, false, log);
    },
};
const SignParserRow kRxvQdlParserRow = {
    SignParser::kRxvQdl,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      // Variant without the qvt head: its first frame goes through ParseFirstQdl.
      return std::make_unique<CSignParseRxv>(&connection, server, true, false, log);
    },
    nullptr,
};
const SignParserRow kRxvTqvtParserRow = {
    SignParser::kRxvTqvt,
    [](CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log) -> std::unique_ptr<CSignParseBase> {
      // Variant with the qvt head: ParseCommand rewrites the marker of its first chunk.
      return std::make_unique<CSignParseRxv>(&connection, server, true, true, log);
    },
    nullptr,
};

// ---- Receiving ----

CSignParseRxv::CSignParseRxv(CSignConnTcp* connection, CDeviceEvents& server, bool variant, bool qvtHead,
                             LogWriter* log)
    : CSignParseBase(connection, connection != nullptr, log),
      server_(server),
      variant_(variant ? 1 : 0),
      qvtHead_(qvtHead ? 1 : 0),
      startTick_(compat::GetTickCount()),
      qdlFirst_(variant && !qvtHead) {
  // Only a stream needs bytes kept between calls; a datagram is read where it lies.
  if (IsStream()) AllocRecvBuffer(kRecvBufferSize);
}

CSignParseRxv::~CSignParseRxv() = default;

// Datagrams are parsed at once. On a stream the first bytes may need their marker rewritten, and
// what follows goes to the base class, which gathers it for AnalyzeProtocol.
int CSignParseRxv::ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                                std::string* deviceId) {
  if (data == nullptr || length <= 0) return 0;
  if (!IsStream()) {
    // The datagram's whole frames, up to the first place where none follows.
    std::string last;
    int start = 0;
    int position = 0;
    int end = 0;
    while (RXV_SearchOnePack(data, length, start, &position, &end)) {
      std::string id = HandleFrame(connection, reinterpret_cast<const char*>(data), length, position, end, from);
      // A frame whose head did not parse gives an empty id and must not wipe out the one read
      // before it.
      if (!id.empty()) last = std::move(id);
      start = end + 1;
    }
    if (deviceId != nullptr) *deviceId = last;
    return 0;
  }
  // Written for streams only: the datagram branch has returned by now, and its shared instance
  // must not hold one sender's connection.
  connection_ = connection;
  if (qdlFirst_) return ParseFirstQdl(data, length, from, deviceId);
  if (IsFirstData()) {
    ClearFirstData();
    if (qvtHead_ != 0) {
      // The first frame reads as a "$$dc" one; the serial check's minute starts now.
      std::vector<BYTE> copy(data, data + length);
      // The smaller size keeps the copy within a chunk shorter than the marker.
      std::memcpy(copy.data(), kMarkRxv.data(), std::min<std::size_t>(copy.size(), kMarkRxv.size()));
      startTick_ = compat::GetTickCount();
      serialCheck_ = 0;
      return ParseRecvData(connection, copy.data(), length, from, deviceId);
    }
  }
  return ParseRecvData(connection, data, length, from, deviceId);
}

// Gathers chunks in first_ until the first frame is whole, since its marker must be rewritten
// before it can be found. After that frame, taken or dropped, qdlFirst_ is cleared and later data
// takes the normal path.
int CSignParseRxv::ParseFirstQdl(const BYTE* data, int length, const sockaddr_in* from, std::string* deviceId) {
  ClearFirstData();
  first_.insert(first_.end(), data, data + length);
  if (first_.size() >= 2) {
    first_[0] = '$';
    first_[1] = '$';
  }
  const int n = static_cast<int>(first_.size());
  int position = 0;
  int end = 0;
  if (!RXV_SearchOnePack(first_.data(), n, 0, &position, &end)) {
    // A first frame that has not all arrived waits for the rest; anything else is dropped.
    const int declared = RXV_GetPackLength(first_.data(), n);
    // Waits while the length cannot be read or fewer bytes than it declares are here. Once enough
    // have come and still no frame is found, everything gathered is thrown away.
    if (declared < 0 || n < declared + RXV_TEXT_HEAD_LEN) return 0;
    qdlFirst_ = false;
    first_.clear();
    NoteWholePacket();
    DebugTrace("CSignParseRxv::ParseCommand First frame dropped");
    return 0;
  }
  qdlFirst_ = false;
  NoteWholePacket();
  // The bytes move to a local so that the frame's pointers stay valid while first_ is emptied for
  // good.
  const std::vector<BYTE> bytes = std::move(first_);
  first_.clear();
  const char* text = reinterpret_cast<const char*>(bytes.data());
  // The serial check's minute starts with the first frame.
  startTick_ = compat::GetTickCount();
  serialCheck_ = 0;
  {
    RxvFrame frame;
    frame.connection = connection_;
    frame.from = from;
    frame.text = text;
    frame.dataLength = n;
    frame.end = end;
    // Only login 101 or 999 is acted on here; another first frame is passed over without an
    // answer.
    if (RXV_ParsePackHeadRaw(text, position + RXV_TEXT_HEAD_LEN, end, &frame.fields, &frame.deviceId, &frame.letter,
                             &frame.number) &&
        frame.letter == 'V' && (frame.number == 101 || frame.number == 999))
      OnDeviceLogin(frame);
  }
  // Bytes that came behind the first frame enter the normal stream path, unless the login was
  // refused and the connection is closing.
  if (!IsClosing() && end + 1 < n)
    return ParseRecvData(connection_, bytes.data() + end + 1, n - end - 1, from, deviceId);
  if (deviceId != nullptr) deviceId->assign(GetDeviceId());
  return 0;
}

// Returns how many leading bytes are finished with. Bytes from the returned position on must be
// offered again when more arrive.
int CSignParseRxv::AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) {
  int consumed = 0;
  while (consumed < length && length - consumed >= 4) {
    const int m = RXV_SearchHead(data, length, consumed);
    // Keeps four bytes back, because the chunk may end within a marker.
    if (m < 0) return length - 4;
    const int n = RXV_GetPackLength(data + m, length - m);
    if (n < 0 || length - m < n + RXV_TEXT_HEAD_LEN) {
      // An incomplete frame is waited for, except when a whole frame already follows its marker:
      // then the declared length is wrong and only this marker is skipped.
      if (n < 0 || !WholeFrameInside(data, length, m)) return m;  // the rest has not come yet
      Log()->WriteLog(2, "CSignParseRxv[%s]::AnalyzeProtocol Length:%d, a whole frame inside", GetDeviceId(), n);
      consumed = m + 4;
      continue;
    }
    // With the marker at 0 and a declared length of 30 the '#' must stand at index 38.
    const int hash = m + n + 8;
    // On a mismatch the search resumes just behind the marker, not behind the supposed end, so
    // frames in between are not lost.
    if (data[hash] != '#' || WholeFrameInside(data, hash + 1, m)) {
      consumed = m + 4;
      continue;
    }
    HandleFrame(connection_, reinterpret_cast<const char*>(data), length, m, hash, from);
    consumed = hash + 1;
    // Tested after the frame is counted as used; frames behind one that caused a close are not
    // handled.
    if (IsClosing()) break;
  }
  return consumed;
}

// Common to both transports. Returns the device id, or an empty string when the head cannot be
// parsed; the id comes back even if Dispatch ignored or refused the frame.
std::string CSignParseRxv::HandleFrame(CNetConnect* connection, const char* text, int dataLength, int position, int end,
                                       const sockaddr_in* from) {
  RxvFrame frame;
  frame.connection = connection;
  frame.from = from;
  frame.text = text;
  frame.dataLength = dataLength;
  frame.end = end;
  if (!RXV_ParsePackHead(text, position + RXV_TEXT_HEAD_LEN, end, &frame.fields, &frame.deviceId, &frame.letter,
                         &frame.number))
    return {};
  Dispatch(frame);
  return frame.deviceId;
}

// The record comes with a reference that the caller must give back by DelRef; null means that no
// device is bound.
CDeviceLogin* CSignParseRxv::BoundLogin() {
  CSignConnTcp* connection = GetConnection();
  return connection != nullptr ? connection->GetDeviceLogin() : nullptr;
}

// Holds at most one record reference, `bound` or the one looked up for a datagram, and each way
// out must release it.
void CSignParseRxv::Dispatch(RxvFrame& frame) {
  if (frame.letter != 'V') return;
  const int n = frame.number;
  CDeviceLogin* bound = IsStream() ? BoundLogin() : nullptr;
  // One connection speaks for one device once it is bound.
  if (bound != nullptr && !compat::AsciiEqualNoCase(bound->GetDeviceId(), RxvLoginId(frame.deviceId))) {
    // Logged once per parser, or a device that keeps sending a foreign id would fill the log.
    if (!foreignLogged_) {
      foreignLogged_ = true;
      Log()->WriteLog(1, "CSignParseRxv[%s]::AnalyzeProtocol Other device %s dropped", bound->GetDeviceId().c_str(),
                      frame.deviceId.c_str());
    }
    bound->DelRef();
    return;
  }
  // These alarms come before the login check, so DoDeviceAlarm is called with a null record when
  // no device is bound, which includes datagrams.
  if (n >= 201 && n <= 350) {
    DoDeviceAlarm(frame, bound);
    if (bound != nullptr) bound->DelRef();
    return;
  }
  if (n == 98 || n == 99 || n == 101 || n == 999) {
    // The short logins are taken on a bound connection too, unlike 101 and 999.
    if (n == 98 || n == 99)
      OnDeviceLoginShort(frame);
    else if (bound == nullptr)  // a second login on a bound connection is not answered
      OnDeviceLogin(frame);
    if (bound != nullptr) bound->DelRef();
    return;
  }
  // A datagram from another host than the login's is refused as from a device not logged in: it
  // would move the device's address, and its commands, to whoever sent it.
  CDeviceLogin* record =
      IsStream() ? bound : parser_kit::DatagramLogin(server_, RxvLoginId(frame.deviceId), frame.from);
  if (record == nullptr) {
    Refuse(frame);
    return;
  }
  // The record can go offline while its connection lives on. The saved login is then registered
  // again, and the online flag, read afresh below, decides whether that worked.
  if (!record->IsOnline() && IsStream()) LoginAgain(frame, record);
  if (!record->IsOnline()) {
    record->DelRef();
    Refuse(frame);
    return;
  }
  // Stored before the handlers run, as their replies go to the record's address.
  if (frame.from != nullptr) record->SetPeerAddr(*frame.from);
  record->StampActive();
  switch (n) {
    case 100: OnResponse(frame, record); break;
    case 109:
      SendKeepAlive(frame, record);
      // On a datagram this repeats the alarm server notice when it is due; on a stream the same
      // call enforces the serial check's time limit.
      SendAlarmSvrNotice(frame, record, true);
      break;
    case 110: OnDeviceLogout(frame, record); break;
    case 114:
      DoVehicleState(frame, record);
      SendAlarmSvrNotice(frame, record, true);
      break;
    case 122: OnCheckSerial(frame, record); break;
    case 130: OnDeviceNotify(frame, record); break;
    case 140: {
      SYSTEMTIME utc{};
      // The device is given UTC here, while the commands built in this file are stamped with local
      // time.
      compat::GetSystemTime(&utc);
      std::string now;
      NetFormatTime(&now, utc);
      Reply(frame, record, now);
      break;
    }
    case 141: OnDeviceReadUploadFile(frame, record); break;
    case 142: OnHardwareStatus(frame, record); break;
    case 143: OnNetworkStatus(frame, record); break;
    case 160: OnTransparentRaw(frame, record); break;
    // Lies outside the 201 to 350 range above, so this alarm does need a device that is logged in.
    case 502: DoDeviceAlarm(frame, record); break;
    case 530: OnConfiguration(frame, record); break;
    case 600: OnTransparentHex(frame, record); break;
    default: DebugTrace("CSignParseRxv::Dispatch %s Unknown %d", frame.deviceId.c_str(), n); break;
  }
  // Any handled message can set off a keep-alive once the interval has passed; SendKeepAlive
  // restarts it.
  if (Elapsed(record->GetKeepAliveTick(), kKeepAliveMs)) SendKeepAlive(frame, record);
  record->DelRef();
}

// Sends command 500 with serial 0 to the frame's sender, since there may be no record to take an
// address from, and then closes.
void CSignParseRxv::Refuse(RxvFrame& frame) {
  if (IsStream() && loginTried_.load() == 0) return;  // before any login the device is not answered
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  std::array<BYTE, 256> out;
  const int n = RXV_BuildCommand(out.data(), static_cast<int>(out.size()), 0, 500, frame.deviceId, "", nullptr, 0, now);
  if (n > 0) SendPacket(frame.connection, frame.from, frame.deviceId, out.data(), n);
  CloseConnect();
}

bool CSignParseRxv::LoginAgain(RxvFrame& frame, CDeviceLogin* record) {
  if (!savedLogin_) return false;
  // Registration takes a pointer it can write through, so it gets a copy and the saved login stays
  // as it was.
  DevLoginInfo login = lastLogin_;
  VehicleState state = record->GetLastState();
  char reply[kReplyTextMax + 1] = {};
  ZorvAppHandle app = 0;
  CDeviceLogin* again = nullptr;
  const int accepted = server_.OnDeviceReg(frame.from, record->GetDeviceId().c_str(), &login, &state, lastNetType_,
                                           loginName_, reply, &app, &again, kProtocolType, frame.connection, this);
  // Released at once: the caller goes on with the reference it already holds.
  if (again != nullptr) again->DelRef();
  return accepted != 0;
}

// ---- Logins ----

void CSignParseRxv::KeepLogin(BYTE netType, const char* name, const DevLoginInfo& login) {
  if (!IsStream()) return;  // the shared UDP parser keeps nothing of a device
  lastNetType_ = netType;
  // Copies the full array, not up to a terminator, so `name` must point to a buffer at least that
  // large.
  std::memcpy(loginName_, name, sizeof loginName_);
  lastLogin_ = login;
  savedLogin_ = true;
}

// Reads login and network fields, registers the device, answers, and only then binds or closes.
// The answer comes before the close so that a refused device still receives its "0,".
void CSignParseRxv::OnDeviceLogin(RxvFrame& frame) {
  const int c = static_cast<int>(frame.fields.size());
  if (c < kLoginFields) {
    CloseConnect();
    return;
  }
  DevLoginInfo login;
  RXV_FillLoginInfo(frame, &login);
  signed char netType = 0;
  char name[32] = {};
  if (c >= kLoginFields + 2) {
    // Two or more characters in field 31 mean it holds no network type: the factory code becomes 1
    // and no network fields are read.
    if (NetGetField(frame.text, frame.fields, 31).size() >= 2)
      login.factoryCode = 1;
    else
      GetNetworkInfo(frame.text, frame.fields, 31, 30, &netType, name, sizeof name, &login, qvtHead_ != 0, Log());
  } else {
    // Older devices send their network fields as a second frame right behind the login.
    const int after = frame.end + 1;
    const int left = frame.dataLength - frame.end;
    if (left >= 10 && RXV_IsHead(reinterpret_cast<const BYTE*>(frame.text) + after, frame.dataLength - after) &&
        frame.text[frame.dataLength - 1] == '#') {
      NetFieldList extra;
      // Skips the second frame's four marker bytes and stops before its closing '#'.
      NetSplitFields(frame.text, after + 4, frame.dataLength - 1, &extra);
      if (extra.size() >= 2) {
        // Replaces the low five bits by 3 and keeps the upper three: 0xE6 becomes 0xE3.
        login.channels = static_cast<BYTE>((login.channels & ~0x1Fu) | 3);
        GetNetworkInfo(frame.text, extra, 1, 0, &netType, name, sizeof name, &login, qvtHead_ != 0, Log());
      }
    }
  }
  VehicleState state;
  // Must follow the network part, which may have changed the factory code that steers this parse.
  NetParseVechileState(frame.text, frame.fields, &state, static_cast<signed char>(login.factoryCode), Log());
  PutNetType(&state, netType);
  // PutNetType limits its own copy only, so the value passed to registration is limited here too.
  if (netType < 0 || netType > 3) netType = 3;

  char reply[kReplyTextMax + 1] = {};
  // Preset text, sent if registration leaves the buffer alone.
  if (variant_ != 0) reply[0] = 'A';
  ZorvAppHandle app = 0;
  CDeviceLogin* record = nullptr;
  // The datagram instance serves many devices, so it takes on no id of its own.
  if (IsStream()) SetDeviceId(login.deviceId);
  const int accepted = server_.OnDeviceReg(frame.from, login.deviceId, &login, &state, static_cast<BYTE>(netType), name,
                                           reply, &app, &record, kProtocolType, frame.connection, this) != 0
                           ? 1
                           : 0;
  reply[kReplyTextMax] = '\0';
  // An accepted variant device with the preset text gets "1,,A", a plain one "1,".
  const std::string params = variant_ != 0 ? std::to_string(accepted) + ",," + reply : std::to_string(accepted) + ',';
  ReplyBytes(frame, frame.from, frame.deviceId, reinterpret_cast<const BYTE*>(params.data()),
             static_cast<int>(params.size()));

  if (accepted != 0 && record != nullptr) {
    KeepLogin(static_cast<BYTE>(netType), name, login);
    record->ResetLoginState();
    // Bit 0 says that a zone is given and the signed rest is the zone: 0x11 gives 8, 0xF5 gives
    // -6.
    if ((login.timeZone & 1) != 0) record->SetTimeZone(static_cast<signed char>(login.timeZone) >> 1);
    server_.CBVehicleRunning(app, record->GetDeviceId().c_str(), &state);
    // Needed for factory code 1 alone, the one whose states DoVehicleState compares with this
    // time.
    if (login.factoryCode == 1 && record->IsFirstState()) record->SetFirstStateTime(state.dateTime);
    record->SetAlarmSvrPending(1);
    // Sent without the due test, as the notice has just been marked pending.
    SendAlarmSvrNotice(frame, record, false);
    BindDeviceLogin(record);
  } else {
    CloseConnect();
  }
  // Set whatever the outcome: from now on Refuse answers on this stream instead of keeping silent.
  loginTried_ = 1;
  if (record != nullptr) record->DelRef();
}

// Registers like the full login, but has no second network frame to look for and does not close
// the connection when registration refuses.
void CSignParseRxv::OnDeviceLoginShort(RxvFrame& frame) {
  if (static_cast<int>(frame.fields.size()) < kLoginFields) {
    CloseConnect();
    return;
  }
  DevLoginInfo login;
  RXV_FillLoginInfo(frame, &login);
  signed char netType = 0;
  char name[32] = {};
  if (frame.number == 98) {
    // The two network fields change places: type in 32 and name in 31 with the qvt head, the
    // reverse without it. Number 99 reads neither and keeps type 0.
    const int typeField = qvtHead_ != 0 ? 32 : 31;
    netType = static_cast<signed char>(NetGetFieldInt(frame.text, frame.fields, typeField));
    NetCopyFieldUtf8(frame.text, frame.fields, qvtHead_ != 0 ? 31 : 32, name, sizeof name);
  }
  VehicleState state;
  NetParseVechileState(frame.text, frame.fields, &state, static_cast<signed char>(login.factoryCode), Log());
  PutNetType(&state, netType);
  char reply[kReplyTextMax + 1] = {};
  ZorvAppHandle app = 0;
  CDeviceLogin* record = nullptr;
  if (IsStream()) SetDeviceId(login.deviceId);
  const int accepted = server_.OnDeviceReg(frame.from, login.deviceId, &login, &state, static_cast<BYTE>(netType), name,
                                           reply, &app, &record, kProtocolType, frame.connection, this);
  // The same text whether or not the device was accepted.
  static constexpr std::string_view kParams = "0,,,0";
  ReplyBytes(frame, frame.from, frame.deviceId, reinterpret_cast<const BYTE*>(kParams.data()),
             static_cast<int>(kParams.size()));
  // A refused device is told so by its next message; its state does not reach the application.
  if (accepted != 0 && record != nullptr) {
    server_.CBVehicleRunning(app, record->GetDeviceId().c_str(), &state);
    KeepLogin(static_cast<BYTE>(netType), name, login);
    BindDeviceLogin(record);
  }
  loginTried_ = 1;
  if (record != nullptr) record->DelRef();
}

void CSignParseRxv::OnDeviceLogout(RxvFrame& frame, CDeviceLogin* record) {
  DoVehicleState(frame, record);
  // Read before the flag is cleared, so a repeated logout is answered but not reported to the
  // application again.
  const bool wasOnline = record->IsOnline();
  record->SetOnline(false);
  if (wasOnline) {
    Log()->WriteLog(1, "CSignParseRxv::OnDeviceLogout %s", record->GetDeviceId().c_str());
    VehicleState last = record->GetLastState();
    server_.CBDevDisOnline(record->GetDeviceId().c_str(), &last, record->GetAppHandle(), 0);
  }
  Reply(frame, record, "");
}

// ---- Reports ----

void CSignParseRxv::DoVehicleState(RxvFrame& frame, CDeviceLogin* record) {
  const int factoryCode = record->GetLoginInfo().factoryCode;
  VehicleState state;
  if (NetParseVechileState(frame.text, frame.fields, &state, static_cast<signed char>(factoryCode), Log()) == 0) return;
  // For factory code 1 a state dated before the first one is marked historic, provided a first
  // time is already kept.
  if (factoryCode == 1 && !record->IsFirstState() && record->DiffFromFirstState(state.dateTime) < 0)
    state.status |= kStatusHistoric;
  // A zero result ends the report here, so such a state does not reach the application.
  if (record->CheckSameTime(state) == 0) return;
  // The type comes from the login record, so reports carry the one given at login.
  PutNetType(&state, record->GetNetType());
  if (factoryCode == 5)
    record->CheckParkByAcc(state, {}, nullptr);
  else
    record->CheckParkByAcc(state, kAlarmEnablesRxv, nullptr);
  server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &state);
}

// The result is kept in serialCheck_, where SendAlarmSvrNotice looks for it. A frame too short to
// hold a serial gets no reply and leaves the earlier result in force, so a connection that has
// passed stays open.
void CSignParseRxv::OnCheckSerial(RxvFrame& frame, CDeviceLogin* record) {
  if (frame.fields.size() >= 25) {
    const DevLoginInfo login = record->GetLoginInfo();
    const std::string serial = NetGetField(frame.text, frame.fields, 24);
    serialCheck_ = server_.CBCheckAuthSerial(record->GetAppHandle(), login.protocolType, login.factoryCode,
                                             record->GetDeviceId().c_str(), serial.c_str());
    Reply(frame, record, std::to_string(serialCheck_.load()) + ',');
  }
  if (serialCheck_.load() == 0) CloseConnect();
}

void CSignParseRxv::OnDeviceNotify(RxvFrame& frame, CDeviceLogin* record) {
  DoVehicleState(frame, record);
  Reply(frame, record, "");
  SYSTEMTIME time{};
  NetGetFieldTime(&time, frame.text, frame.fields, 4);
  static_assert(sizeof(SYSTEMTIME) == sizeof(sockaddr_in));  // the callback's address slot carries the time
  // The receiver must read this pointer as a SYSTEMTIME, taken from field 4, not as an address.
  server_.CBDeviceNotify(record->GetAppHandle(), record->GetDeviceId().c_str(), 1,
                         reinterpret_cast<sockaddr_in*>(&time), 0);
}

void CSignParseRxv::OnDeviceReadUploadFile(RxvFrame& frame, CDeviceLogin* record) {
  DownFileInfoRecord info = Zeroed<DownFileInfoRecord>();
  const int result = server_.CBReadDownFileInfo(record->GetAppHandle(), record->GetDeviceId().c_str(), &info) != 0;
  const std::string text = RXV_FormatDownFileInfo(result, info);
  Log()->WriteLog(1, "CSignParseRxv[%s]::OnDeviceReadUploadFile Ret:%s", record->GetDeviceId().c_str(), text.c_str());
  Reply(frame, record, text);
}

void CSignParseRxv::OnHardwareStatus(RxvFrame& frame, CDeviceLogin* record) {
  DeviceStatusRecord status = Zeroed<DeviceStatusRecord>();
  NetParseDeviceStatus(&status, frame.fields, frame.text, 25, record->GetProtocolType());
  server_.CBHardwareStatus(record->GetAppHandle(), record->GetDeviceId().c_str(), &status);
  Reply(frame, record, "");
}

void CSignParseRxv::OnNetworkStatus(RxvFrame& frame, CDeviceLogin* record) {
  // Filled for this callback alone; the login kept in the record is not changed here.
  DevLoginInfo login;
  RXV_FillLoginInfo(frame, &login);
  signed char netType = 0;
  char name[32] = {};
  GetNetworkInfo(frame.text, frame.fields, 31, 30, &netType, name, sizeof name, &login, false, Log());
  server_.CBNetworkStatus(record->GetAppHandle(), record->GetDeviceId().c_str(), &login, static_cast<BYTE>(netType),
                          name);
  Reply(frame, record, "");
}

// Gives the start of a field and the bytes from there to the frame's '#'. Binary data may contain
// commas, so its end cannot come from the field list. A missing field yields zero bytes, and the
// result is not negative because the start is capped at the end.
int CSignParseRxv::BytesFrom(const RxvFrame& frame, int field, int* start) const {
  *start = static_cast<std::size_t>(field) < frame.fields.size() ? frame.fields[static_cast<std::size_t>(field)].first
                                                                 : frame.end;
  *start = std::min(*start, frame.end);
  return frame.end - *start;
}

void CSignParseRxv::OnTransparentRaw(RxvFrame& frame, CDeviceLogin* record) {
  if (frame.fields.size() < 27) return;
  int start = 0;
  const int left = BytesFrom(frame, 27, &start);
  // The device's count is limited both by what the frame holds and by the buffer.
  const int count = std::clamp(NetGetFieldInt(frame.text, frame.fields, 25), 0, std::min(left, kTransparentMax));
  std::array<BYTE, kTransparentMax> data{};
  std::memcpy(data.data(), frame.text + start, static_cast<std::size_t>(count));
  DWORD when = NetGetFieldPackedTime(frame.text, frame.fields, 4);
  // The reported length is a field of its own. With 10 bytes copied and a length of 16, the last
  // six are zeros from the cleared buffer.
  const int length = std::clamp(NetGetFieldInt(frame.text, frame.fields, 26), 0, kTransparentMax);
  server_.CBTransparentPort(record->GetAppHandle(), record->GetDeviceId().c_str(), &when,
                            NetGetFieldInt(frame.text, frame.fields, 24), data.data(), length);
}

void CSignParseRxv::OnConfiguration(RxvFrame& frame, CDeviceLogin* record) {
  if (frame.fields.size() < 27) return;
  DoVehicleState(frame, record);
  struct Block {
    std::int32_t length;
    BYTE data[kTransparentMax];
  };
  Block received = Zeroed<Block>();
  Block answer = Zeroed<Block>();
  int start = 0;
  const int left = BytesFrom(frame, 26, &start);
  int count = NetGetFieldInt(frame.text, frame.fields, 25);
  // A count that is too large is treated as no data rather than cut short. The limit leaves a zero
  // byte behind the data.
  if (count > kTransparentMax - 1) count = 0;
  count = std::clamp(count, 0, left);
  received.length = count;
  std::memcpy(received.data, frame.text + start, static_cast<std::size_t>(count));
  const int kind = NetGetFieldInt(frame.text, frame.fields, 24);
  server_.CBConfiguration(record->GetAppHandle(), record->GetDeviceId().c_str(), kind, &received, &answer);
  // The application fills in this length, so it is bounded before that many bytes are read.
  const int out = std::clamp(static_cast<int>(answer.length), 0, kTransparentMax);
  std::string params = "1," + std::to_string(kind) + ',' + std::to_string(out) + ',';
  // Appended by length because the answer may contain zero bytes. For kind 3 and five bytes the
  // text before them is "1,3,5,".
  params.append(reinterpret_cast<const char*>(answer.data), static_cast<std::size_t>(out));
  const sockaddr_in peer = record->GetPeerAddr();
  ReplyBytes(frame, &peer, record->GetDeviceId(), reinterpret_cast<const BYTE*>(params.data()),
             static_cast<int>(params.size()));
}

void CSignParseRxv::OnTransparentHex(RxvFrame& frame, CDeviceLogin* record) {
  if (frame.fields.size() < 28) return;
  const std::string hex = NetGetField(frame.text, frame.fields, 27);
  // Counts hex digits, not bytes, limited by the digits present and by twice the buffer size.
  const int digits = std::clamp(NetGetFieldInt(frame.text, frame.fields, 26), 0,
                                std::min(static_cast<int>(hex.size()), 2 * kTransparentMax));
  std::array<BYTE, kTransparentMax> data{};
  // An odd last digit is ignored: five digits give two bytes, though the reply still says 5.
  for (int i = 0; i + 1 < digits; i += 2) data[static_cast<std::size_t>(i / 2)] = NetHexByte(hex.c_str() + i);
  DWORD when = NetGetFieldPackedTime(frame.text, frame.fields, 4);
  server_.CBTransparentPort(record->GetAppHandle(), record->GetDeviceId().c_str(), &when,
                            NetGetFieldInt(frame.text, frame.fields, 25), data.data(), digits / 2);
  Reply(frame, record, std::to_string(digits));
}

// Finds the waiting request by serial and command: serial 17 with "C30" in field 24 gives the key
// "17_30", the first character being skipped.
void CSignParseRxv::OnResponse(RxvFrame& frame, CDeviceLogin* record) {
  const int serial = NetGetFieldInt(frame.text, frame.fields, 0);
  const NetField answered = frame.fields.size() > 24 ? frame.fields[24] : NetField{0, -1};
  const int command = NetGetDigits(frame.text, answered.first + 1, answered.last);
  const std::string key = std::to_string(serial) + '_' + std::to_string(command);
  if (CResponseBase* waiting = record->FindResponse(key)) {
    // The answer's fields lie before its '#'.
    waiting->OnResponse(reinterpret_cast<const BYTE*>(frame.text), frame.end, &frame.fields);
    record->RemoveResponse(waiting);
  } else if (serial == record->GetAlarmSvrSerial()) {
    // The alarm server notice has no waiting request; its answer is known by its serial and ends
    // the pending state.
    record->SetAlarmSvrPending(0);
  }
}

// ---- Sending ----

void CSignParseRxv::SendAlarmSvrNotice(RxvFrame& frame, CDeviceLogin* record, bool dueTest) {
  if (IsStream()) {
    // Applies to variants: time runs from startTick_, which the first data resets, and a zero
    // serialCheck_ means not passed.
    if (variant_ != 0 && serialCheck_.load() == 0 && Elapsed(startTick_.load(), kSerialCheckMs)) {
      Log()->WriteLog(1, "CSignParseRxv[%s]::SendAlarmSvrNotice No serial check, closed",
                      record->GetDeviceId().c_str());
      CloseConnect();
    }
    return;
  }
  if (dueTest && !record->IsAlarmSvrResendDue()) return;
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  // Begins with a comma, so the first parameter is empty and the address is the second.
  const std::string params = ',' + server_.GetAlarmSvrAddr() + ',' + std::to_string(server_.GetAlarmSvrPort()) + ",1";
  std::array<BYTE, 512> out;
  // Uses the record's own serial for this notice, not the next free one, so that OnResponse can
  // recognise the answer.
  const int n = RXV_BuildCommand(out.data(), static_cast<int>(out.size()), record->GetAlarmSvrSerial(), 7212,
                                 record->GetDeviceId(), "", reinterpret_cast<const BYTE*>(params.data()),
                                 static_cast<int>(params.size()), now);
  const sockaddr_in peer = record->GetPeerAddr();
  record->StampAlarmSvrSent();
  if (n > 0) SendPacket(frame.connection, &peer, record->GetDeviceId(), out.data(), n);
}

void CSignParseRxv::SendKeepAlive(RxvFrame& frame, CDeviceLogin* record) {
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  std::array<BYTE, 256> out;
  const int n = RXV_BuildCommand(out.data(), static_cast<int>(out.size()), record->GetNextSerial(), 501,
                                 record->GetDeviceId(), "", nullptr, 0, now);
  const sockaddr_in peer = record->GetPeerAddr();
  // Stamped even if building or sending fails, which keeps the next messages from trying again at
  // once.
  record->StampKeepAlive();
  if (n > 0) SendPacket(frame.connection, &peer, record->GetDeviceId(), out.data(), n);
}

void CSignParseRxv::Reply(RxvFrame& frame, CDeviceLogin* record, std::string_view params) {
  const sockaddr_in peer = record->GetPeerAddr();
  ReplyBytes(frame, &peer, record->GetDeviceId(), reinterpret_cast<const BYTE*>(params.data()),
             static_cast<int>(params.size()));
}

// Takes address and id separately because logins answer before they have a record to rely on;
// Reply fills them from the record.
void CSignParseRxv::ReplyBytes(RxvFrame& frame, const sockaddr_in* to, std::string_view deviceId, const BYTE* params,
                               int length) {
  std::array<BYTE, kReplySize> out;
  const int n =
      RXV_BuildResponse(frame.text, frame.fields, out.data(), static_cast<int>(out.size()), 0, params, length);
  if (n > 0) SendPacket(frame.connection, to, deviceId, out.data(), n);
}

bool CSignParseRxv::SendPacket(CNetConnect* connection, const sockaddr_in* to, std::string_view deviceId,
                               const BYTE* data, int length) {
  NetIOBuffer buffer{};
  // Sends only if TakeIOBuffer succeeded; the result is false if either step fails.
  return TakeIOBuffer(data, length, &buffer) && SendIOBuffer2Device(connection, &buffer, to, deviceId);
}

bool CSignParseRxv::SendIOBuffer2Device(CNetConnect* connection, NetIOBuffer* buffer, const sockaddr_in* to,
                                        std::string_view deviceId) {
  return Send2DevUsedIO(connection, buffer, to, deviceId);
}
