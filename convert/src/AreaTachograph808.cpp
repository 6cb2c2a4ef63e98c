// Bodies of the area and route messages (0x8600-0x8607) and of the two tachograph messages,
// whose parameter commands carry a whole vehicle-recorder frame.

#include <algorithm>
#include <string>

#include "JsonLayer.h"

namespace merrow {
namespace {

// The area and route builders read a command into zero-initialised locals, trace them, then append
// the fields to the Body in wire order; the tachograph builder writes its command byte first and
// wraps any parameters in a recorder frame. Attribute bits decide which optional fields go out,
// and a builder returns 1 when a key it requires is missing. This cap sizes the local arrays and
// so bounds the body as well: ten rectangles with both limits take 2 + 10 * 37 = 372 bytes, well
// within kZorvConvertMaxBody.
constexpr int kMaxEntries = 10;  // area, vertex and turning-point lists are capped here
// Leaves room for more than Body::Bcd6 uses: that packs at most six digit pairs and stops at the
// first pair that is not two digits, leaving the rest zero. "240131083000" goes out as 24 01 31 08
// 30 00.
constexpr std::size_t kTimeLimit = 15;

// One list entry for either area kind. ReadAreaItem fills the circle fields or the rectangle
// fields, not both, and whatever it does not find keeps the zero or empty default.
struct AreaItem {
  int id = 0, attr = 0;
  int lat = 0, lon = 0, radius = 0;             // circle
  int leftLat = 0, leftLon = 0, rightLat = 0, rightLon = 0;  // rectangle
  int maxSpeed = 0, overSpeedTime = 0;
  std::string begin, end;
};

// The getters' results are ignored on purpose of the format: every key here is optional, and a
// getter that fails leaves its field alone. An entry that is not a JSON object therefore reads as
// an item of zeros instead of failing the command.
void ReadAreaItem(const Json::Value& e, bool rect, AreaItem& item) {
  JsonGetInt(e, "ID", item.id);
  JsonGetInt(e, "ATTR", item.attr);
  if (rect) {
    JsonGetInt(e, "LWD", item.leftLat);
    JsonGetInt(e, "LJD", item.leftLon);
    JsonGetInt(e, "RWD", item.rightLat);
    JsonGetInt(e, "RJD", item.rightLon);
  } else {
    JsonGetInt(e, "WD", item.lat);
    JsonGetInt(e, "JD", item.lon);
    JsonGetInt(e, "Radius", item.radius);
  }
  JsonGetString(e, "BTM", kTimeLimit, Wire::Raw, item.begin);
  JsonGetString(e, "ETM", kTimeLimit, Wire::Raw, item.end);
  JsonGetInt(e, "MSPD", item.maxSpeed);
  JsonGetInt(e, "OSTM", item.overSpeedTime);
}

// Bit 0 of attr adds the two times, bit 1 the speed limit and its duration. A clear bit leaves the
// fields out altogether instead of sending zeros, so attr must be the same value already written
// to the body: 3 adds 12 + 3 bytes, 2 adds 3, 0 adds none.
void WriteLimits(Body& body, int attr, const std::string& begin, const std::string& end, int maxSpeed,
                 int overSpeedTime) {
  if (attr & 1) {
    body.Bcd6(begin);
    body.Bcd6(end);
  }
  if (attr & 2) {
    body.Word(static_cast<std::uint32_t>(maxSpeed));
    body.Byte(static_cast<std::uint32_t>(overSpeedTime));
  }
}

int BuildAreas(const Json::Value& doc, Body& body, bool rect) {
  int setup = 0;
  Json::Value list;
  // Only these two keys are required; gaps inside the list entries are filled with zeros.
  if (!JsonGetInt(doc, "Setup", setup) || !JsonGetArray(doc, "Item", list)) return 1;
  // Entries past the tenth are dropped without an error, and n, not the list's own size, becomes
  // the count byte. A list of 12 goes out as 10 areas.
  const int n = static_cast<int>(std::min<Json::ArrayIndex>(list.size(), kMaxEntries));
  AreaItem items[kMaxEntries];
  for (int i = 0; i < n; ++i) ReadAreaItem(list[static_cast<Json::ArrayIndex>(i)], rect, items[i]);
  // The trace shows the first area only. With an empty list this is still a valid, default-filled
  // element, since the array has a fixed size.
  const AreaItem& f = items[0];
  if (rect) {
    ConvertTrace(
        "JsonConvert808Round[TYPE:%d-Count:%d-nID:%d-nAttr:%d-nWeiDuLeft:%d\t\t\t-nJingDuLeft:%d-nWeiDuRight:%d"
        "-nJingDuRight:%d-begtime:%s-endTime:%s-MaxSpeed:%d-OverSpeedTime:%d]",
        setup, n, f.id, f.attr, f.leftLat, f.leftLon, f.rightLat, f.rightLon, f.begin.c_str(), f.end.c_str(),
        f.maxSpeed, f.overSpeedTime);
  } else {
    ConvertTrace(
        "JsonConvert808Round[TYPE:%d-Count:%d-nID:%d-nAttr:%d-nJingdu:%d\t\t\t-nWeidu:%d-nRadius:%d-begtime:%s"
        "-endTime:%s-MaxSpeed:%d-OverSpeedTime:%d]",
        setup, n, f.id, f.attr, f.lon, f.lat, f.radius, f.begin.c_str(), f.end.c_str(), f.maxSpeed,
        f.overSpeedTime);
  }
  body.Byte(static_cast<std::uint32_t>(setup));
  body.Byte(static_cast<std::uint32_t>(n));
  for (int i = 0; i < n; ++i) {
    const AreaItem& it = items[i];
    body.Dword(static_cast<std::uint32_t>(it.id));
    body.Word(static_cast<std::uint32_t>(it.attr));
    if (rect) {
      body.Dword(static_cast<std::uint32_t>(it.leftLat));
      body.Dword(static_cast<std::uint32_t>(it.leftLon));
      body.Dword(static_cast<std::uint32_t>(it.rightLat));
      body.Dword(static_cast<std::uint32_t>(it.rightLon));
    } else {
      body.Dword(static_cast<std::uint32_t>(it.lat));
      body.Dword(static_cast<std::uint32_t>(it.lon));
      body.Dword(static_cast<std::uint32_t>(it.radius));
    }
    WriteLimits(body, it.attr, it.begin, it.end, it.maxSpeed, it.overSpeedTime);
  }
  return 0;
}

// The head shared by the polygon and the route: id, attribute, times and the point list.
struct Shape {
  int id = 0, attr = 0, maxSpeed = 0, overSpeedTime = 0, count = 0;
  std::string begin, end;
  Json::Value points;
};

// Unlike the entries of an area list, the head keys are all required, the times included, even
// when the attribute bit that would send them is clear. On false the Shape may be half filled, and
// both callers drop it.
bool ReadShape(const Json::Value& doc, bool withSpeed, Shape& s) {
  if (!JsonGetInt(doc, "ID", s.id) || !JsonGetInt(doc, "ATTR", s.attr) ||
      !JsonGetString(doc, "BTM", kTimeLimit, Wire::Raw, s.begin) ||
      !JsonGetString(doc, "ETM", kTimeLimit, Wire::Raw, s.end)) {
    return false;
  }
  // A polygon has one speed limit for the whole shape; a route passes false because its limits
  // belong to each turning point.
  if (withSpeed && (!JsonGetInt(doc, "MSPD", s.maxSpeed) || !JsonGetInt(doc, "OSTM", s.overSpeedTime))) {
    return false;
  }
  // A negative count would go out as a large one with no points behind it.
  if (!JsonGetInt(doc, "PCT", s.count) || s.count < 0 || !JsonGetArray(doc, "PAR", s.points)) return false;
  // PCT, not the length of PAR, sets how many points go out. With PCT 12 the first ten are sent;
  // with PCT 3 and two entries in PAR the third is sent as zeros.
  s.count = std::min(s.count, kMaxEntries);
  return true;
}

// Made as the library is loaded, as the builders of JsonLayer.cpp are.
const Json::Value kNone;

// An index past the end gives the null value, on which the getters find no member and leave their
// defaults. The reference points into s or to kNone, so s must outlive it.
const Json::Value& Point(const Shape& s, int i) {
  const auto index = static_cast<Json::ArrayIndex>(i);
  return index < s.points.size() ? s.points[index] : kNone;
}

}  // namespace

int BuildCircleArea(const Json::Value& doc, Body& body) { return BuildAreas(doc, body, false); }

int BuildRectArea(const Json::Value& doc, Body& body) { return BuildAreas(doc, body, true); }

int BuildPolygonArea(const Json::Value& doc, Body& body) {
  Shape s;
  if (!ReadShape(doc, true, s)) return 1;
  // Zero-filled because the reads below may fail without notice.
  int lat[kMaxEntries] = {}, lon[kMaxEntries] = {};
  for (int i = 0; i < s.count; ++i) {
    JsonGetInt(Point(s, i), "WD", lat[i]);
    JsonGetInt(Point(s, i), "JD", lon[i]);
  }
  ConvertTrace("JsonConvert808Poligon[nID:%d-nAttr:%d-begtime:%s-endTime:%s-MaxSpeed:%d-OverSpeedTime:%d]", s.id,
               s.attr, s.begin.c_str(), s.end.c_str(), s.maxSpeed, s.overSpeedTime);
  ConvertTrace("JsonConvert808Poligon[nCount:%d]", s.count);
  for (int i = 0; i < s.count; ++i) {
    ConvertTrace("JsonConvert808Poligon[WeiDu%d:%d]", i + 1, lat[i]);
    ConvertTrace("JsonConvert808Poligon[Jindu%d:%d]", i + 1, lon[i]);
  }
  body.Dword(static_cast<std::uint32_t>(s.id));
  body.Word(static_cast<std::uint32_t>(s.attr));
  // The limits sit between the attribute and the point count, so they must be written before the
  // count.
  WriteLimits(body, s.attr, s.begin, s.end, s.maxSpeed, s.overSpeedTime);
  body.Word(static_cast<std::uint32_t>(s.count));
  for (int i = 0; i < s.count; ++i) {
    body.Dword(static_cast<std::uint32_t>(lat[i]));
    body.Dword(static_cast<std::uint32_t>(lon[i]));
  }
  return 0;
}

// Same head as the polygon but without a speed limit, so WriteLimits is not used: bit 1 of the
// route's own attribute adds nothing here. Each turning point then carries an attribute of its own
// that selects its optional fields.
int BuildRoute(const Json::Value& doc, Body& body) {
  Shape s;
  if (!ReadShape(doc, false, s)) return 1;
  struct TurningPoint {
    int id = 0, section = 0, lat = 0, lon = 0, width = 0, attr = 0;
    int maxTime = 0, minTime = 0, maxSpeed = 0, overSpeedTime = 0;
  } points[kMaxEntries];
  for (int i = 0; i < s.count; ++i) {
    const Json::Value& e = Point(s, i);
    TurningPoint& p = points[i];
    JsonGetInt(e, "PID", p.id);
    JsonGetInt(e, "LID", p.section);
    JsonGetInt(e, "WD", p.lat);
    JsonGetInt(e, "JD", p.lon);
    JsonGetInt(e, "LW", p.width);
    JsonGetInt(e, "LDA", p.attr);
    JsonGetInt(e, "DOR", p.maxTime);
    JsonGetInt(e, "DLS", p.minTime);
    JsonGetInt(e, "MSPD", p.maxSpeed);
    JsonGetInt(e, "LST", p.overSpeedTime);
  }
  ConvertTrace("JsonConvert808Line[nID:%d-nAttr:%d-begtime:%s-endTime:%s]\n", s.id, s.attr, s.begin.c_str(),
               s.end.c_str());
  ConvertTrace("JsonConvert808Line[nCount:%d]\n", s.count);
  for (int i = 0; i < s.count; ++i) {
    const TurningPoint& p = points[i];
    ConvertTrace("JsonConvert808Line[pos:%d]\n", i + 1);
    ConvertTrace("JsonConvert808Line[nPointID:%d]\n", p.id);
    ConvertTrace("JsonConvert808Line[nSectionID:%d]\n", p.section);
    ConvertTrace("JsonConvert808Line[nWeiDu:%d]\n", p.lat);
    ConvertTrace("JsonConvert808Line[nJingDu:%d]\n", p.lon);
    ConvertTrace("JsonConvert808Line[nWide:%d]\n", p.width);
    ConvertTrace("JsonConvert808Line[nSectionType:%d]\n", p.attr);
    ConvertTrace("JsonConvert808Line[nMaxDrivingTime:%d]\n", p.maxTime);
    ConvertTrace("JsonConvert808Line[nMinDrivingTime:%d]\n", p.minTime);
    ConvertTrace("JsonConvert808Line[nMaxSpeed:%d]\n", p.maxSpeed);
    ConvertTrace("JsonConvert808Line[nOverSpeedTime:%d]\n", p.overSpeedTime);
  }
  body.Dword(static_cast<std::uint32_t>(s.id));
  body.Word(static_cast<std::uint32_t>(s.attr));
  if (s.attr & 1) {
    body.Bcd6(s.begin);
    body.Bcd6(s.end);
  }
  body.Word(static_cast<std::uint32_t>(s.count));
  for (int i = 0; i < s.count; ++i) {
    const TurningPoint& p = points[i];
    body.Dword(static_cast<std::uint32_t>(p.id));
    body.Dword(static_cast<std::uint32_t>(p.section));
    body.Dword(static_cast<std::uint32_t>(p.lat));
    body.Dword(static_cast<std::uint32_t>(p.lon));
    body.Byte(static_cast<std::uint32_t>(p.width));
    body.Byte(static_cast<std::uint32_t>(p.attr));
    // Tests the point's attribute, not the route's. Bit 0 adds the two driving times, bit 1 the
    // speed limit and its duration, so a point takes 18 bytes with neither and 25 with both.
    if (p.attr & 1) {
      body.Word(static_cast<std::uint32_t>(p.maxTime));
      body.Word(static_cast<std::uint32_t>(p.minTime));
    }
    if (p.attr & 2) {
      body.Word(static_cast<std::uint32_t>(p.maxSpeed));
      body.Byte(static_cast<std::uint32_t>(p.overSpeedTime));
    }
  }
  return 0;
}

int BuildDeleteArea(const Json::Value& doc, Body& body) {
  int count = 0;
  // The id list has room for ten; a count that the ids cannot match is refused.
  if (!JsonGetInt(doc, "Count", count) || count < 0 || count > kMaxEntries) return 1;
  // A count of zero is a complete command of one byte, and Item is not looked at.
  if (count == 0) {
    body.Byte(0);
    return 0;
  }
  Json::Value items;
  if (!JsonGetArray(doc, "Item", items)) return 0;  // nothing to delete: an empty body
  int ids[kMaxEntries] = {};
  const Json::Value& list = items;  // the const index gives null past the end, never grows
  // An entry without an integer ID, or a position past the end of the list, leaves 0 in ids, and
  // that 0 is sent so that the count byte still matches what follows.
  for (int i = 0; i < count; ++i) JsonGetInt(list[static_cast<Json::ArrayIndex>(i)], "ID", ids[i]);
  ConvertTrace("JsonConvert808DEL[nCount:%d]\n", count);
  for (int i = 0; i < count; ++i) ConvertTrace("JsonConvert808DEL[nID%d:%d]\n", i + 1, ids[i]);
  body.Byte(static_cast<std::uint32_t>(count));
  for (int i = 0; i < count; ++i) body.Dword(static_cast<std::uint32_t>(ids[i]));
  return 0;
}

namespace {

// Fixed-width text field of a recorder frame, zero-padded.
void PutField(std::string& data, const std::string& text, std::size_t width) {
  data.append(text.substr(0, width));
  // The min keeps the unsigned subtraction from wrapping when the text is longer than the field. A
  // 7-byte text in a 12-byte field gets 5 zeros, a 15-byte one is cut to 12 and gets none.
  data.append(width - std::min(text.size(), width), '\0');
}

// High byte first; the top 8 bits of v are dropped. 70000 is 0x011170 and goes out as 01 11 70.
void PutInt24(std::string& data, int v) {
  const auto u = static_cast<std::uint32_t>(v);
  data.push_back(static_cast<char>(u >> 16));
  data.push_back(static_cast<char>(u >> 8));
  data.push_back(static_cast<char>(u));
}

// Right only for 0 to 99, which the caller checks first: 59 gives 0x59.
char Bcd(int v) { return static_cast<char>(((v / 10) << 4) | (v % 10)); }

// The data block of a parameter command, or false when a key is missing or a value is unfit.
bool TachographData(const Json::Value& doc, int command, std::string& data) {
  switch (command) {
    case 0x81: {
      int driver = 0;
      std::string licence;
      // The limit counts GBK bytes after conversion, and the cut falls between characters, so a
      // two-byte character is not split at the field's end.
      if (!JsonGetInt(doc, "GDI", driver) || !JsonGetString(doc, "GCP", 18, Wire::Gbk, licence)) return false;
      PutInt24(data, driver);
      PutField(data, licence, 18);
      return true;
    }
    case 0x82: {
      std::string vin, plate, sort;
      if (!JsonGetString(doc, "VIN", 17, Wire::Gbk, vin) || !JsonGetString(doc, "CARID", 12, Wire::Gbk, plate) ||
          !JsonGetString(doc, "SORT", 12, Wire::Gbk, sort)) {
        return false;
      }
      // The three fields have no separators: 17 + 12 + 12 = 41 bytes, and the padding alone keeps
      // each one at its offset.
      PutField(data, vin, 17);
      PutField(data, plate, 12);
      PutField(data, sort, 12);
      return true;
    }
    case 0xC2: {
      static const char* const kKeys[6] = {"YEAR", "MONTH", "DAY", "HOUR", "MIN", "SEC"};
      static const int kLow[6] = {0, 1, 1, 0, 0, 0};
      static const int kHigh[6] = {99, 12, 31, 23, 59, 59};
      int v[6];
      for (int i = 0; i < 6; ++i) {
        if (!JsonGetInt(doc, kKeys[i], v[i])) return false;
      }
      // Takes both year forms: 2024 and 24 each give 24. This must come before the range check,
      // which then refuses 1999 (unchanged by the remainder) and 2100 (which gives 100).
      v[0] %= 2000;
      // Each value is two BCD digits: anything wider would shift the whole time.
      for (int i = 0; i < 6; ++i) {
        if (v[i] < kLow[i] || v[i] > kHigh[i]) return false;
        data.push_back(Bcd(v[i]));
      }
      return true;
    }
    case 0xC3: {
      int pulses = 0;
      if (!JsonGetInt(doc, "FEA", pulses)) return false;
      PutInt24(data, pulses);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

// Commands other than the four parameter ones need no data, so their body is the command byte
// alone. When a parameter is missing that byte is already in the body, so callers must go by the
// result code.
int BuildTachographCommand(const Json::Value& doc, Body& body) {
  int command = 0;
  if (!JsonGetInt(doc, "CDID", command)) return 1;
  body.Byte(static_cast<std::uint32_t>(command));
  // Compares the same low 8 bits that go out as the command byte, so 0x182 is handled as 0x82.
  const int word = command & 0xFF;
  if (word != 0x81 && word != 0x82 && word != 0xC2 && word != 0xC3) return 0;
  std::string data;
  if (!TachographData(doc, word, data)) return 1;
  // Built from a character list because the zero bytes in the head would end a string literal. The
  // length counts the data block only: command 0xC3 with FEA 600 gives 55 7A C3 00 03 00, then 00
  // 02 58 and the check byte.
  std::string frame = {'\x55', '\x7A', static_cast<char>(word), static_cast<char>(data.size() >> 8),
                       static_cast<char>(data.size()), '\0'};
  frame += data;
  char check = 0;
  for (std::size_t i = 3; i < frame.size(); ++i) check ^= frame[i];
  frame.push_back(check);
  body.Bytes(frame);
  return 0;
}

}  // namespace merrow
