// JSON commands to the bodies of JT/T 808 downlink messages, and the export that picks the
// builder by message id. Builders fill a Body of their own; the caller's buffer only ever
// receives a finished body that fits a JT/T 808 message.

#include <cstring>
#include <initializer_list>
#include <string>

#include "JsonLayer.h"
#include "compat/CodePage.h"
#include "compat/Format.h"

namespace merrow {
namespace {

// The limit lies above 255 on purpose. A text of 256 bytes or more still arrives longer than a
// one-byte length can describe, so ByteLengthText refuses it instead of sending it cut. Where a
// word carries the length, a longer text is simply cut here.
constexpr std::size_t kTextLimit = 259;
constexpr std::size_t kTimeLimit = 15;

// The width picks the writer in BuildInts: 1 is a byte, 2 a word, and any other value takes the
// four-byte path.
struct IntField {
  const char* key;
  int width;  // bytes in the body
};

// Messages made of required integers only, written in the order given.
int BuildInts(const Json::Value& doc, Body& body, std::initializer_list<IntField> fields) {
  // A field list may hold at most 16 entries; the longest one here, the camera shot, has ten.
  int values[16];
  int n = 0;
  for (const IntField& f : fields) {
    // All values are read before the first is written, so a missing key leaves the body untouched.
    if (!JsonGetInt(doc, f.key, values[n++])) return 1;
  }
  n = 0;
  for (const IntField& f : fields) {
    // The conversion keeps the bit pattern and the writer then takes the low bytes: -1 in a word
    // becomes FF FF, and 70000 (0x11170) becomes 11 70.
    const auto v = static_cast<std::uint32_t>(values[n++]);
    if (f.width == 1) body.Byte(v);
    else if (f.width == 2) body.Word(v);
    else body.Dword(v);
  }
  return 0;
}

// A text behind a one-byte length; a text the byte cannot describe refuses the body.
bool ByteLengthText(Body& body, const std::string& text) {
  // 255 bytes still pass, with FF as the length. The test comes before any write, so a refused
  // text adds nothing to the body.
  if (text.size() > 255) return false;
  body.Byte(static_cast<std::uint32_t>(text.size()));
  body.Bytes(text);
  return true;
}

// No refusal is needed here: the callers read their texts with kTextLimit, so the length is at
// most 259, written as 01 03.
void WordLengthText(Body& body, const std::string& text) {
  body.Word(static_cast<std::uint32_t>(text.size()));
  body.Bytes(text);
}

// Reads the named texts in order; false at the first one missing.
bool GetTexts(const Json::Value& doc, std::initializer_list<const char*> keys, std::string* out) {
  for (const char* key : keys) {
    // The text of the n-th key lands in out[n], so the array must be at least as long as the key
    // list, and callers can rely on the key order for their indexes.
    if (!JsonGetString(doc, key, kTextLimit, Wire::Gbk, *out++)) return false;
  }
  return true;
}

// The device splits the parameter list at ';' and knows no escape, so a value holding one
// would shift every parameter after it.
bool WriteParameters(Body& body, const std::string* values, int count) {
  // All values are checked before the first is written. Searching byte by byte works on GBK
  // because the second byte of a character is never as low as ';' (0x3B).
  for (int i = 0; i < count; ++i) {
    if (values[i].find(';') != std::string::npos) return false;
  }
  // The last value gets its ';' too, and an empty value keeps its place: "a", "" and "b" go out as
  // a;;b; with the later parameters still in position.
  for (int i = 0; i < count; ++i) {
    body.Bytes(values[i]);
    body.Byte(';');
  }
  return true;
}

// Texts are held as GBK once read, while trace lines show UTF-8. The result is a temporary, so its
// c_str() may be used only within the same full expression, as the trace calls do.
std::string Shown(const std::string& gbk) { return GbkToUtf8(gbk); }

// The key order is the order on the wire. Each of the eleven must be present as a string, but it
// may be empty.
int BuildUpgrade(const Json::Value& doc, Body& body) {
  std::string v[11];
  if (!GetTexts(doc, {"URL", "DINA", "DICT", "DIPWD", "ADD", "TCP", "UDP", "PRID", "HAV", "SOV", "LITI"}, v)) {
    return 1;
  }
  // v[3] is the text of DIPWD, so the mask takes its place. Changing the key list means changing
  // these indexes too, or the mask covers the wrong value.
  ConvertTrace(
      "JsonConvert808UpGrade[URL:%s-DIAONAME:%s-DIAOCOUNT:%s-DIAOPWD:%s-ADDRESS:%s-TCP:%s-UPD:%s\t\t\t\t\t "
      "-PROID:%s-HARD:%s-SOTF:%s-LIMITTIME:%s]",
      Shown(v[0]).c_str(), Shown(v[1]).c_str(), Shown(v[2]).c_str(), kTraceMask, Shown(v[4]).c_str(),
      Shown(v[5]).c_str(), Shown(v[6]).c_str(), Shown(v[7]).c_str(), Shown(v[8]).c_str(),
      Shown(v[9]).c_str(), Shown(v[10]).c_str());
  body.Byte(1);
  return WriteParameters(body, v, 11) ? 0 : 1;
}

int BuildConnectServer(const Json::Value& doc, Body& body) {
  int control = 0;
  std::string v[8];
  // All eight texts are required even when COCT is 1 and none of them is sent.
  if (!JsonGetInt(doc, "COCT", control) ||
      !GetTexts(doc, {"AUT", "DINA", "DICT", "DIPWD", "ADD", "TCP", "UDP", "LITI"}, v)) {
    return 1;
  }
  // Two values are masked here: v[0] from AUT and v[3] from DIPWD.
  ConvertTrace(
      "JsonConvert808ConSer[CONCTRL:%d-AUTCODE:%s-DIAONAME:%s-DIAOCOUNT:%s-DIAOPWD:%s\t\t\t-ADDRESS:%s-TCP:%s"
      "-UPD:%s-LIMITTIME:%s]",
      control, kTraceMask, Shown(v[1]).c_str(), Shown(v[2]).c_str(), kTraceMask, Shown(v[4]).c_str(),
      Shown(v[5]).c_str(), Shown(v[6]).c_str(), Shown(v[7]).c_str());
  body.Byte(2);
  // The control value travels as decimal text, not as a binary byte, so that it reads like the
  // parameters after it: 0 becomes 30 3B.
  body.Bytes(compat::Format("%d", control));
  body.Byte(';');
  // With control 1 the body ends here as 02 31 3B.
  if (control == 1) return 0;
  return WriteParameters(body, v, 8) ? 0 : 1;
}

int BuildTerminalControl(const Json::Value& doc, Body& body) {
  int command = 0;
  if (!JsonGetInt(doc, "Command", command) || command < 1 || command > 7) return 1;
  // Commands 1 and 2 write their own command byte, so they must leave before the write below.
  // Commands 3 to 7 are that single byte and nothing else.
  if (command == 1) return BuildUpgrade(doc, body);
  if (command == 2) return BuildConnectServer(doc, body);
  body.Byte(static_cast<std::uint32_t>(command));
  return 0;
}

// An empty body counts as success, and since the document is never looked at, the message also
// works without any JSON.
int BuildEmpty(const Json::Value&, Body&) { return 0; }

// TIBT 30 with POTR 3600 gives 00 1E 00 00 0E 10.
int BuildTempTrack(const Json::Value& doc, Body& body) { return BuildInts(doc, body, {{"TIBT", 2}, {"POTR", 4}}); }

int BuildAlarmConfirm(const Json::Value& doc, Body& body) {
  return BuildInts(doc, body, {{"MSGID", 2}, {"ALTY", 4}});
}

int BuildTextMessage(const Json::Value& doc, Body& body) {
  int flag = 0;
  std::string text;
  if (!JsonGetInt(doc, "Flag", flag) || !JsonGetString(doc, "TextInfo", 1023, Wire::Gbk, text)) return 1;
  body.Byte(static_cast<std::uint32_t>(flag));
  // The text carries no length and runs to the end of the body, so nothing may be written after
  // it.
  body.Bytes(text);
  return 0;
}

int BuildEventSet(const Json::Value& doc, Body& body) {
  int type = 0;
  if (!JsonGetInt(doc, "SETP", type)) return 1;
  body.Byte(static_cast<std::uint32_t>(type));
  // Selectors look at the byte that goes on the wire, so the body always agrees with itself.
  if ((type & 0xFF) == 0) return 0;
  int count = 0;
  // Count is optional: without it the body is the type byte followed by a zero count.
  JsonGetInt(doc, "Count", count);
  if (count < 0 || count > 255) return 1;
  Json::Value events;
  JsonGetArray(doc, "EVIT", events);
  const bool idsOnly = (type & 0xFF) == 4;
  body.Byte(static_cast<std::uint32_t>(count));
  // These two live outside the loop, so an entry without EVID or TEXT repeats the previous value,
  // and so do entries past the end of the list. Count 3 with one event of id 5 sends id 5 three
  // times.
  int id = 0;
  std::string text;
  for (int i = 0; i < count && !body.overflow(); ++i) {
    // Count may exceed the list. Indexing a non-const Json::Value past its end would add null
    // elements, so the size is checked first.
    if (static_cast<Json::ArrayIndex>(i) < events.size()) {
      const Json::Value& e = events[static_cast<Json::ArrayIndex>(i)];
      JsonGetInt(e, "EVID", id);
      JsonGetString(e, "TEXT", kTextLimit, Wire::Gbk, text);
    }
    body.Byte(static_cast<std::uint32_t>(id));
    if (!idsOnly && !ByteLengthText(body, text)) return 1;
  }
  return 0;
}

int BuildQuestion(const Json::Value& doc, Body& body) {
  int flag = 0;
  std::string question;
  Json::Value answers;
  // There is a single exit, so the trace below is written for a refused question as well.
  int result = 1;
  if (JsonGetInt(doc, "Flag", flag) && JsonGetString(doc, "QS", kTextLimit, Wire::Gbk, question) &&
      JsonGetArray(doc, "ANSL", answers)) {
    body.Byte(static_cast<std::uint32_t>(flag));
    if (ByteLengthText(body, question)) {
      // The id carries over to the next answer if that one lacks ASR. No answer count is written;
      // the answers run to the end of the body.
      int id = 0;
      for (Json::ArrayIndex i = 0; i < answers.size() && !body.overflow(); ++i) {
        std::string text;  // an answer text never repeats the one before
        JsonGetInt(answers[i], "ASR", id);
        JsonGetString(answers[i], "TEXT", kTextLimit, Wire::Gbk, text);
        body.Byte(static_cast<std::uint32_t>(id));
        // Answer texts have a two-byte length, unlike the question above with its single byte.
        WordLengthText(body, text);
      }
      result = 0;
    }
  }
  const auto& bytes = body.data();
  const std::string shown(bytes.begin(), bytes.end());
  // The text goes in as an argument rather than as the format, so a percent sign in it is printed
  // and not interpreted.
  ConvertTrace("%s", compat::DeviceTextToUtf8(shown.c_str()).c_str());
  return result;
}

int BuildInfoMenu(const Json::Value& doc, Body& body) {
  int type = 0;
  if (!JsonGetInt(doc, "SETP", type)) return 1;
  Json::Value items;
  JsonGetArray(doc, "EVIT", items);
  // The count must fit one byte. A missing list has size zero and gives a valid menu with no
  // items.
  if (items.size() > 255) return 1;
  body.Byte(static_cast<std::uint32_t>(type));
  body.Byte(items.size());
  // Both values survive from item to item, so an item without INTY or TEXT takes that of the item
  // before it.
  int infoType = 0;
  std::string name;
  for (Json::ArrayIndex i = 0; i < items.size() && !body.overflow(); ++i) {
    JsonGetInt(items[i], "INTY", infoType);
    JsonGetString(items[i], "TEXT", kTextLimit, Wire::Gbk, name);
    body.Byte(static_cast<std::uint32_t>(infoType));
    WordLengthText(body, name);
  }
  return 0;
}

int BuildInfoService(const Json::Value& doc, Body& body) {
  int type = 0;
  std::string text;
  if (!JsonGetInt(doc, "INTY", type) || !JsonGetString(doc, "TextInfo", kTextLimit, Wire::Gbk, text)) return 1;
  body.Byte(static_cast<std::uint32_t>(type));
  WordLengthText(body, text);
  return 0;
}

int BuildCallBack(const Json::Value& doc, Body& body) {
  int flag = 0;
  std::string phone;
  // The number is cut to 19 bytes and, having no length of its own, runs to the end of the body.
  if (!JsonGetInt(doc, "Flag", flag) || !JsonGetString(doc, "PHONE", 19, Wire::Gbk, phone)) return 1;
  body.Byte(static_cast<std::uint32_t>(flag));
  body.Bytes(phone);
  return 0;
}

int BuildPhoneBook(const Json::Value& doc, Body& body) {
  int type = 0;
  if (!JsonGetInt(doc, "SETP", type)) return 1;
  Json::Value contacts;
  JsonGetArray(doc, "PHIT", contacts);
  if (contacts.size() > 255) return 1;
  body.Byte(static_cast<std::uint32_t>(type));
  body.Byte(contacts.size());
  // As in the info menu, a contact lacking a member inherits it from the previous contact.
  int flag = 0;
  std::string phone, name;
  for (Json::ArrayIndex i = 0; i < contacts.size() && !body.overflow(); ++i) {
    const Json::Value& c = contacts[i];
    JsonGetInt(c, "Flag", flag);
    JsonGetString(c, "PHONE", kTextLimit, Wire::Gbk, phone);
    JsonGetString(c, "LIMN", kTextLimit, Wire::Gbk, name);
    body.Byte(static_cast<std::uint32_t>(flag));
    // Either text over 255 bytes refuses the whole book, not just the one contact.
    if (!ByteLengthText(body, phone) || !ByteLengthText(body, name)) return 1;
  }
  return 0;
}

int BuildVehicleControl(const Json::Value& doc, Body& body) { return BuildInts(doc, body, {{"CTLA", 1}}); }

// The fields add up to 12 bytes: the two words SNOR and SNBT and eight single bytes.
int BuildCameraShot(const Json::Value& doc, Body& body) {
  return BuildInts(doc, body,
                   {{"CHID", 1}, {"SNOR", 2}, {"SNBT", 2}, {"SALA", 1}, {"PIX", 1}, {"PIC", 1}, {"BRI", 1},
                    {"CT", 1}, {"HUE", 1}, {"COLOR", 1}});
}

// Search and upload share this layout of 15 bytes, three single bytes and two six-byte times. The
// upload requires DELA as well and appends it as byte 16.
int BuildMediaQuery(const Json::Value& doc, Body& body, bool withDelete) {
  int type = 0, channel = 0, event = 0, del = 0;
  std::string begin, end;
  if (!JsonGetInt(doc, "METY", type) || !JsonGetInt(doc, "CHID", channel) || !JsonGetInt(doc, "EVCO", event) ||
      !JsonGetString(doc, "BTM", kTimeLimit, Wire::Raw, begin) ||
      !JsonGetString(doc, "ETM", kTimeLimit, Wire::Raw, end) || (withDelete && !JsonGetInt(doc, "DELA", del))) {
    return 1;
  }
  body.Byte(static_cast<std::uint32_t>(type));
  body.Byte(static_cast<std::uint32_t>(channel));
  body.Byte(static_cast<std::uint32_t>(event));
  body.Bcd6(begin);
  body.Bcd6(end);
  if (withDelete) body.Byte(static_cast<std::uint32_t>(del));
  return 0;
}

int BuildMediaSearch(const Json::Value& doc, Body& body) { return BuildMediaQuery(doc, body, false); }
int BuildMediaUpload(const Json::Value& doc, Body& body) { return BuildMediaQuery(doc, body, true); }

int BuildRecordStart(const Json::Value& doc, Body& body) {
  return BuildInts(doc, body, {{"SOOR", 1}, {"SOTI", 2}, {"SALA", 1}, {"VOICE", 1}});
}

int BuildSingleMediaUpload(const Json::Value& doc, Body& body) {
  return BuildInts(doc, body, {{"MDID", 4}, {"DELA", 1}});
}

int BuildPassThrough(const Json::Value& doc, Body& body) {
  int type = 0;
  std::string content;
  // The peer reads the content as it stands, so it is never re-encoded.
  if (!JsonGetInt(doc, "CMT", type) || !JsonGetString(doc, "CMC", 1023, Wire::Raw, content)) return 1;
  body.Byte(static_cast<std::uint32_t>(type));
  body.Bytes(content);
  return 0;
}

// Returns -1 for anything but a hexadecimal digit, which lets BuildRsaKey refuse the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The modulus field of the standard is 128 bytes, big-endian. `N` is a number (a small test
// key) or a text of up to 256 hexadecimal digits; either is right-aligned in the field.
int BuildRsaKey(const Json::Value& doc, Body& body) {
  constexpr std::size_t kModulusBytes = 128;
  int exponent = 0, small = 0;
  std::string hex;
  // Starting from zeros gives a short key its leading padding, and the digit loop relies on it
  // because it combines nibbles with OR.
  std::uint8_t modulus[kModulusBytes] = {};
  if (!JsonGetInt(doc, "E", exponent)) return 1;
  // 258 fills the end of the field with 01 02. A number too large for an int fails here and, not
  // being a string, fails the next test too.
  if (JsonGetInt(doc, "N", small)) {
    for (int k = 0; k < 4; ++k) modulus[kModulusBytes - 1 - k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(small) >> (8 * k));
  } else if (JsonGetString(doc, "N", 2 * kModulusBytes + 1, Wire::Raw, hex)) {
    if (hex.empty() || hex.size() > 2 * kModulusBytes) return 1;
    std::size_t nibble = 0;
    // Going from the last digit backwards aligns an odd number of digits correctly: "1AB" puts AB
    // in the last byte and 01 in the one before.
    for (auto it = hex.rbegin(); it != hex.rend(); ++it, ++nibble) {
      const int d = HexDigit(*it);
      if (d < 0) return 1;
      modulus[kModulusBytes - 1 - nibble / 2] |= static_cast<std::uint8_t>(d << (4 * (nibble % 2)));
    }
  } else {
    return 1;
  }
  // The exponent comes first, 65537 as 00 01 00 01, which makes the body 132 bytes long.
  body.Dword(static_cast<std::uint32_t>(exponent));
  body.Bytes(std::string_view(reinterpret_cast<const char*>(modulus), kModulusBytes));
  return 0;
}

struct Route {
  int id;
  Builder build;
};

// Each id appears once. The four area deletions share one builder, as do the two tachograph
// commands, and none of them is told which id was asked for.
constexpr Route kRoutes[] = {
    {0x8105, BuildTerminalControl}, {0x8201, BuildEmpty},          {0x8202, BuildTempTrack},
    {0x8203, BuildAlarmConfirm},    {0x8300, BuildTextMessage},    {0x8301, BuildEventSet},
    {0x8302, BuildQuestion},        {0x8303, BuildInfoMenu},       {0x8304, BuildInfoService},
    {0x8400, BuildCallBack},        {0x8401, BuildPhoneBook},      {0x8500, BuildVehicleControl},
    {0x8600, BuildCircleArea},      {0x8601, BuildDeleteArea},     {0x8602, BuildRectArea},
    {0x8603, BuildDeleteArea},      {0x8604, BuildPolygonArea},    {0x8605, BuildDeleteArea},
    {0x8606, BuildRoute},           {0x8607, BuildDeleteArea},     {0x8700, BuildTachographCommand},
    {0x8701, BuildTachographCommand}, {0x8801, BuildCameraShot},   {0x8802, BuildMediaSearch},
    {0x8803, BuildMediaUpload},     {0x8804, BuildRecordStart},    {0x8805, BuildSingleMediaUpload},
    {0x8900, BuildPassThrough},     {0x8A00, BuildRsaKey},
};

Builder FindBuilder(int msgId) {
  for (const Route& r : kRoutes) {
    if (r.id == msgId) return r.build;
  }
  return nullptr;
}

}  // namespace
}  // namespace merrow

// Returns 0 on success and 1 on any failure. The body buffer is written only on success; the
// position stays untouched when a pointer is null or the JSON does not parse, and is 0 after later
// failures.
OSTREL_API int WINAPI ZORVCONVERT_JsonConvert808(int msgId, const char* json, BYTE* body,
                                                 int* position) noexcept {
  using namespace merrow;
  // The function is noexcept, so an exception escaping from the JSON library or an allocation
  // would end the process. It becomes an ordinary failure instead.
  try {
    if (!body || !position) return 1;
    Json::Value doc;
    // Null or empty JSON leaves the document null, which is enough for a message without a body.
    if (json && *json && !JsonParseText(json, doc)) return 1;
    *position = 0;
    const Builder build = FindBuilder(msgId);
    if (!build) return 1;
    Body built;
    // Builders leave their loops on overflow and still return 0, so the flag has to be checked
    // here as well.
    if (build(doc, built) != 0 || built.overflow()) return 1;
    // No buffer size is passed in, so the caller must provide room for the largest body. An empty
    // vector may have a null data pointer, hence the size test.
    if (built.size() > 0) std::memcpy(body, built.data().data(), built.size());
    *position = static_cast<int>(built.size());
    return 0;
  } catch (...) {
    return 1;
  }
}
