// The base of every media session: one media activity with one device, carried by up to two media
// connections, run again and again on the session thread pool, reporting to the application through
// a status callback and a data callback.
//
// Device-client mode: the device opens the media connection and the registry attaches it
// (AttachConnect). Device-server mode: the session connects out to the device itself.
//
// Lifetime. Whoever calls into a session from a connection holds a reference (Ref). StopIO detaches
// the connections, so that no new call starts, takes the session off the pool, and waits for a Run
// under way and for the references of other threads (not for the caller's own); from inside a
// callback or another session it waits for neither (their holder may be waiting for this thread, and
// a loss that Run reports holds a reference): nothing is called back after a stop began. A Run that a
// stop did not wait for stays inside the session until it ends. A session is deleted only through
// Delete, after its stop: on a thread that is inside a session (a callback, Run, a connection's call)
// once that thread has left every one, and always once every other thread has left it and given
// back its references; a delete that meets a Run under way leaves the session to that Run, which
// deletes it as it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "saltern/Saltern.h"
#include "service/CallbackSlot.h"
#include "tarnel/Tarnel.h"
#include "zorvnet/ZorvNet.h"

class CMediaConnect;
class LogWriter;

// What a session needs of the library's service object: the pool that runs it and the media server
// that reaps its out-going connection.
class CMediaSessionHost {
 public:
  virtual ~CMediaSessionHost() = default;
  virtual SalternHandle GetPoolHandle() = 0;
  // Hands over an out-going connection, which is deleted once it is closed and unreferenced.
  virtual void AddMediaConnect(CMediaConnect* connection) = 0;
};
// The host of sessions given none: the library's service object, made on first use. The service enters
// how to reach it as the library is loaded; the media layer names no file of the service. Null before.
CMediaSessionHost* LibraryMediaSessionHost();
void SetLibraryMediaSessionHost(CMediaSessionHost* (*host)());

// A lock around one of the session's callbacks, held while the callback runs. It is re-entrant, and
// a call waiting for it gives up when the session is stopped meanwhile: a stop from inside the
// callback waits for the other callers' references, which they then give back. Registrations do not
// take it: the application may register from inside any callback while others run.
class CSessionCallbackLock {
 public:
  // A place in line, taken where the order of two reports is decided: callers that enter with
  // places enter in the order they took them.
  std::uint64_t Reserve();
  // False when `stops` moved past `seen` or is odd (a stop under way), also found on coming in or
  // at the turn; only with giveUp. `place`: one from Reserve, or 0 for none; used up either way.
  bool Enter(const std::atomic<unsigned>& stops, unsigned seen, bool giveUp, std::uint64_t place = 0);
  void Leave();
  // Wakes the waiters to look at the stop count again.
  void Wake();
  // Returns once the caller inside now, if any, has left; callers that enter later are not waited for.
  void WaitForCaller();

 private:
  void PassLocked(std::uint64_t place);

  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int depth_ = 0;
  std::uint64_t nextPlace_ = 1;
  std::uint64_t turn_ = 1;            // the place that enters next
  std::set<std::uint64_t> passed_;    // places used up before their turn came
  std::uint64_t left_ = 0;            // callers that have left
};

// A device's video frame may begin with an H.264 access-unit delimiter (00 00 00 01 09 and one
// byte), which the player and the application get without. A frame too short to hold all of it is
// left whole.
void SkipAccessUnitDelimiter(const BYTE*& data, int& length);

class CMediaSession : public CSalternThreadBase {
 public:
  enum Mode : int { kModeDeviceServer = 1, kModeDeviceClient = 2 };
  static constexpr std::size_t kDeviceIdChars = 39;
  static constexpr std::size_t kGuidChars = 31;
  static constexpr std::size_t kHostChars = 63;
  static constexpr std::size_t kNameChars = 127;
  static constexpr std::size_t kKindTextChars = 79;

 private:
  // One Ref or Scope of the calling thread, linked from the thread's innermost one. The links live
  // in those objects, on the thread's stack: nothing of the thread's own is left to destroy at its
  // exit, which would keep the library loaded while the thread lives.
  struct Presence {
    CMediaSession* session = nullptr;
    int refs = 0;
    bool deletePending = false;  // set on the thread's outermost entry of the session
    Presence* outer = nullptr;
    const CMediaConnect* via = nullptr;  // the connection the thread calls in for, or null
  };

 public:
  // A reference to a session held by the calling thread: counted in the session (StopIO waits for
  // it) and known to the thread (a stop or delete from inside it does not wait for itself).
  class Ref {
   public:
    // Adopts a reference that was added already (CMediaConnect::GetOwner). Null holds nothing.
    // `via`: the connection on whose behalf the thread calls in; an end it brings ends only that
    // connection's attachment.
    explicit Ref(CMediaSession* session, const CMediaConnect* via = nullptr);
    ~Ref();
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    CMediaSession* operator->() const { return session_; }
    CMediaSession* Get() const { return session_; }
    explicit operator bool() const { return session_ != nullptr; }

   private:
    CMediaSession* session_;
    Presence presence_;
  };

  // A thread inside the session without a reference (a stop does not wait for it): a Delete waits
  // until it has left, and a Delete on that thread waits until its outermost scope ends.
  class Scope {
   public:
    explicit Scope(CMediaSession* session);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CMediaSession* session_;
    Presence presence_;
  };

  CMediaSession();

  // Deletes the session; on a thread that is inside it, once that thread has left it. The caller
  // has stopped it.
  static void Delete(CMediaSession* session);

  // 0 started; 1 started already.
  int StartIO();
  // 0 stopped; 1 not started.
  int StopIO();
  // Binds a device-opened connection to slot 0 or 1. 1 bound; 0 not started (the connection stays
  // its caller's). With needBoth, status 0 only once both slots are attached, once per slot-0
  // attachment. An attachment whose end was not reported before this start is lost: its -2 comes
  // first.
  int AttachConnect(CMediaConnect* connection, int slot, int needBoth);
  // Replaces a slot's connection: the old one loses its owner (and closes) and its reference.
  void UpdateConnect(CMediaConnect* connection, int slot);
  // Slot 0's connection with one reference added (the caller drops it), or null.
  CMediaConnect* GetConnect();

  void NotifyStatus(int status, int parameter);
  void NotifyData(const BYTE* data, int length, int kind, DWORD timeLow, DWORD timeHigh);
  // Outside the application's callbacks, they return once no call uses the earlier pair any more.
  int SetMsgCallBack(void* user, MediaMsgCB fn);
  int SetDataCallBack(void* user, MediaDataCB fn);

  // The attachment is finished, then status -3: a closing connection reports nothing more. Called
  // on behalf of a connection (a Ref with its `via`), it ends only that connection's attachment:
  // nothing once another connection replaced it. An attachment that has ended ends no second time.
  void NotifyFinished();
  // As NotifyFinished, with status -1 and the parameter.
  void NotifyNoticeDone(int parameter);
  // A send of the slot-0 connection completed.
  void OnSendComplete();
  // `connection` was lost: when a slot still holds it, the attachment ends, then status -2 once per
  // attachment, unless finished. A connection that was replaced meanwhile ends nothing: its
  // attachment ended as it was replaced.
  void OnConnectionClosed(const CMediaConnect* connection);
  // Sends still queued on the slot-0 connection; 0 without one.
  int GetPendingSends();
  void HeartbeatTick(int flag);

  // Set before the start.
  void SetMode(int mode) { mode_ = static_cast<std::uint8_t>(mode); }
  int GetMode() const { return mode_.load(); }
  void SetDeviceId(const char* deviceId);
  std::string GetDeviceId() const { return deviceId_; }
  void SetGuid(const char* guid);
  std::string GetGuid() const { return guid_; }
  void SetChannel(int channel) { channel_ = channel; }
  int GetChannel() const { return channel_.load(); }
  // A null name leaves its field as it is.
  void SetServerAddr(const char* host, int port, const char* name1, const char* name2);
  std::string GetServerHost() const { return host_name_; }
  int GetServerPort() const { return port_; }
  // The text is kept only for kind 2.
  void SetMediaKind(int kind, const char* text);
  int GetMediaKind() const { return mediaKind_; }
  std::string GetMediaKindText() const { return kindText_; }

  bool IsStarted() const { return started_.load() != 0; }
  bool IsAttached(int slot) const { return slot >= 0 && slot < 2 && slots_[slot].attached.load() != 0; }
  bool IsFinished() const { return slots_[0].finished.load() != 0; }
  int GetRefCount() const { return refCount_.load(); }
  int AddRef() { return ++refCount_; }
  int DelRef();

  // Null: the library's service object. Lines go to `log`, or to the module's writer.
  void SetHost(CMediaSessionHost* host) { host_ = host; }
  void SetLogWriter(LogWriter* log) { log_ = log; }

  DWORD Run() override;

 protected:
  ~CMediaSession() override;

  virtual void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) = 0;
  // Each time a connection attaches, before the started notice.
  virtual void OnStartSess() {}
  // Right after a send completion's OnTick.
  virtual void OnSendDone() {}
  // The periodic work of a running session; never on two threads at once.
  virtual void OnTick() {}
  // When a loss ends the attachment, before the connection-lost notice.
  virtual void OnDisConnectSess() {}
  virtual void OnStopSess() {}
  // Device-server mode: what the out-going connection asks the device for once it has connected
  // (CMediaConnect::RequestKind); none unless the kind says.
  virtual int OutgoingRequest() const { return 0; }

  LogWriter* Log() const;
  CMediaSessionHost* Host() const;

  // A member's own data callback, called under its own lock; a stop wakes a call waiting for it like
  // the base's. The member registers it with AddCallbackLock in its constructor.
  template <typename CB>
  struct MemberCallback {
    CSessionCallbackLock lock;
    CallbackSlot<CB> slot;
  };
  void AddCallbackLock(CSessionCallbackLock* lock) { memberLock_ = lock; }
  // As the base's registrations.
  template <typename CB>
  void SetMemberCallback(MemberCallback<CB>& cb, void* user, CB fn) {
    cb.slot.Set(user, fn);
    if (!AppCallbackScope::Active()) cb.lock.WaitForCaller();
  }
  // Calls nothing when the session is stopped while the call waits for the lock. The application is
  // inside a callback of ours meanwhile, like in the base's: what a pool thread cannot do is refused.
  template <typename CB, typename... Args>
  void CallMemberCallback(MemberCallback<CB>& cb, Args... args) {
    if (!cb.lock.Enter(stops_, stops_.load(), true)) return;
    if (!stopped_.load()) cb.slot.Notify(args...);
    cb.lock.Leave();
  }

 private:
  friend class CMediaConnect;  // calls OnMediaData under a Ref
  struct SlotState {
    std::atomic<int> attached{0};
    std::atomic<int> lostReported{0};
    std::atomic<int> finished{0};
    std::atomic<int> announced{0};  // slot 0, under startLock_: its attachment's start was put in line
    void Clear() {
      attached = 0;
      lostReported = 0;
      finished = 0;
      announced = 0;
    }
  };

  static void Enter(Presence& presence, CMediaSession* session, int refs, const CMediaConnect* via);
  static void Leave(Presence& presence);
  static thread_local Presence* innermost_;
  // The calling thread's outermost Ref or Scope of the session, or null.
  static Presence* Outermost(const CMediaSession* session);
  // Waits until no other thread holds or is inside the session (none takes a way in after its stop),
  // then deletes it; during a runner's Run, leaves that to the Run.
  static void DeleteWhenAlone(CMediaSession* session);
  // At once on a thread inside no session; otherwise once the thread has left the last one.
  static void DeleteOutside(CMediaSession* session);
  // Whether the calling thread is inside a session other than this one.
  static bool InsideOther(const CMediaSession* session);
  static thread_local CMediaSession* leftToDelete_;
  CMediaSession* nextToDelete_ = nullptr;
  // `place`: the report's place in line among the starts and ends of attachments (0: none).
  void NotifyStatusSince(int status, int parameter, unsigned stops, std::uint64_t place = 0);
  // Marks the attachment finished, then reports: one that attaches during the report is not.
  void EndAttachment(int status, int parameter);
  // The connection on whose behalf this thread is inside the session, or null.
  const CMediaConnect* CallingConnection() const;
  // Whether the connection is in one of the slots.
  bool HoldsConnection(const CMediaConnect* connection);
  void Tick();
  // References this thread holds.
  int OwnReferences() const;

  std::atomic<int> refCount_{0};
  std::atomic<int> inside_{0};  // threads inside the session: in Run, a callback, a connection's call
  std::atomic<std::uint8_t> mode_{kModeDeviceClient};
  std::string deviceId_;
  std::string guid_;
  std::atomic<int> channel_{0};
  std::string host_name_;
  int port_ = 0;
  std::string name1_, name2_;
  int mediaKind_ = 0;
  std::string kindText_;

  CMutexLock startLock_;
  std::atomic<int> started_{0};
  bool stopping_ = false;  // under startLock_: a stop is between its two locked steps
  // Under startLock_: a start was put in line and the end of its attachment not yet. The next
  // start puts that end (-2) in line before its own: every 0 has one end before the next 0.
  bool awaitingEnd_ = false;
  // Counts each stop's beginning and end (odd while one runs): callers waiting for a callback lock
  // give up when it moves or is odd.
  std::atomic<unsigned> stops_{0};
  // From a stop's beginning to the next start: nothing more is called back, also on threads that a
  // stop from inside another session did not wait for.
  std::atomic<bool> stopped_{false};
  SlotState slots_[2];

  // Each pair is taken for a call inside the lock's turn, and replaced without it.
  CSessionCallbackLock statusLock_;
  CallbackSlot<MediaMsgCB> status_;
  CSessionCallbackLock dataLock_;
  CallbackSlot<MediaDataCB> data_;

  CSessionCallbackLock* memberLock_ = nullptr;

  CMutexLock connLock_;
  CMediaConnect* connections_[2] = {nullptr, nullptr};

  std::atomic<bool> tickBusy_{false};
  // The pool runs a runner of the session's, which a stop that may not wait for its Run lets go of:
  // the runner then outlives the session until the pool is done with it.
  class PoolRunner;
  PoolRunner* runner_ = nullptr;  // under startLock_, while started
  // kInRun: a runner is in Run; a Run of a runner let go of may still be ending as the next start's
  // runner begins, and they take turns. kDeleteAfterRun: a delete met a Run under way and left the
  // session to it.
  static constexpr unsigned kInRun = 1;
  static constexpr unsigned kDeleteAfterRun = 2;
  std::atomic<unsigned> runState_{0};
  CMediaSessionHost* host_ = nullptr;
  LogWriter* log_ = nullptr;
};
