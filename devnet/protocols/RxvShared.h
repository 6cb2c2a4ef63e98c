// What the Rxv parser shares with other protocols' parsers: the record of one received text frame, the
// login information and the network information a frame carries, and the answer to a device's question
// for the file to upload. The JT/T 808 parser reads the Rxv frames a terminal passes through with these.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "protocols/NetField.h"
#include "zorvnet/ZorvNet.h"

class CNetConnect;
class LogWriter;

// One received frame: the data it lies in (the fields index into it; the login looks past the
// frame's end), where it came from and where answers go.
struct RxvFrame {
  CNetConnect* connection = nullptr;  // the TCP connection or the UDP socket; null when fed by hand
  const sockaddr_in* from = nullptr;
  const char* text = nullptr;
  int dataLength = 0;
  int end = 0;  // the '#'
  NetFieldList fields;
  std::string deviceId;
  char letter = 0;
  int number = 0;
};

// The id a login record keeps of a frame's device id: to its first zero byte, at most 31 bytes.
std::string_view RxvLoginId(std::string_view id);
// The login information every Rxv login starts from: the frame's device id and plate, device class
// 4, protocol type 1, one channel of model variant 1.
void RXV_FillLoginInfo(const RxvFrame& frame, DevLoginInfo* info);
// The answer text to a device's question for the file to upload: "%d,%d,%d,%s,%s,%d,%s,%d,%s," of
// the result and the record, each text bounded by its field.
std::string RXV_FormatDownFileInfo(int result, const DownFileInfoRecord& record);
// Network information from field b + 1 on, in the plain or the "tqvt" field order; `a` = b + 1 is
// the field count each step is measured from. The zone line goes to `log`.
void RXV_GetNetworkInfo(const char* text, const NetFieldList& fields, int a, int b, signed char* netType, char* name,
                        int nameSize, DevLoginInfo* login, bool qvtOrder, LogWriter* log);
