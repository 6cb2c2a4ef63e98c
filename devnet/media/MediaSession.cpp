#include "media/MediaSession.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/LogWriter.h"
#include "compat/Sync.h"
#include "media/MediaConnect.h"
#include "service/CallbackSlot.h"
#include "service/LogAddress.h"

namespace {

std::string Cut(const char* text, std::size_t chars) {
  return text != nullptr ? std::string(text, strnlen(text, chars)) : std::string();
}

}  // namespace

void SkipAccessUnitDelimiter(const BYTE*& data, int& length) {
  constexpr int kDelimiterBytes = 6;
  if (data != nullptr && length >= kDelimiterBytes && data[3] == 1 && data[4] == 9) {
    data += kDelimiterBytes;
    length -= kDelimiterBytes;
  }
}

// ---- CSessionCallbackLock ----

std::uint64_t CSessionCallbackLock::Reserve() {
  std::lock_guard<std::mutex> lock(m_);
  return nextPlace_++;
}

void CSessionCallbackLock::PassLocked(std::uint64_t place) {
  if (place == 0) return;
  passed_.insert(place);
  while (!passed_.empty() && *passed_.begin() == turn_) {
    passed_.erase(passed_.begin());
    ++turn_;
  }
  cv_.notify_all();
}

bool CSessionCallbackLock::Enter(const std::atomic<unsigned>& stops, unsigned seen, bool giveUp,
                                 std::uint64_t place) {
  std::unique_lock<std::mutex> lock(m_);
  const std::thread::id me = std::this_thread::get_id();
  // An odd count: a stop is under way. A caller that comes after a stop, and after the start that
  // followed it, gives up all the same: what it reports belongs to the run that the stop ended.
  const auto stopped = [&] {
    const unsigned now = stops.load();
    return giveUp && (now != seen || (now & 1) != 0);
  };
  if (depth_ > 0 && owner_ == me) {
    PassLocked(place);
    if (stopped()) return false;
    ++depth_;
    return true;
  }
  const auto free = [&] { return depth_ == 0 && (place == 0 || place == turn_); };
  cv_.wait(lock, [&] { return free() || stopped(); });
  const bool entered = free() && !stopped();
  PassLocked(place);
  if (!entered) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

void CSessionCallbackLock::Leave() {
  std::lock_guard<std::mutex> lock(m_);
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    ++left_;
    cv_.notify_all();
  }
}

void CSessionCallbackLock::Wake() {
  std::lock_guard<std::mutex> lock(m_);
  cv_.notify_all();
}

void CSessionCallbackLock::WaitForCaller() {
  std::unique_lock<std::mutex> lock(m_);
  if (depth_ == 0) return;
  const std::uint64_t inside = left_ + 1;
  cv_.wait(lock, [&] { return left_ >= inside; });
}

// ---- CMediaSession::Ref and Scope ----

// A delete on this thread waits for its outermost Ref or Scope of the session; a stop on it does not
// wait for its own references. A plain pointer: no destructor is registered for the thread's exit.
thread_local CMediaSession::Presence* CMediaSession::innermost_ = nullptr;
// Sessions this thread deletes once it is inside none: linked through the sessions themselves.
thread_local CMediaSession* CMediaSession::leftToDelete_ = nullptr;

CMediaSession::Ref::Ref(CMediaSession* session, const CMediaConnect* via) : session_(session) {
  if (session_ != nullptr) Enter(presence_, session_, 1, via);
}

CMediaSession::Ref::~Ref() {
  if (session_ != nullptr) Leave(presence_);
}

CMediaSession::Scope::Scope(CMediaSession* session) : session_(session) { Enter(presence_, session_, 0, nullptr); }

CMediaSession::Scope::~Scope() { Leave(presence_); }

CMediaSession::Presence* CMediaSession::Outermost(const CMediaSession* session) {
  Presence* found = nullptr;
  for (auto* p = innermost_; p != nullptr; p = p->outer) {
    if (p->session == session) found = p;
  }
  return found;
}

bool CMediaSession::InsideOther(const CMediaSession* session) {
  for (const Presence* p = innermost_; p != nullptr; p = p->outer) {
    if (p->session != session) return true;
  }
  return false;
}

void CMediaSession::Enter(Presence& presence, CMediaSession* session, int refs, const CMediaConnect* via) {
  const bool first = Outermost(session) == nullptr;
  presence = {session, refs, false, innermost_, via};
  innermost_ = &presence;
  if (first) ++session->inside_;
}

// Leaving is the thread's last touch of the session, unless it is the one to delete it: once it is
// out, a Delete elsewhere may go ahead. (The wake-ups after the count changed touch the address
// only: libstdc++ wakes by address without reading it.)
void CMediaSession::Leave(Presence& presence) {
  // Refs and Scopes are objects of the thread's stack, so they end innermost first; unlinked
  // wherever it is all the same.
  for (Presence** link = &innermost_; *link != nullptr; link = &(*link)->outer) {
    if (*link == &presence) {
      *link = presence.outer;
      break;
    }
  }
  CMediaSession* session = presence.session;
  if (presence.refs != 0) session->DelRef();
  if (Outermost(session) != nullptr) return;
  --session->inside_;
  if (presence.deletePending) {
    DeleteOutside(session);
  } else {
    session->inside_.notify_all();
  }
  // Out of every session now: what waited for that goes.
  while (innermost_ == nullptr && leftToDelete_ != nullptr) {
    CMediaSession* next = leftToDelete_;
    leftToDelete_ = next->nextToDelete_;
    DeleteWhenAlone(next);
  }
}

// A thread inside a session must not wait for other threads: one of them may be waiting for this
// one's reference (two callbacks, each closing the other's session).
void CMediaSession::DeleteOutside(CMediaSession* session) {
  if (innermost_ == nullptr) {
    DeleteWhenAlone(session);
    return;
  }
  session->nextToDelete_ = leftToDelete_;
  leftToDelete_ = session;
}

// A stop from inside a callback or another session leaves references behind: they go before the
// session does. A Run under way may be in a callback that waits for this thread: that Run deletes the
// session as it returns.
void CMediaSession::DeleteWhenAlone(CMediaSession* session) {
  if ((session->runState_.fetch_or(kDeleteAfterRun) & kInRun) != 0) return;
  for (int refs = session->refCount_.load(); refs != 0; refs = session->refCount_.load()) {
    session->refCount_.wait(refs);
  }
  for (int inside = session->inside_.load(); inside != 0; inside = session->inside_.load()) {
    session->inside_.wait(inside);
  }
  delete session;
}

// ---- The pool's runner ----

// The pool holds on to what it runs until a Run of it has returned, while a session may go as soon
// as no thread is inside it. A stop that may not wait for a Run under way lets go of the runner
// only: that Run is inside the session (its Scope is taken under the runner's lock, and a delete that
// meets it leaves the session to it), and the runner takes itself off the pool and goes as it
// returns.
class CMediaSession::PoolRunner final : public CSalternThreadBase {
 public:
  explicit PoolRunner(CMediaSession* session) : session_(session) {}

  DWORD Run() override {
    CMediaSession* session;
    std::optional<Scope> scope;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Let go of by a stop that takes it off the pool itself.
      if (session_ == nullptr) return 1;
      session = session_;
      scope.emplace(session);
      inRun_ = true;
      runThread_ = std::this_thread::get_id();
    }
    bool deleteAfter = false;
    if ((session->runState_.fetch_or(kInRun) & kInRun) == 0) {
      try {
        session->Run();
      } catch (...) {  // passed over, as the pool does
      }
      deleteAfter = (session->runState_.fetch_and(~kInRun) & kDeleteAfterRun) != 0;
    }
    scope.reset();  // unless left to this Run to delete, the session may be gone from here on
    if (deleteAfter) DeleteOutside(session);
    {
      std::lock_guard<std::mutex> lock(lock_);
      inRun_ = false;
      if (session_ != nullptr || claimed_) return 1;
    }
    // Let go of while this Run was under way: its last one. From inside its own Run the removal
    // returns at once, and the pool touches it no more.
    SALTERN_DelTPThread(this);
    delete this;
    return 1;
  }

  // The session lets go of the runner, which is deleted here or by its Run under way. With `wait`,
  // once that Run has returned, unless this is its thread; without, a Run under way is not waited
  // for (the removal may still wait for one that has not taken the session yet or is done with it:
  // neither waits for anything).
  void Release(bool wait) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      session_ = nullptr;
      if (inRun_ && (!wait || runThread_ == std::this_thread::get_id())) return;
      claimed_ = true;
    }
    SALTERN_DelTPThread(this);
    delete this;
  }

 private:
  std::mutex lock_;
  CMediaSession* session_;
  bool inRun_ = false;  // between taking the session and being done with it
  std::thread::id runThread_;
  bool claimed_ = false;  // the releaser takes it off the pool and deletes it
};

// ---- CMediaSession ----

CMediaSession::CMediaSession() = default;

CMediaSession::~CMediaSession() {
  // A session deleted without its stop must not stay in the pool or keep its connections.
  if (runner_ != nullptr) std::exchange(runner_, nullptr)->Release(false);
  UpdateConnect(nullptr, 0);
  UpdateConnect(nullptr, 1);
}

void CMediaSession::Delete(CMediaSession* session) {
  if (session == nullptr) return;
  if (Presence* p = Outermost(session)) {
    p->deletePending = true;
  } else {
    DeleteOutside(session);
  }
}

int CMediaSession::DelRef() {
  const int left = --refCount_;
  refCount_.notify_all();  // a stop waits on the count
  return left;
}

int CMediaSession::OwnReferences() const {
  int refs = 0;
  for (const Presence* p = innermost_; p != nullptr; p = p->outer) {
    if (p->session == this) refs += p->refs;
  }
  return refs;
}

LogWriter* CMediaSession::Log() const { return log_ != nullptr ? log_ : GetLogWriter(); }

namespace {
constinit std::atomic<CMediaSessionHost* (*)()> g_libraryHost{nullptr};
}  // namespace

CMediaSessionHost* LibraryMediaSessionHost() {
  CMediaSessionHost* (*host)() = g_libraryHost.load(std::memory_order_acquire);
  return host != nullptr ? host() : nullptr;
}

void SetLibraryMediaSessionHost(CMediaSessionHost* (*host)()) { g_libraryHost.store(host, std::memory_order_release); }

CMediaSessionHost* CMediaSession::Host() const {
  return host_ != nullptr ? host_ : LibraryMediaSessionHost();
}

int CMediaSession::StartIO() {
  Scope scope(this);
  CAutoLock lock(&startLock_);
  if (started_.load() != 0 || stopping_) return 1;
  slots_[0].Clear();
  slots_[1].Clear();
  awaitingEnd_ = false;
  stopped_ = false;
  started_ = 1;
  if (mode_.load() == kModeDeviceServer) {
    auto* connection = new CMediaConnect(log_);
    connection->SetServerAddr(host_name_.c_str(), port_);
    // Known before the pool can run a connect step: the request goes out as the connect completes.
    connection->SetRequestKind(OutgoingRequest());
    UpdateConnect(connection, 0);
    Host()->AddMediaConnect(connection);
  }
  runner_ = new PoolRunner(this);
  const int rc = SALTERN_AddTPThread(Host()->GetPoolHandle(), runner_);
  if (rc != 0) {
    Log()->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StartIO SALTERN_AddTPThread Ret:%d", LogAddress(this), rc);
    delete std::exchange(runner_, nullptr);
  }
  return 0;
}

int CMediaSession::StopIO() {
  // A callback, or a thread inside another session, waits for no other thread: a Run under way, or a
  // thread holding a reference (a loss that Run reports holds one), may be in a callback waiting for
  // this one. The delete waits instead, or leaves the session to that Run.
  const bool waitForOthers = !AppCallbackScope::Active() && !InsideOther(this);
  Scope scope(this);
  LogWriter* log = Log();
  const std::uintptr_t self = LogAddress(this);
  PoolRunner* runner;
  {
    CAutoLock lock(&startLock_);
    if (started_.load() == 0 || stopping_) return 1;
    stopping_ = true;
    stopped_ = true;
    // Callers waiting for a callback lock give up from now on: the callback may be the one stopping
    // us, and Run, which the removal below waits for, may be one of them.
    ++stops_;
    statusLock_.Wake();
    dataLock_.Wake();
    if (memberLock_ != nullptr) memberLock_->Wake();
    log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StopIO Begin", self);
    runner = std::exchange(runner_, nullptr);
  }
  // Outside the start lock: a Run in progress may itself be stopping or attaching.
  if (runner != nullptr) runner->Release(waitForOthers);
  log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StopIO SALTERN_DelTPThread", self);
  {
    CAutoLock lock(&startLock_);
    started_ = 0;
    OnStopSess();
    log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StopIO OnStopSess", self);
    if (mode_.load() == kModeDeviceServer) {
      if (CMediaConnect* connection = GetConnect()) {
        if (connection->IsConnected()) connection->ProcClose();
        connection->StopConnect();
        connection->DelRef();
      }
      log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StopIO IsDeviceServer ProcClose", self);
    }
    UpdateConnect(nullptr, 0);
    log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StopIO UpdateConnect1", self);
    UpdateConnect(nullptr, 1);
    log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StopIO UpdateConnect2", self);
    stopping_ = false;
    ++stops_;
  }
  // Outside the start lock too: an attach holding a reference may be waiting for it.
  const std::uint32_t begin = compat::GetTickCount();
  log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StopIO RefCount(%d)", self, refCount_.load());
  const int own = OwnReferences();
  if (waitForOthers) {
    for (int count = refCount_.load(); count > own; count = refCount_.load()) refCount_.wait(count);
  }
  log->WriteLog(1, "CMediaSession[" LOG_ADDR "]::StopIO End, Time(%d)", self,
                static_cast<int>(compat::GetTickCount() - begin));
  return 0;
}

void CMediaSession::UpdateConnect(CMediaConnect* connection, int slot) {
  if (slot < 0 || slot > 1) return;
  CMediaConnect* old;
  {
    CAutoLock lock(&connLock_);
    old = connections_[slot];
    if (old == connection) return;
    connections_[slot] = connection;
    if (connection != nullptr) connection->AddRef();
  }
  if (old != nullptr) {
    old->SetOwner(nullptr);
    old->DelRef();
  }
  if (connection != nullptr) connection->SetOwner(this);
}

CMediaConnect* CMediaSession::GetConnect() {
  CAutoLock lock(&connLock_);
  CMediaConnect* connection = connections_[0];
  if (connection != nullptr) connection->AddRef();
  return connection;
}

int CMediaSession::AttachConnect(CMediaConnect* connection, int slot, int needBoth) {
  if (connection == nullptr || slot < 0 || slot > 1) return 0;
  Scope scope(this);
  bool notify;
  unsigned stops;
  std::uint64_t endPlace = 0;
  std::uint64_t place = 0;
  {
    CAutoLock lock(&startLock_);
    if (started_.load() == 0 || stopping_) return 0;
    UpdateConnect(connection, slot);
    slots_[slot].Clear();
    slots_[slot].attached = 1;
    // A pair's start is said once per slot-0 attachment: a slot-1 connection that comes again
    // (or one left attached from an attachment before) starts nothing of its own.
    notify = needBoth == 0 || (slots_[0].attached.load() != 0 && slots_[1].attached.load() != 0 &&
                               slots_[0].announced.load() == 0);
    stops = stops_.load();
    // The attachment before was replaced before its end came (its connection's handler may be
    // the one waiting to report its start): it is lost, and said so ahead of this start.
    if (notify && awaitingEnd_) {
      OnDisConnectSess();
      endPlace = statusLock_.Reserve();
    }
    OnStartSess();
    // Behind the end of the attachment before, which may still wait to be reported.
    if (notify) {
      place = statusLock_.Reserve();
      slots_[0].announced = 1;
      awaitingEnd_ = true;
    }
  }
  // After the start lock: a status callback that stops the session takes that lock.
  if (endPlace != 0) NotifyStatusSince(ZORV_MEDIA_LOST, 0, stops, endPlace);
  if (notify) NotifyStatusSince(ZORV_MEDIA_STARTED, 0, stops, place);
  return 1;
}

bool CMediaSession::HoldsConnection(const CMediaConnect* connection) {
  CAutoLock lock(&connLock_);
  return connection != nullptr && (connections_[0] == connection || connections_[1] == connection);
}

void CMediaSession::NotifyStatus(int status, int parameter) { NotifyStatusSince(status, parameter, stops_.load()); }

void CMediaSession::NotifyStatusSince(int status, int parameter, unsigned stops, std::uint64_t place) {
  Scope scope(this);
  if (!statusLock_.Enter(stops_, stops, true, place)) return;
  if (!stopped_.load()) status_.Notify(status, parameter);
  statusLock_.Leave();
}

void CMediaSession::NotifyData(const BYTE* data, int length, int kind, DWORD timeLow, DWORD timeHigh) {
  Scope scope(this);
  if (!dataLock_.Enter(stops_, stops_.load(), true)) return;
  if (!stopped_.load()) data_.Notify(data, length, kind, timeLow, timeHigh);
  dataLock_.Leave();
}

// An application thread may free the user value it replaced once the registration returns. A
// callback must not wait for another: the running one may be waiting for it (a close of the session,
// or a registration of its own).
int CMediaSession::SetMsgCallBack(void* user, MediaMsgCB fn) {
  status_.Set(user, fn);
  if (!AppCallbackScope::Active()) statusLock_.WaitForCaller();
  return 0;
}

int CMediaSession::SetDataCallBack(void* user, MediaDataCB fn) {
  data_.Set(user, fn);
  if (!AppCallbackScope::Active()) dataLock_.WaitForCaller();
  return 0;
}

void CMediaSession::NotifyFinished() { EndAttachment(ZORV_MEDIA_FINISHED, 0); }

void CMediaSession::NotifyNoticeDone(int parameter) { EndAttachment(ZORV_MEDIA_NOTICE, parameter); }

// The application may take its time over the report: a connection that attaches meanwhile starts an
// attachment of its own, which this end must not touch, and whose start is reported after it. The
// connection that brought the end found us before taking the start lock: one that attached in
// between has replaced it, and ended its attachment then.
void CMediaSession::EndAttachment(int status, int parameter) {
  Scope scope(this);
  const CMediaConnect* asking = CallingConnection();
  unsigned stops;
  std::uint64_t place;
  {
    CAutoLock lock(&startLock_);
    SlotState& slot = slots_[0];
    if (asking != nullptr && !HoldsConnection(asking)) return;
    if (slot.finished.load() != 0) return;  // a loss or an end before ended it
    slot.finished = 1;
    awaitingEnd_ = false;
    stops = stops_.load();
    place = statusLock_.Reserve();
  }
  NotifyStatusSince(status, parameter, stops, place);
}

const CMediaConnect* CMediaSession::CallingConnection() const {
  for (const Presence* p = innermost_; p != nullptr; p = p->outer) {
    if (p->session == this && p->via != nullptr) return p->via;
  }
  return nullptr;
}

void CMediaSession::OnSendComplete() {
  Scope scope(this);
  Tick();
  OnSendDone();
}

// As EndAttachment; a connection that another one replaced (or a stop dropped) before its close
// came has no attachment left to end: the replacement ended it.
void CMediaSession::OnConnectionClosed(const CMediaConnect* connection) {
  Scope scope(this);
  unsigned stops;
  std::uint64_t place;
  {
    CAutoLock lock(&startLock_);
    if (!HoldsConnection(connection)) return;
    SlotState& slot = slots_[0];
    const bool lost = slot.finished.load() == 0 && slot.lostReported.exchange(1) == 0;
    slot.attached = 0;
    slot.finished = 1;
    stops = stops_.load();
    if (!lost) return;
    // Under the start lock, like OnStartSess: the end's own work is done before the next start's.
    OnDisConnectSess();
    place = statusLock_.Reserve();
    awaitingEnd_ = false;
  }
  NotifyStatusSince(ZORV_MEDIA_LOST, 0, stops, place);
}

int CMediaSession::GetPendingSends() {
  CMediaConnect* connection = GetConnect();
  if (connection == nullptr) return 0;
  const int count = connection->GetSendIOCount();
  connection->DelRef();
  return count;
}

void CMediaSession::HeartbeatTick(int flag) {
  if (CMediaConnect* connection = GetConnect()) {
    connection->SendHeartbeat(flag);
    connection->DelRef();
  }
}

void CMediaSession::Tick() {
  if (tickBusy_.exchange(true)) return;
  OnTick();
  tickBusy_ = false;
}

DWORD CMediaSession::Run() {
  Scope scope(this);
  if (mode_.load() == kModeDeviceServer) {
    if (CMediaConnect* connection = GetConnect()) {
      if (connection->IsConnected()) {
        Tick();
      } else {
        connection->CheckConnect();
      }
      connection->DelRef();
    }
  } else if (slots_[0].attached.load() != 0) {
    Tick();
  }
  return 1;
}

void CMediaSession::SetDeviceId(const char* deviceId) { deviceId_ = Cut(deviceId, kDeviceIdChars); }

void CMediaSession::SetGuid(const char* guid) { guid_ = Cut(guid, kGuidChars); }

void CMediaSession::SetServerAddr(const char* host, int port, const char* name1, const char* name2) {
  host_name_ = Cut(host, kHostChars);
  port_ = port;
  if (name1 != nullptr) name1_ = Cut(name1, kNameChars);
  if (name2 != nullptr) name2_ = Cut(name2, kNameChars);
}

void CMediaSession::SetMediaKind(int kind, const char* text) {
  mediaKind_ = kind;
  if (kind == 2) kindText_ = Cut(text, kKindTextChars);
}
