// The LAN search for recorders and its two companions: CSearchDevice broadcasts the Rxv search
// command 720 and reports every device that answers once; it also broadcasts 721, the change of a
// device's network settings. CDirectConnect sends the probe 725 to one address and reports whether
// a device answered.
//
// Each search run and each probe has a socket and a wake descriptor of its own, which its thread
// shares with the stop; its thread waits on both, so a stop wakes it at once, joins it, and only then
// do they close (a socket closed under a waiting thread does not wake it here, and its number could
// be reused by the time it reads). A stop from inside a callback does not join: the thread may be in
// a callback waiting for that one. It ends by itself, and the descriptors close as it goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/ThreadBase.h"
#include "service/CallbackSlot.h"
#include "service/SockUtil.h"
#include "zorvnet/ZorvNet.h"

inline constexpr int kSearchCommand = 720;
inline constexpr int kChangeNetCommand = 721;
inline constexpr int kProbeCommand = 725;
inline constexpr int kSearchDatagram = 1400;
inline constexpr std::uint16_t kProbePort = 6688;
inline constexpr int kSearchReplyWaitMs = 5000;

// Where the search and the change are broadcast: 255.255.255.255 and every up, non-loopback local IPv4
// address with its last octet 255, in network byte order. OSTREL_SEARCH_TARGETS (dotted addresses,
// comma-separated) replaces the list when every address in it is a loopback one, so tests and the
// programs they start never broadcast off the machine; otherwise it is ignored with a trace line.
std::vector<std::uint32_t> SearchTargets();

class CSearchDevice {
 public:
  static CSearchDevice* GetInstance();

  CSearchDevice() = default;
  virtual ~CSearchDevice();
  CSearchDevice(const CSearchDevice&) = delete;
  CSearchDevice& operator=(const CSearchDevice&) = delete;

  void SetSearchCallBack(void* user, SearchDeviceCB fn) { callback_.Set(user, fn); }
  // Inside a callback the run it replaces may still be ending: the new run's thread waits for it
  // before it reports, so every end mark still comes before the next run's records. Refused inside a
  // callback while another thread starts or stops.
  int StartSearch(std::uint16_t port);
  // 1 when no thread exists; else 0 once it has ended (its end mark delivered), and with it every
  // run that a stop inside a callback left to end. Inside a callback 0 at once, the thread told to
  // end (or left to the stop under way). 2, with nothing stopped, from the search's own callback.
  int StopSearch();
  // 0 when a device confirmed the change; 1 otherwise.
  int ChangeNetParam(std::uint16_t port, const char* text1, const char* text2, const char* text3, const char* text4,
                     const DevNetParam* param);

  // Sends the frame to every search target on the port, 500 ms wait for each.
  static void Broadcast(SOCKET s, std::uint16_t port, const BYTE* frame, int length);
  // A 'V' 100 answer naming 720 with at least 44 fields, read into the (zeroed) record; the sender
  // is not filled in here.
  static bool ParseSearchReply(const BYTE* data, int length, DevSearchRecord* record);
  // A 'V' 100 answer whose field 24 is a non-zero number.
  static bool IsChangeConfirmed(const BYTE* data, int length);

 private:
  struct Run;
  struct Job;
  static DWORD RecvThread(void* job);
  void Receive(const Run& run);
  int StopLocked(bool inCallback);

  CallbackSlot<SearchDeviceCB> callback_;
  std::mutex controlLock_;     // one start or stop at a time
  std::shared_ptr<Run> run_;   // the last run's, under controlLock_
  CThreadBase thread_;         // under controlLock_
  std::mutex endLock_;
  std::condition_variable runEnded_;
  std::uint64_t runsStarted_ = 0;  // under endLock_; runs end in the order they started
  std::uint64_t runsEnded_ = 0;
};

class CDirectConnect {
 public:
  CDirectConnect();
  virtual ~CDirectConnect();
  CDirectConnect(const CDirectConnect&) = delete;
  CDirectConnect& operator=(const CDirectConnect&) = delete;

  int Start(const char* address, int timeoutMs, void* user, DirectConnectCB fn);
  // Inside a callback the probe's thread is told to end and goes by itself, without its report
  // unless that is under way.
  void Stop();

  // A 'V' 100 answer naming 725.
  static bool IsProbeAnswer(const BYTE* data, int length);
  // The device port the probe goes to; 0 restores 6688. For tests.
  static void SetProbePort(std::uint16_t port) { probePort_.store(port, std::memory_order_relaxed); }
  // Whether this is the probe's own thread (its callback), which cannot close it.
  static bool IsCurrentWorker(const void* probe);
  // Stops and deletes every probe not yet closed, and waits for the threads of those closed inside a
  // callback: the library's unload, so no probe thread outlives it.
  static void CloseAll();

 private:
  struct Run;
  static DWORD ProbeThread(void* run);
  static void Probe(Run& run);

  std::shared_ptr<Run> run_;
  CThreadBase thread_;

  static inline std::atomic<std::uint16_t> probePort_{0};
};
