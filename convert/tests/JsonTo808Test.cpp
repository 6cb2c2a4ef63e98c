// JSON commands to JT/T 808 bodies: one table of (message id, JSON, exact body) rows, plus the
// cases that need generated input (long texts, long lists) and the trace of secrets.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "merrow/ZorvConvert.h"

namespace {

// Drives ZORVCONVERT_JsonConvert808 with JSON commands and checks the result code, the reported
// length and the bytes written. Most cases go through one helper that gives the call a fresh
// zeroed buffer and turns the body into spaced uppercase hex, the notation in which the expected
// bodies are written, so those cases share no state and can run in any order. The table fixes
// exact bodies and refusals, the tests after it build inputs at the edges of lengths and counts,
// and the last one reads the library's trace file, whose path comes from the environment.
std::string Hex(const BYTE* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    // The buffer holds exactly a space, two digits and the terminating zero. Byte k of the body
    // therefore starts at character 3 * k of the result, and n bytes make 3 * n - 1 characters;
    // the substr offsets in the tests below rely on this.
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// What one conversion left behind. The hex and tailZero members say something only when result is
// 0: after a refusal they keep their starting values, an empty string and true, so check result
// first.
struct Outcome {
  int result;
  int position;
  std::string hex;
  bool tailZero;  // nothing was written past the body
};

Outcome Convert(int id, const std::string& json, const char* text = nullptr) {
  std::vector<BYTE> buf(kZorvConvertBodyCapacity, 0);
  // A body length is never negative, so -7 still standing after the call shows that the export did
  // not store a position.
  int pos = -7;
  const int r = ZORVCONVERT_JsonConvert808(id, text ? text : json.c_str(), buf.data(), &pos);
  Outcome o{r, pos, "", true};
  // The range check keeps both Hex and the scan of the tail inside the buffer, even if the
  // reported position is wrong.
  if (r == 0 && pos >= 0 && pos <= kZorvConvertBodyCapacity) {
    o.hex = Hex(buf.data(), pos);
    // The buffer started out zeroed, so a nonzero byte at or after pos can only have been written
    // by the call. One such byte makes the flag false for good, as each step combines it with its
    // previous value.
    for (int i = pos; i < kZorvConvertBodyCapacity; ++i) o.tailZero = o.tailZero && buf[i] == 0;
  }
  return o;
}

// One conversion with its expected outcome. With result 0 an empty hex means a body of no bytes;
// with result 1 it is only a filler that is not compared.
struct Row {
  const char* name;
  int id;
  const char* json;
  int result;
  const char* hex;  // the body when the result is 0
};

// Numbers go out with the high byte first: TIBT 30 and POTR 3600 give 00 1E and 00 00 0E 10. The
// source must stay UTF-8, since the GBK rows start from it: 张 is E5 BC A0 here, which pass-through
// keeps, and D5 C5 after conversion. In the tachograph rows that carry data, the last byte is the
// XOR of the bytes from the two-byte length on: for FEA 3600, 03 ^ 0E ^ 10 = 1D. Keep that in step
// when changing such a row.
const Row kRows[] = {
    // The JSON layer and the export.
    {"position query, empty text", 0x8201, "", 0, ""},
    {"position query, any JSON", 0x8201, "5", 0, ""},
    {"empty text has no keys", 0x8500, "", 1, ""},
    {"integer key", 0x8500, R"({"CTLA":1})", 0, "01"},
    {"digits in a string are no integer", 0x8500, R"({"CTLA":"1"})", 1, ""},
    {"1.0 is no integer", 0x8500, R"({"CTLA":1.0})", 1, ""},
    {"boolean is no integer", 0x8500, R"({"CTLA":true})", 1, ""},
    {"null is missing", 0x8500, R"({"CTLA":null})", 1, ""},
    {"above int32", 0x8500, R"({"CTLA":2147483648})", 1, ""},
    {"int32 max takes its low byte", 0x8500, R"({"CTLA":2147483647})", 0, "FF"},
    {"int32 min takes its low byte", 0x8500, R"({"CTLA":-2147483648})", 0, "00"},
    {"negative takes its low byte", 0x8500, R"({"CTLA":-1})", 0, "FF"},
    {"array root has no members", 0x8500, "[1]", 1, ""},
    {"string root has no members", 0x8500, R"("CTLA")", 1, ""},
    {"syntax error", 0x8500, "{", 1, ""},
    {"trailing comma refused", 0x8500, R"({"CTLA":1,})", 1, ""},
    {"trailing comma in an array refused", 0x8500, R"({"CTLA":1,"x":[1,]})", 1, ""},
    {"block comment allowed", 0x8500, R"(/*c*/{"CTLA":1})", 0, "01"},
    {"line comment allowed", 0x8500, "{\"CTLA\":1} // done\n", 0, "01"},
    {"text after the value refused", 0x8500, R"({"CTLA":1} x)", 1, ""},
    {"no builder for the id", 0x8100, "{}", 1, ""},
    {"no builder for a negative id", -1, "{}", 1, ""},

    // 0x8105 terminal control.
    {"control command 4", 0x8105, R"({"Command":4})", 0, "04"},
    {"control command 3", 0x8105, R"({"Command":3})", 0, "03"},
    {"control command 7", 0x8105, R"({"Command":7})", 0, "07"},
    {"control command 0", 0x8105, R"({"Command":0})", 1, ""},
    {"control command 8", 0x8105, R"({"Command":8})", 1, ""},
    {"control without command", 0x8105, "{}", 1, ""},
    {"connect, back to the default server", 0x8105,
     R"({"Command":2,"COCT":1,"AUT":"a","DINA":"","DICT":"","DIPWD":"","ADD":"","TCP":"","UDP":"","LITI":""})", 0,
     "02 31 3B"},
    {"connect to a given server", 0x8105,
     R"({"Command":2,"COCT":0,"AUT":"a","DINA":"b","DICT":"c","DIPWD":"d","ADD":"e","TCP":"1","UDP":"2","LITI":"3"})",
     0, "02 30 3B 61 3B 62 3B 63 3B 64 3B 65 3B 31 3B 32 3B 33 3B"},
    {"connect needs every text even with COCT 1", 0x8105,
     R"({"Command":2,"COCT":1,"AUT":"a","DINA":"","DICT":"","DIPWD":"","ADD":"","TCP":"","UDP":""})", 1, ""},
    {"connect without COCT", 0x8105,
     R"({"Command":2,"AUT":"a","DINA":"","DICT":"","DIPWD":"","ADD":"","TCP":"","UDP":"","LITI":""})", 1, ""},
    {"upgrade carries every text whole", 0x8105,
     R"({"Command":1,"URL":"u","DINA":"","DICT":"","DIPWD":"p","ADD":"h","TCP":"80","UDP":"","PRID":"ab",
         "HAV":"hw123","SOV":"s","LITI":"9"})",
     0, "01 75 3B 3B 3B 70 3B 68 3B 38 30 3B 3B 61 62 3B 68 77 31 32 33 3B 73 3B 39 3B"},
    {"upgrade without SOV", 0x8105,
     R"({"Command":1,"URL":"u","DINA":"","DICT":"","DIPWD":"p","ADD":"h","TCP":"80","UDP":"","PRID":"ab",
         "HAV":"hw","LITI":"9"})",
     1, ""},
    {"a ';' inside a parameter would shift the list", 0x8105,
     R"({"Command":1,"URL":"u;x","DINA":"","DICT":"","DIPWD":"","ADD":"","TCP":"","UDP":"","PRID":"",
         "HAV":"","SOV":"","LITI":""})",
     1, ""},
    {"upgrade texts are GBK", 0x8105,
     R"({"Command":1,"URL":"","DINA":"","DICT":"张","DIPWD":"","ADD":"","TCP":"","UDP":"","PRID":"",
         "HAV":"","SOV":"","LITI":""})",
     0, "01 3B 3B D5 C5 3B 3B 3B 3B 3B 3B 3B 3B 3B"},

    // 0x8202, 0x8203.
    {"temporary tracking", 0x8202, R"({"TIBT":30,"POTR":3600})", 0, "00 1E 00 00 0E 10"},
    {"temporary tracking without POTR", 0x8202, R"({"TIBT":30})", 1, ""},
    {"alarm confirmation", 0x8203, R"({"MSGID":5,"ALTY":1})", 0, "00 05 00 00 00 01"},
    {"alarm confirmation, ALTY a string", 0x8203, R"({"MSGID":5,"ALTY":"1"})", 1, ""},

    // 0x8300 text message.
    {"text message, empty text", 0x8300, R"({"Flag":1,"TextInfo":""})", 0, "01"},
    {"text message", 0x8300, R"({"Flag":1,"TextInfo":"Hi"})", 0, "01 48 69"},
    {"text message in GBK", 0x8300, R"({"Flag":0,"TextInfo":"张三"})", 0, "00 D5 C5 C8 FD"},
    {"a character GBK lacks becomes ?", 0x8300, R"({"Flag":0,"TextInfo":"a😀b"})", 0, "00 61 3F 62"},
    {"text that is not UTF-8 is already GBK", 0x8300, "{\"Flag\":0,\"TextInfo\":\"\xD5\xC5\"}", 0, "00 D5 C5"},
    {"text message without text", 0x8300, R"({"Flag":1})", 1, ""},
    {"text message, text a number", 0x8300, R"({"Flag":1,"TextInfo":5})", 1, ""},

    // 0x8301 event setting.
    {"delete all events ends the body", 0x8301, R"({"SETP":0,"Count":2,"EVIT":[{"EVID":1}]})", 0, "00"},
    {"delete listed events: ids only", 0x8301, R"({"SETP":4,"Count":2,"EVIT":[{"EVID":1},{"EVID":2}]})", 0,
     "04 02 01 02"},
    {"events beyond EVIT repeat the one before", 0x8301, R"({"SETP":1,"Count":2,"EVIT":[{"EVID":7,"TEXT":"A"}]})",
     0, "01 02 07 01 41 07 01 41"},
    {"a missing member repeats", 0x8301, R"({"SETP":2,"Count":2,"EVIT":[{"EVID":3,"TEXT":"ab"},{"TEXT":"c"}]})", 0,
     "02 02 03 02 61 62 03 01 63"},
    {"events without EVIT", 0x8301, R"({"SETP":1,"Count":1})", 0, "01 01 00 00"},
    {"an element that is no object", 0x8301, R"({"SETP":1,"Count":1,"EVIT":[5]})", 0, "01 01 00 00"},
    {"event count missing", 0x8301, R"({"SETP":1})", 0, "01 00"},
    {"wrongly typed optional count is missing", 0x8301, R"({"SETP":1,"Count":"2"})", 0, "01 00"},
    {"event count above 255", 0x8301, R"({"SETP":4,"Count":256})", 1, ""},
    {"negative event count", 0x8301, R"({"SETP":4,"Count":-1})", 1, ""},
    {"event text in GBK", 0x8301, R"({"SETP":1,"Count":1,"EVIT":[{"EVID":1,"TEXT":"张三"}]})", 0,
     "01 01 01 04 D5 C5 C8 FD"},
    {"event setting without SETP", 0x8301, R"({"Count":1})", 1, ""},

    // 0x8302 question.
    {"question without answers", 0x8302, R"({"Flag":1,"QS":"Q?","ANSL":[]})", 0, "01 02 51 3F"},
    {"question without ANSL", 0x8302, R"({"Flag":1,"QS":"Q?"})", 1, ""},
    {"question, ANSL an object", 0x8302, R"({"Flag":1,"QS":"Q?","ANSL":{}})", 1, ""},
    {"an answer text never repeats", 0x8302, R"({"Flag":1,"QS":"Q","ANSL":[{"ASR":1,"TEXT":"Y"},{"ASR":2}]})", 0,
     "01 01 51 01 00 01 59 02 00 00"},
    {"an answer id repeats", 0x8302, R"({"Flag":1,"QS":"Q","ANSL":[{"ASR":1,"TEXT":"Y"},{"TEXT":"N"}]})", 0,
     "01 01 51 01 00 01 59 01 00 01 4E"},
    {"question in GBK", 0x8302, R"({"Flag":0,"QS":"张","ANSL":[{"ASR":1,"TEXT":"三"}]})", 0,
     "00 02 D5 C5 01 00 02 C8 FD"},

    // 0x8303 information menu.
    {"menu without items", 0x8303, R"({"SETP":1})", 0, "01 00"},
    {"menu items repeat missing members", 0x8303, R"({"SETP":1,"EVIT":[{"INTY":2,"TEXT":"News"},{"TEXT":"X"}]})",
     0, "01 02 02 00 04 4E 65 77 73 02 00 01 58"},
    {"menu item name in GBK", 0x8303, R"({"SETP":3,"EVIT":[{"INTY":1,"TEXT":"张"}]})", 0, "03 01 01 00 02 D5 C5"},
    {"menu without SETP", 0x8303, R"({"EVIT":[]})", 1, ""},

    // 0x8304 information service.
    {"information service", 0x8304, R"({"INTY":3,"TextInfo":"ok"})", 0, "03 00 02 6F 6B"},
    {"information service in GBK", 0x8304, R"({"INTY":3,"TextInfo":"三"})", 0, "03 00 02 C8 FD"},
    {"information service without text", 0x8304, R"({"INTY":3})", 1, ""},

    // 0x8400 call back.
    {"call back", 0x8400, R"({"Flag":0,"PHONE":"10086"})", 0, "00 31 30 30 38 36"},
    {"call back number cut to 19", 0x8400, R"({"Flag":1,"PHONE":"1234567890123456789012345"})", 0,
     "01 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39"},
    {"call back cut on a whole character", 0x8400, R"({"Flag":1,"PHONE":"123456789012345678张"})", 0,
     "01 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38"},
    {"call back without number", 0x8400, R"({"Flag":1})", 1, ""},

    // 0x8401 phone book.
    {"phone book contact", 0x8401, R"({"SETP":1,"PHIT":[{"Flag":1,"PHONE":"10086","LIMN":"x"}]})", 0,
     "01 01 01 05 31 30 30 38 36 01 78"},
    {"phone book name in GBK", 0x8401, R"({"SETP":1,"PHIT":[{"Flag":2,"PHONE":"1","LIMN":"张三"}]})", 0,
     "01 01 02 01 31 04 D5 C5 C8 FD"},
    {"phone book without contacts", 0x8401, R"({"SETP":0})", 0, "00 00"},
    {"phone book, PHIT no array", 0x8401, R"({"SETP":0,"PHIT":7})", 0, "00 00"},
    {"contacts repeat missing members", 0x8401,
     R"({"SETP":1,"PHIT":[{"Flag":1,"PHONE":"1","LIMN":"a"},{"LIMN":"b"}]})", 0,
     "01 02 01 01 31 01 61 01 01 31 01 62"},
    {"phone book without SETP", 0x8401, R"({"PHIT":[]})", 1, ""},

    // 0x8801 - 0x8805 multimedia.
    {"take pictures", 0x8801,
     R"({"CHID":1,"SNOR":2,"SNBT":3,"SALA":1,"PIX":5,"PIC":6,"BRI":7,"CT":8,"HUE":9,"COLOR":10})", 0,
     "01 00 02 00 03 01 05 06 07 08 09 0A"},
    {"take pictures without COLOR", 0x8801,
     R"({"CHID":1,"SNOR":2,"SNBT":3,"SALA":1,"PIX":5,"PIC":6,"BRI":7,"CT":8,"HUE":9})", 1, ""},
    {"media search", 0x8802, R"({"METY":0,"CHID":1,"EVCO":2,"BTM":"250131235958","ETM":"250201000000"})", 0,
     "00 01 02 25 01 31 23 59 58 25 02 01 00 00 00"},
    {"six digits fill three time bytes", 0x8802, R"({"METY":0,"CHID":1,"EVCO":2,"BTM":"250131","ETM":"250201"})",
     0, "00 01 02 25 01 31 00 00 00 25 02 01 00 00 00"},
    {"a non-digit stops the time", 0x8802, R"({"METY":0,"CHID":1,"EVCO":2,"BTM":"2501x1235958","ETM":""})", 0,
     "00 01 02 25 01 00 00 00 00 00 00 00 00 00 00"},
    {"a long time text takes six bytes", 0x8802,
     R"({"METY":0,"CHID":1,"EVCO":2,"BTM":"250131235958123","ETM":"99"})", 0,
     "00 01 02 25 01 31 23 59 58 99 00 00 00 00 00"},
    {"media search, time a number", 0x8802, R"({"METY":0,"CHID":1,"EVCO":2,"BTM":250131,"ETM":""})", 1, ""},
    {"media upload", 0x8803,
     R"({"METY":1,"CHID":2,"EVCO":3,"BTM":"250131235958","ETM":"250201000000","DELA":1})", 0,
     "01 02 03 25 01 31 23 59 58 25 02 01 00 00 00 01"},
    {"media upload without DELA", 0x8803, R"({"METY":1,"CHID":2,"EVCO":3,"BTM":"","ETM":""})", 1, ""},
    {"sound recording", 0x8804, R"({"SOOR":1,"SOTI":300,"SALA":0,"VOICE":2})", 0, "01 01 2C 00 02"},
    {"sound recording without VOICE", 0x8804, R"({"SOOR":1,"SOTI":300,"SALA":0})", 1, ""},
    {"single media upload", 0x8805, R"({"MDID":258,"DELA":1})", 0, "00 00 01 02 01"},
    {"single media upload without MDID", 0x8805, R"({"DELA":1})", 1, ""},

    // 0x8900 pass-through: content goes out as it stands.
    {"pass-through", 0x8900, R"({"CMT":241,"CMC":"AB"})", 0, "F1 41 42"},
    {"pass-through is never re-encoded", 0x8900, R"({"CMT":1,"CMC":"张"})", 0, "01 E5 BC A0"},
    {"pass-through without content", 0x8900, R"({"CMT":241})", 1, ""},

    // 0x8A00 RSA key: exponent and the 128-byte modulus of the standard.
    {"RSA key without N", 0x8A00, R"({"E":65537})", 1, ""},
    {"RSA key, N not hexadecimal", 0x8A00, R"({"E":65537,"N":"0x12"})", 1, ""},
    {"RSA key, N empty", 0x8A00, R"({"E":65537,"N":""})", 1, ""},

    // 0x8600 / 0x8602 areas.
    {"circle, plain item", 0x8600, R"({"Setup":0,"Item":[{"ID":1,"ATTR":0,"WD":2,"JD":3,"Radius":4}]})", 0,
     "00 01 00 00 00 01 00 00 00 00 00 02 00 00 00 03 00 00 00 04"},
    {"circle with times and speed", 0x8600,
     R"({"Setup":1,"Item":[{"ID":1,"ATTR":3,"WD":2,"JD":3,"Radius":4,"BTM":"250131000000","ETM":"250131235959",
         "MSPD":80,"OSTM":10}]})",
     0,
     "01 01 00 00 00 01 00 03 00 00 00 02 00 00 00 03 00 00 00 04 25 01 31 00 00 00 25 01 31 23 59 59 00 50 0A"},
    {"circle list empty", 0x8600, R"({"Setup":2,"Item":[]})", 0, "02 00"},
    {"circle without Item", 0x8600, R"({"Setup":0})", 1, ""},
    {"circle without Setup", 0x8600, R"({"Item":[]})", 1, ""},
    {"rectangle with speed", 0x8602,
     R"({"Setup":1,"Item":[{"ID":9,"ATTR":2,"LWD":1,"LJD":2,"RWD":3,"RJD":4,"MSPD":60,"OSTM":5}]})", 0,
     "01 01 00 00 00 09 00 02 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 3C 05"},
    {"rectangle without Item", 0x8602, R"({"Setup":1})", 1, ""},

    // 0x8604 polygon.
    {"polygon pads missing vertices", 0x8604,
     R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","MSPD":0,"OSTM":0,"PCT":3,"PAR":[{"WD":1,"JD":2},{"WD":3,"JD":4}]})", 0,
     "00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 00 00 00 00 00"},
    {"polygon with times and speed", 0x8604,
     R"({"ID":2,"ATTR":3,"BTM":"250131000000","ETM":"250131235959","MSPD":100,"OSTM":30,"PCT":0,"PAR":[]})", 0,
     "00 00 00 02 00 03 25 01 31 00 00 00 25 01 31 23 59 59 00 64 1E 00 00"},
    {"polygon needs MSPD even when unused", 0x8604,
     R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","OSTM":0,"PCT":0,"PAR":[]})", 1, ""},
    {"polygon with a negative count", 0x8604,
     R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","MSPD":0,"OSTM":0,"PCT":-1,"PAR":[]})", 1, ""},
    {"polygon without PAR", 0x8604, R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","MSPD":0,"OSTM":0,"PCT":0})", 1, ""},

    // 0x8606 route.
    {"route point with every limit", 0x8606,
     R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","PCT":1,
         "PAR":[{"PID":1,"LID":2,"WD":3,"JD":4,"LW":5,"LDA":3,"DOR":6,"DLS":7,"MSPD":8,"LST":9}]})",
     0,
     "00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 05 03 00 06 00 07 00 08 09"},
    {"route with times, point past the array", 0x8606,
     R"({"ID":1,"ATTR":1,"BTM":"250131000000","ETM":"250131235959","PCT":1,"PAR":[]})", 0,
     "00 00 00 01 00 01 25 01 31 00 00 00 25 01 31 23 59 59 00 01 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"route without ETM", 0x8606, R"({"ID":1,"ATTR":0,"BTM":"","PCT":0,"PAR":[]})", 1, ""},
    {"route with a negative count", 0x8606, R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","PCT":-3,"PAR":[]})", 1, ""},

    // 0x8601 - 0x8607 deletes.
    {"delete all circles", 0x8601, R"({"Count":0,"Item":[{"ID":5}]})", 0, "00"},
    {"delete circles by id", 0x8601, R"({"Count":2,"Item":[{"ID":5},{"ID":6}]})", 0, "02 00 00 00 05 00 00 00 06"},
    {"delete pads missing ids", 0x8601, R"({"Count":2,"Item":[{"ID":5}]})", 0, "02 00 00 00 05 00 00 00 00"},
    {"delete without Item is empty", 0x8601, R"({"Count":2})", 0, ""},
    {"delete above ten ids", 0x8601, R"({"Count":11,"Item":[]})", 1, ""},
    {"delete with a negative count", 0x8601, R"({"Count":-1,"Item":[]})", 1, ""},
    {"delete without Count", 0x8601, R"({"Item":[]})", 1, ""},
    {"delete rectangles", 0x8603, R"({"Count":1,"Item":[{"ID":7}]})", 0, "01 00 00 00 07"},
    {"delete polygons", 0x8605, R"({"Count":0})", 0, "00"},
    {"delete routes", 0x8607, R"({"Count":1,"Item":[{"ID":258}]})", 0, "01 00 00 01 02"},

    // 0x8700 / 0x8701 tachograph.
    {"tachograph collection", 0x8700, R"({"CDID":1})", 0, "01"},
    {"tachograph without CDID", 0x8700, "{}", 1, ""},
    {"tachograph pulse factor", 0x8701, R"({"CDID":195,"FEA":3600})", 0, "C3 55 7A C3 00 03 00 00 0E 10 1D"},
    {"tachograph time, full year", 0x8701,
     R"({"CDID":194,"YEAR":2025,"MONTH":1,"DAY":31,"HOUR":23,"MIN":59,"SEC":58})", 0,
     "C2 55 7A C2 00 06 00 25 01 31 23 59 58 31"},
    {"tachograph time, short year", 0x8701,
     R"({"CDID":194,"YEAR":25,"MONTH":1,"DAY":31,"HOUR":23,"MIN":59,"SEC":58})", 0,
     "C2 55 7A C2 00 06 00 25 01 31 23 59 58 31"},
    {"tachograph time, month 13", 0x8701,
     R"({"CDID":194,"YEAR":25,"MONTH":13,"DAY":31,"HOUR":23,"MIN":59,"SEC":58})", 1, ""},
    {"tachograph time, hour 24", 0x8701,
     R"({"CDID":194,"YEAR":25,"MONTH":1,"DAY":31,"HOUR":24,"MIN":59,"SEC":58})", 1, ""},
    {"tachograph time, three-digit year", 0x8701,
     R"({"CDID":194,"YEAR":2100,"MONTH":1,"DAY":1,"HOUR":0,"MIN":0,"SEC":0})", 1, ""},
    {"tachograph time, negative second", 0x8701,
     R"({"CDID":194,"YEAR":25,"MONTH":1,"DAY":1,"HOUR":0,"MIN":0,"SEC":-1})", 1, ""},
    {"tachograph driver", 0x8701, R"({"CDID":129,"GDI":66051,"GCP":"AB"})", 0,
     "81 55 7A 81 00 15 00 01 02 03 41 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 16"},
    {"tachograph driver without GCP", 0x8701, R"({"CDID":129,"GDI":1})", 1, ""},
    {"tachograph vehicle, plate in GBK", 0x8701, R"({"CDID":130,"VIN":"LFV2A21K0A3123456","CARID":"粤B12345","SORT":"bus"})",
     0,
     "82 55 7A 82 00 29 00 4C 46 56 32 41 32 31 4B 30 41 33 31 32 33 34 35 36 D4 C1 42 31 32 33 34 35 00 00 00 00 "
     "62 75 73 00 00 00 00 00 00 00 00 00 09"},
    {"tachograph vehicle without SORT", 0x8701, R"({"CDID":130,"VIN":"V","CARID":"C"})", 1, ""},
    {"tachograph other command word", 0x8701, R"({"CDID":132})", 0, "84"},
};

// The checks are EXPECT and not ASSERT, so one failing row does not hide the rows after it.
TEST(JsonConvert808, Table) {
  for (const Row& row : kRows) {
    // Adds the row's name to a failure message; without it the message would show only the shared
    // source line, not which row failed.
    SCOPED_TRACE(row.name);
    const Outcome o = Convert(row.id, row.json);
    EXPECT_EQ(o.result, row.result);
    // After a refusal Convert has not looked at the buffer, so there is no body to compare.
    if (row.result == 0) {
      EXPECT_EQ(o.hex, row.hex);
      EXPECT_TRUE(o.tailZero);
    }
  }
}

// Calls the export directly, because Convert passes neither a null buffer nor a null position and
// sets its own starting position. The single pos variable is carried from call to call, so the
// order of the checks matters.
TEST(JsonConvert808, SyntaxErrorLeavesThePosition) {
  BYTE buf[kZorvConvertBodyCapacity] = {};
  int pos = 77;
  // The text breaks off after the brace. The call must return 1 and leave the caller's 77 as it
  // was, not reset it to 0.
  EXPECT_EQ(ZORVCONVERT_JsonConvert808(0x8500, "{", buf, &pos), 1);
  EXPECT_EQ(pos, 77);
  // This id needs no JSON, so even a null text converts to an empty body. As pos still held 77,
  // the 0 checked next shows that success stores the position even for a body of no bytes.
  EXPECT_EQ(ZORVCONVERT_JsonConvert808(0x8201, nullptr, buf, &pos), 0);
  EXPECT_EQ(pos, 0);
  // The same JSON converts to 01 in the table, so here and in the next check the null pointer
  // alone causes the refusal.
  EXPECT_EQ(ZORVCONVERT_JsonConvert808(0x8500, R"({"CTLA":1})", nullptr, &pos), 1);
  EXPECT_EQ(ZORVCONVERT_JsonConvert808(0x8500, R"({"CTLA":1})", buf, nullptr), 1);
}

// Pins the largest body, 1023 bytes, from both sides: a body that just fits is written whole, and
// one byte more is refused rather than cut.
TEST(JsonConvert808, BodyNeverPassesTheLengthField) {
  // TextInfo up to 1022 bytes fits the 1023-byte body with its flag.
  EXPECT_EQ(Convert(0x8300, R"({"Flag":1,"TextInfo":")" + std::string(1022, 'a') + "\"}").position, 1023);
  // The flag and 1023 letters would make 1024 bytes, the first size over the limit.
  EXPECT_EQ(Convert(0x8300, R"({"Flag":1,"TextInfo":")" + std::string(1023, 'a') + "\"}").result, 1);
  EXPECT_EQ(Convert(0x8300, R"({"Flag":1,"TextInfo":")" + std::string(5000, 'a') + "\"}").result, 1);
  // 511 characters of GBK are 1022 bytes; one more is over.
  std::string han;
  // Each character is three bytes of UTF-8 but two of GBK, so the JSON carries 1533 text bytes for
  // 1022 body bytes. Accepting it shows that the limit applies to the converted text and not to
  // the input.
  for (int i = 0; i < 511; ++i) han += "张";
  EXPECT_EQ(Convert(0x8300, R"({"Flag":1,"TextInfo":")" + han + "\"}").position, 1023);
  // The added letter takes one byte in GBK, which brings the body to 1024.
  EXPECT_EQ(Convert(0x8300, R"({"Flag":1,"TextInfo":")" + han + "a\"}").result, 1);

  // Eleven long upgrade texts.
  std::string json = R"({"Command":1)";
  // Each text would fit on its own, but together they do not: 11 * 259 letters, 11 separators and
  // the command byte are 2861 bytes. This checks the limit on a body that grows piece by piece.
  for (const char* key : {"URL", "DINA", "DICT", "DIPWD", "ADD", "TCP", "UDP", "PRID", "HAV", "SOV", "LITI"}) {
    // Every member starts with a comma, since the Command member stands before it. The object
    // stays open until the closing brace is added in the call below.
    json += std::string(",\"") + key + "\":\"" + std::string(259, 'x') + "\"";
  }
  EXPECT_EQ(Convert(0x8105, json + "}").result, 1);

  // Pass-through content skips the GBK conversion, so its limit is checked separately: one CMT
  // byte and 1022 content bytes fill the body.
  EXPECT_EQ(Convert(0x8900, R"({"CMT":1,"CMC":")" + std::string(1022, 'z') + "\"}").position, 1023);
  EXPECT_EQ(Convert(0x8900, R"({"CMT":1,"CMC":")" + std::string(1023, 'z') + "\"}").result, 1);
}

// Joins n copies of a JSON element with commas for use inside brackets. The comma goes before each
// copy but the first, because the reader refuses a trailing comma; n = 0 gives an empty string and
// so an empty array.
std::string Repeat(const std::string& element, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + element;
  return s;
}

// A count or length that its field cannot hold must be refused: in one byte 256 would become 00,
// and a receiver would read the bytes that follow as something else. Area lists behave differently
// and are cut to ten entries.
TEST(JsonConvert808, CountsMatchTheirEntries) {
  // A one-byte length: 255 bytes of event text fit, 256 do not.
  const auto event = [](int n) {
    return R"({"SETP":1,"Count":1,"EVIT":[{"EVID":1,"TEXT":")" + std::string(n, 'e') + "\"}]}";
  };
  const Outcome ok = Convert(0x8301, event(255));
  EXPECT_EQ(ok.result, 0);
  // SETP and Count take two bytes, the event id one, the text length one and the text 255,
  // together 259.
  EXPECT_EQ(ok.position, 2 + 1 + 1 + 255);
  // Eleven characters are the first four bytes; the last of them, FF, is the text length of 255.
  EXPECT_EQ(ok.hex.substr(0, 11), "01 01 01 FF");
  // The body would be only 260 bytes, far below 1023, so it is the one-byte length that causes the
  // refusal.
  EXPECT_EQ(Convert(0x8301, event(256)).result, 1);

  // The question text and both texts of a contact have one-byte lengths as well, and each is tried
  // alone at 256 bytes.
  EXPECT_EQ(Convert(0x8302, R"({"Flag":1,"QS":")" + std::string(256, 'q') + R"(","ANSL":[]})").result, 1);
  EXPECT_EQ(Convert(0x8401, R"({"SETP":1,"PHIT":[{"LIMN":")" + std::string(256, 'n') + "\"}]})").result, 1);
  EXPECT_EQ(Convert(0x8401, R"({"SETP":1,"PHIT":[{"PHONE":")" + std::string(256, '1') + "\"}]})").result, 1);

  // Element counts behind a one-byte count field.
  EXPECT_EQ(Convert(0x8303, R"({"SETP":1,"EVIT":[)" + Repeat("{}", 255) + "]}").result, 0);
  // An empty menu item takes three bytes, an id and a two-byte text length, so 256 items would
  // need 770 bytes and fit the body. The refusal therefore comes from the item count, not from the
  // body limit.
  EXPECT_EQ(Convert(0x8303, R"({"SETP":1,"EVIT":[)" + Repeat("{}", 256) + "]}").result, 1);
  EXPECT_EQ(Convert(0x8401, R"({"SETP":1,"PHIT":[)" + Repeat("{}", 256) + "]}").result, 1);
  // The count comes from the JSON here, not from an array: with no EVIT, 255 ids are still
  // written, one byte each, so the body agrees with its count byte.
  EXPECT_EQ(Convert(0x8301, R"({"SETP":4,"Count":255})").position, 2 + 255);
  // A question body has no count of its answers, so only the body limit can stop this list: 2000
  // empty answers of three bytes each are far more than 1023.
  EXPECT_EQ(Convert(0x8302, R"({"Flag":1,"QS":"q","ANSL":[)" + Repeat("{}", 2000) + "]}").result, 1);

  // Area lists keep their cap of ten.
  const Outcome circles = Convert(0x8600, R"({"Setup":0,"Item":[)" + Repeat(R"({"ID":1})", 12) + "]}");
  // Twelve circles are given and ten are written, without an error. Each plain circle takes 18
  // bytes: ID 4, ATTR 2, and 4 each for WD, JD and Radius.
  EXPECT_EQ(circles.position, 2 + 10 * 18);
  // The count byte must give the ten circles written and not the twelve received, or a receiver
  // would read past the end.
  EXPECT_EQ(circles.hex.substr(0, 5), "00 0A");
  const Outcome polygon =
      Convert(0x8604, R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","MSPD":0,"OSTM":0,"PCT":12,"PAR":[)" +
                          Repeat(R"({"WD":1,"JD":2})", 12) + "]}");
  // ID, ATTR and the vertex count make eight bytes, then ten vertices of eight bytes follow. With
  // ATTR 0 the times and the speed are required in the JSON but not written.
  EXPECT_EQ(polygon.position, 4 + 2 + 2 + 10 * 8);
  // Character 18 is where byte 6 starts, after the four bytes of ID and two of ATTR; the five
  // characters are the two-byte count.
  EXPECT_EQ(polygon.hex.substr(18, 5), "00 0A");
  const Outcome route = Convert(0x8606, R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","PCT":11,"PAR":[]})");
  // PCT asks for eleven points and PAR has none: the count is cut to ten and each point is written
  // as 18 bytes of zero fields. The delete commands differ, as the table shows: they refuse a
  // count of eleven.
  EXPECT_EQ(route.position, 4 + 2 + 2 + 10 * 18);
}

// Bits of an attribute decide which optional fields an item carries, so a receiver can only find
// the next item if the size agrees with the attribute that was sent.
TEST(JsonConvert808, AreaItemSizesFollowTheAttribute) {
  // Bit 0 adds 12 bytes for two six-byte times and bit 1 adds 3 for a two-byte speed and a
  // one-byte duration, so a circle with attribute 3 has 18 + 12 + 3 = 33. A rectangle is 4 bytes
  // longer throughout, having four coordinates where a circle has two and a radius.
  const struct {
    int attr, circle, rect;
  } sizes[] = {{0, 18, 22}, {1, 30, 34}, {2, 21, 25}, {3, 33, 37}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.attr);
    // Only ATTR is given; the other members count as zero and are still written, so the length
    // depends on the attribute alone.
    const std::string item = R"({"Setup":0,"Item":[{"ATTR":)" + std::to_string(s.attr) + "}]}";
    EXPECT_EQ(Convert(0x8600, item).position, 2 + s.circle);
    EXPECT_EQ(Convert(0x8602, item).position, 2 + s.rect);
  }
  // For a route point it is LDA that decides. Bit 0 adds 4 bytes, DOR and DLS, and bit 1 adds 3,
  // MSPD and LST: 18 + 4 + 3 = 25 for LDA 3.
  const struct {
    int lda, size;
  } points[] = {{0, 18}, {1, 22}, {2, 21}, {3, 25}};
  for (const auto& p : points) {
    SCOPED_TRACE(p.lda);
    const std::string route =
        R"({"ID":1,"ATTR":0,"BTM":"","ETM":"","PCT":1,"PAR":[{"LDA":)" + std::to_string(p.lda) + "}]}";
    // The eight bytes before the point are ID, ATTR and the point count; ATTR is 0, so no times
    // stand between them.
    EXPECT_EQ(Convert(0x8606, route).position, 8 + p.size);
  }
}

// The modulus field is 128 bytes whatever the size of N: shorter values are filled with zeros on
// the left, so the body is 132 bytes with the exponent.
TEST(JsonConvert808, RsaKeyFillsTheModulusField) {
  // N may also be a JSON number, which is taken by value: 255 ends the field as FF.
  const Outcome small = Convert(0x8A00, R"({"E":65537,"N":255})");
  ASSERT_EQ(small.result, 0);
  // This must be an ASSERT: with an empty hex, size() - 11 below would wrap round and substr would
  // throw instead of reporting a failed check.
  ASSERT_EQ(small.position, 4 + 128);
  EXPECT_EQ(small.hex.substr(0, 11), "00 01 00 01");
  EXPECT_EQ(small.hex.substr(small.hex.size() - 11), "00 00 00 FF");

  // An N given as text is read as hexadecimal, lower case included. Three digits are an odd
  // number, so the first one gets a byte of its own: 0A BC, not AB C0.
  const Outcome hex = Convert(0x8A00, R"({"E":3,"N":"abc"})");
  ASSERT_EQ(hex.position, 4 + 128);
  EXPECT_EQ(hex.hex.substr(hex.hex.size() - 8), "00 0A BC");

  // 256 digits fill the 128 bytes exactly. The 1 at the end makes the last byte F1, unlike the FF
  // at the front, so a shifted or reversed modulus would show.
  const std::string full = std::string(255, 'F') + "1";
  const Outcome whole = Convert(0x8A00, R"({"E":3,"N":")" + full + "\"}");
  ASSERT_EQ(whole.position, 4 + 128);
  // Character 12 is where byte 4 starts, the first byte after the exponent; FF there shows that no
  // padding was put in front of a full modulus.
  EXPECT_EQ(whole.hex.substr(12, 2), "FF");
  EXPECT_EQ(whole.hex.substr(whole.hex.size() - 2), "F1");
  // One digit more no longer fits the field and is refused, not shortened.
  EXPECT_EQ(Convert(0x8A00, R"({"E":3,"N":")" + full + "0\"}").result, 1);
}

// Returns the whole trace file, or an empty string if it cannot be opened, as before the library
// has first written to it. The variable must be set, which the caller checks first, because a null
// path must not reach ifstream. Binary mode keeps the size usable as an offset into a later
// reading.
std::string ReadTrace() {
  std::ifstream in(std::getenv("OSTREL_TRACE"), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks that passwords and the authentication code do not reach the trace, while other parameters
// remain readable there.
TEST(JsonConvert808, TraceMasksSecrets) {
  const char* target = std::getenv("OSTREL_TRACE");
  // The trace can only be read back from a file, so the test is skipped when the variable is
  // unset, empty or names the error stream.
  if (!target || !*target || std::string(target) == "stderr") GTEST_SKIP() << "needs OSTREL_TRACE=<file>";
  // Other tests, or earlier runs, may have written to the same file; remembering its size lets the
  // checks look only at what the two commands below add.
  const std::size_t before = ReadTrace().size();
  // Both conversions must succeed. A command refused early might trace nothing, and the checks
  // that a password is absent would then pass without proving anything.
  ASSERT_EQ(Convert(0x8105,
                    R"({"Command":1,"URL":"ftp://up","DINA":"apn","DICT":"user","DIPWD":"Pw-one-4711","ADD":"h",
                        "TCP":"80","UDP":"","PRID":"","HAV":"","SOV":"","LITI":""})")
                .result,
            0);
  // COCT 0 is the form that sends its parameters; with COCT 1 the table shows a body without them.
  ASSERT_EQ(Convert(0x8105,
                    R"({"Command":2,"COCT":0,"AUT":"Auth-code-0815","DINA":"","DICT":"","DIPWD":"Pw-two-4712",
                        "ADD":"","TCP":"","UDP":"","LITI":""})")
                .result,
            0);
  const std::string trace = ReadTrace().substr(before);
  // The readable URL, APN and user name in front of the stars show that this line was really
  // traced and that only the password is masked.
  EXPECT_NE(trace.find("JsonConvert808UpGrade[URL:ftp://up-DIAONAME:apn-DIAOCOUNT:user-DIAOPWD:******-"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("JsonConvert808ConSer[CONCTRL:0-AUTCODE:******-"), std::string::npos) << trace;
  // The masked lines above are matched only in part, so the values themselves are searched for in
  // everything that was added. For the second password this is the only check.
  EXPECT_EQ(trace.find("Pw-one-4711"), std::string::npos);
  EXPECT_EQ(trace.find("Pw-two-4712"), std::string::npos);
  EXPECT_EQ(trace.find("Auth-code-0815"), std::string::npos);
}

}  // namespace
