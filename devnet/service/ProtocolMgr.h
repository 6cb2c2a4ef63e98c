// Which device protocols the library accepts: the mask the application sets, which the connections'
// protocol choice reads.
#pragma once

#include <atomic>
#include <cstdint>

class LogWriter;

// Every type of the protocol table: bits 1 to 10 and 16.
inline constexpr std::uint32_t kDefaultProtocolMask = 0x107FE;

class CProtocolMgr {
 public:
  // Lines go to `log`, or to the module's writer when it is null.
  explicit CProtocolMgr(LogWriter* log = nullptr) : log_(log) {}
  virtual ~CProtocolMgr() = default;
  CProtocolMgr(const CProtocolMgr&) = delete;
  CProtocolMgr& operator=(const CProtocolMgr&) = delete;

  static CProtocolMgr& GetInstance();

  // Replaces the mask as given: no bit is tested or cleared.
  void SetProtocol(int mask);
  int GetProtocol() const { return static_cast<int>(mask_.load()); }
  // Whether the mask enables `type`; false for a number that names no protocol.
  bool IsEnabled(int type) const;

 private:
  LogWriter* log_;
  std::atomic<std::uint32_t> mask_{kDefaultProtocolMask};
};
