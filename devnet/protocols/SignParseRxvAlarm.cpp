// The Rxv parser's device alarms: 'V' frames 201-350 (begin and end of a condition, events and the
// alarm-file notices) and the alarm information 502. Each becomes an alarm record for the
// application, a repeat of the device's alarm id raises nothing, and every alarm frame is answered
// so that the device stops sending it again.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "base/Trace.h"
#include "protocols/ParserKit.h"
#include "protocols/RxvState.h"
#include "protocols/SignParseRxv.h"
#include "service/DeviceEvents.h"
#include "service/DeviceLogin.h"

namespace {

// The frame fields every alarm shares; the type's own values start at kValues.
enum AlarmField : int {
  kAlarmTime = 24,
  kAlarmId = 25,
  kValues = 30,
};
// A frame with fewer fields is dropped before anything is read from it, and gets no answer either.
constexpr int kMinAlarmFields = 24;
// CopyKey writes its terminator after this many characters, so the key buffer needs 35 bytes here
// and 36 for the 502 limit below.
constexpr int kKeyMax = 34;        // the key text's characters
constexpr int kInfoKeyMax = 35;    // of 502
constexpr int kTextBytes = 256;    // a text of at most 255 characters and its terminator
constexpr int kRawTextMax = 256;   // the bytes of 233 taken into text 1
constexpr int kOverSpeedFactory = 14;
constexpr DWORD kIgnition = 1u << 1;
constexpr int kTypeParkingStop = 102;
constexpr int kTypeParkingStart = 101;

bool Has(const RxvFrame& frame, int field) { return static_cast<int>(frame.fields.size()) > field; }
int Int(const RxvFrame& frame, int field) { return NetGetFieldInt(frame.text, frame.fields, field); }

// 'w.f' as w x 100 + f (the fraction's digits as written); `absolute`: |f|.
int Hundredths(const RxvFrame& frame, int field, bool absolute) {
  std::int16_t whole = 0, fraction = 0;
  NetGetFieldDecimal(frame.text, frame.fields, field, &whole, &fraction);
  // With whole 12 and fraction -34 the result is 1166, or 1234 when `absolute` is set; the whole
  // part keeps its sign either way.
  return whole * 100 + (absolute ? std::abs(fraction) : fraction);
}

// The type of an input alarm: its highest set bit (12 for none or a value past 12 bits).
int InputAlarmType(int value, bool end) {
  int bit = 12;
  // The range test guarantees a set bit among 0 to 11, which is what ends the loop; a zero value
  // would otherwise drive the shift count negative.
  if (value > 0 && value <= 0xFFF)
    for (bit = 11; (value >> bit & 1) == 0; --bit) {
    }
  // Bits 0 to 7 give types 19 to 26 and bits 8 to 12 give 41 to 45; an end form is 50 higher. For
  // example 0x104 has bit 8 on top, so it yields 41, or 91 as an end.
  return bit <= 7 ? (end ? 69 : 19) + bit : (end ? 83 : 33) + bit;
}

void CopyKey(std::string_view text, char* out, int max) {
  // Longer text is cut without notice, and `out` must have room for `max` + 1 bytes.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(max));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void FreshKey(DevAlarmRecord* alarm) {
  char guid[33] = {};
  MakeGuidString(guid);
  CopyKey(guid, alarm->alarmKey, kKeyMax);
}

}  // namespace

// Finds the device's record, raises the alarm if its id is new, then answers with that id. Alarm
// information 502 leaves at once for its own handler, which does its own answering and needs a
// bound record.
void CSignParseRxv::DoDeviceAlarm(RxvFrame& frame, CDeviceLogin* bound) {
  if (frame.number == 502) {
    if (bound != nullptr) OnAlarmInformation(frame, bound);
    return;
  }
  if (static_cast<int>(frame.fields.size()) < kMinAlarmFields) return;
  CDeviceLogin* record = bound;
  if (record == nullptr) {
    if (IsStream()) return;  // a connection that has not logged in raises nothing
    record = parser_kit::DatagramLogin(server_, RxvLoginId(frame.deviceId), frame.from);
    if (record == nullptr) return;
  } else {
    // The one DelRef at the end serves both ways of getting the record, so the bound record takes
    // a reference here to keep the count balanced. A new early return below this point would have
    // to release it too.
    record->AddRef();
  }
  const std::string alarmId = NetGetField(frame.text, frame.fields, kAlarmId);
  const std::string_view deviceId = frame.deviceId;
  // The repeat check comes last so that it is consulted only for a frame that could raise an
  // alarm: 299 and frames without an alarm id or device id never reach it. A nonzero result means
  // the id is new.
  const bool fresh = frame.number != 299 && !alarmId.empty() && !deviceId.empty() &&
                     record->CheckAlarmRepeat(alarmId) != 0;
  if (fresh) {
    DevAlarmRecord alarm;
    // Fields that a table row leaves alone, such as parameters of a frame too short to hold them,
    // reach the application as zero.
    std::memset(&alarm, 0, sizeof alarm);
    // Device id and alarm id together, cut to 34 characters: an 11-character device id leaves 23
    // for the alarm id.
    CopyKey(std::string(deviceId) + alarmId, alarm.alarmKey, kKeyMax);
    const DevLoginInfo login = record->GetLoginInfo();
    NetParseVechileState(frame.text, frame.fields, &alarm.state, static_cast<signed char>(login.factoryCode), Log());
    alarm.dateTime = NetGetFieldPackedTime(frame.text, frame.fields, kAlarmTime);
    // Must follow the state parse, so that the state handed on carries the alarm's own time.
    alarm.state.dateTime = alarm.dateTime;
    const int netType = record->GetNetType();
    // The low four bits of the network type replace bits 12 to 15 and the rest stays as parsed:
    // type 3 puts 0x3000 there.
    alarm.state.courseMap = (alarm.state.courseMap & ~0xF000u) | static_cast<DWORD>(netType & 0xF) << 12;

    // Runs after the state and time are filled in, because the parking row reads the ignition bit
    // from the state, 231 passes the time on, and 232 may replace it.
    const AlarmRow row = ReadAlarmRow(frame, record, &alarm);
    if (row.made) {
      // Lets the application match an end to its begin: 252 goes out as type 52 with begin type 2.
      alarm.beginType = static_cast<std::int16_t>(row.base);
      server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), &alarm);
      DebugTrace("CSignParseRxv::DoDeviceAlarm [AlarmTpe:%d-Guid:%s-Param:%d-%d-%d-%d]", alarm.alarmType,
                 alarm.alarmKey, alarm.param[0], alarm.param[1], alarm.param[2], alarm.param[3]);
      // The over-speed frames may also pass their state on as an ordinary running report, after
      // the alarm itself.
      if ((frame.number == 211 || frame.number == 261) && record->CheckSameTime(alarm.state) != 0)
        server_.CBVehicleRunning(record->GetAppHandle(), record->GetDeviceId().c_str(), &alarm.state);
    }
  }
  // Reached for repeats, 299 and unknown numbers as well. The reply's parameter is the alarm id as
  // received, sent only after the callbacks have returned.
  ReplyBytes(frame, frame.from, frame.deviceId, reinterpret_cast<const BYTE*>(alarmId.data()),
             static_cast<int>(alarmId.size()));
  record->DelRef();
}

// Turns the frame number into alarm type, sub-value and parameters. Some rows raise callbacks
// themselves and leave `made` false, so the caller sends no alarm for them.
CSignParseRxv::AlarmRow CSignParseRxv::ReadAlarmRow(RxvFrame& frame, CDeviceLogin* record, DevAlarmRecord* alarm) {
  const int n = frame.number;
  AlarmRow row;
  auto begin = [&](int type) {
    row.made = true;
    row.base = type;
    alarm->alarmType = static_cast<std::int16_t>(type);
  };
  // An end form and the type of its begin.
  auto end = [&](int type, int beginType) {
    begin(type);
    row.base = beginType;
  };
  // Number 260 gives type 60 with base 10. It suits only numbers up to 300, since any from 251 up
  // counts as an end; rows whose begin and end types are not 50 apart call `begin` and `end`
  // directly.
  auto pair = [&](int beginType) {  // a begin number and its end number 50 later, type + 50
    if (n >= 251)
      end(beginType + 50, beginType);
    else
      begin(beginType);
  };
  auto sub = [&](int field) {
    if (Has(frame, field)) alarm->subValue = static_cast<std::uint16_t>(Int(frame, field));
  };
  // Sub-value and parameters from consecutive fields, read only when the frame has them all.
  auto values = [&](int first, int params) {
    // `params` does not count the sub-value: values(30, 2) needs fields 30, 31 and 32, and a frame
    // lacking the last one gets none of them.
    if (!Has(frame, first + params)) return;
    alarm->subValue = static_cast<std::uint16_t>(Int(frame, first));
    for (int i = 0; i < params; ++i) alarm->param[i] = Int(frame, first + 1 + i);
  };
  auto params = [&](int first, int count) {
    if (!Has(frame, first + count - 1)) return;
    for (int i = 0; i < count; ++i) alarm->param[i] = Int(frame, first + i);
  };

  switch (n) {
    case 201:
    case 251:
      row.made = true;
      if (Has(frame, kValues + 1)) {
        const int value = Int(frame, kValues);
        alarm->alarmType = static_cast<std::int16_t>(InputAlarmType(value, n == 251));
        // The base is worked out as a begin even for 251: value 4 there gives type 71 with base
        // 21.
        row.base = InputAlarmType(value, false);
      }
      break;
    case 202: case 252: pair(2); sub(kValues); break;
    case 203:
    case 253:
      pair(3);
      if (Has(frame, kValues + 1)) {
        // The reported value overrides the type that `pair` chose from the frame number: 0 makes
        // it 53, anything else 3. The base stays 3.
        alarm->alarmType = static_cast<std::int16_t>(Int(frame, kValues) == 0 ? 53 : 3);
        alarm->subValue = static_cast<std::uint16_t>(Int(frame, kValues + 1));
      }
      break;
    case 204: case 254: pair(4); sub(kValues); break;
    case 205: case 255: pair(5); sub(kValues); break;
    case 206: case 256: pair(6); sub(kValues); break;
    case 207: case 257: pair(7); break;
    case 208: case 258: pair(8); break;
    case 209:
    case 259:
      pair(9);
      if (Has(frame, kValues + 3)) {
        alarm->subValue = static_cast<std::uint16_t>(Int(frame, kValues));
        // The three values are kept as hundredths, so whole 25 and fraction 50 become 2550.
        for (int i = 0; i < 3; ++i) alarm->param[i] = Hundredths(frame, kValues + 1 + i, true);
      }
      break;
    case 210: case 260: pair(10); sub(kValues); break;
    case 211: case 261: pair(11); ReadOverSpeed(frame, record, alarm); break;
    case 212: case 262: pair(12); sub(kValues); break;
    case 213: case 263: pair(13); values(kValues, 2); break;
    case 214: begin(16); break;
    case 215: end(66, 16); break;
    case 216:
    case 266: {
      pair(14);
      // Taken from the vehicle state that the caller has already parsed into the alarm.
      const bool ignition = (alarm->state.status & kIgnition) != 0;
      alarm->subValue = ignition ? 0 : 1;
      if (Has(frame, kValues + 1)) {
        // The two fields are stored crosswise: the second becomes param[0] and the first param[1].
        alarm->param[0] = Int(frame, kValues + 1);
        alarm->param[1] = Int(frame, kValues);
      }
      if (n == 266) {
        // The stop and start events go out before the parking end, each under a key of its own.
        DevAlarmRecord event = *alarm;
        // In these events the two values swap places: the alarm's param[0] becomes the sub-value,
        // cut to 16 bits, and the ignition flag (0 on, 1 off) becomes param[0].
        event.subValue = static_cast<std::uint16_t>(alarm->param[0]);
        event.param[0] = alarm->subValue;
        for (int type : {kTypeParkingStop, kTypeParkingStart}) {
          // With the ignition off only type 101 is sent; with it on, 102 goes first and then 101.
          if (type == kTypeParkingStop && !ignition) continue;
          event.alarmType = static_cast<std::int16_t>(type);
          event.beginType = static_cast<std::int16_t>(type);
          FreshKey(&event);
          server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), &event);
        }
      }
      break;
    }
    case 217: case 267: pair(15); sub(kValues); break;
    case 218: case 268: pair(18); break;
    case 219: case 269: pair(49); sub(kValues); break;
    case 220: begin(155); break;
    case 270: end(156, 155); break;
    case 221: begin(157); values(kValues, 2); break;
    case 271: end(158, 157); values(kValues, 2); break;
    case 222: begin(159); break;
    case 272: end(160, 159); break;
    case 223: begin(161); break;
    case 224: begin(162); values(kValues, 3); break;
    case 274: end(163, 162); values(kValues, 3); break;
    case 225: begin(166); break;
    case 275: end(167, 166); break;
    case 231: {
      if (!Has(frame, kValues + 2)) break;
      int start = 0;
      const int left = BytesFrom(frame, kValues + 2, &start);
      // The count comes from the device, so it is held to the bytes before the frame's '#';
      // otherwise the callback could read past the frame. std::clamp requires `left` not to be
      // negative.
      const int count = std::clamp(Int(frame, kValues + 1), 0, left);
      DWORD when = alarm->dateTime;
      server_.CBTransparentPort(record->GetAppHandle(), record->GetDeviceId().c_str(), &when, Int(frame, kValues),
                                reinterpret_cast<const BYTE*>(frame.text) + start, count);
      break;
    }
    case 232: begin(109); DoAlarmFileUpload(alarm, frame, frame.deviceId); break;
    case 233:
      begin(113);
      if (Has(frame, kValues + 6)) {
        alarm->subValue = static_cast<std::uint16_t>(Int(frame, kValues));
        for (int i = 0; i < 4; ++i) alarm->param[i] = Int(frame, kValues + 1 + i);
        int start = 0;
        const int left = BytesFrom(frame, kValues + 6, &start);
        // Limited twice: by what the frame holds and by 256 bytes. The copy into text 1 has its
        // own limit of kTextBytes.
        const int count = std::clamp(Int(frame, kValues + 5), 0, std::min(left, kRawTextMax));
        NetCopyDeviceText(std::string_view(frame.text + start, static_cast<std::size_t>(count)), alarm->text1,
                          kTextBytes);
      }
      break;
    // Reports a finished file through its own callback and makes no alarm. Kind 16 is passed on as
    // 27, the others unchanged.
    case 234: {
      if (!Has(frame, kValues + 2)) break;
      const int kind = Int(frame, kValues);
      server_.CBDownFileComplete(record->GetAppHandle(), record->GetDeviceId().c_str(),
                                 static_cast<DWORD>(kind == 16 ? 27 : kind), static_cast<DWORD>(Int(frame, kValues + 1)),
                                 static_cast<DWORD>(Int(frame, kValues + 2)));
      break;
    }
    // The two fields are tested separately, unlike in `values`, so the sub-value is still taken
    // when the parameter is missing.
    case 235: case 285: pair(27); sub(kValues); if (Has(frame, kValues + 1)) alarm->param[0] = Int(frame, kValues + 1); break;
    case 241: case 291: pair(33); sub(kValues); if (Has(frame, kValues + 1)) alarm->param[0] = Int(frame, kValues + 1); break;
    // Types 101 and 102 are also raised by frame 266. These rows fill three parameters from field
    // 30 on and leave the sub-value zero.
    case 301: begin(101); params(kValues, 3); break;
    case 302: begin(102); params(kValues, 3); break;
    case 303: begin(103); params(kValues, 3); break;
    case 304: begin(46); values(kValues, 1); break;
    case 305: begin(47); values(kValues, 1); break;
    case 306: begin(106); values(kValues, 2); break;
    default: break;  // answered, no alarm
  }
  return row;
}

void CSignParseRxv::ReadOverSpeed(RxvFrame& frame, CDeviceLogin* record, DevAlarmRecord* alarm) {
  if (!Has(frame, kValues + 3)) return;
  const int factoryCode = record->GetLoginInfo().factoryCode;
  std::int16_t whole = 0, fraction = 0;
  NetGetFieldDecimal(frame.text, frame.fields, kValues, &whole, &fraction);
  // For this factory code the first value keeps its fraction, so 80 and 50 give 8050; for others
  // only the whole 80 is stored.
  if (factoryCode == kOverSpeedFactory) {
    alarm->param[0] = whole * 100 + fraction;
    Log()->WriteLog(1, "rcm 超速报警 %d", alarm->param[0]);
  } else {
    alarm->param[0] = whole;
    Log()->WriteLog(1, "%s 超速报警 %d  FACTORY(%d)", frame.deviceId.c_str(), alarm->param[0], factoryCode);
  }
  alarm->param[1] = Hundredths(frame, kValues + 1, false);
  alarm->param[2] = Hundredths(frame, kValues + 2, false);
  alarm->param[3] = Int(frame, kValues + 3);
  const int v = Has(frame, kValues + 4) ? Int(frame, kValues + 4) : 0;
  // An explicit 1 gives 1 and anything above 1 gives 0. When the field is absent or below 1 the
  // parameters decide: 3000 against 4000 gives 1.
  alarm->subValue = v == 1 || (v < 1 && alarm->param[0] < alarm->param[2]) ? 1 : 0;
}

// Fills the alarm for a file notice. Unless fields 30 to 36 are all there it changes nothing, and
// the alarm still goes out with zeros and empty texts.
void CSignParseRxv::DoAlarmFileUpload(DevAlarmRecord* alarm, RxvFrame& frame, std::string_view deviceId) {
  if (!Has(frame, kValues + 6)) return;
  alarm->subValue = static_cast<std::uint16_t>(Int(frame, kValues));
  NetCopyFieldUtf8(frame.text, frame.fields, kValues + 1, alarm->text1, kTextBytes);
  alarm->param[0] = Int(frame, kValues + 2);
  // The flag is inverted: a reported 1 is stored as 0, and any other value as 1.
  alarm->param[1] = Int(frame, kValues + 3) != 1 ? 1 : 0;
  std::vector<std::string> pieces;
  NetSplitString(NetGetField(frame.text, frame.fields, kValues + 4).c_str(), ';', &pieces);
  // Field 34 holds a time and an id parted by ';'. The time goes into the alarm only, while its
  // state keeps the one from field 24.
  if (!pieces.empty() && !pieces[0].empty())
    NetTimeTextToPacked(pieces[0].c_str(), static_cast<int>(pieces[0].size()) - 1, &alarm->dateTime);
  // Two pieces give device id plus second piece, the form DoDeviceAlarm builds its keys in but not
  // cut to 34; any other count gives the literal word GUID.
  const std::string fileKey = pieces.size() == 2 ? std::string(deviceId) + pieces[1] : std::string("GUID");
  alarm->param[2] = Int(frame, kValues + 5);
  alarm->param[3] = Int(frame, kValues + 6);
  const bool numbers = Has(frame, kValues + 8);
  // Device 1001 with id A7 and numbers 3 and 5 gives "1001A7;3;5;". Both numbers must be present,
  // or both are written as 0, so the text keeps its three parts.
  const std::string text2 = fileKey + ';' + std::to_string(numbers ? Int(frame, kValues + 7) : 0) + ';' +
                            std::to_string(numbers ? Int(frame, kValues + 8) : 0) + ';';
  NetCopyDeviceText(text2, alarm->text2, kTextBytes);
  const DWORD t = alarm->dateTime;
  // The packed time holds, from the lowest bit up, year (6 bits), month (4), day (5), hour (5),
  // minute (6) and second (6).
  DebugTrace("CSignParseRxv::DoAlarmFileUpload File:%s, %02d%02d%02d %02d:%02d:%02d", alarm->text1, t & 0x3F,
             t >> 6 & 0xF, t >> 10 & 0x1F, t >> 15 & 0x1F, t >> 20 & 0x3F, t >> 26 & 0x3F);
}

void CSignParseRxv::OnAlarmInformation(RxvFrame& frame, CDeviceLogin* record) {
  // Each 502 frame updates the vehicle state first; only those with 1 in field 25 go on to raise
  // an alarm and be answered below.
  DoVehicleState(frame, record);
  if (NetGetFieldInt(frame.text, frame.fields, kAlarmId) != 1) return;
  DevAlarmRecord alarm;
  std::memset(&alarm, 0, sizeof alarm);
  NetParseVechileState(frame.text, frame.fields, &alarm.state,
                       static_cast<signed char>(record->GetLoginInfo().factoryCode), Log());
  alarm.dateTime = NetGetFieldPackedTime(frame.text, frame.fields, kAlarmTime);
  alarm.alarmType = 110;
  alarm.param[0] = Int(frame, 26);
  NetCopyFieldUtf8(frame.text, frame.fields, 27, alarm.text1, kTextBytes);
  NetCopyFieldUtf8(frame.text, frame.fields, 28, alarm.text2, kTextBytes);
  // Fields 29 to 31 fill param[1] to param[3]; param[0] came from field 26, ahead of the two
  // texts.
  for (int i = 1; i < 4; ++i) alarm.param[i] = Int(frame, 28 + i);
  alarm.subValue = static_cast<std::uint16_t>(Int(frame, 32));
  // The key is the frame's own text, with no device id in front, and this path makes no repeat
  // check of its own.
  CopyKey(NetGetField(frame.text, frame.fields, 33), alarm.alarmKey, kInfoKeyMax);
  server_.CBAlarmService(record->GetAppHandle(), record->GetDeviceId().c_str(), &alarm);
  Reply(frame, record, "");
}
