// The request builder of qvt devices: of their commands only the dispatch message, a comma text
// keyed by serial and command like every qvt answer.
#pragma once

#include "media/RequestBase.h"

class CRequestQVT : public CRequestString {
 public:
  static constexpr int kResultIndex = 5;
  static constexpr int kDispatchTextMax = 511;
  static constexpr int kCmdDispatch = 531;

  explicit CRequestQVT(CDeviceEvents* server = nullptr, LogWriter* log = nullptr)
      : CRequestString(ZORV_PROTOCOL_TYPE_QVT, kResultIndex, server, log) {}

  int GetSetupResult(std::intptr_t* value1, int* value2) override;
  // 1 for a record whose text would pass kDispatchTextMax characters.
  int SendDispatchCommand(const ZorvDispatchRecord* record) override;
  int MakeCommand(CNetConnect& connection, BYTE* out, int capacity, int serial, int command, const char* fields,
                  int length, const SYSTEMTIME& time) override;
};
