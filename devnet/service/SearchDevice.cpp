#include "service/SearchDevice.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/Trace.h"
#include "compat/Sync.h"
#include "compat/SystemTime.h"
#include "protocols/NetField.h"
#include "protocols/RxvCodec.h"
#include "service/Singleton.h"

namespace {

// The search or probe whose thread this is: a stop or close from its own callback cannot wait for it.
thread_local const void* currentWorker = nullptr;

class WorkerScope {
 public:
  explicit WorkerScope(const void* owner) { currentWorker = owner; }
  ~WorkerScope() { currentWorker = nullptr; }
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;
};

int MakeWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Wake(int wake) {
  if (wake < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

int PollMs(int timeoutMs) { return timeoutMs < 0 ? 0 : timeoutMs; }

// A stop inside a callback does not wait for the thread: it may be in a callback waiting for this one.
int StopWorker(CThreadBase& thread) { return thread.StopThread(AppCallbackScope::Active() ? 0 : -1); }

bool Woken(int wake, int timeoutMs) {
  pollfd p{wake, POLLIN, 0};
  return ::poll(&p, 1, PollMs(timeoutMs)) > 0;
}

// 1 when the socket is readable, 0 after the time-out, -1 when woken or the wait failed.
int WaitSocket(SOCKET s, int wake, int timeoutMs) {
  pollfd p[2] = {{wake, POLLIN, 0}, {s, POLLIN | POLLPRI, 0}};
  int rc;
  do {
    rc = ::poll(p, 2, PollMs(timeoutMs));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || p[0].revents != 0) return -1;
  return rc > 0 ? 1 : 0;
}

// One datagram of a readable socket: its length, or SOCKET_ERROR (errno set) on a failed receive,
// a datagram longer than the buffer among them.
int ReceiveNow(SOCKET s, BYTE* buffer, sockaddr_in* from) {
  errno = 0;
  return SockUdpRecvFrom(s, buffer, kSearchDatagram, from, 0);
}

int BuildCommand(int command, std::string_view parameters, BYTE* frame) {
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  return RXV_BuildCommand(frame, kSearchDatagram, 0, command, "", "",
                          reinterpret_cast<const BYTE*>(parameters.data()), static_cast<int>(parameters.size()), now);
}

// The first frame of the datagram when it is a device's 'V' 100 answer.
bool ReadAnswer(const BYTE* data, int length, NetFieldList* fields, std::string* deviceId) {
  int position = 0;
  int end = 0;
  if (data == nullptr || !RXV_SearchOnePack(data, length, 0, &position, &end)) return false;
  char letter = 0;
  int number = 0;
  return RXV_ParsePackHead(reinterpret_cast<const char*>(data), position + RXV_TEXT_HEAD_LEN, end, fields, deviceId,
                           &letter, &number) &&
         letter == 'V' && number == 100;
}

// Field 24: the kind letter and number of the command answered.
int AnsweredCommand(const char* text, const NetFieldList& fields) {
  if (fields.size() < 25) return 0;
  return NetGetDigits(text, fields[24].first + 1, fields[24].last);
}

bool ParseTargets(const char* list, std::vector<std::uint32_t>* out) {
  std::string_view rest(list);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    in_addr a{};
    if (::inet_pton(AF_INET, item.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) return false;
    out->push_back(a.s_addr);
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

std::string Dotted(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A caller's text field, which need not be terminated.
template <std::size_t N>
std::string_view Text(const char (&field)[N]) {
  return std::string_view(field, ::strnlen(field, N));
}

// The probes not yet closed, and the probe threads not yet ended, for the unload. Made on first use
// and deleted by the unload, like the library's other process-wide objects: a static one could be
// gone before the unload runs.
struct OpenProbes {
  std::mutex lock;
  std::set<CDirectConnect*> probes;
  int threads = 0;
  std::condition_variable threadEnded;
};

bool OnSearchThread(const void* search) {
  if (currentWorker != search) return false;
  DebugTrace("CSearchDevice::StopSearch refused on the search thread");
  return true;
}

// A callback does not wait for a start or stop under way: that one may be waiting for the thread the
// callback runs on, or for one that waits for it.
bool TakeControl(std::unique_lock<std::mutex>& control) {
  if (AppCallbackScope::Active()) return control.try_lock();
  control.lock();
  return true;
}

}  // namespace

// A run's socket and wake descriptor, shared by its thread and the one that stops it: they close once
// both are done with them.
struct LanRunDescriptors {
  LanRunDescriptors() = default;
  ~LanRunDescriptors() {
    CloseFd(&socket);
    CloseFd(&wake);
  }
  LanRunDescriptors(const LanRunDescriptors&) = delete;
  LanRunDescriptors& operator=(const LanRunDescriptors&) = delete;
  SOCKET socket = INVALID_SOCKET;
  int wake = -1;
};

std::vector<std::uint32_t> SearchTargets() {
  std::vector<std::uint32_t> targets;
  if (const char* list = std::getenv("OSTREL_SEARCH_TARGETS")) {
    if (ParseTargets(list, &targets)) return targets;
    DebugTrace("OSTREL_SEARCH_TARGETS[%s] ignored: loopback addresses only", list);
    targets.clear();
  }
  targets.push_back(INADDR_BROADCAST);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return targets;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    targets.push_back((address & htonl(0xFFFFFF00u)) | htonl(0xFFu));
  }
  ::freeifaddrs(list);
  return targets;
}

// ---- CSearchDevice ----

struct CSearchDevice::Run : LanRunDescriptors {};

struct CSearchDevice::Job {
  CSearchDevice* search;
  std::shared_ptr<Run> run;
  std::uint64_t number;  // counted from 1 in the order of the starts
};

CSearchDevice* CSearchDevice::GetInstance() { return &LibraryInstance<CSearchDevice>::Get(); }

CSearchDevice::~CSearchDevice() { StopSearch(); }

int CSearchDevice::StartSearch(std::uint16_t port) {
  if (OnSearchThread(this)) return 0;
  std::unique_lock<std::mutex> control(controlLock_, std::defer_lock);
  if (!TakeControl(control)) {
    DebugTrace("CSearchDevice::StartSearch refused in a callback: another start or stop is under way");
    return 0;
  }
  StopLocked(AppCallbackScope::Active());
  auto run = std::make_shared<Run>();
  if (SockUdpCreate(&run->socket) == 0) {
    run->wake = MakeWake();
    // Without a wake descriptor a stop could not reach the thread: no socket then.
    if (run->wake < 0) CloseFd(&run->socket);
  }
  if (run->socket != INVALID_SOCKET) {
    SockSetBroadcast(run->socket);
    BYTE frame[kSearchDatagram];
    const int length = BuildCommand(kSearchCommand, {}, frame);
    Broadcast(run->socket, port, frame, length);
  }
  auto job = std::make_unique<Job>(Job{this, run, 0});
  {
    std::lock_guard<std::mutex> lock(endLock_);
    job->number = ++runsStarted_;
  }
  if (thread_.StartThread(&CSearchDevice::RecvThread, job.get()) == 0) {
    {
      std::lock_guard<std::mutex> lock(endLock_);
      --runsStarted_;
    }
    // No thread: the run ends here, as it would at once without a socket.
    callback_.Notify(static_cast<DevSearchRecord*>(nullptr), -1);
    return 0;
  }
  job.release();
  run_ = std::move(run);
  return 0;
}

int CSearchDevice::StopSearch() {
  if (OnSearchThread(this)) return 2;
  std::unique_lock<std::mutex> control(controlLock_, std::defer_lock);
  // Inside a callback, a stop under way ends the run.
  if (!TakeControl(control)) return 0;
  return StopLocked(AppCallbackScope::Active());
}

int CSearchDevice::StopLocked(bool inCallback) {
  if (run_) Wake(run_->wake);
  const int stopped = StopWorker(thread_);
  run_.reset();
  if (!inCallback) {
    std::unique_lock<std::mutex> lock(endLock_);
    runEnded_.wait(lock, [this] { return runsEnded_ == runsStarted_; });
  }
  return stopped != 0 ? 0 : 1;
}

void CSearchDevice::Broadcast(SOCKET s, std::uint16_t port, const BYTE* frame, int length) {
  for (const std::uint32_t target : SearchTargets()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = target;
    SockUdpSendTo(s, frame, length, &to, 500);
    DebugTrace("AddrSend.sin_addr.s_addr[%s]", Dotted(target).c_str());
  }
}

bool CSearchDevice::ParseSearchReply(const BYTE* data, int length, DevSearchRecord* record) {
  NetFieldList fields;
  std::string deviceId;
  if (record == nullptr || !ReadAnswer(data, length, &fields, &deviceId) || fields.size() < 44) return false;
  const char* text = reinterpret_cast<const char*>(data);
  if (AnsweredCommand(text, fields) != kSearchCommand) return false;
  DevLoginInfo& info = record->info;
  NetCopyFieldUtf8(text, fields, 28, info.description, sizeof info.description);
  NetCopyDeviceText(deviceId, info.deviceId, sizeof info.deviceId);
  info.channels = static_cast<BYTE>((NetGetFieldInt(text, fields, 29) & 0x1F) | (NetGetFieldInt(text, fields, 30) << 5));
  info.factoryCode = static_cast<BYTE>(NetGetFieldInt(text, fields, 31));
  info.secondCode = static_cast<BYTE>(NetGetFieldInt(text, fields, 32));
  info.deviceClass = static_cast<BYTE>(NetGetFieldInt(text, fields, 33));
  info.protocolType = ZORV_PROTOCOL_TYPE_RXV;
  DevNetParam& net = record->net;
  NetCopyFieldUtf8(text, fields, 36, net.address1, sizeof net.address1);
  NetCopyFieldUtf8(text, fields, 37, net.address2, sizeof net.address2);
  NetCopyFieldUtf8(text, fields, 38, net.address3, sizeof net.address3);
  NetCopyFieldUtf8(text, fields, 39, net.identity, sizeof net.identity);
  net.value1 = NetGetFieldInt(text, fields, 40);
  NetCopyFieldUtf8(text, fields, 41, net.text, sizeof net.text);
  net.value2 = static_cast<std::uint16_t>(NetGetFieldInt(text, fields, 42));
  net.value3 = static_cast<std::uint16_t>(NetGetFieldInt(text, fields, 43));
  if (fields.size() >= 46) {
    net.value4 = static_cast<std::uint16_t>(NetGetFieldInt(text, fields, 44));
    NetCopyFieldUtf8(text, fields, 45, net.text2, sizeof net.text2);
  }
  return true;
}

bool CSearchDevice::IsChangeConfirmed(const BYTE* data, int length) {
  NetFieldList fields;
  return ReadAnswer(data, length, &fields, nullptr) &&
         NetGetFieldInt(reinterpret_cast<const char*>(data), fields, 24) != 0;
}

DWORD CSearchDevice::RecvThread(void* job) {
  std::unique_ptr<Job> own(static_cast<Job*>(job));
  CSearchDevice* self = own->search;
  WorkerScope scope(self);
  {
    std::unique_lock<std::mutex> lock(self->endLock_);
    self->runEnded_.wait(lock, [&] { return self->runsEnded_ == own->number - 1; });
  }
  self->Receive(*own->run);
  own.reset();
  // The last touch of the search: notified under the lock, so a stop that sees the count may let it go.
  std::lock_guard<std::mutex> lock(self->endLock_);
  ++self->runsEnded_;
  self->runEnded_.notify_all();
  return 0;
}

void CSearchDevice::Receive(const Run& run) {
  auto buffer = std::make_unique<BYTE[]>(kSearchDatagram);
  DevSearchRecord record;
  std::set<std::string> seen;
  int index = 0;
  // The silence that ends the run is counted from the last new device, not from the last datagram:
  // any host that keeps sending to the socket would otherwise hold the run, and its end mark, for ever.
  std::uint32_t lastNew = compat::GetTickCount();
  while (run.socket != INVALID_SOCKET && !Woken(run.wake, 20)) {
    const std::uint32_t quiet = compat::GetTickCount() - lastNew;
    if (quiet > static_cast<std::uint32_t>(kSearchReplyWaitMs)) break;
    if (WaitSocket(run.socket, run.wake, kSearchReplyWaitMs - static_cast<int>(quiet)) <= 0) break;
    sockaddr_in from{};
    const int n = ReceiveNow(run.socket, buffer.get(), &from);
    if (n == SOCKET_ERROR) {
      // An ICMP refusal of an earlier datagram, or a stray datagram too long to be an answer, says
      // nothing about the devices that answer.
      if (errno == ECONNREFUSED || errno == EMSGSIZE) continue;
      break;
    }
    std::memset(&record, 0, sizeof record);
    if (!ParseSearchReply(buffer.get(), n, &record)) continue;
    ::inet_ntop(AF_INET, &from.sin_addr, record.senderIp, sizeof record.senderIp);
    char key[64];
    std::snprintf(key, sizeof key, "%s - %d", record.net.identity, static_cast<std::int32_t>(from.sin_addr.s_addr));
    if (!seen.insert(key).second) continue;
    lastNew = compat::GetTickCount();
    callback_.Notify(&record, index);
    ++index;
  }
  callback_.Notify(static_cast<DevSearchRecord*>(nullptr), -1);
}

int CSearchDevice::ChangeNetParam(std::uint16_t port, const char* text1, const char* text2, const char* text3,
                                  const char* text4, const DevNetParam* param) {
  if (param == nullptr) return 1;
  auto safe = [](const char* t) { return t != nullptr ? t : ""; };
  char parameters[256];
  const int n = std::snprintf(parameters, sizeof parameters, ",%s,%s,%s,%.*s,%s,%.*s,%.*s,%.*s,%d,%.*s,%d,%d",
                              safe(text1), safe(text2), safe(text3), static_cast<int>(Text(param->identity).size()),
                              param->identity, safe(text4), static_cast<int>(Text(param->address1).size()),
                              param->address1, static_cast<int>(Text(param->address2).size()), param->address2,
                              static_cast<int>(Text(param->address3).size()), param->address3, param->value1,
                              static_cast<int>(Text(param->text).size()), param->text, param->value2, param->value3);
  // A change cut short would set the device to something else than asked: refused whole.
  if (n < 0 || n >= static_cast<int>(sizeof parameters)) return 1;
  BYTE frame[kSearchDatagram];
  const int length = BuildCommand(kChangeNetCommand, std::string_view(parameters, static_cast<std::size_t>(n)), frame);
  if (length == 0) return 1;
  SOCKET s = INVALID_SOCKET;
  if (SockUdpCreate(&s) != 0) return 1;
  SockSetBroadcast(s);
  Broadcast(s, port, frame, length);
  auto buffer = std::make_unique<BYTE[]>(kSearchDatagram);
  // The first answer decides. Whatever else reaches the socket first (an empty or over-long datagram,
  // a frame that is no answer) is passed over: it would otherwise report a change the device then
  // confirms as failed. The wait counts from the send, so such datagrams cannot prolong it.
  bool confirmed = false;
  const std::uint32_t start = compat::GetTickCount();
  for (;;) {
    const std::uint32_t spent = compat::GetTickCount() - start;
    if (spent >= static_cast<std::uint32_t>(kSearchReplyWaitMs)) break;
    if (SockWait(s, 0, static_cast<std::uint32_t>(kSearchReplyWaitMs) - spent) <= 0) break;
    sockaddr_in from{};
    const int received = ReceiveNow(s, buffer.get(), &from);
    if (received == SOCKET_ERROR) {
      if (errno == ECONNREFUSED || errno == EMSGSIZE) continue;
      break;
    }
    NetFieldList fields;
    if (!ReadAnswer(buffer.get(), received, &fields, nullptr)) continue;
    confirmed = IsChangeConfirmed(buffer.get(), received);
    break;
  }
  ::close(s);
  return confirmed ? 0 : 1;
}

// ---- CDirectConnect ----

struct CDirectConnect::Run : LanRunDescriptors {
  const void* probe = nullptr;  // its identity only: the probe may be closed while the thread ends
  char address[128] = {};
  DirectConnectCB callback = nullptr;
  void* user = nullptr;
  int timeoutMs = 5000;
};

CDirectConnect::CDirectConnect() {
  OpenProbes& open = LibraryInstance<OpenProbes>::Get();
  std::lock_guard<std::mutex> lock(open.lock);
  open.probes.insert(this);
}

CDirectConnect::~CDirectConnect() {
  Stop();
  if (OpenProbes* open = LibraryInstance<OpenProbes>::Existing()) {
    std::lock_guard<std::mutex> lock(open->lock);
    open->probes.erase(this);
  }
}

void CDirectConnect::CloseAll() {
  OpenProbes* open = LibraryInstance<OpenProbes>::Existing();
  if (open == nullptr) return;
  std::set<CDirectConnect*> left;
  {
    std::lock_guard<std::mutex> lock(open->lock);
    left.swap(open->probes);
  }
  for (CDirectConnect* probe : left) delete probe;
  {
    std::unique_lock<std::mutex> lock(open->lock);
    open->threadEnded.wait(lock, [open] { return open->threads == 0; });
  }
  LibraryInstance<OpenProbes>::Delete();
}

bool CDirectConnect::IsCurrentWorker(const void* probe) { return probe != nullptr && currentWorker == probe; }

int CDirectConnect::Start(const char* address, int timeoutMs, void* user, DirectConnectCB fn) {
  Stop();
  auto run = std::make_shared<Run>();
  run->probe = this;
  if (address != nullptr) std::strncpy(run->address, address, sizeof run->address - 1);
  run->callback = fn;
  run->user = user;
  run->timeoutMs = timeoutMs;
  run->wake = MakeWake();
  OpenProbes& open = LibraryInstance<OpenProbes>::Get();
  {
    std::lock_guard<std::mutex> lock(open.lock);
    ++open.threads;
  }
  auto job = std::make_unique<std::shared_ptr<Run>>(run);
  if (thread_.StartThread(&CDirectConnect::ProbeThread, job.get()) == 0) {
    {
      std::lock_guard<std::mutex> lock(open.lock);
      --open.threads;
    }
    if (fn != nullptr) {
      AppCallbackScope scope;
      fn(1, user);
    }
    return 0;
  }
  job.release();
  run_ = std::move(run);
  return 0;
}

void CDirectConnect::Stop() {
  if (run_) Wake(run_->wake);
  StopWorker(thread_);
  run_.reset();
}

bool CDirectConnect::IsProbeAnswer(const BYTE* data, int length) {
  NetFieldList fields;
  return ReadAnswer(data, length, &fields, nullptr) &&
         AnsweredCommand(reinterpret_cast<const char*>(data), fields) == kProbeCommand;
}

DWORD CDirectConnect::ProbeThread(void* run) {
  {
    const std::unique_ptr<std::shared_ptr<Run>> own(static_cast<std::shared_ptr<Run>*>(run));
    WorkerScope scope((*own)->probe);
    Probe(**own);
  }
  // The last touch of the probes' record: notified under the lock, so the unload may delete it.
  OpenProbes* open = LibraryInstance<OpenProbes>::Existing();
  std::lock_guard<std::mutex> lock(open->lock);
  --open->threads;
  open->threadEnded.notify_all();
  return 0;
}

void CDirectConnect::Probe(Run& run) {
  bool answered = false;
  const std::uint32_t wait = static_cast<std::uint32_t>(PollMs(run.timeoutMs));
  // Without a wake descriptor a close could not reach the thread: as without a socket.
  if (run.wake >= 0 && SockUdpCreate(&run.socket) == 0) {
    BYTE frame[kSearchDatagram];
    const int length = BuildCommand(kProbeCommand, {}, frame);
    std::uint32_t address = 0;
    // An address that does not resolve stays unsent: here a datagram to 0.0.0.0 reaches this host.
    if (SockGetHostAddr(run.address, &address) == 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      const std::uint16_t port = probePort_.load(std::memory_order_relaxed);
      to.sin_port = htons(port != 0 ? port : kProbePort);
      to.sin_addr.s_addr = address;
      SockUdpSendTo(run.socket, frame, length, &to, wait);
    }
    auto buffer = std::make_unique<BYTE[]>(kSearchDatagram);
    // The time-out counts from the send: were every other datagram to restart it, any host that
    // keeps sending to the socket would hold the probe, and its report, for ever.
    const std::uint32_t start = compat::GetTickCount();
    while (!Woken(run.wake, 0)) {
      std::memset(buffer.get(), 0, kSearchDatagram);
      const std::uint32_t spent = compat::GetTickCount() - start;
      if (spent > wait) break;
      if (WaitSocket(run.socket, run.wake, static_cast<int>(wait - spent)) <= 0) break;
      sockaddr_in from{};
      const int n = ReceiveNow(run.socket, buffer.get(), &from);
      if (n == SOCKET_ERROR) {
        if (errno == EMSGSIZE) continue;
        break;
      }
      if (IsProbeAnswer(buffer.get(), n)) {
        answered = true;
        break;
      }
    }
  }
  if (run.wake >= 0 && Woken(run.wake, 0)) return;
  if (run.callback != nullptr) {
    AppCallbackScope scope;
    run.callback(answered ? 0 : 1, run.user);
  }
}
