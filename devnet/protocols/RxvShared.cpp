/*
 * Turns the fields of a received Rxv frame into login and network records, and formats the answer
 * about a file to upload. RXV_FillLoginInfo clears the record it is given, while
 * RXV_GetNetworkInfo overwrites parts of one and clears nothing, so on the same record the first
 * has to run before the second. Fixed-size texts are cut at their first zero byte or at their end.
 */
#include "protocols/RxvShared.h"

#include <algorithm>
#include <cstring>

#include "base/LogWriter.h"

namespace {

// A text of a fixed field, up to its terminator or its end.
std::string_view Bounded(const char* text, std::size_t size) {
  return std::string_view(text, static_cast<std::size_t>(std::find(text, text + size, '\0') - text));
}

}  // namespace

std::string_view RxvLoginId(std::string_view id) {
  // With no zero byte find answers npos and the size wins; the cap leaves room for the terminator
  // that RXV_FillLoginInfo's memset supplies.
  return id.substr(0, std::min({id.find('\0'), id.size(), sizeof(DevLoginInfo::deviceId) - 1}));
}

void RXV_FillLoginInfo(const RxvFrame& frame, DevLoginInfo* info) {
  if (info == nullptr) return;
  std::memset(info, 0, sizeof *info);
  const std::string_view id = RxvLoginId(frame.deviceId);
  std::memcpy(info->deviceId, id.data(), id.size());
  info->infoFlag = 1;
  info->flag1 = 1;
  info->flag2 = 1;
  info->deviceClass = 4;
  info->protocolType = static_cast<BYTE>(ZORV_PROTOCOL_TYPE_RXV);
  info->channels = 0x21;
  NetCopyFieldUtf8(frame.text, frame.fields, 30, info->plate, sizeof info->plate);
  info->plateColour &= static_cast<BYTE>(~1u);
}

std::string RXV_FormatDownFileInfo(int result, const DownFileInfoRecord& r) {
  const std::string_view name = Bounded(r.text4, sizeof r.text4);
  std::string text = std::to_string(result) + ',' + std::to_string(r.value0) + ',' + std::to_string(r.value260) + ',';
  text.append(Bounded(r.text264, sizeof r.text264)).append(",");
  text.append(Bounded(r.text520, sizeof r.text520)).append(",");
  text += std::to_string(r.value584) + ',';
  text.append(Bounded(r.text588, sizeof r.text588)).append(",");
  text += std::to_string(name.size()) + ',';
  text.append(name).append(",");
  return text;
}

void RXV_GetNetworkInfo(const char* text, const NetFieldList& fields, int a, int b, signed char* netType, char* name,
                        int nameSize, DevLoginInfo* login, bool qvtOrder, LogWriter* log) {
  const int c = static_cast<int>(fields.size());
  auto number = [&](int k) { return NetGetFieldInt(text, fields, b + k); };
  if (netType != nullptr) *netType = static_cast<signed char>(number(1));
  if (name != nullptr) NetCopyFieldUtf8(text, fields, b + 2, name, nameSize);
  if (login == nullptr) return;
  // Field b + k exists when c >= a + k, because a is b + 1: with b = 4 and a = 5, nine fields are
  // needed to reach field 8.
  if (c >= a + 4) {
    const int channels = qvtOrder ? number(4) : number(3);
    const int model = qvtOrder ? number(3) : number(4);
    // Five bits of channel count below three of model: 8 channels of model 1 give 0x28.
    login->channels = static_cast<BYTE>((channels & 0x1F) | (model & 0x07) << 5);
  }
  if (c >= a + 6) {
    login->factoryCode = static_cast<BYTE>(qvtOrder ? number(6) : number(5));
    login->secondCode = static_cast<BYTE>(qvtOrder ? number(5) : number(6));
  }
  if (c >= a + 7) NetCopyFieldUtf8(text, fields, b + 7, login->plate, sizeof login->plate);
  if (c >= a + 9) {
    const std::string description = NetGetField(text, fields, b + 8) + '|' + NetGetField(text, fields, b + 9);
    NetCopyDeviceText(description, login->description, sizeof login->description);
  }
  if (c >= a + 10) NetCopyFieldUtf8(text, fields, b + 10, login->terminal, sizeof login->terminal);
  if (c >= a + 11 && !NetGetField(text, fields, b + 11).empty()) {
    // Bit 0 marks the zone as valid and the upper seven bits hold it signed: 8 gives 0x11, -5
    // gives 0xF7, and the signed shift below brings both back. An empty field leaves the byte as
    // it was.
    login->timeZone = static_cast<BYTE>(1u | static_cast<unsigned>(number(11)) << 1);
    const int zone = static_cast<signed char>(login->timeZone) >> 1;
    (log != nullptr ? log : GetLogWriter())
        ->WriteLog(1, "CSignParseRxv[%s]::GetNetworkInfo ZoneValid:%d, Zone:%d", login->deviceId,
                   (login->timeZone & 1) != 0 ? -1 : 0, zone);
  }
}
