// The TQ signalling parser: one per TCP connection that opens with a TQ head byte, and one that the
// login port's UDP socket shares among every TQ device sending there. It logs devices in (on TCP
// only), reports their positions, hands command confirmations and picture packets to the requests
// waiting for them.
//
// A TCP parser is used by one pool thread at a time. The UDP parser runs on many at once: what it
// keeps of a device (its id, for the reports that carry none) lives in a bounded map by source
// address under a lock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "protocols/NetField.h"
#include "service/SignConn.h"
#include "zorvnet/ZorvNet.h"

class CDeviceEvents;
class LogWriter;

// The parser's row of the library's table (TCP and the UDP slot).
extern const SignParserRow kTqParserRow;

// One whole packet and where it came from.
struct TqPacket {
  CNetConnect* connection = nullptr;
  const sockaddr_in* from = nullptr;
  const BYTE* data = nullptr;
  int size = 0;
  int kind = 0;
};

class CSignParseTQ : public CSignParseBase {
 public:
  // Sources the UDP parser remembers; when full, a new one displaces the lowest address.
  static constexpr std::size_t kMaxSources = 4096;
  static constexpr std::string_view kPictureKey = "39";

  // `connection` null: the UDP parser.
  CSignParseTQ(CSignConnTcp* connection, CDeviceEvents& server, LogWriter* log = nullptr);
  ~CSignParseTQ() override;

  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override;
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from) override;

  // The device id last seen from `from` on the UDP parser, or on this TCP parser; empty when none.
  std::string GetKnownDevice(const sockaddr_in* from) const;
  // The two-digit value of the last binary report (from `from` on the UDP parser); -1 when none.
  int GetLastValue(const sockaddr_in* from) const;

 private:
  struct Source {
    std::string deviceId;
    int value = -1;
  };

  // The device id of the packet, or empty.
  std::string HandlePacket(const TqPacket& packet);
  std::string ProcessStrData(const TqPacket& packet);
  std::string ProcessBinData(const TqPacket& packet);
  void DoConfirmCommand(const TqPacket& packet, const char* text, const NetFieldList& fields);
  void DoVehicleState(const TqPacket& packet, const std::string& deviceId, DevLoginInfo& login, VehicleState& state,
                      bool copyLogin);
  void DoDeviceLogin(const TqPacket& packet, const std::string& deviceId, DevLoginInfo& login, VehicleState& state);
  void OnPicture(const TqPacket& packet, const std::string& hex, CDeviceLogin* record);
  // The login record `packet` speaks for, with a reference the caller drops; a datagram from another
  // host than the device's login speaks for none.
  CDeviceLogin* FindLogin(const TqPacket& packet, const std::string& deviceId);
  // Keeps the id (empty: unchanged) and the value (-1: unchanged) for the source or the connection.
  void Remember(const sockaddr_in* from, const std::string& deviceId, int value);

  CDeviceEvents& server_;
  CNetConnect* connection_ = nullptr;  // TCP: the connection of the chunk being parsed
  std::atomic<int> lastValue_{-1};     // TCP
  mutable std::mutex sourceLock_;      // UDP
  std::map<std::uint64_t, Source> sources_;
  bool foreignLogged_ = false;  // a message naming another device than the bound one was logged
};
